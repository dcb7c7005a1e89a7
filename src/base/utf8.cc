/*
 * Decodes, validates, counts, encodes, cuts and trims UTF-8 under one rule: DecodeRune yields
 * either a valid shortest-form code point with its length, or U+FFFD for exactly one byte. Every
 * scanning function walks the text by repeated DecodeRune calls, so an invalid byte counts, cuts
 * and trims as a character of its own. AppendRune and RuneLen form the encoding side and send any
 * rune UTF-8 cannot carry to U+FFFD, so both sides agree on lengths.
 */
#include "base/utf8.h"

#include <cstdint>

namespace kiv::base::utf8 {
namespace {

// The length a lead byte announces, 0 for a byte that cannot lead.
size_t LeadLength(uint8_t b) {
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only lead overlong two-byte forms; 0xF5 and
  // above would encode past U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The range the second byte must lie in after lead b; the narrower ranges
// exclude overlong forms, surrogates and code points beyond U+10FFFF.
bool SecondByteOK(uint8_t lead, uint8_t b) {
  switch (lead) {
    // For example, E0 80 80 fails here because E0 needs a second byte of at least A0.
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

bool Continuation(uint8_t b) { return b >= 0x80 && b <= 0xBF; }

}  // namespace

Decoded DecodeRune(std::string_view text) {
  if (text.empty()) return {kReplacement, 0};
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t lead = p[0];
  const size_t n = LeadLength(lead);
  if (n == 1) return {lead, 1};
  // Any failure consumes only the lead byte, so the following bytes are decoded again on their
  // own; a cut-short E2 82 gives two replacements.
  if (n == 0 || text.size() < n || !SecondByteOK(lead, p[1])) return {kReplacement, 1};
  for (size_t i = 2; i < n; ++i) {
    if (!Continuation(p[i])) return {kReplacement, 1};
  }
  char32_t r = 0;
  switch (n) {
    case 2: r = lead & 0x1F; break;
    case 3: r = lead & 0x0F; break;
    default: r = lead & 0x07; break;
  }
  // Each continuation byte adds six bits: for C3 A9 the lead gives 0x03, then (0x03 << 6) | 0x29
  // is 0xE9.
  for (size_t i = 1; i < n; ++i) r = (r << 6) | (p[i] & 0x3F);
  return {r, n};
}

bool Valid(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = DecodeRune(text);
    // Only a one-byte U+FFFD marks an error; a real U+FFFD in the text decodes with size 3.
    if (d.rune == kReplacement && d.size == 1) return false;
    text.remove_prefix(d.size);
  }
  return true;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && (r < 0xD800 || r > 0xDFFF); }

size_t RuneCount(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeRune(text).size);
    ++count;
  }
  return count;
}

size_t UTF16Len(std::string_view text) {
  size_t units = 0;
  while (!text.empty()) {
    const Decoded d = DecodeRune(text);
    units += d.rune > 0xFFFF ? 2 : 1;
    text.remove_prefix(d.size);
  }
  return units;
}

size_t RuneLen(char32_t r) {
  // An invalid rune is written as U+FFFD, whose encoding takes three bytes.
  if (!ValidRune(r)) return 3;
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // For 0xE9: 0xC0 | 3 gives 0xC3, and 0x80 | 0x29 gives 0xA9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string_view CutBytes(std::string_view text, size_t maxBytes) {
  size_t end = 0;
  while (end < text.size()) {
    const size_t size = DecodeRune(text.substr(end)).size;
    // Stops before the first character that would pass maxBytes, even when later characters are
    // shorter.
    if (end + size > maxBytes) break;
    end += size;
  }
  return text.substr(0, end);
}

std::string_view CutRunes(std::string_view text, size_t maxRunes) {
  size_t end = 0;
  for (size_t count = 0; count < maxRunes && end < text.size(); ++count) {
    end += DecodeRune(text.substr(end)).size;
  }
  return text.substr(0, end);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = DecodeRune(text);
    if (!IsSpace(d.rune)) break;
    text.remove_prefix(d.size);
  }
  // Walk forward to find where the trailing white space starts, since UTF-8
  // cannot be decoded backwards by this rule without care.
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const Decoded d = DecodeRune(text.substr(i));
    i += d.size;
    // end moves only past non-space characters, so it ends just after the last one; text that is
    // all white space gives an empty view.
    if (!IsSpace(d.rune)) end = i;
  }
  return text.substr(0, end);
}

std::string ReplaceInvalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded d = DecodeRune(text);
    if (d.rune == kReplacement && d.size == 1) {
      AppendRune(out, kReplacement);
    } else {
      out.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  return out;
}

}  // namespace kiv::base::utf8
