#ifndef KIV_RELAY_TEXT_H_
#define KIV_RELAY_TEXT_H_

#include <string>
#include <string_view>

namespace kiv::relay {

// Whether r is white space by Unicode's rule (the ASCII blanks, U+0085,
// U+00A0 and the space separators, line and paragraph separators included).
bool IsSpace(char32_t r);

// text without the white space (IsSpace) at either end; an invalid byte is
// never white space.
std::string_view TrimSpace(std::string_view text);

// text with A-Z turned into a-z; every other byte stays.
std::string AsciiLower(std::string_view text);

}  // namespace kiv::relay

#endif  // KIV_RELAY_TEXT_H_
