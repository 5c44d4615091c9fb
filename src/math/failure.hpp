// math/failure.hpp: the two ways a computation stops, and the value-or-error result.
#pragma once

#include <stdexcept>
#include <string>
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

/// The text of a refusal.
struct Error {
  std::string text;
};

/// Either a value or the text of a refusal; the caller decides what a refusal means.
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

/// Quotes a check's error text the way failure messages show it: in double
/// quotes, with a backslash before every double quote or backslash inside.
std::string quoted(const std::string& text);

/// "<context>: \"<error text>\"", the message of a failure caused by a refused check.
std::string context_message(const std::string& context, const std::string& error_text);

}  // namespace kestrane
