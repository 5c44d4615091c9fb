// math/array.hpp: owned Vectors and Matrices of 64-bit floats, and strided read-only views.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>

namespace kestrane {

namespace detail {
/// Gives storage back through the block cache (math/block_cache.hpp).
struct FreeDeleter {
  void operator()(double* p) const noexcept;
};
/// Zeroed storage for n doubles: fresh zero pages from calloc, untouched
/// until written, or a reused block zeroed. Throws std::bad_alloc when
/// memory is refused.
std::unique_ptr<double[], FreeDeleter> allocate_zeroed(std::size_t n);
/// Storage for n doubles that the caller overwrites at once; as
/// allocate_zeroed otherwise.
std::unique_ptr<double[], FreeDeleter> allocate_unset(std::size_t n);
}  // namespace detail

/// A one-dimensional array of 64-bit floats, owned and contiguous.
class Vector {
 public:
  Vector() noexcept = default;
  /// n entries, all +0.0.
  explicit Vector(std::size_t n);
  /// n entries, all equal to value.
  Vector(std::size_t n, double value);
  Vector(std::initializer_list<double> values);
  static Vector from_span(std::span<const double> values);
  /// n entries of unspecified value, for a caller that writes every entry
  /// before any is read.
  static Vector unset(std::size_t n);

  Vector(const Vector& other);
  Vector& operator=(const Vector& other);
  Vector(Vector&& other) noexcept;
  Vector& operator=(Vector&& other) noexcept;
  ~Vector() = default;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  double* data() noexcept { return data_.get(); }
  const double* data() const noexcept { return data_.get(); }
  double& operator[](std::size_t i) noexcept { return data_[i]; }
  double operator[](std::size_t i) const noexcept { return data_[i]; }
  std::span<double> span() noexcept { return {data_.get(), size_}; }
  std::span<const double> span() const noexcept { return {data_.get(), size_}; }
  double* begin() noexcept { return data_.get(); }
  double* end() noexcept { return data_.get() + size_; }
  const double* begin() const noexcept { return data_.get(); }
  const double* end() const noexcept { return data_.get() + size_; }

  /// Makes the length n, keeping no values: reuses the storage when it already
  /// has room, so buffers that are resized to the same length never allocate.
  void resize_discarding(std::size_t n);
  /// Copies values in, taking their length (reusing storage as above).
  void assign(std::span<const double> values);

  /// Entries the storage holds; size() of them are in use.
  std::size_t capacity() const noexcept { return capacity_; }
  /// Makes room for n entries, keeping the values: a growing history moves
  /// into a larger block (from the block cache) only when it is full.
  void reserve(std::size_t n);
  /// Appends values, which must fit in the room reserved.
  void append_within_capacity(std::span<const double> values) noexcept {
    std::copy(values.begin(), values.end(), end());
    size_ += values.size();
  }

  /// Hands the storage over (for arrays that take over a Vector's memory);
  /// the Vector is left empty.
  std::unique_ptr<double[], detail::FreeDeleter> release_storage() noexcept;

  /// Exchanges the storage of two Vectors: nothing is copied or allocated.
  friend void swap(Vector& a, Vector& b) noexcept {
    a.data_.swap(b.data_);
    std::swap(a.size_, b.size_);
    std::swap(a.capacity_, b.capacity_);
  }

 private:
  std::unique_ptr<double[], detail::FreeDeleter> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// A read-only view of a matrix owned elsewhere, with byte strides of any sign.
/// Entries are read with memcpy, so unaligned caller arrays are safe too.
struct MatrixView {
  const char* origin = nullptr;  // address of entry (0, 0)
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;  // bytes
  std::ptrdiff_t col_stride = 0;  // bytes

  double at(std::size_t i, std::size_t j) const noexcept {
    double value;
    std::memcpy(&value,
                origin + static_cast<std::ptrdiff_t>(i) * row_stride +
                    static_cast<std::ptrdiff_t>(j) * col_stride,
                sizeof value);
    return value;
  }
  std::size_t size() const noexcept { return rows * cols; }
};

/// Read-only views of the m matrices of a stack; matrix i is `at(i)`.
struct MatrixStackView {
  const char* origin = nullptr;
  std::size_t count = 0;
  std::ptrdiff_t stride = 0;  // bytes between matrices
  MatrixView first;           // matrix 0, whose origin is `origin`

  MatrixView at(std::size_t i) const noexcept {
    MatrixView v = first;
    v.origin = origin + static_cast<std::ptrdiff_t>(i) * stride;
    return v;
  }
};

/// A two-dimensional array of 64-bit floats, r rows by c columns, owned and
/// stored row by row.
class Matrix {
 public:
  Matrix() noexcept = default;
  /// rows x cols zeros. Fails (Failure) when the element count overflows,
  /// throws std::bad_alloc when memory is refused.
  Matrix(std::size_t rows, std::size_t cols);
  Matrix(std::size_t rows, std::size_t cols, std::initializer_list<double> row_major);
  /// A contiguous copy of any view.
  static Matrix copy_of(const MatrixView& view);
  /// rows x cols entries of unspecified value, for a caller that writes
  /// every entry before any is read. Fails as the zeroing constructor.
  static Matrix unset(std::size_t rows, std::size_t cols);

  Matrix(const Matrix& other);
  Matrix& operator=(const Matrix& other);
  Matrix(Matrix&& other) noexcept = default;
  Matrix& operator=(Matrix&& other) noexcept = default;

  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  std::size_t size() const noexcept { return rows_ * cols_; }
  double* data() noexcept { return data_.get(); }
  const double* data() const noexcept { return data_.get(); }
  double& operator()(std::size_t i, std::size_t j) noexcept { return data_[i * cols_ + j]; }
  double operator()(std::size_t i, std::size_t j) const noexcept { return data_[i * cols_ + j]; }
  std::span<double> row(std::size_t i) noexcept { return {data_.get() + i * cols_, cols_}; }
  std::span<const double> row(std::size_t i) const noexcept {
    return {data_.get() + i * cols_, cols_};
  }
  std::span<double> flat() noexcept { return {data_.get(), size()}; }
  std::span<const double> flat() const noexcept { return {data_.get(), size()}; }
  MatrixView view() const noexcept;

  std::unique_ptr<double[], detail::FreeDeleter> release_storage() noexcept;

 private:
  struct Unset {};
  Matrix(std::size_t rows, std::size_t cols, Unset);

  std::unique_ptr<double[], detail::FreeDeleter> data_;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
};

/// A stack of `count` matrices of one shape, owned and contiguous: matrix
/// k's rows follow matrix k - 1's.
class MatrixStack {
 public:
  MatrixStack() noexcept = default;
  /// A contiguous copy of every matrix of the view. Fails as Matrix when
  /// the element count overflows, throws std::bad_alloc when memory is refused.
  static MatrixStack copy_of(const MatrixStackView& view);

  std::size_t count() const noexcept { return count_; }
  /// Views of the copies, valid while the stack lives.
  MatrixStackView view() const noexcept;

 private:
  Matrix storage_;  // count * rows rows of cols entries
  std::size_t count_ = 0;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
};

/// Human-readable shape text used in mismatch messages, e.g. "[2, 3]".
std::string shape_text(std::size_t rows, std::size_t cols);

}  // namespace kestrane
