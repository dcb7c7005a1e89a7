#ifndef KIV_BASE_UTF8_H_
#define KIV_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::base::utf8 {

// The character that stands for every byte that does not start a valid
// sequence.
inline constexpr char32_t kReplacement = 0xFFFD;

// The largest code point.
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded character and the number of bytes it took.
struct Decoded {
  char32_t rune;
  size_t size;
};

// Decodes the character at the start of text. A byte that does not start a
// valid, shortest-form sequence of a code point outside the surrogates gives
// U+FFFD and consumes that one byte; an empty text gives U+FFFD and size 0.
Decoded DecodeRune(std::string_view text);

// True when text is entirely valid UTF-8 (the empty text is).
bool Valid(std::string_view text);

// True when r is a code point that UTF-8 can carry: at most U+10FFFF and not
// a surrogate.
bool ValidRune(char32_t r);

// The number of characters, an invalid byte counting as one.
size_t RuneCount(std::string_view text);

// The number of UTF-16 code units the text takes: two for a character above
// U+FFFF, one for every other character and for every invalid byte.
size_t UTF16Len(std::string_view text);

// The number of bytes r takes in UTF-8; 3 for a rune that is not valid, which
// is written as U+FFFD.
size_t RuneLen(char32_t r);

// Appends the UTF-8 form of r to out; a rune that is not valid is written as
// U+FFFD.
void AppendRune(std::string& out, char32_t r);

// The longest prefix of text of at most maxBytes bytes that ends on a
// character boundary, decoding by DecodeRune's rule.
std::string_view CutBytes(std::string_view text, size_t maxBytes);

// The prefix of text holding its first maxRunes characters (all of it when it
// is shorter).
std::string_view CutRunes(std::string_view text, size_t maxRunes);

// Unicode white space: tab, line feed, vertical tab, form feed, carriage
// return, blank, U+0085, U+00A0 and the space separators.
bool IsSpace(char32_t r);

// text without the white space at both ends.
std::string_view TrimSpace(std::string_view text);

// The text with every invalid byte replaced by U+FFFD, one replacement a byte.
std::string ReplaceInvalid(std::string_view text);

}  // namespace kiv::base::utf8

#endif  // KIV_BASE_UTF8_H_
