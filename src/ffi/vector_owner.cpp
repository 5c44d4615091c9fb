// ffi/vector_owner.cpp: NumPy arrays that take over a Vector's or Matrix's memory without copying it.
#include "ffi/vector_owner.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "ffi/errors.hpp"
#include "ffi/instance.hpp"
#include "math/failure.hpp"

namespace kestrane::ffi {

namespace {

/// What the owner object holds, freed with it: a block of doubles (a
/// Vector's or a Matrix's storage) or a buffer's; the other one is empty.
struct VectorStorage {
  std::unique_ptr<double[], kestrane::detail::FreeDeleter> block;
  std::vector<double> buffer;
};

}  // namespace

void make_vector_owner_type(PyObject* module) {
  /* make_class records the type for `wrap`; the reference it returns is
     dropped here, the recorded one keeps the type alive for the process. */
  (void)make_class<VectorStorage>(module, {.name = "VectorOwner"});
}

namespace {

/// A new float64 array of shape `dims` over `data`, which lives in
/// `storage`; the owner object takes the storage over. Empty storage gives
/// an ordinary empty array.
OwnedRef take_over_storage(VectorStorage storage, double* data, int ndim, npy_intp* dims,
                           bool empty) {
  if (empty) return raise_if_null(PyArray_SimpleNew(ndim, dims, NPY_DOUBLE));
  if (ClassOf<VectorStorage>::type == nullptr) throw Failure("the vector owner type is missing");

  /* The owner is made first: if it cannot be made, the call fails as an
     internal failure. From here on the owner alone frees the memory,
     whatever fails next (moving a std::vector keeps its data in place). */
  OwnedRef owner;
  try {
    owner = wrap(std::move(storage));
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
  const auto n = static_cast<npy_intp>(values.size());
  return take_over_vector(std::move(values), {n});
}

OwnedRef take_over_vector(Vector&& values, std::initializer_list<npy_intp> shape) {
  npy_intp dims[NPY_MAXDIMS];
  std::copy(shape.begin(), shape.end(), dims);
  const bool empty = values.empty();
  VectorStorage storage{.block = values.release_storage()};
  double* data = storage.block.get();
  return take_over_storage(std::move(storage), data, static_cast<int>(shape.size()), dims, empty);
}

OwnedRef take_over_matrix(Matrix&& values) {
  npy_intp dims[2] = {static_cast<npy_intp>(values.rows()), static_cast<npy_intp>(values.cols())};
  const bool empty = values.size() == 0;
  VectorStorage storage{.block = values.release_storage()};
  double* data = storage.block.get();
  return take_over_storage(std::move(storage), data, 2, dims, empty);
}

OwnedRef take_over_buffer(std::vector<double>&& values, std::initializer_list<npy_intp> shape) {
  npy_intp dims[NPY_MAXDIMS];
  std::copy(shape.begin(), shape.end(), dims);
  const bool empty = values.empty();
  VectorStorage storage{.buffer = std::move(values)};
  double* data = storage.buffer.data();
  return take_over_storage(std::move(storage), data, static_cast<int>(shape.size()), dims, empty);
}

}  // namespace kestrane::ffi
