// math/array.cpp: storage of Vectors and Matrices.
#include "math/array.hpp"

#include <algorithm>
#include <limits>

#include "math/block_cache.hpp"
#include "math/failure.hpp"

namespace kestrane {

namespace detail {
/* Huge pages (madvise MADV_HUGEPAGE on blocks of 4 MiB and more) were tried
 * for long histories and left out: they cut the page faults of a warm run,
 * but where freed 2 MiB blocks go back to the host between runs (virtual
 * machines that report free pages), a cold run's first touches cost twice as
 * much as with 4 KiB pages. */
void FreeDeleter::operator()(double* p) const noexcept { release_block(p); }

namespace {
// Zero entries give a null pointer without asking the block cache for memory, so an empty Vector
// or Matrix owns no block. A null answer for a real request becomes std::bad_alloc.
std::unique_ptr<double[], FreeDeleter> allocate(std::size_t n, bool zeroed) {
  if (n == 0) return {};
  double* p = acquire_block(n, zeroed);
  if (p == nullptr) throw std::bad_alloc();
  return std::unique_ptr<double[], FreeDeleter>(p);
}
}  // namespace

std::unique_ptr<double[], FreeDeleter> allocate_zeroed(std::size_t n) { return allocate(n, true); }

std::unique_ptr<double[], FreeDeleter> allocate_unset(std::size_t n) { return allocate(n, false); }
}  // namespace detail

Vector::Vector(std::size_t n) : data_(detail::allocate_zeroed(n)), size_(n), capacity_(n) {}

Vector::Vector(std::size_t n, double value) : Vector(n) { std::fill(begin(), end(), value); }

Vector::Vector(std::initializer_list<double> values) : Vector(values.size()) {
  std::copy(values.begin(), values.end(), begin());
}

Vector Vector::from_span(std::span<const double> values) {
  Vector v = unset(values.size());
  std::copy(values.begin(), values.end(), v.begin());
  return v;
}

// The entries hold no defined values until the caller writes them, so each must be written before
// it is read.
Vector Vector::unset(std::size_t n) {
  Vector v;
  v.data_ = detail::allocate_unset(n);
  v.size_ = n;
  v.capacity_ = n;
  return v;
}

// The copy is sized by the entries in use, not by the spare room: a source of size 3 and capacity
// 10 gives a copy of capacity 3.
Vector::Vector(const Vector& other) : Vector(unset(other.size_)) {
  std::copy(other.begin(), other.end(), begin());
}

Vector& Vector::operator=(const Vector& other) {
  if (this != &other) assign(other.span());
  return *this;
}

Vector::Vector(Vector&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
  // Moving the unique_ptr nulls it but leaves plain integers alone; without these resets the
  // source would still claim entries over a null pointer.
  other.size_ = 0;
  other.capacity_ = 0;
}

Vector& Vector::operator=(Vector&& other) noexcept {
  data_ = std::move(other.data_);
  size_ = other.size_;
  capacity_ = other.capacity_;
  other.size_ = 0;
  other.capacity_ = 0;
  return *this;
}

// Within the capacity the block stays and old values remain visible: shrinking from 8 to 3 and
// going back to 8 shows the earlier entries, while growing to 9 swaps in a zeroed block. Callers
// must not count on either content.
void Vector::resize_discarding(std::size_t n) {
  if (n > capacity_) {
    data_ = detail::allocate_zeroed(n);
    capacity_ = n;
  }
  size_ = n;
}

void Vector::assign(std::span<const double> values) {
  resize_discarding(values.size());
  std::copy(values.begin(), values.end(), begin());
}

void Vector::reserve(std::size_t n) {
  if (n <= capacity_) return;
  auto larger = detail::allocate_unset(n);
  // The entries must be copied before data_ is replaced, since that assignment frees the old
  // block. The size stays as it was.
  std::copy(begin(), end(), larger.get());
  data_ = std::move(larger);
  capacity_ = n;
}

// Ownership passes to the caller and the counts drop to zero, so anything that needs the size, as
// take_over_vector does, must read it first.
std::unique_ptr<double[], detail::FreeDeleter> Vector::release_storage() noexcept {
  size_ = 0;
  capacity_ = 0;
  return std::move(data_);
}

namespace {
void check_matrix_size(std::size_t rows, std::size_t cols) {
  // Dividing avoids the overflow being tested for. With a 64-bit size_t and cols = 2^31 the limit
  // is 2^30 - 1 rows; 2^30 rows would need 2^64 bytes, which wraps to 0. The cols test also
  // prevents a division by zero.
  if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / cols) {
    throw Failure("matrix of " + shape_text(rows, cols) +
                  " entries exceeds the largest possible array size");
  }
}
}  // namespace

Matrix::Matrix(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols) {
  // Must come before rows * cols is computed, which could otherwise wrap and allocate too small a
  // block.
  check_matrix_size(rows, cols);
  data_ = detail::allocate_zeroed(rows * cols);
}

Matrix::Matrix(std::size_t rows, std::size_t cols, Unset) : rows_(rows), cols_(cols) {
  check_matrix_size(rows, cols);
  data_ = detail::allocate_unset(rows * cols);
}

Matrix Matrix::unset(std::size_t rows, std::size_t cols) { return Matrix(rows, cols, Unset{}); }

Matrix::Matrix(std::size_t rows, std::size_t cols, std::initializer_list<double> row_major)
    : Matrix(rows, cols) {
  if (row_major.size() != rows * cols) {
    throw Failure("matrix initialiser has " + std::to_string(row_major.size()) +
                  " values for shape " + shape_text(rows, cols));
  }
  std::copy(row_major.begin(), row_major.end(), data_.get());
}

// Goes through the view entry by entry because its strides need not be those of a contiguous
// row-major block.
Matrix Matrix::copy_of(const MatrixView& view) {
  Matrix m = unset(view.rows, view.cols);
  for (std::size_t i = 0; i < view.rows; ++i) {
    for (std::size_t j = 0; j < view.cols; ++j) m(i, j) = view.at(i, j);
  }
  return m;
}

Matrix::Matrix(const Matrix& other) : Matrix(other.rows_, other.cols_, Unset{}) {
  std::copy(other.data(), other.data() + other.size(), data());
}

Matrix& Matrix::operator=(const Matrix& other) {
  if (this != &other) {
    // The copy is complete before this matrix changes, so a failed allocation leaves the old
    // contents intact.
    Matrix copy(other);
    *this = std::move(copy);
  }
  return *this;
}

MatrixView Matrix::view() const noexcept {
  // Strides are in bytes: with 4 columns a row step is 32 and a column step 8. The view borrows
  // the memory and must not outlive it.
  return MatrixView{reinterpret_cast<const char*>(data_.get()), rows_, cols_,
                    static_cast<std::ptrdiff_t>(cols_ * sizeof(double)),
                    static_cast<std::ptrdiff_t>(sizeof(double))};
}

std::unique_ptr<double[], detail::FreeDeleter> Matrix::release_storage() noexcept {
  rows_ = 0;
  cols_ = 0;
  return std::move(data_);
}

MatrixStack MatrixStack::copy_of(const MatrixStackView& view) {
  MatrixStack stack;
  stack.count_ = view.count;
  stack.rows_ = view.first.rows;
  stack.cols_ = view.first.cols;
  // A stack without entries has nothing to copy, whatever its count.
  if (stack.rows_ == 0 || stack.cols_ == 0) return stack;
  // rows_ is nonzero here, so the division is valid. This covers count * rows; Matrix::unset then
  // checks that product against the columns.
  if (view.count > std::numeric_limits<std::size_t>::max() / stack.rows_) {
    throw Failure("a stack of " + std::to_string(view.count) + " matrices of " +
                  shape_text(stack.rows_, stack.cols_) +
                  " entries exceeds the largest possible array size");
  }
  stack.storage_ = Matrix::unset(view.count * stack.rows_, stack.cols_);
  for (std::size_t k = 0; k < view.count; ++k) {
    const MatrixView matrix = view.at(k);
    for (std::size_t i = 0; i < stack.rows_; ++i) {
      // The matrices lie below one another in one tall Matrix: with 3 rows each, row 1 of matrix 2
      // is storage row 7.
      std::span<double> row = stack.storage_.row(k * stack.rows_ + i);
      for (std::size_t j = 0; j < stack.cols_; ++j) row[j] = matrix.at(i, j);
    }
  }
  return stack;
}

MatrixStackView MatrixStack::view() const noexcept {
  const MatrixView all = storage_.view();
  const MatrixView first{all.origin, rows_, cols_, all.row_stride, all.col_stride};
  return MatrixStackView{all.origin, count_,
                         static_cast<std::ptrdiff_t>(rows_ * cols_ * sizeof(double)), first};
}

std::string shape_text(std::size_t rows, std::size_t cols) {
  // Appended piece by piece: "[" + std::string&& trips a false -Wrestrict in GCC 12.
  std::string text = "[";
  text += std::to_string(rows);
  text += ", ";
  text += std::to_string(cols);
  text += ']';
  return text;
}

}  // namespace kestrane
