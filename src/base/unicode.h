#ifndef KIV_BASE_UNICODE_H_
#define KIV_BASE_UNICODE_H_

#include <string>
#include <string_view>

namespace kiv::base::unicode {

// The simple lower-case mapping of r (one code point to one code point, no
// context, no locale), as UnicodeData gives it; r itself when it has none.
char32_t ToLower(char32_t r);

// text with every character lowered by ToLower. Every invalid UTF-8 byte
// becomes U+FFFD, so the result is always valid UTF-8; a text that needs no
// change comes back byte for byte.
std::string ToLower(std::string_view text);

// True when a and b are equal under simple Unicode case folding, character by
// character: "Straße" does not equal "STRASSE", "K" (Kelvin sign) equals "k".
// Invalid bytes decode as U+FFFD, so two invalid bytes compare equal.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kiv::base::unicode

#endif  // KIV_BASE_UNICODE_H_
