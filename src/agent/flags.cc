/*
 * Parses the agent's command line with the Go flag package's syntax and error texts, and checks
 * the parsed values' ranges. parseFlags walks the arguments and finds each name in a table that
 * points it at its field in a Flags. setFlag then parses the value like strconv.ParseBool or
 * strconv.ParseInt with base 0. The first error stops parsing and becomes the message; checkFlags
 * runs separately on the result.
 */
#include "agent/flags.h"

#include <cstddef>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/gofmt.h"

namespace kiv::agent {
namespace {

enum class IntError { None, Syntax, Range };

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is no digit in any base up to 36, so any other character fails the base check as a syntax
  // error.
  return 99;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Go's rule for underscores in a literal with a base prefix or base 0: each
// one sits between digits (the prefix counts as one).
bool underscoresOK(std::string_view s) {
  // saw tracks the last character class: '0' a digit, '_' an underscore, '!' anything else, '^'
  // the start; an underscore is allowed only right after a digit and the literal may not end on
  // one. For "1__0" the second underscore follows an underscore and fails; for "_1" the first
  // follows the start.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseInt(s, 0, 64).
IntError parseGoInt(std::string_view s, int64_t* out) {
  if (s.empty()) return IntError::Syntax;
  std::string_view whole = s;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return IntError::Syntax;
  }
  unsigned base = 10;
  // A prefix needs at least one character after it; shorter forms fall to the leading-zero octal
  // case, so "0x" reads as octal and its 'x' fails, and "0" leaves no digits and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return IntError::Syntax;
    // Checked before multiplying, so n never wraps: this digit would push n past UINT64_MAX.
    if (n > (UINT64_MAX - d) / base) return IntError::Range;
    n = n * base + d;
  }
  if (underscores && !underscoresOK(whole)) return IntError::Syntax;
  // The magnitude may reach 2^63 only when negative: "-9223372036854775808" gives n = 2^63, and 0
  // - n converts to INT64_MIN.
  const uint64_t limit = uint64_t{1} << 63;
  if (!negative && n >= limit) return IntError::Range;
  if (negative && n > limit) return IntError::Range;
  *out = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return IntError::None;
}

// strconv.ParseBool.
std::optional<bool> parseGoBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Exactly one of integer, text or toggle points at the flag's field; set, when present, records
// that the command line named the flag.
struct FlagRef {
  std::string_view name;
  int64_t* integer = nullptr;
  std::string* text = nullptr;
  bool* toggle = nullptr;
  bool* set = nullptr;
};

std::vector<FlagRef> flagRefs(Flags& f) {
  return {
      {"port", &f.port, nullptr, nullptr, nullptr},
      {"fps", &f.fps, nullptr, nullptr, nullptr},
      {"bitrate", &f.bitrate, nullptr, nullptr, nullptr},
      {"codec", nullptr, &f.codec, nullptr, nullptr},
      {"debug-no-tls", nullptr, nullptr, &f.debugNoTLS, nullptr},
      {"shell", nullptr, nullptr, &f.shell, &f.shellSet},
      {"no-clipboard", nullptr, nullptr, &f.noClipboard, &f.noClipboardSet},
      {"permission", nullptr, nullptr, &f.permission, nullptr},
  };
}

// Sets one flag from its value; the Go error text on failure.
std::string setFlag(const FlagRef& flag, std::string_view value) {
  // The toggle is tested first, then integer, otherwise text is written; the target is unchanged
  // on a parse error, and set is marked only on success.
  if (flag.toggle) {
    std::optional<bool> b = parseGoBool(value);
    if (!b) {
      return fmt::format("invalid boolean value {} for -{}: parse error", base::gofmt::Quote(value),
                         flag.name);
    }
    *flag.toggle = *b;
  } else if (flag.integer) {
    int64_t n = 0;
    IntError err = parseGoInt(value, &n);
    if (err != IntError::None) {
      return fmt::format("invalid value {} for flag -{}: {}", base::gofmt::Quote(value), flag.name,
                         err == IntError::Range ? "value out of range" : "parse error");
    }
    *flag.integer = n;
  } else {
    *flag.text = std::string(value);
  }
  if (flag.set) *flag.set = true;
  return "";
}

}  // namespace

ParsedFlags parseFlags(const std::vector<std::string>& args) {
  ParsedFlags parsed;
  // refs point into parsed.flags, so every value lands in the returned struct.
  std::vector<FlagRef> refs = flagRefs(parsed.flags);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    // A lone "-" or any argument not starting with '-' ends the flags without error.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;
    }
    std::string_view name = s.substr(minuses);
    // A third hyphen or an empty name before '=' is bad syntax, e.g. "---port=1" leaves the name
    // "-port=1".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      parsed.outcome = ParsedFlags::Outcome::Invalid;
      parsed.message = fmt::format("bad flag syntax: {}", s);
      return parsed;
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagRef* flag = nullptr;
    for (const FlagRef& ref : refs) {
      if (ref.name == name) flag = &ref;
    }
    if (!flag) {
      // help and h are not in the table, so they match only as unknown names and win even with a
      // value, as in "-help=x".
      if (name == "help" || name == "h") {
        parsed.outcome = ParsedFlags::Outcome::Help;
      } else {
        parsed.outcome = ParsedFlags::Outcome::Invalid;
        parsed.message = fmt::format("flag provided but not defined: -{}", name);
      }
      return parsed;
    }
    // A switch without '=' means true and never takes the next argument; other flags take the next
    // argument whatever it looks like.
    if (!value && flag->toggle) value = "true";
    if (!value && i + 1 < args.size()) value = args[++i];
    if (!value) {
      parsed.outcome = ParsedFlags::Outcome::Invalid;
      parsed.message = fmt::format("flag needs an argument: -{}", name);
      return parsed;
    }
    std::string err = setFlag(*flag, *value);
    if (!err.empty()) {
      parsed.outcome = ParsedFlags::Outcome::Invalid;
      parsed.message = err;
      return parsed;
    }
  }
  return parsed;
}

std::string checkFlags(const Flags& flags) {
  // fps and bitrate share one message and are checked before the port, so with several bad values
  // only the first failing check is reported.
  if (flags.fps < 1 || flags.fps > 240 || flags.bitrate < 1 || flags.bitrate > 1000000) {
    return "invalid fps or bitrate (see --help)";
  }
  if (flags.port < 1 || flags.port > 65535) return "invalid TCP port";
  if (!flags.codec.empty() && flags.codec != "h264" && flags.codec != "hevc") {
    return "invalid codec: the macOS agent encodes hevc or h264";
  }
  return "";
}

}  // namespace kiv::agent
