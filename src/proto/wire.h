#ifndef KIV_PROTO_WIRE_H_
#define KIV_PROTO_WIRE_H_

// The binary building blocks every payload codec shares: big-endian
// integers, one-byte booleans, strings with a 16-bit length, raw byte arrays,
// lists with an 8-bit count and a final byte field that fills the rest. A
// record that is a plain sequence of such fields lists them in wire order in
// a static fields() function; EncodeFields and DecodeFields walk that list.

#include <array>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "proto/bytes.h"

namespace kiv::proto::wire {

// A record whose wire form is the list of its fields.
template <class T>
concept FieldRecord = requires { T::fields(); };

// What a walk over the fields found.
enum class Status {
  kOK,
  kShort,    // the payload ended inside a field
  kBadBool,  // a boolean byte above 1 (the walk went on to the end)
};

// Reads fields from one payload front to back.
class Cursor {
 public:
  explicit Cursor(const Bytes& payload) : payload_(payload) {}

  size_t remaining() const { return payload_.size() - pos_; }
  bool empty() const { return remaining() == 0; }

  // Reads a big-endian unsigned integer of sizeof(T) bytes; false when fewer
  // bytes remain.
  template <std::unsigned_integral T>
  bool Uint(T* out) {
    if (remaining() < sizeof(T)) return false;
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | payload_.data()[pos_ + i]);
    pos_ += sizeof(T);
    *out = v;
    return true;
  }

  // The next n bytes, sharing the payload's buffer; false when fewer remain.
  bool Take(size_t n, Bytes* out) {
    if (remaining() < n) return false;
    *out = payload_.Sub(pos_, n);
    pos_ += n;
    return true;
  }

  // Everything not yet read.
  Bytes Rest() {
    Bytes rest = payload_.Sub(pos_, remaining());
    pos_ = payload_.size();
    return rest;
  }

 private:
  const Bytes& payload_;
  size_t pos_ = 0;
};

// Appends v as a big-endian integer of sizeof(T) bytes.
template <std::integral T>
void PutInt(std::vector<uint8_t>& out, T v) {
  using U = std::make_unsigned_t<T>;
  const auto u = static_cast<U>(v);
  for (size_t i = sizeof(T); i > 0; --i) out.push_back(static_cast<uint8_t>(u >> (8 * (i - 1))));
}

// Appends a string with its 16-bit length. The caller has checked that it
// fits.
inline void PutString(std::vector<uint8_t>& out, std::string_view s) {
  assert(s.size() <= 0xFFFF);
  PutInt(out, static_cast<uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Marks a size that depends on the contents.
inline constexpr size_t kVariable = std::numeric_limits<size_t>::max();

template <class T>
constexpr size_t FixedSize();

// The field type a pointer to member names.
template <class M>
struct MemberType;
template <class C, class T>
struct MemberType<T C::*> {
  using type = std::remove_cvref_t<T>;
};

// The sum of the fixed sizes of the fields in Tuple; kVariable when one is
// variable, unless skipVariable leaves those out.
template <class Tuple, size_t... I>
constexpr size_t SumSizes(std::index_sequence<I...>, bool skipVariable) {
  const size_t sizes[] = {
      FixedSize<typename MemberType<std::tuple_element_t<I, Tuple>>::type>()...};
  size_t total = 0;
  for (size_t n : sizes) {
    if (n != kVariable) {
      total += n;
    } else if (!skipVariable) {
      return kVariable;
    }
  }
  return total;
}

template <class R>
constexpr size_t FieldsSize() {
  using Tuple = decltype(R::fields());
  return SumSizes<Tuple>(std::make_index_sequence<std::tuple_size_v<Tuple>>{}, false);
}

// The wire size of a field of type T, or kVariable.
template <class T>
constexpr size_t FixedSize() {
  if constexpr (std::is_same_v<T, bool>) {
    return 1;
  } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
    return sizeof(T);
  } else if constexpr (FieldRecord<T>) {
    return FieldsSize<T>();
  } else if constexpr (requires { std::tuple_size<T>::value; }) {
    return std::tuple_size_v<T>;
  } else {
    return kVariable;
  }
}

// The size of the fields that come before a final field that fills the rest:
// the sum of every fixed field of R.
template <class R>
constexpr size_t HeaderSize() {
  using Tuple = decltype(R::fields());
  return SumSizes<Tuple>(std::make_index_sequence<std::tuple_size_v<Tuple>>{}, true);
}

template <class T>
void Put(std::vector<uint8_t>& out, const T& v);

template <FieldRecord R>
void EncodeFields(const R& r, std::vector<uint8_t>& out) {
  std::apply([&](auto... field) { (Put(out, r.*field), ...); }, R::fields());
}

// Appends one field in its wire form.
template <class T>
void Put(std::vector<uint8_t>& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.push_back(v ? 1 : 0);
  } else if constexpr (std::is_enum_v<T>) {
    PutInt(out, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    PutInt(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    PutString(out, v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    out.insert(out.end(), v.begin(), v.end());
  } else if constexpr (FieldRecord<T>) {
    EncodeFields(v, out);
  } else if constexpr (requires { std::tuple_size<T>::value; }) {
    out.insert(out.end(), v.begin(), v.end());
  } else {
    // A list with an 8-bit count; the caller has checked that it fits.
    assert(v.size() <= 0xFF);
    out.push_back(static_cast<uint8_t>(v.size()));
    for (const auto& item : v) Put(out, item);
  }
}

template <class T>
Status Get(Cursor& in, T& v);

// The integer type behind an integer or an enumeration.
template <class T, bool = std::is_enum_v<T>>
struct IntegerOf {
  using type = T;
};
template <class T>
struct IntegerOf<T, true> {
  using type = std::underlying_type_t<T>;
};

// Reads the fields of r in wire order. A short payload stops the walk; a
// boolean byte above 1 is noted and the walk goes on.
// One step of a walk: nothing more after a short read, and a bad boolean
// kept in mind.
template <class T>
Status Step(Cursor& in, T& v, Status sofar) {
  if (sofar == Status::kShort) return sofar;
  const Status s = Get(in, v);
  return s == Status::kOK ? sofar : s;
}

template <FieldRecord R>
Status DecodeFields(Cursor& in, R& r) {
  Status status = Status::kOK;
  std::apply([&](auto... field) { ((status = Step(in, r.*field, status)), ...); }, R::fields());
  return status;
}

// Reads one field in its wire form.
template <class T>
Status Get(Cursor& in, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    uint8_t b = 0;
    if (!in.Uint(&b)) return Status::kShort;
    v = b != 0;
    return b > 1 ? Status::kBadBool : Status::kOK;
  } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
    using U = std::make_unsigned_t<typename IntegerOf<T>::type>;
    U u = 0;
    if (!in.Uint(&u)) return Status::kShort;
    v = static_cast<T>(u);
    return Status::kOK;
  } else if constexpr (std::is_same_v<T, std::string>) {
    uint16_t n = 0;
    Bytes b;
    if (!in.Uint(&n) || !in.Take(n, &b)) return Status::kShort;
    v.assign(b.text());
    return Status::kOK;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    v = in.Rest();
    return Status::kOK;
  } else if constexpr (FieldRecord<T>) {
    return DecodeFields(in, v);
  } else if constexpr (requires { std::tuple_size<T>::value; }) {
    Bytes b;
    if (!in.Take(std::tuple_size_v<T>, &b)) return Status::kShort;
    std::copy(b.begin(), b.end(), v.begin());
    return Status::kOK;
  } else {
    uint8_t n = 0;
    if (!in.Uint(&n)) return Status::kShort;
    v.assign(n, {});
    Status status = Status::kOK;
    for (auto& item : v) {
      const Status s = Get(in, item);
      if (s == Status::kShort) return s;
      if (s != Status::kOK) status = s;
    }
    return status;
  }
}

// The encoded size of r, for reserving a frame buffer once.
template <class T>
size_t WireLength(const T& v);

template <FieldRecord R>
size_t FieldsLength(const R& r) {
  return std::apply([&](auto... field) { return (size_t{0} + ... + WireLength(r.*field)); },
                    R::fields());
}

template <class T>
size_t WireLength(const T& v) {
  if constexpr (FixedSize<T>() != kVariable) {
    return FixedSize<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return 2 + v.size();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return v.size();
  } else if constexpr (FieldRecord<T>) {
    return FieldsLength(v);
  } else {
    size_t n = 1;
    for (const auto& item : v) n += WireLength(item);
    return n;
  }
}

// Encodes a field record as its whole payload.
template <FieldRecord R>
void EncodeRecord(const R& r, std::vector<uint8_t>& out) {
  out.reserve(out.size() + FieldsLength(r));
  EncodeFields(r, out);
}

// EncodeRecord for a record that has nothing to check.
template <FieldRecord R>
base::Error Encode(const R& r, std::vector<uint8_t>& out) {
  EncodeRecord(r, out);
  return base::Error();
}

// Decodes a payload that must hold exactly the fields of R: a short payload
// or bytes left over give shortErr, a boolean above 1 boolErr.
template <FieldRecord R>
base::Error DecodeExact(const Bytes& payload, R* out, const base::Error& shortErr,
                        const base::Error& boolErr) {
  Cursor in(payload);
  R r{};
  const Status s = DecodeFields(in, r);
  if (s == Status::kShort || !in.empty()) return shortErr;
  if (s == Status::kBadBool) return boolErr;
  *out = std::move(r);
  return base::Error();
}

// DecodeExact into a new record.
template <FieldRecord R>
base::Result<R> DecodeAs(const Bytes& payload, const base::Error& shortErr,
                         const base::Error& boolErr) {
  R r{};
  KIV_RETURN_IF_ERROR(DecodeExact(payload, &r, shortErr, boolErr));
  return r;
}

}  // namespace kiv::proto::wire

#endif  // KIV_PROTO_WIRE_H_
