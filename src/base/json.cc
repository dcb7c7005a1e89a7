#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"

namespace kiv::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, char32_t r) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
}

// Bytes below 0x80 that are copied without escaping.
bool Plain(uint8_t b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

void AppendEscapedASCII(std::string& out, uint8_t b) {
  switch (b) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: AppendUnicodeEscape(out, b); break;
  }
}

std::string_view JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

Error RangeError(const Json& v, std::string_view type, std::string_view what) {
  return Error(fmt::format("json: cannot unmarshal number {} into {} of type {}", v.dump(), what,
                           type));
}

// Folds an ASCII letter to lower case, and the two non-ASCII characters whose
// simple case folding reaches an ASCII letter (KELVIN SIGN, LONG S).
char32_t Fold(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';
  if (r == 0x17F) return 's';
  return r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const utf8::Decoded ra = utf8::DecodeRune(a);
    const utf8::Decoded rb = utf8::DecodeRune(b);
    if (Fold(ra.rune) != Fold(rb.rune)) return false;
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first value of text ends, judged only by brackets and strings;
// the parser finds every other fault in the part before it.
size_t FirstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && Space(text[i])) ++i;
  if (i == text.size()) return i;
  const char first = text[i];
  if (first != '{' && first != '[' && first != '"') {
    while (i < text.size() && !Space(text[i]) && text[i] != ',' && text[i] != ']' &&
           text[i] != '}' && text[i] != '{' && text[i] != '[' && text[i] != '"') {
      ++i;
    }
    return i;
  }
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}


bool Hex4(std::string_view text, size_t at, char32_t* out) {
  if (at + 4 > text.size()) return false;
  char32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * 16 + static_cast<char32_t>(digit);
  }
  *out = v;
  return true;
}

bool HighSurrogate(char32_t r) { return r >= 0xD800 && r <= 0xDBFF; }
bool LowSurrogate(char32_t r) { return r >= 0xDC00 && r <= 0xDFFF; }

// Peers that cut strings by UTF-16 units send escaped surrogates without
// their other half; they read as U+FFFD, which the parser would refuse.
// "\ufffd" is as long as the escape it replaces, so the parser's error
// positions stay those of the text. Nothing when there is none.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> out;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    char32_t r = 0;
    if (i + 1 >= text.size() || text[i + 1] != 'u' || !Hex4(text, i + 2, &r)) {
      ++i;
      continue;
    }
    char32_t next = 0;
    if (HighSurrogate(r) && text.substr(i + 6, 2) == "\\u" && Hex4(text, i + 8, &next) && LowSurrogate(next)) {
      i += 11;
      continue;
    }
    if (HighSurrogate(r) || LowSurrogate(r)) {
      if (!out) out.emplace(text);
      out->replace(i + 2, 4, "fffd");
    }
    i += 5;
  }
  return out;
}

// Builds the document as the library's own parser would, except that a
// member repeated in one object stands where it last occurs (with its last
// value), so that walking an object's members follows the document. Works
// without recursion, however deep the text nests.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return Add(Json()); }
  bool boolean(bool b) override { return Add(Json(b)); }
  bool number_integer(number_integer_t n) override { return Add(Json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return Add(Json(n)); }
  bool number_float(number_float_t d, const string_t&) override { return Add(Json(d)); }
  bool string(string_t& s) override { return Add(Json(std::move(s))); }
  bool binary(binary_t& b) override { return Add(Json::binary(std::move(b))); }
  bool start_object(std::size_t) override {
    open_.emplace_back();
    open_.back().object = true;
    return true;
  }
  bool key(string_t& name) override {
    open_.back().key = std::move(name);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    open_.emplace_back();
    return true;
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (dynamic_cast<const nlohmann::detail::out_of_range*>(&ex)) {
      error_ = Error("json: number out of range");
    } else if (std::string_view(ex.what()).find("unexpected end of input") != std::string_view::npos) {
      error_ = Error("json: unexpected end of JSON input");
    } else if (const auto* parse = dynamic_cast<const nlohmann::detail::parse_error*>(&ex)) {
      error_ = Error(fmt::format("json: invalid character at byte {}", parse->byte > 0 ? parse->byte - 1 : 0));
    } else {
      error_ = Error(fmt::format("json: {}", ex.what()));
    }
    return false;
  }

  const Error& error() const { return error_; }
  Json Take() { return std::move(root_); }

 private:
  // An object or array whose end has not come yet.
  struct Open {
    bool object = false;
    std::string key;                                  // the member whose value comes next
    std::vector<std::pair<std::string, Json>> members;
    std::unordered_map<std::string, size_t> last;     // where each name last occurred
    std::vector<Json> items;
  };

  bool Add(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Open& open = open_.back();
    if (!open.object) {
      open.items.push_back(std::move(value));
      return true;
    }
    open.last[open.key] = open.members.size();
    open.members.emplace_back(std::move(open.key), std::move(value));
    return true;
  }

  bool Close() {
    Open open = std::move(open_.back());
    open_.pop_back();
    if (!open.object) return Add(Json(std::move(open.items)));
    Json object = Json::object();
    // Appended to the members' vector itself: the map's own insert looks
    // for the name first, which makes large objects quadratic.
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    members.reserve(open.last.size());
    for (size_t i = 0; i < open.members.size(); ++i) {
      if (open.last[open.members[i].first] != i) continue;
      members.emplace_back(std::move(open.members[i].first), std::move(open.members[i].second));
    }
    return Add(std::move(object));
  }

  std::vector<Open> open_;
  Json root_;
  Error error_;
};

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (Plain(b)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      AppendEscapedASCII(out, b);
      start = ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    const bool invalid = d.rune == utf8::kReplacement && d.size == 1;
    if (invalid || d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      AppendUnicodeEscape(out, invalid ? utf8::kReplacement : d.rune);
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string FormatFloat(double value, int bits) {
  const double magnitude = std::fabs(value);
  bool exponent = false;
  if (magnitude != 0) {
    if (bits == 32) {
      const auto f = static_cast<float>(magnitude);
      exponent = f < 1e-6f || f >= 1e21f;
    } else {
      exponent = magnitude < 1e-6 || magnitude >= 1e21;
    }
  }
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  char buffer[64];
  std::to_chars_result r{};
  if (bits == 32) {
    r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value), format);
  } else {
    r = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  }
  std::string text(buffer, r.ptr);
  // Two-digit negative exponents lose their leading zero: 1e-07 becomes 1e-7.
  const size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  return text;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, 0});
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  stack_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, 0});
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  stack_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  Frame& frame = stack_.back();
  if (frame.count++ > 0) out_.push_back(',');
  AppendString(out_, name);
  out_.push_back(':');
  return *this;
}

void Writer::BeforeValue() {
  if (stack_.empty() || stack_.back().object) return;
  if (stack_.back().count++ > 0) out_.push_back(',');
}

Writer& Writer::Value(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Value(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

Writer& Writer::Float(double d, int bits) {
  BeforeValue();
  if (!std::isfinite(d)) {
    if (!err_) err_ = Error(fmt::format("json: unsupported value: {}", d));
    out_.push_back('0');
    return *this;
  }
  out_ += FormatFloat(d, bits);
  return *this;
}

Result<Json> Parse(std::string_view text) {
  if (!utf8::Valid(text)) return Error("json: invalid UTF-8");
  if (text.starts_with("\xEF\xBB\xBF")) return Error("json: invalid character at byte 0");
  const std::optional<std::string> mended = ReplaceLoneSurrogates(text);
  if (mended) text = *mended;
  Builder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return builder.error();
  return builder.Take();
}

Result<FirstValue> ParseFirst(std::string_view text) {
  const size_t end = std::min(FirstValueEnd(text), text.size());
  KIV_ASSIGN_OR_RETURN(Json value, Parse(text.substr(0, end)));
  return FirstValue{std::move(value), text.substr(end)};
}

Error TypeError(const Json& v, std::string_view type, std::string_view what) {
  return Error(
      fmt::format("json: cannot unmarshal {} into {} of type {}", JsonTypeName(v), what, type));
}

Error Decode(const Json& v, std::string* out, std::string_view what) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return TypeError(v, "string", what);
  *out = v.get_ref<const std::string&>();
  return Error();
}

Error Decode(const Json& v, bool* out, std::string_view what) {
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return TypeError(v, "bool", what);
  *out = v.get<bool>();
  return Error();
}

Error Decode(const Json& v, double* out, std::string_view what) {
  if (v.is_null()) return Error();
  if (!v.is_number()) return TypeError(v, "float64", what);
  const double d = v.get<double>();
  if (!std::isfinite(d)) return RangeError(v, "float64", what);
  *out = d;
  return Error();
}

Error Decode(const Json& v, float* out, std::string_view what) {
  if (v.is_null()) return Error();
  if (!v.is_number()) return TypeError(v, "float32", what);
  const double d = v.get<double>();
  if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) {
    return RangeError(v, "float32", what);
  }
  *out = static_cast<float>(d);
  return Error();
}

Error DecodeInt(const Json& v, int64_t min, int64_t max, int64_t* out,
                std::string_view type, std::string_view what) {
  if (v.is_null()) return Error();
  if (!v.is_number()) return TypeError(v, type, what);
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(max)) return RangeError(v, type, what);
    *out = static_cast<int64_t>(n);
    return Error();
  }
  if (!v.is_number_integer()) return RangeError(v, type, what);
  const auto n = v.get<int64_t>();
  if (n < min || n > max) return RangeError(v, type, what);
  *out = n;
  return Error();
}

Error DecodeUint(const Json& v, uint64_t max, uint64_t* out, std::string_view type,
                 std::string_view what) {
  if (v.is_null()) return Error();
  if (!v.is_number()) return TypeError(v, type, what);
  // A negative integer or a number with a fraction or an exponent is refused.
  if (!v.is_number_integer()) return RangeError(v, type, what);
  if (!v.is_number_unsigned() && v.get<int64_t>() < 0) return RangeError(v, type, what);
  const auto n = v.get<uint64_t>();
  if (n > max) return RangeError(v, type, what);
  *out = n;
  return Error();
}

Result<Object> Object::From(const Json& v, std::string_view what) {
  static const Json kEmpty = Json::object();
  if (v.is_null()) return Object(&kEmpty);
  if (!v.is_object()) return TypeError(v, "object", what);
  return Object(&v);
}

const Json* Object::Find(std::string_view name) const {
  const Json* found = nullptr;
  for (const auto& [key, v] : value_->items()) {
    if (!v.is_null() && EqualFold(key, name)) found = &v;
  }
  return found;
}

Error Object::RefuseUnknown(std::initializer_list<std::string_view> names) const {
  for (const auto& [key, v] : value_->items()) {
    bool known = false;
    for (std::string_view name : names) {
      if (EqualFold(key, name)) {
        known = true;
        break;
      }
    }
    if (!known) return Error(fmt::format("json: unknown field \"{}\"", key));
  }
  return Error();
}

Result<Object> Object::GetObject(std::string_view name) const {
  const Json* v = Find(name);
  if (v == nullptr) return From(Json());
  return From(*v, MemberName(name));
}

std::string Object::MemberName(std::string_view name) {
  return fmt::format("member \"{}\"", name);
}

namespace {

void NewLine(std::string& out, std::string_view indent, size_t depth) {
  out += '\n';
  for (size_t i = 0; i < depth; ++i) out += indent;
}

// The first byte at or after at that is not JSON white space.
char NextToken(std::string_view json, size_t at) {
  for (; at < json.size(); ++at) {
    const char c = json[at];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return '\0';
}

}  // namespace

std::string Indent(std::string_view json, std::string_view indent) {
  std::string out;
  out.reserve(json.size() * 2);
  size_t depth = 0;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"': {
        const size_t start = i;
        for (++i; i < json.size() && json[i] != '"'; ++i) {
          if (json[i] == '\\') ++i;
        }
        out.append(json.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[': {
        out += c;
        const char next = NextToken(json, i + 1);
        if (next == '}' || next == ']') {
          out += next;
          i = json.find(next, i + 1);
        } else {
          NewLine(out, indent, ++depth);
        }
        break;
      }
      case '}':
      case ']':
        NewLine(out, indent, --depth);
        out += c;
        break;
      case ',':
        out += c;
        NewLine(out, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kiv::base::json
