// ffi/lab/module.cpp: PyInit__kestrane_lab, the private native module under kestrane_lab.
#define KESTRANE_NUMPY_IMPORT
#include "ffi/python.hpp"

#include "ffi/errors.hpp"
#include "ffi/lab/entries.hpp"
#include "ffi/reference.hpp"
#include "ffi/vector_owner.hpp"

namespace kestrane::ffi::lab {

namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_kestrane_lab",
    "The native core of kestrane_lab: lean runs, sweeps and seeded studies.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

/// The module, created once and kept for the life of the process, like kestrane.
PyObject* the_module = nullptr;

OwnedRef initialise() {
  if (the_module != nullptr) return OwnedRef::borrow(the_module);
  if (_import_array() < 0) throw PythonError();
  OwnedRef module = raise_if_null(PyModule_Create(&module_definition));
  PyObject* m = module.get();
  // Large result copies hand their memory to arrays through the owner type.
  make_vector_owner_type(m);
  raise_if_nonzero(PyModule_AddObjectRef(m, "run", make_run_function(m).get()));
  raise_if_nonzero(PyModule_AddObjectRef(m, "sweep", make_sweep_function(m).get()));
  raise_if_nonzero(PyModule_AddObjectRef(m, "study", make_study_function(m).get()));
  raise_if_nonzero(
      PyModule_AddObjectRef(m, "perturbation", make_perturbation_function(m).get()));
  raise_if_nonzero(
      PyModule_AddObjectRef(m, "release_memory", make_release_memory_function(m).get()));
  the_module = OwnedRef(module).release();
  return module;
}

}  // namespace

}  // namespace kestrane::ffi::lab

/// The module's initialisation entry: the module object, or NULL with an exception set.
PyMODINIT_FUNC PyInit__kestrane_lab() {
  return kestrane::ffi::guarded([] { return kestrane::ffi::lab::initialise(); });
}
