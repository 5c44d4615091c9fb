// ffi/instance.cpp: creating the heap types of the module's classes and freeing their instances.
#include "ffi/instance.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "ffi/arguments.hpp"

namespace kestrane::ffi {

namespace {

/// tp_new of a class that Python cannot instantiate.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  return guarded([&]() -> OwnedRef {
    OwnedRef name = raise_if_null(PyType_GetName(type));
    const char* utf8 = PyUnicode_AsUTF8(name.get());
    if (utf8 == nullptr) throw PythonError();
    raise_error(PyExc_TypeError, (std::string("No constructor defined for ") + utf8).c_str());
  });
}

void* as_slot(auto function) noexcept { return reinterpret_cast<void*>(function); }

}  // namespace

namespace detail {

OwnedRef create_type(PyObject* module, const ClassSpec& spec, int basicsize,
                     destructor dealloc) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, as_slot(dealloc)});
  slots.push_back({Py_tp_new, spec.constructor != nullptr ? as_slot(spec.constructor)
                                                          : as_slot(&no_constructor)});
  /* The slot's text is copied; a doc of only a signature line gives the
     class its __text_signature__. */
  if (spec.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (spec.methods != nullptr) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getset != nullptr) slots.push_back({Py_tp_getset, spec.getset});
  if (spec.repr != nullptr) slots.push_back({Py_tp_repr, as_slot(spec.repr)});
  slots.push_back({0, nullptr});

  /* The qualified name "kestrane.GameState" gives the type its __module__
     (a bare one would make CPython warn that the type has none). */
  const char* module_name = PyModule_GetName(module);
  if (module_name == nullptr) throw PythonError();
  const std::string qualified = std::string(module_name) + "." + spec.name;

  /* No Py_TPFLAGS_BASETYPE: Python cannot derive from the class. No dict or
     weak-list offset: instances get neither __dict__ nor weak references. */
  PyType_Spec type_spec{qualified.c_str(), basicsize, 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
  OwnedRef type = raise_if_null(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
  auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());

  /* tp_name points into the type's own copy of the qualified name; moving it
     past the module prefix makes the type name (in messages and reprs) the
     bare class name. __name__ and __qualname__ are bare already. */
  type_object->tp_name += qualified.size() - std::strlen(spec.name);

  /* CPython turns a doc that holds only the signature line into the
     docstring "" for a heap type; the classes have no docstring, so None.
     The type is immutable from Python, so its dict is written directly. */
  OwnedRef dict = raise_if_null(PyType_GetDict(type_object));
  raise_if_nonzero(PyDict_SetItemString(dict.get(), "__doc__", Py_None));
  PyType_Modified(type_object);
  return type;
}

void free_instance(PyObject* object) noexcept {
  PyTypeObject* type = Py_TYPE(object);
  /* An instance of a heap type holds a reference to its type, dropped last. */
  OwnedRef type_reference = OwnedRef::steal(reinterpret_cast<PyObject*>(type));
  auto free_function = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_function(object);
}

void raise_instance_conversion_error(PyObject* object, const char* name, PyTypeObject* target) {
  OwnedRef target_name = raise_if_null(PyType_GetName(target));
  const char* utf8 = PyUnicode_AsUTF8(target_name.get());
  if (utf8 == nullptr) throw PythonError();
  raise_conversion_error(name, object, utf8);
}

}  // namespace detail

}  // namespace kestrane::ffi
