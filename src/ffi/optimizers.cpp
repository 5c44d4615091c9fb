// ffi/optimizers.cpp: the Python class Optimizer and the standalone classes Ogda, OmwuOomd, OmwuOftrl.
#include "ffi/optimizers.hpp"

#include <cstdint>

#include "ffi/arguments.hpp"
#include "ffi/instance.hpp"
#include "ffi/pickling.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane::ffi {

namespace {

struct EtaDim {
  double eta;
  std::uint64_t dim;
};

/// eta, then dim, each converted before anything is built.
EtaDim convert_eta_dim(const std::array<PyObject*, 2>& arguments) {
  const double eta = convert_f64(arguments[0], "eta");
  const std::uint64_t dim = convert_u64(arguments[1], "dim");
  return {eta, dim};
}

/// A static method of Optimizer: (eta, dim) -> a new Optimizer of one kind.
/// Returns the new object, or NULL with an exception set.
template <auto make_record>
PyObject* optimizer_static(const char* function, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames) noexcept {
  return guarded([&] {
    const Parameters<2> parameters{function, {"eta", "dim"}};
    const EtaDim settings = convert_eta_dim(parse_fastcall(parameters, args, nargsf, kwnames));
    return wrap(Optimizer(make_record(settings.eta, settings.dim)));
  });
}

PyObject* optimizer_ogda(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) noexcept {
  return optimizer_static<&make_ogda>("ogda", args, nargsf, kwnames);
}

PyObject* optimizer_omwuoomd(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames) noexcept {
  return optimizer_static<&make_omwu_oomd>("omwuoomd", args, nargsf, kwnames);
}

PyObject* optimizer_omwuoftrl(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) noexcept {
  return optimizer_static<&make_omwu_oftrl>("omwuoftrl", args, nargsf, kwnames);
}

/// PyMethodDef stores every method as a PyCFunction; the flags tell Python
/// the real calling convention. Casting through void(*)() keeps that explicit.
PyCFunction as_method(PyCFunctionFastWithKeywords function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int kStaticFastcall = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef optimizer_methods[] = {
    {"ogda", as_method(&optimizer_ogda), kStaticFastcall, "ogda(eta, dim)\n--\n\n"},
    {"omwuoomd", as_method(&optimizer_omwuoomd), kStaticFastcall, "omwuoomd(eta, dim)\n--\n\n"},
    {"omwuoftrl", as_method(&optimizer_omwuoftrl), kStaticFastcall,
     "omwuoftrl(eta, dim)\n--\n\n"},
    // Pickle and copy support (ffi/pickling.cpp).
    {"__reduce__", &optimizer_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
    {"__setstate__", &optimizer_setstate, METH_O, "__setstate__($self, state, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

/// Constructor of a standalone class: (eta, dim) -> a new instance holding
/// the record. Returns the new object, or NULL with an exception set.
template <class Record, auto make_record>
PyObject* record_new(const char* function, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    const Parameters<2> parameters{function, {"eta", "dim"}};
    const EtaDim settings = convert_eta_dim(parse_arguments(parameters, args, kwargs));
    return wrap<Record>(make_record(settings.eta, settings.dim));
  });
}

PyObject* ogda_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return record_new<Ogda, &make_ogda>("Ogda.__new__", args, kwargs);
}

PyObject* omwu_oomd_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return record_new<OmwuOomd, &make_omwu_oomd>("OmwuOomd.__new__", args, kwargs);
}

PyObject* omwu_oftrl_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return record_new<OmwuOftrl, &make_omwu_oftrl>("OmwuOftrl.__new__", args, kwargs);
}

}  // namespace

OwnedRef make_optimizer_type(PyObject* module) {
  return make_class<Optimizer>(module, {.name = "Optimizer", .methods = optimizer_methods});
}

OwnedRef make_ogda_type(PyObject* module) {
  return make_class<Ogda>(
      module, {.name = "Ogda", .doc = "Ogda(eta, dim)\n--\n\n", .constructor = &ogda_new});
}

OwnedRef make_omwu_oomd_type(PyObject* module) {
  return make_class<OmwuOomd>(module, {.name = "OmwuOomd",
                                       .doc = "OmwuOomd(eta, dim)\n--\n\n",
                                       .constructor = &omwu_oomd_new});
}

OwnedRef make_omwu_oftrl_type(PyObject* module) {
  return make_class<OmwuOftrl>(module, {.name = "OmwuOftrl",
                                        .doc = "OmwuOftrl(eta, dim)\n--\n\n",
                                        .constructor = &omwu_oftrl_new});
}

}  // namespace kestrane::ffi
