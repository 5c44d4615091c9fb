// ffi/exploration_outputs.cpp: PyScatteredOutput and PyConcentricOutput, two arrays shown as read-only attributes.
#include "ffi/exploration_outputs.hpp"

#include <utility>

#include "ffi/instance.hpp"
#include "ffi/pickling.hpp"
#include "ffi/studies.hpp"
#include "ffi/vector_owner.hpp"

namespace kestrane::ffi {

namespace {

/* The values hold the array objects themselves: every read of an attribute
   hands out the same object, not a copy. No array refers back to its result
   object, so there is no cycle to collect. */

/// The value of a PyScatteredOutput.
struct ScatteredOutput {
  OwnedRef norms;
  OwnedRef metrics;
};

/// The value of a PyConcentricOutput.
struct ConcentricOutput {
  OwnedRef slice_boundaries;
  OwnedRef metrics;
};

/// The attribute getter that returns the array held in `Member`; a new
/// reference, or NULL with an exception set.
template <class T, OwnedRef T::*Member>
PyObject* held_array(PyObject* self, void*) noexcept {
  return guarded([&] {
    const SharedBorrow<T> output(self);
    return OwnedRef((*output).*Member);
  });
}

PyGetSetDef scattered_output_getset[] = {
    {"norms", &held_array<ScatteredOutput, &ScatteredOutput::norms>, nullptr, nullptr, nullptr},
    {"metrics", &held_array<ScatteredOutput, &ScatteredOutput::metrics>, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef concentric_output_getset[] = {
    {"slice_boundaries", &held_array<ConcentricOutput, &ConcentricOutput::slice_boundaries>,
     nullptr, nullptr, nullptr},
    {"metrics", &held_array<ConcentricOutput, &ConcentricOutput::metrics>, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

OwnedRef make_scattered_output_type(PyObject* module) {
  /* The scattered study's arrays take over Vectors through owner objects,
     whose (unexported) type is made together with the result's. */
  make_vector_owner_type(module);
  return make_class<ScatteredOutput>(
      module, {.name = "PyScatteredOutput",
               .methods = scattered_output_pickle_methods,
               .getset = scattered_output_getset});
}

OwnedRef make_concentric_output_type(PyObject* module) {
  return make_class<ConcentricOutput>(
      module, {.name = "PyConcentricOutput",
               .methods = concentric_output_pickle_methods,
               .getset = concentric_output_getset});
}

OwnedRef wrap_scattered_output(OwnedRef norms, OwnedRef metrics) {
  return wrap(ScatteredOutput{std::move(norms), std::move(metrics)});
}

OwnedRef wrap_concentric_output(OwnedRef slice_boundaries, OwnedRef metrics) {
  return wrap(ConcentricOutput{std::move(slice_boundaries), std::move(metrics)});
}

}  // namespace kestrane::ffi
