// ffi/module.cpp: PyInit_kestrane, the module object and the names it exports.
#define KESTRANE_NUMPY_IMPORT
#include "ffi/python.hpp"

#include <cstdint>

#include "ffi/concentric_exploration.hpp"
#include "ffi/errors.hpp"
#include "ffi/experiment.hpp"
#include "ffi/game_result.hpp"
#include "ffi/game_state.hpp"
#include "ffi/neighborhood_exploration.hpp"
#include "ffi/optimizers.hpp"
#include "ffi/reference.hpp"
#include "ffi/scattered_exploration.hpp"
#include "ffi/vector_owner.hpp"

namespace kestrane::ffi {

namespace {

/* m_size 0 rather than -1: for a single-phase module with m_size -1, CPython
   re-imports in another interpreter by copying the first module's dict,
   sharing our type objects across interpreters. With 0 it calls
   PyInit_kestrane again, which can refuse. */
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "kestrane",
    "A Python module implemented in C++.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

/// The interpreter that initialised the module, and the module object, both
/// kept for the life of the process.
struct FirstInitialisation {
  std::int64_t interpreter = -1;
  PyObject* module = nullptr;
};

FirstInitialisation first_initialisation;

/// Adds `object` to the module as `name` and appends the name to __all__.
void add_name(PyObject* module, PyObject* all, const char* name, const OwnedRef& object) {
  raise_if_nonzero(PyModule_AddObjectRef(module, name, object.get()));
  OwnedRef text = raise_if_null(PyUnicode_FromString(name));
  raise_if_nonzero(PyList_Append(all, text.get()));
}

OwnedRef create_module() {
  if (_import_array() < 0) throw PythonError();
  OwnedRef module = raise_if_null(PyModule_Create(&module_definition));
  PyObject* m = module.get();
  OwnedRef all = raise_if_null(PyList_New(0));
  raise_if_nonzero(PyModule_AddObjectRef(m, "__all__", all.get()));
  /* The owners through which arrays take over native memory (the studies'
     results, large copies, the rebuilt results of unpickling); their type is
     not one of the exported names. */
  make_vector_owner_type(m);

  add_name(m, all.get(), "GameResult", make_game_result_type(m));
  add_name(m, all.get(), "GameState", make_game_state_type(m));
  add_name(m, all.get(), "neighborhood_exploration", make_neighborhood_exploration_function(m));
  add_name(m, all.get(), "concentric_exploration", make_concentric_exploration_function(m));
  add_name(m, all.get(), "scattered_exploration", make_scattered_exploration_function(m));
  add_name(m, all.get(), "Experiment", make_experiment_type(m));
  add_name(m, all.get(), "PyConcentricOutput", make_concentric_output_type(m));
  add_name(m, all.get(), "PyScatteredOutput", make_scattered_output_type(m));
  add_name(m, all.get(), "Ogda", make_ogda_type(m));
  add_name(m, all.get(), "OmwuOftrl", make_omwu_oftrl_type(m));
  add_name(m, all.get(), "OmwuOomd", make_omwu_oomd_type(m));
  add_name(m, all.get(), "Optimizer", make_optimizer_type(m));
  return module;
}

/// The module (a new reference), created on the first call; throws
/// PythonError (ImportError) when called from another interpreter.
OwnedRef initialise() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (first_initialisation.module != nullptr) {
    if (interpreter != first_initialisation.interpreter) {
      raise_error(PyExc_ImportError,
                  "kestrane can only be used in the interpreter that first imported it; "
                  "sub-interpreters are not supported");
    }
    return OwnedRef::borrow(first_initialisation.module);
  }
  OwnedRef module = create_module();
  first_initialisation.interpreter = interpreter;
  first_initialisation.module = OwnedRef(module).release();
  return module;
}

}  // namespace

}  // namespace kestrane::ffi

/// The module's initialisation entry: the module object, or NULL with an
/// exception set.
PyMODINIT_FUNC PyInit_kestrane() {
  return kestrane::ffi::guarded([] { return kestrane::ffi::initialise(); });
}
