#ifndef KIV_PROTO_BYTES_H_
#define KIV_PROTO_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kiv::proto {

// An immutable run of bytes that shares ownership of the buffer it lies in,
// so a field decoded from a frame refers into that frame's payload without a
// copy and stays valid for as long as any copy of the field lives. Copies are
// cheap; the bytes are never changed once shared.
class Bytes {
 public:
  Bytes() = default;

  // A view of size bytes at data inside the buffer that owner keeps alive.
  Bytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // Takes over a vector without copying it.
  static Bytes From(std::vector<uint8_t> bytes);

  // A fresh copy of bytes.
  static Bytes Copy(std::span<const uint8_t> bytes);
  static Bytes Copy(std::string_view bytes);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // The bytes from offset on, count of them, sharing this buffer.
  Bytes Sub(size_t offset, size_t count) const { return Bytes(owner_, data_ + offset, count); }

  // Compares contents.
  bool operator==(const Bytes& other) const;

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kiv::proto

#endif  // KIV_PROTO_BYTES_H_
