#ifndef KIV_RELAY_DER_H_
#define KIV_RELAY_DER_H_

#include <cstdint>
#include <span>
#include <string>

namespace kiv::relay {

// DER tag bytes of the elements the AI grant uses.
inline constexpr uint8_t kTagInteger = 0x02;
inline constexpr uint8_t kTagUTF8String = 0x0C;
inline constexpr uint8_t kTagNumericString = 0x12;
inline constexpr uint8_t kTagPrintableString = 0x13;
inline constexpr uint8_t kTagT61String = 0x14;
inline constexpr uint8_t kTagIA5String = 0x16;
inline constexpr uint8_t kTagGeneralString = 0x1B;
inline constexpr uint8_t kTagBMPString = 0x1E;
inline constexpr uint8_t kTagSequence = 0x30;

// A strict DER reader over bytes it does not own: single-byte tags, definite
// lengths in their shortest form, minimal integers. Every read either takes
// one whole element or fails and leaves the reader where it was; nothing is
// read beyond the bytes given.
class DerReader {
 public:
  explicit DerReader(std::span<const uint8_t> data) : data_(data) {}

  bool Empty() const { return data_.empty(); }

  // One element of any tag: its tag byte and content.
  bool ReadAny(uint8_t* tag, std::span<const uint8_t>* content);

  // One element whose tag byte is tag.
  bool Read(uint8_t tag, std::span<const uint8_t>* content);

  // An INTEGER that fits 64 bits with sign.
  bool ReadInt64(int64_t* out);

  // A character string of any of the types PrintableString, IA5String,
  // UTF8String, T61String, NumericString, BMPString or GeneralString, whose
  // content is valid for its type; BMPString is turned into UTF-8, T61String
  // and GeneralString come as their bytes.
  bool ReadAnyString(std::string* out);

 private:
  std::span<const uint8_t> data_;
};

}  // namespace kiv::relay

#endif  // KIV_RELAY_DER_H_
