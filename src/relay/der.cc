/*
 * Reads DER elements from a borrowed byte span. ReadAny parses one tag-length header and slices
 * off the content. Read, ReadInt64 and ReadAnyString build on it: each works on a copy of the
 * reader and assigns it back only when every check passes. DecodeString checks string content
 * against the rules of its tag and hands BMPString to DecodeBMP. The only state is the span of
 * unread bytes, which shrinks from the front.
 */
#include "relay/der.h"

#include <algorithm>

#include "base/utf8.h"

namespace kiv::relay {

namespace {

// Longest length field taken: four bytes cover far more than any
// certificate extension.
constexpr size_t kMaxLengthBytes = 4;

std::string AsText(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool PrintableByte(uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case ' ':
    case '\'':
    case '(':
    case ')':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '?':
    // Not in the standard set, but common in certificates and accepted by
    // the widespread parsers.
    case '*':
    case '&':
      return true;
    default:
      return false;
  }
}

// UTF-16 big endian to UTF-8; an unpaired surrogate becomes U+FFFD. A final
// NUL code unit, which some encoders add, is dropped.
bool DecodeBMP(std::span<const uint8_t> bytes, std::string* out) {
  if (bytes.size() % 2 != 0) return false;
  if (bytes.size() >= 2 && bytes[bytes.size() - 1] == 0 && bytes[bytes.size() - 2] == 0) {
    bytes = bytes.first(bytes.size() - 2);
  }
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = static_cast<char32_t>(bytes[i] << 8 | bytes[i + 1]);
    // A high surrogate is paired only when a whole next unit exists. For example, D8 3D DE 00
    // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, and the extra i += 2 skips the low half.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
      char32_t low = static_cast<char32_t>(bytes[i + 2] << 8 | bytes[i + 3]);
      if (low >= 0xDC00 && low < 0xE000) {
        base::utf8::AppendRune(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    base::utf8::AppendRune(text, (unit >= 0xD800 && unit < 0xE000) ? base::utf8::kReplacement : unit);
  }
  *out = std::move(text);
  return true;
}

bool DecodeString(uint8_t tag, std::span<const uint8_t> bytes, std::string* out) {
  auto all = [&](auto pred) { return std::all_of(bytes.begin(), bytes.end(), pred); };
  switch (tag) {
    case kTagUTF8String:
      if (!base::utf8::Valid(AsText(bytes))) return false;
      break;
    case kTagPrintableString:
      if (!all(PrintableByte)) return false;
      break;
    case kTagIA5String:
      if (!all([](uint8_t c) { return c < 0x80; })) return false;
      break;
    case kTagNumericString:
      if (!all([](uint8_t c) { return (c >= '0' && c <= '9') || c == ' '; })) return false;
      break;
    case kTagT61String:
    case kTagGeneralString:
      break;
    case kTagBMPString:
      return DecodeBMP(bytes, out);
    default:
      return false;
  }
  *out = AsText(bytes);
  return true;
}

}  // namespace

bool DerReader::ReadAny(uint8_t* tag, std::span<const uint8_t>* content) {
  if (data_.size() < 2) return false;
  uint8_t t = data_[0];
  if ((t & 0x1F) == 0x1F) return false;  // multi-byte tag numbers never occur here
  // In the short form, a length byte below 0x80 is the length itself. In the long form, its low
  // seven bits count the big-endian length bytes that follow, so 82 01 00 means 256 bytes after a
  // four-byte header. A count of zero, the indefinite form, is refused.
  size_t length = data_[1];
  size_t header = 2;
  if (length & 0x80) {
    size_t count = length & 0x7F;
    if (count == 0 || count > kMaxLengthBytes || data_.size() < header + count) return false;
    if (data_[2] == 0) return false;  // leading zero: not the shortest form
    length = 0;
    for (size_t i = 0; i < count; ++i) length = length << 8 | data_[2 + i];
    if (length < 0x80) return false;  // would have fitted the short form
    header += count;
  }
  // The length is compared against the remaining size minus the header, so a huge length cannot
  // overflow header + length. The earlier checks already keep the header within data_.
  if (length > data_.size() - header) return false;
  *tag = t;
  *content = data_.subspan(header, length);
  data_ = data_.subspan(header + length);
  return true;
}

bool DerReader::Read(uint8_t tag, std::span<const uint8_t>* content) {
  // Working on a copy means a tag mismatch leaves this reader at the refused element, so the
  // caller can try another tag.
  DerReader copy = *this;
  uint8_t got = 0;
  std::span<const uint8_t> value;
  if (!copy.ReadAny(&got, &value) || got != tag) return false;
  *this = copy;
  *content = value;
  return true;
}

bool DerReader::ReadInt64(int64_t* out) {
  DerReader copy = *this;
  std::span<const uint8_t> c;
  if (!copy.Read(kTagInteger, &c) || c.empty() || c.size() > 8) return false;
  // A leading 00 before a byte with its top bit clear, or FF before one with it set, is redundant
  // and not minimal. 00 80 (128) and FF 7F (-129) are still allowed.
  if (c.size() > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80)))) return false;
  // Starting from all ones when the first byte is negative sign-extends the value: FF 7F becomes
  // ...FF7F, which is -129. With eight bytes, the starting bits are shifted out entirely.
  uint64_t value = (c[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t b : c) value = value << 8 | b;
  *this = copy;
  *out = static_cast<int64_t>(value);
  return true;
}

bool DerReader::ReadAnyString(std::string* out) {
  DerReader copy = *this;
  uint8_t tag = 0;
  std::span<const uint8_t> content;
  std::string text;
  if (!copy.ReadAny(&tag, &content) || !DecodeString(tag, content, &text)) return false;
  *this = copy;
  *out = std::move(text);
  return true;
}

}  // namespace kiv::relay
