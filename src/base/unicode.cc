/*
 * Lowers and case-folds UTF-8 text one code point at a time, handling ASCII inline and passing
 * other code points to ICU's simple mappings. Both text functions decode with utf8::DecodeRune, so
 * they see each invalid byte as U+FFFD.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace kiv::base::unicode {

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [rune, size] = utf8::DecodeRune(text);
    if (size == 1 && static_cast<unsigned char>(text[0]) < 0x80) {
      out += static_cast<char>(ToLower(rune));
    } else if (rune == utf8::kReplacement && size == 1) {
      utf8::AppendRune(out, utf8::kReplacement);
    } else {
      const char32_t lower = ToLower(rune);
      // An unchanged character is copied as its original bytes, so text that needs no lowering
      // comes back unchanged.
      if (lower == rune) {
        out.append(text.substr(0, size));
      } else {
        utf8::AppendRune(out, lower);
      }
    }
    text.remove_prefix(size);
  }
  return out;
}

namespace {

char32_t Fold(char32_t r) {
  if (r < 0x80) return ToLower(r);
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const auto da = utf8::DecodeRune(a);
    const auto db = utf8::DecodeRune(b);
    // Each side then advances by its own byte size, so characters whose encodings differ in length
    // can still match.
    if (da.rune != db.rune && Fold(da.rune) != Fold(db.rune)) return false;
    a.remove_prefix(da.size);
    b.remove_prefix(db.size);
  }
  return a.empty() && b.empty();
}

}  // namespace kiv::base::unicode
