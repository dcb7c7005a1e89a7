#ifndef KIV_BASE_JSON_H_
#define KIV_BASE_JSON_H_

#include <concepts>
#include <initializer_list>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"

namespace kiv::base::json {

// A parsed JSON value. Objects keep their members in document order, a
// member repeated in one object standing where it last occurs.
using Json = nlohmann::ordered_json;

// Appends s as a JSON string in the wire's escaping: quote and backslash,
// \b \f \n \r \t, other bytes below 0x20 as \u00xx, "<" ">" "&" as \u003c
// \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and every invalid UTF-8
// byte as \ufffd. Everything else is copied as it stands.
void AppendString(std::string& out, std::string_view s);

// The number form of the wire: the shortest text that reads back as the same
// value at the given width (64 or 32 bits), plain decimals for magnitudes from
// 1e-6 up to below 1e21 and exponent form outside ("1e-7", "1e+21").
// NaN and infinities have no form; the caller must refuse them first.
std::string FormatFloat(double value, int bits);

// Builds compact JSON: no white space, members in the order they are given.
// Commas and colons are placed by the writer. A float that JSON cannot carry
// (NaN, infinity) is recorded as an error and written as 0, so a caller
// checks err() before sending. Not safe for use from several threads at once.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();

  // The name of the next member of the open object.
  Writer& Key(std::string_view name);

  Writer& Value(std::string_view s);
  Writer& Value(const char* s) { return Value(std::string_view(s)); }
  Writer& Value(const std::string& s) { return Value(std::string_view(s)); }
  Writer& Value(bool b);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Writer& Value(T n);
  Writer& Value(double d) { return Float(d, 64); }
  Writer& Value(float f) { return Float(f, 32); }
  Writer& Null();

  // Copies already formed JSON, such as a nested record's encoding.
  Writer& Raw(std::string_view json);

  // Key(name) then Value(v).
  template <class T>
  Writer& Member(std::string_view name, const T& v) {
    Key(name);
    return Value(v);
  }

  // Member(name, v) unless v is empty: "", false, 0.
  template <class T>
  Writer& MemberOmitEmpty(std::string_view name, const T& v) {
    if (IsEmpty(v)) return *this;
    return Member(name, v);
  }

  // A list member: null when list is absent (nullptr), else the array of
  // its values.
  template <class T>
  Writer& ListMember(std::string_view name, const std::vector<T>* list);

  // A map of texts to values, keys written in sorted byte order.
  template <class T>
  Writer& Map(const std::map<std::string, T>& map);

  // The first problem met while writing, or none.
  const Error& err() const { return err_; }

  // The JSON written so far.
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  struct Frame {
    bool object;
    size_t count;
  };

  static bool IsEmpty(std::string_view s) { return s.empty(); }
  static bool IsEmpty(const std::string& s) { return s.empty(); }
  static bool IsEmpty(const char* s) { return *s == '\0'; }
  template <class T>
    requires std::is_arithmetic_v<T>
  static bool IsEmpty(T v) {
    return v == T{};
  }

  Writer& Float(double d, int bits);
  // Writes the comma an array element needs and counts the element.
  void BeforeValue();

  std::string out_;
  std::vector<Frame> stack_;
  Error err_;
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
Writer& Writer::Value(T n) {
  BeforeValue();
  out_ += std::to_string(n);
  return *this;
}

template <class T>
Writer& Writer::ListMember(std::string_view name, const std::vector<T>* list) {
  Key(name);
  if (list == nullptr) return Null();
  BeginArray();
  for (const auto& v : *list) {
    if constexpr (std::is_same_v<T, bool>) {
      Value(static_cast<bool>(v));
    } else {
      Value(v);
    }
  }
  return EndArray();
}

template <class T>
Writer& Writer::Map(const std::map<std::string, T>& map) {
  BeginObject();
  for (const auto& [key, v] : map) Member(key, v);
  return EndObject();
}

// The JSON text re-laid with one member or element a line, each level
// indented by indent more than its parent, "key": value with one blank after
// the colon, and empty objects and arrays kept as {} and []. White space
// between tokens is dropped and strings are copied untouched. No line feed
// is added at the end. json must be valid JSON.
std::string Indent(std::string_view json, std::string_view indent = "  ");

// Parses one whole JSON text. The text must be valid UTF-8 without a byte
// order mark and hold one value with nothing but white space after it. An
// escaped surrogate that is not half of a pair reads as U+FFFD.
Result<Json> Parse(std::string_view text);

// Parses the first JSON value of text, with the same rules as Parse, and
// returns it with whatever follows it (white space included) for the caller
// to judge.
struct FirstValue {
  Json value;
  std::string_view rest;
};
Result<FirstValue> ParseFirst(std::string_view text);

// Stores the JSON value v in *out, refusing a value of the wrong JSON type or
// a number outside T's range. null leaves *out as it was. what names the
// value in the error ("member \"Name\"").
Error Decode(const Json& v, std::string* out, std::string_view what = "value");
Error Decode(const Json& v, bool* out, std::string_view what = "value");
Error Decode(const Json& v, double* out, std::string_view what = "value");
Error Decode(const Json& v, float* out, std::string_view what = "value");
Error DecodeInt(const Json& v, int64_t min, int64_t max, int64_t* out,
                std::string_view type, std::string_view what);
Error DecodeUint(const Json& v, uint64_t max, uint64_t* out, std::string_view type,
                 std::string_view what);

// The Go name of integer type T, for error texts.
template <std::integral T>
constexpr std::string_view IntTypeName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "int8" : "uint8";
    case 2: return s ? "int16" : "uint16";
    case 4: return s ? "int32" : "uint32";
    default: return s ? "int64" : "uint64";
  }
}

template <std::integral T>
  requires(!std::same_as<T, bool>)
Error Decode(const Json& v, T* out, std::string_view what = "value") {
  if constexpr (std::is_signed_v<T>) {
    int64_t n = 0;
    KIV_RETURN_IF_ERROR(DecodeInt(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                  &n, IntTypeName<T>(), what));
    if (!v.is_null()) *out = static_cast<T>(n);
  } else {
    uint64_t n = 0;
    KIV_RETURN_IF_ERROR(DecodeUint(v, std::numeric_limits<T>::max(), &n, IntTypeName<T>(), what));
    if (!v.is_null()) *out = static_cast<T>(n);
  }
  return Error();
}

// A list: null empties *out; every element is decoded as T (a null element
// gives T's zero value).
template <class T>
Error Decode(const Json& v, std::vector<T>* out, std::string_view what = "value");

// The error for a JSON value of the wrong type.
Error TypeError(const Json& v, std::string_view type, std::string_view what);

// A read-only view of a JSON object; the viewed value must outlive it.
// Member names are matched without regard to ASCII letter case; of several
// matching members the last in document order wins, whatever their case,
// and a member whose value is null counts as absent.
class Object {
 public:
  // A view of v, which must be an object; null views an empty object.
  static Result<Object> From(const Json& v, std::string_view what = "value");

  // The member's value, or nullptr when it is absent or null.
  const Json* Find(std::string_view name) const;

  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  // Decodes the member into *out when it is present; leaves *out otherwise.
  template <class T>
  Error Get(std::string_view name, T* out) const {
    const Json* v = Find(name);
    if (v == nullptr) return Error();
    return Decode(*v, out, MemberName(name));
  }

  // Refuses a member whose name matches none of names, without regard to
  // case: "json: unknown field \"name\"".
  Error RefuseUnknown(std::initializer_list<std::string_view> names) const;

  // The member as an object view; an absent member views an empty object.
  Result<Object> GetObject(std::string_view name) const;

  // Every member name and value, in document order.
  const Json& value() const { return *value_; }

  // "member \"name\"", for error texts.
  static std::string MemberName(std::string_view name);

 private:
  explicit Object(const Json* value) : value_(value) {}
  const Json* value_;
};

template <class T>
Error Decode(const Json& v, std::vector<T>* out, std::string_view what) {
  if (v.is_null()) {
    out->clear();
    return Error();
  }
  if (!v.is_array()) return TypeError(v, "array", what);
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& element : v) {
    T item{};
    KIV_RETURN_IF_ERROR(Decode(element, &item, what));
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return Error();
}

}  // namespace kiv::base::json

#endif  // KIV_BASE_JSON_H_
