// ffi/arrays.cpp: new NumPy float64 arrays holding copies of Vectors and Matrices.
#include "ffi/arrays.hpp"

#include <cstring>
#include <utility>

#include "ffi/errors.hpp"
#include "ffi/vector_owner.hpp"
#include "math/block_cache.hpp"

namespace kestrane::ffi {

namespace {

/* Large copies go into storage from the block cache, which the array then
 * owns: reading a long history again and again reuses the same pages
 * instead of faulting in fresh ones each time. */
OwnedRef new_array(int ndim, npy_intp* dims, const double* data, std::size_t count) {
  if (count * sizeof(double) >= kCachedBlockBytes) {
    auto storage = kestrane::detail::allocate_unset(count);
    std::memcpy(storage.get(), data, count * sizeof(double));
    return take_over_storage(std::move(storage), ndim, dims, false);
  }
  OwnedRef array = raise_if_null(PyArray_SimpleNew(ndim, dims, NPY_DOUBLE));
  /* A fresh array is C-contiguous and aligned, so one copy fills it. */
  if (count > 0) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), data,
                count * sizeof(double));
  }
  return array;
}

}  // namespace

OwnedRef copy_to_array(std::span<const double> values) {
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  return new_array(1, dims, values.data(), values.size());
}

OwnedRef copy_to_array(const Matrix& matrix) {
  npy_intp dims[2] = {static_cast<npy_intp>(matrix.rows()), static_cast<npy_intp>(matrix.cols())};
  return new_array(2, dims, matrix.data(), matrix.size());
}

}  // namespace kestrane::ffi
