// ffi/vector_owner.cpp: NumPy arrays that take over a Vector's or Matrix's memory without copying it.
#include "ffi/vector_owner.hpp"

#include <memory>
#include <utility>

#include "ffi/errors.hpp"
#include "ffi/instance.hpp"
#include "math/failure.hpp"

namespace kestrane::ffi {

namespace {

/// What the owner object holds: a block of doubles (a Vector's or a
/// Matrix's storage), freed with it.
struct VectorStorage {
  std::unique_ptr<double[], kestrane::detail::FreeDeleter> data;
};

}  // namespace

void make_vector_owner_type(PyObject* module) {
  /* make_class records the type for `wrap`; the reference it returns is
     dropped here, the recorded one keeps the type alive for the process. */
  (void)make_class<VectorStorage>(module, {.name = "VectorOwner"});
}

namespace {

/// A new float64 array of shape `dims` over `storage`, which the owner object
/// takes over. Empty storage gives an ordinary empty array.
OwnedRef take_over_storage(std::unique_ptr<double[], kestrane::detail::FreeDeleter> storage,
                           int ndim, npy_intp* dims, bool empty) {
  if (empty) return raise_if_null(PyArray_SimpleNew(ndim, dims, NPY_DOUBLE));
  if (ClassOf<VectorStorage>::type == nullptr) throw Failure("the vector owner type is missing");

  /* The owner is made first: if it cannot be made, the call fails as an
     internal failure. From here on the owner alone frees the memory,
     whatever fails next. */
  double* data = storage.get();
  OwnedRef owner;
  try {
    owner = wrap(VectorStorage{std::move(storage)});
  } catch (const PythonError&) {
    throw Failure("unable to create the owner of an array's memory");
  }
  OwnedRef array = raise_if_null(PyArray_SimpleNewFromData(ndim, dims, NPY_DOUBLE, data));
  /* PyArray_SetBaseObject steals a reference to the owner, also when it
     fails, so it gets one of its own: `owner` still drops ours. */
  raise_if_nonzero(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()),
                                         OwnedRef(owner).release()));
  return array;
}

}  // namespace

OwnedRef take_over_vector(Vector&& values) {
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  const bool empty = values.empty();
  return take_over_storage(values.release_storage(), 1, dims, empty);
}

OwnedRef take_over_matrix(Matrix&& values) {
  npy_intp dims[2] = {static_cast<npy_intp>(values.rows()), static_cast<npy_intp>(values.cols())};
  const bool empty = values.size() == 0;
  return take_over_storage(values.release_storage(), 2, dims, empty);
}

}  // namespace kestrane::ffi
