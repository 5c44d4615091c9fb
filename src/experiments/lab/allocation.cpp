// experiments/lab/allocation.cpp: the message of a refused allocation.
#include "experiments/lab/allocation.hpp"

#include <algorithm>

namespace kestrane::lab {

namespace {

// std::to_string has no 128-bit overload, so digits are taken from the right and reversed: 120
// gives 0, 2, 1 first. The do loop still writes one digit for 0.
std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

AllocationRefused::AllocationRefused(unsigned __int128 bytes, const char* what_for)
    : message_("cannot allocate " + decimal(bytes) + " bytes for " + what_for) {}

}  // namespace kestrane::lab
