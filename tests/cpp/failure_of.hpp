// tests/cpp/failure_of.hpp: the message of the Failure a call throws, for tests that check failure texts.
#pragma once

#include <string>

#include "math/failure.hpp"

namespace kestrane {

/// The message of the Failure that `call` throws, or "<no failure>" when it
/// returns normally; any other exception propagates to the test.
std::string failure_of(const auto& call) {
  try {
    call();
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "<no failure>";
}

}  // namespace kestrane
