// ffi/optimizers.cpp: the Python class Optimizer and the standalone classes Ogda, OmwuOomd, OmwuOftrl.
#include "ffi/optimizers.hpp"

#include <cstdint>
#include <string>
#include <variant>

#include "ffi/docstrings.hpp"
#include "ffi/function.hpp"
#include "ffi/instance.hpp"
#include "ffi/repr.hpp"
#include "ffi/pickling.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane::ffi {

namespace {

/// The settings every way of making an optimizer takes, in this order.
constexpr auto kEtaDim =
    std::tuple{parameter<convert_f64>("eta"), parameter<convert_u64>("dim")};

/// The body of a static method of Optimizer: a new Optimizer of one kind.
template <auto make_record>
OwnedRef new_optimizer(double eta, std::uint64_t dim) {
  return wrap(Optimizer(make_record(eta, dim)));
}

/// The body of a standalone class's constructor: a new instance holding the record.
template <class Record, auto make_record>
OwnedRef new_record(double eta, std::uint64_t dim) {
  return wrap<Record>(make_record(eta, dim));
}

constexpr auto kOgda =
    describe("ogda", EntryKind::StaticMethod, kEtaDim, KESTRANE_DOC_OPTIMIZER_OGDA);
constexpr auto kOmwuOomd =
    describe("omwuoomd", EntryKind::StaticMethod, kEtaDim, KESTRANE_DOC_OPTIMIZER_OMWUOOMD);
constexpr auto kOmwuOftrl =
    describe("omwuoftrl", EntryKind::StaticMethod, kEtaDim, KESTRANE_DOC_OPTIMIZER_OMWUOFTRL);

PyMethodDef optimizer_methods[] = {
    method_entry<kOgda, &new_optimizer<&make_ogda>>(),
    method_entry<kOmwuOomd, &new_optimizer<&make_omwu_oomd>>(),
    method_entry<kOmwuOftrl, &new_optimizer<&make_omwu_oftrl>>(),
    // Pickle and copy support (ffi/pickling.cpp).
    method_entry<kReduce, &optimizer_reduce>(),
    method_entry<kSetstate, &optimizer_setstate>(),
    {nullptr, nullptr, 0, nullptr},
};

constexpr auto kOgdaNew = describe("Ogda", EntryKind::Constructor, kEtaDim);
constexpr auto kOmwuOomdNew = describe("OmwuOomd", EntryKind::Constructor, kEtaDim);
constexpr auto kOmwuOftrlNew = describe("OmwuOftrl", EntryKind::Constructor, kEtaDim);

/// "eta=0.1, x_hat=[0.5, 0.5], y_hat=[0.5, 0.5]": a record's step size and
/// its two vectors under their own names.
template <class Record>
std::string record_fields(const Record& r) {
  return "eta=" + float_text(r.eta.x) + ", " + x_side_name<Record> + "=" +
         vector_text(x_side(r).span()) + ", " + y_side_name<Record> + "=" +
         vector_text(y_side(r).span());
}

/// repr of a standalone record: "Ogda(eta=0.1, x_hat=[0.5, 0.5], y_hat=[0.5, 0.5])".
template <class Record>
std::string describe_record(const Record& record) {
  return std::string(kind_names(record).record_class) + "(" + record_fields(record) + ")";
}

/// repr of an Optimizer: "Optimizer(kind='ogda', eta=0.1, x_hat=[0.5, 0.5], ...)".
std::string describe_optimizer(const Optimizer& optimizer) {
  return std::visit(
      [](const auto& record) {
        return std::string("Optimizer(kind='") + kind_names(record).static_method + "', " +
               record_fields(record) + ")";
      },
      optimizer);
}

/// The type of a standalone record class whose constructor is `E`.
template <class Record, const auto& E, auto make_record>
OwnedRef make_record_type(PyObject* module) {
  return make_class<Record>(module,
                            {.name = E.name,
                             .doc = class_doc<E>(),
                             .constructor = constructor_of<E, &new_record<Record, make_record>>(),
                             .repr = &repr_slot<Record, &describe_record<Record>>});
}

}  // namespace

KindNames kind_names(const Ogda&) noexcept { return {kOgdaNew.name, kOgda.name}; }
KindNames kind_names(const OmwuOomd&) noexcept { return {kOmwuOomdNew.name, kOmwuOomd.name}; }
KindNames kind_names(const OmwuOftrl&) noexcept { return {kOmwuOftrlNew.name, kOmwuOftrl.name}; }

OwnedRef make_optimizer_type(PyObject* module) {
  return make_class<Optimizer>(module, {.name = "Optimizer",
                                        .methods = optimizer_methods,
                                        .repr = &repr_slot<Optimizer, &describe_optimizer>});
}

OwnedRef make_ogda_type(PyObject* module) {
  return make_record_type<Ogda, kOgdaNew, &make_ogda>(module);
}

OwnedRef make_omwu_oomd_type(PyObject* module) {
  return make_record_type<OmwuOomd, kOmwuOomdNew, &make_omwu_oomd>(module);
}

OwnedRef make_omwu_oftrl_type(PyObject* module) {
  return make_record_type<OmwuOftrl, kOmwuOftrlNew, &make_omwu_oftrl>(module);
}

}  // namespace kestrane::ffi
