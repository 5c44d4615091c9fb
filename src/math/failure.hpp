// math/failure.hpp: the two ways a computation stops, and the value-or-refusal result.
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrane {

/// An internal failure: a failed check, a shape mismatch, an empty vector.
/// It stops the whole call; the Python boundary raises it as the panic exception.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

/// A run was asked to stop (a signal arrived, or a sibling job failed).
/// Whoever asked knows why; the boundary reports that reason, not this one.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

/// Memory refused for a size that the caller chose, with a message that says
/// how much was asked for and what for. The Python boundary raises it as
/// MemoryError with that message; as a std::bad_alloc it is caught wherever
/// refused memory is.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// The text of a refusal.
struct Error {
  std::string text;
};

/// Either a value or the text of a refusal; the caller decides what a refusal
/// means. The one way the core refuses: checks that produce nothing on
/// success return Expected<void>.
template <class T>
class Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const std::string& error() const { return std::get<1>(state_).text; }

 private:
  std::variant<T, Error> state_;
};

/// Success or the text of a refusal. Success holds no string, so a check on
/// the step loop's path allocates nothing when it passes.
template <>
class Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  const std::string& error() const { return std::get<1>(state_).text; }

 private:
  std::variant<std::monostate, Error> state_;
};

/// Quotes a check's error text the way failure messages show it: in double
/// quotes, with a backslash before every double quote or backslash inside.
std::string quoted(const std::string& text);

/// "<context>: \"<error text>\"", the message of a failure caused by a refused check.
std::string context_message(const std::string& context, const std::string& error_text);

/// The value of an accepted check; a refusal becomes the Failure
/// "<context>: \"<error text>\"".
template <class T>
T value_or_fail(Expected<T> result, const std::string& context) {
  if (!result) [[unlikely]] throw Failure(context_message(context, result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

/// The value of an accepted computation; a refusal becomes a Failure whose
/// message is the refusal text itself.
template <class T>
T value_or_fail(Expected<T> result) {
  if (!result) [[unlikely]] throw Failure(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

}  // namespace kestrane
