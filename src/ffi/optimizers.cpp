// ffi/optimizers.cpp: the Python class Optimizer and the standalone classes Ogda, OmwuOomd, OmwuOftrl.
#include "ffi/optimizers.hpp"

#include <cstdint>

#include "ffi/function.hpp"
#include "ffi/instance.hpp"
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

constexpr auto kOgda = describe("ogda", EntryKind::StaticMethod, kEtaDim);
constexpr auto kOmwuOomd = describe("omwuoomd", EntryKind::StaticMethod, kEtaDim);
constexpr auto kOmwuOftrl = describe("omwuoftrl", EntryKind::StaticMethod, kEtaDim);

PyMethodDef optimizer_methods[] = {
    method_entry<kOgda, &new_optimizer<&make_ogda>>(),
    method_entry<kOmwuOomd, &new_optimizer<&make_omwu_oomd>>(),
    method_entry<kOmwuOftrl, &new_optimizer<&make_omwu_oftrl>>(),
    {nullptr, nullptr, 0, nullptr},
};

constexpr auto kOgdaNew = describe("Ogda", EntryKind::Constructor, kEtaDim);
constexpr auto kOmwuOomdNew = describe("OmwuOomd", EntryKind::Constructor, kEtaDim);
constexpr auto kOmwuOftrlNew = describe("OmwuOftrl", EntryKind::Constructor, kEtaDim);

/// The type of a standalone record class whose constructor is `E`.
template <class Record, const auto& E, auto make_record>
OwnedRef make_record_type(PyObject* module) {
  return make_class<Record>(module,
                            {.name = E.name,
                             .doc = class_doc<E>(),
                             .constructor = constructor_of<E, &new_record<Record, make_record>>()});
}

}  // namespace

OwnedRef make_optimizer_type(PyObject* module) {
  return make_class<Optimizer>(module, {.name = "Optimizer", .methods = optimizer_methods});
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
