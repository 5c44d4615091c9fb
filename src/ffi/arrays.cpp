// ffi/arrays.cpp: new NumPy float64 arrays holding copies of Vectors and Matrices.
#include "ffi/arrays.hpp"

#include <cstring>

#include "ffi/errors.hpp"
#include "ffi/vector_owner.hpp"
#include "math/block_cache.hpp"

namespace kestrane::ffi {

namespace {

OwnedRef new_array(int ndim, npy_intp* dims, const double* data, std::size_t count) {
  OwnedRef array = raise_if_null(PyArray_SimpleNew(ndim, dims, NPY_DOUBLE));
  /* A fresh array is C-contiguous and aligned, so one copy fills it. */
  if (count > 0) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), data,
                count * sizeof(double));
  }
  return array;
}

/* Large copies are made as Vectors and Matrices, whose storage comes from
 * the block cache, and handed to the array: reading a long history again and
 * again reuses the same pages instead of faulting in fresh ones each time. */
bool is_large(std::size_t count) noexcept { return count * sizeof(double) >= kCachedBlockBytes; }

}  // namespace

OwnedRef copy_to_array(std::span<const double> values) {
  if (is_large(values.size())) return take_over_vector(Vector::from_span(values));
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  return new_array(1, dims, values.data(), values.size());
}

OwnedRef copy_to_array(const Matrix& matrix) {
  if (is_large(matrix.size())) return take_over_matrix(Matrix(matrix));
  npy_intp dims[2] = {static_cast<npy_intp>(matrix.rows()), static_cast<npy_intp>(matrix.cols())};
  return new_array(2, dims, matrix.data(), matrix.size());
}

}  // namespace kestrane::ffi
