// ffi/instance.hpp: Python instances that embed one C++ value behind a borrow flag, and their heap types.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "ffi/errors.hpp"
#include "ffi/reference.hpp"
#include "math/failure.hpp"

namespace kestrane::ffi {

/// The Python object of a class that holds a T. The value is built in place
/// after allocation and destroyed explicitly before the memory is freed.
template <class T>
struct Instance {
  PyObject ob_base;
  /// 0: free; n > 0: n shared borrows; -1: borrowed exclusively.
  std::atomic<std::int64_t> borrow;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

/// The type object of the class that holds a T; set by make_class and kept
/// for the life of the process (the module serves one interpreter only).
template <class T>
struct ClassOf {
  static inline PyTypeObject* type = nullptr;
};

/// The instance behind an object known to be of T's class.
template <class T>
Instance<T>& instance_of(PyObject* object) noexcept {
  return *reinterpret_cast<Instance<T>*>(object);
}

/// True when `object` is exactly of T's class (the classes cannot be subclassed).
template <class T>
bool is_instance(PyObject* object) noexcept {
  return Py_TYPE(object) == ClassOf<T>::type;
}

/// A new instance of T's class holding `value`.
template <class T>
OwnedRef wrap(T value) {
  PyTypeObject* type = ClassOf<T>::type;
  OwnedRef object = raise_if_null(type->tp_alloc(type, 0));
  auto& instance = instance_of<T>(object.get());
  new (&instance.borrow) std::atomic<std::int64_t>(0);
  new (instance.storage) T(std::move(value));
  return object;
}

/// A shared borrow for reading, released at scope exit. Refused with
/// RuntimeError "Already mutably borrowed" while an exclusive borrow is held.
template <class T>
class SharedBorrow {
 public:
  explicit SharedBorrow(PyObject* object) : instance_(&instance_of<T>(object)) {
    if (!try_add(*instance_)) raise_error(PyExc_RuntimeError, "Already mutably borrowed");
  }
  /// The same borrow for readers that must not fail (repr): while an
  /// exclusive borrow is held it holds nothing and tests false.
  SharedBorrow(PyObject* object, std::nothrow_t) noexcept : instance_(&instance_of<T>(object)) {
    if (!try_add(*instance_)) instance_ = nullptr;
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (instance_ != nullptr) instance_->borrow.fetch_sub(1, std::memory_order_release);
  }

  explicit operator bool() const noexcept { return instance_ != nullptr; }
  const T& operator*() const noexcept { return instance_->value(); }
  const T* operator->() const noexcept { return &instance_->value(); }

 private:
  /// One more shared borrow, unless an exclusive one is held.
  static bool try_add(Instance<T>& instance) noexcept {
    std::int64_t current = instance.borrow.load(std::memory_order_relaxed);
    do {
      if (current < 0) return false;
    } while (!instance.borrow.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                                    std::memory_order_relaxed));
    return true;
  }

  Instance<T>* instance_;
};

/// Asks an ExclusiveBorrow to refuse as Python's own accessors do.
struct RuntimeErrorOnConflict {};
inline constexpr RuntimeErrorOnConflict runtime_error_on_conflict{};

/// An exclusive borrow for changing the value, released at scope exit (also
/// when the work fails). Refused with a Failure "Already borrowed" while any
/// borrow is held.
template <class T>
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(PyObject* object) : instance_(&instance_of<T>(object)) {
    if (!try_take()) throw Failure("Already borrowed");
  }
  /// The same borrow for a method that Python calls on the object itself
  /// (__setstate__): refused like reading it, with RuntimeError "Already
  /// mutably borrowed" while a run holds it, or "Already borrowed" while it
  /// is being read.
  ExclusiveBorrow(PyObject* object, RuntimeErrorOnConflict) : instance_(&instance_of<T>(object)) {
    std::int64_t held = 0;
    if (!try_take(held)) {
      raise_error(PyExc_RuntimeError, held < 0 ? "Already mutably borrowed" : "Already borrowed");
    }
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() { instance_->borrow.store(0, std::memory_order_release); }

  T& operator*() const noexcept { return instance_->value(); }
  T* operator->() const noexcept { return &instance_->value(); }

 private:
  /// Takes the borrow when none is held; else leaves `held` at the flag's value.
  bool try_take(std::int64_t& held) noexcept {
    held = 0;
    return instance_->borrow.compare_exchange_strong(held, -1, std::memory_order_acquire,
                                                     std::memory_order_relaxed);
  }
  bool try_take() noexcept {
    std::int64_t held = 0;
    return try_take(held);
  }

  Instance<T>* instance_;
};

/// The instance behind an argument that must be exactly of T's class; else
/// TypeError "argument '<name>': '<type>' object cannot be converted to '<class>'".
template <class T>
Instance<T>& convert_instance(PyObject* object, const char* name);

/// Converter of an argument that must be exactly of T's class: a new
/// reference to the object itself, not a copy.
template <class T>
OwnedRef convert_reference(PyObject* object, const char* name) {
  convert_instance<T>(object, name);
  return OwnedRef::borrow(object);
}

/// Converter of an argument of T's class: a copy of its value, read under a
/// shared borrow; the caller's object is not changed.
template <class T>
T convert_copy(PyObject* object, const char* name) {
  convert_instance<T>(object, name);
  return *SharedBorrow<T>(object);
}

/// What a class shows to Python besides its value.
struct ClassSpec {
  /// The bare class name, e.g. "GameState".
  const char* name;
  /// "GameState(x, y, a)\n--\n\n" for a class with a constructor (giving the
  /// text signature "(x, y, a)" and no docstring), null for one without.
  const char* doc = nullptr;
  /// The constructor; null gives TypeError "No constructor defined for <name>".
  newfunc constructor = nullptr;
  PyMethodDef* methods = nullptr;  // null-terminated, static
  PyGetSetDef* getset = nullptr;   // null-terminated, static
  /// The repr (ffi/repr.hpp); null keeps Python's default.
  reprfunc repr = nullptr;
};

namespace detail {
OwnedRef create_type(PyObject* module, const ClassSpec& spec, int basicsize,
                     destructor dealloc);
void free_instance(PyObject* object) noexcept;
[[noreturn]] void raise_instance_conversion_error(PyObject* object, const char* name,
                                                  PyTypeObject* target);

template <class T>
void dealloc(PyObject* object) noexcept {
  instance_of<T>(object).value().~T();
  free_instance(object);
}
}  // namespace detail

template <class T>
Instance<T>& convert_instance(PyObject* object, const char* name) {
  if (!is_instance<T>(object)) detail::raise_instance_conversion_error(object, name, ClassOf<T>::type);
  return instance_of<T>(object);
}

/// Creates the heap type of the class that holds a T (no subclassing, no
/// __dict__, no weak references, immutable, __module__ "kestrane",
/// __doc__ None) and records it as ClassOf<T>::type.
template <class T>
OwnedRef make_class(PyObject* module, const ClassSpec& spec) {
  OwnedRef type = detail::create_type(module, spec, static_cast<int>(sizeof(Instance<T>)),
                                      &detail::dealloc<T>);
  ClassOf<T>::type = reinterpret_cast<PyTypeObject*>(OwnedRef(type).release());
  return type;
}

}  // namespace kestrane::ffi
