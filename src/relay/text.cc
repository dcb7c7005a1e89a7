/*
 * Trims Unicode white space from both ends of UTF-8 text: TrimSpace decodes forwards from the
 * front and, through DecodeLastRune, backwards from the back, stopping at the first character
 * IsSpace rejects; AsciiLower lowers byte by byte on its own.
 */
#include "relay/text.h"

#include "base/utf8.h"

namespace kiv::relay {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The whole range U+2000 to U+200A counts; U+200B lies just outside it.
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// The last character of a non-empty text, as a reader going backwards sees
// it: an invalid tail counts as one U+FFFD byte.
base::utf8::Decoded DecodeLastRune(std::string_view text) {
  size_t start = text.size() - 1;
  size_t limit = text.size() >= 4 ? text.size() - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  base::utf8::Decoded d = base::utf8::DecodeRune(text.substr(start));
  if (start + d.size != text.size()) return {base::utf8::kReplacement, 1};
  return d;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    base::utf8::Decoded first = base::utf8::DecodeRune(text);
    if (!IsSpace(first.rune)) break;
    text.remove_prefix(first.size);
  }
  while (!text.empty()) {
    base::utf8::Decoded last = DecodeLastRune(text);
    if (!IsSpace(last.rune)) break;
    text.remove_suffix(last.size);
  }
  return text;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kiv::relay
