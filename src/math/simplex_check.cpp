// math/simplex_check.cpp: the probability-vector check and the text form of a refused vector.
#include "math/simplex_check.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace kestrane {

std::string simplex_refusal_text(std::span<const double> v) {
  return "v does not belong on the simplex. Last values : " + display_vector(v);
}

// The vector is taken by value and becomes the result itself when the check passes; otherwise only
// the check's error comes back.
Expected<Vector> check_simplex(Vector v) {
  if (auto checked = check_on_simplex(v.span()); !checked) return Error{checked.error()};
  return v;
}

// NaN, infinities and zeros return early, so the digit handling below sees only finite nonzero
// values; signbit is needed because -0.0 compares equal to 0.0.
std::string format_entry(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits, in the form [-]d[.ddd]e(+|-)xx.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 64 characters hold every double in this form
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));

  std::string out;
  std::size_t pos = 0;
  if (text[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_pos; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  int exponent = 0;
  {
    const char* first = text.data() + e_pos + 1;
    // from_chars accepts a minus sign but not a plus, so e+03 would otherwise leave the exponent
    // at 0.
    if (*first == '+') ++first;
    std::from_chars(first, text.data() + text.size(), exponent);
  }

  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    // Plain notation: the point sits after exponent + 1 digits.
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // Too few digits to reach the point are padded with zeros: 1500 has digits 15 and exponent
      // 3, so int_len is 4 and the text 1500.0. With more digits the point falls inside them:
      // 12345 with exponent 3 gives 1234.5.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      out += "0.";
      // For 0.00025 the digits are 25 and the exponent -4, so three zeros follow the point.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }

  // Scientific notation: shortest mantissa, exponent without '+' or padding.
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  // to_string drops the zero padding that to_chars writes: 2.5e-07 becomes 2.5e-7.
  out += std::to_string(exponent);
  return out;
}

std::string display_vector(std::span<const double> v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ", ";
    out += format_entry(v[i]);
  }
  out += "], shape=[" + std::to_string(v.size()) + "], strides=[";
  // Only shape and stride depend on the input, and an empty vector shows stride 0; the layout text
  // is constant.
  out += v.empty() ? "0" : "1";
  out += "], layout=CFcf (0xf), const ndim=1";
  return out;
}

}  // namespace kestrane
