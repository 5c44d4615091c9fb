// ffi/optimizers.hpp: the Python class Optimizer and the standalone classes Ogda, OmwuOomd, OmwuOftrl.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include "ffi/reference.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane::ffi {

/// Each kind's names: its standalone class, and the static method of
/// Optimizer that builds it.
struct KindNames {
  const char* record_class;
  const char* static_method;
};
KindNames kind_names(const Ogda&) noexcept;
KindNames kind_names(const OmwuOomd&) noexcept;
KindNames kind_names(const OmwuOftrl&) noexcept;

/// Creates the Optimizer type (holds a kestrane::Optimizer), whose static
/// methods ogda, omwuoomd and omwuoftrl are its only way to make instances.
OwnedRef make_optimizer_type(PyObject* module);

/// Create the standalone types, each holding the record of its kind.
OwnedRef make_ogda_type(PyObject* module);
OwnedRef make_omwu_oomd_type(PyObject* module);
OwnedRef make_omwu_oftrl_type(PyObject* module);

}  // namespace kestrane::ffi
