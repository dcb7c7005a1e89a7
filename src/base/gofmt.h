#ifndef KIV_BASE_GOFMT_H_
#define KIV_BASE_GOFMT_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

// Values written in Go's notation, which the agent's log lines and error texts
// use throughout. The results are arguments for fmt, e.g.
// Logf("[SHELL] session={} ended: {}", gofmt::Hex(id), err).
namespace kiv::base::gofmt {

// A duration as Go prints one: "0s", "1ns", "1.5µs" (micro sign U+00B5),
// "250ms", "1.6s", "2s", "1m0s", "1h2m3.5s", "-1.5s"; trailing zeros of the
// fraction dropped, units above the second only when it is at least 1s.
std::string Duration(std::chrono::nanoseconds d);

// Go's %q: text in double quotes with \a \b \f \n \r \t \v \\ \" escaped, other
// bytes below 0x20 and 0x7F as \xNN, every byte of invalid UTF-8 as \xNN, and
// characters that are not printable as \uXXXX or \UXXXXXXXX. Printable means
// Go's rule (letters, marks, numbers, punctuation, symbols and the ASCII
// space) judged by the Unicode 14 character database; characters added later
// are escaped where newer Go prints them.
std::string Quote(std::string_view text);

// Go's %v and %g of a float64 (and of a float32 for the float overload): the
// shortest digits that read back as the same value, in exponent form when the
// decimal exponent is below -4 or at least 6 ("1e-05", "100000", "1e+06",
// "1.23456789e+08"); "+Inf", "-Inf", "NaN".
std::string Float(double v);
std::string Float(float v);

// Go's %.<precision>g: precision significant digits (0 counts as 1), trailing
// zeros dropped, exponent form when the exponent is below -4 or at least
// precision; "+Inf", "-Inf", "NaN".
std::string FloatG(double v, int precision);

// Go's %.<precision>f, with Go's "+Inf", "-Inf" and "NaN".
std::string Fixed(double v, int precision);

// Go's %x of bytes: two lower-case hexadecimal digits a byte, no separators.
std::string Hex(std::span<const uint8_t> bytes);
std::string Hex(std::string_view bytes);

// Go's %v of an error: its text, or "<nil>" for no error.
std::string ErrorText(const Error& err);

// Go's %+v of a record: "{Name:value Name:value}", the values already
// formatted by the caller, fields in the order given.
std::string Record(std::initializer_list<std::pair<std::string_view, std::string>> fields);

}  // namespace kiv::base::gofmt

// Formats an Error as Go's %v does, so errors can be passed to fmt directly.
template <>
struct fmt::formatter<kiv::base::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const kiv::base::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(
        err ? std::string_view(err.Text()) : std::string_view("<nil>"), ctx);
  }
};

#endif  // KIV_BASE_GOFMT_H_
