/*
 * Prepares text for display: turns every carriage return into a line feed, tidies person names and
 * builds local time stamps. Stamp, DateStamp and EditedLine share localTime, which takes month
 * names from a fixed English table instead of the locale. Stamp and LocalName pass names through
 * Name, which collapses spaces and cuts the result to kMaxName bytes on character boundaries.
 */
#include "postit/text.h"

#include <time.h>

#include <fmt/format.h>

#include "base/unicode.h"
#include "base/utf8.h"

namespace kiv::postit {
namespace {

// Counted in bytes of UTF-8.
constexpr size_t kMaxName = 256;

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Day, month, hour and minute of time in the local time zone; the locale
// never enters.
std::string localTime(std::chrono::system_clock::time_point time) {
  const time_t seconds = std::chrono::system_clock::to_time_t(time);
  struct tm local {};
  // The _r variant fills the caller's struct instead of shared static storage.
  localtime_r(&seconds, &local);
  return fmt::format("{} {} {:02}:{:02}", local.tm_mday, kMonths[local.tm_mon], local.tm_hour,
                     local.tm_min);
}

// The length of the last character of a non-empty text, an invalid byte
// counting as one character.
size_t lastRuneSize(std::string_view text) {
  // Walks back over at most three continuation bytes. For "aé" (bytes 61 C3 A9), start moves from
  // 2 to 1, C3 A9 decodes as two bytes, and 1 + 2 reaches the end, so the size is 2. If the
  // decoded character does not end exactly at the end, the last byte counts alone.
  size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  const base::utf8::Decoded d = base::utf8::DecodeRune(text.substr(start));
  return start + d.size == text.size() ? d.size : 1;
}

}  // namespace

std::string Clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    // Both "\r\n" and a lone "\r" become one "\n", so "a\r\nb\rc" gives "a\nb\nc".
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::string Name(std::string_view text) {
  std::string out;
  bool gap = false;
  while (!text.empty()) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(text);
    const std::string_view piece = text.substr(0, d.size);
    text.remove_prefix(d.size);
    if (base::utf8::IsSpace(d.rune)) {
      // A gap is noted only after some text, so leading spaces vanish, runs of spaces become one,
      // and trailing spaces are never written.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += piece;
  }
  // A name of only spaces becomes "?". A long name loses whole characters from its end until it
  // fits kMaxName bytes.
  if (out.empty()) return "?";
  while (out.size() > kMaxName) out.resize(out.size() - lastRuneSize(out));
  return out;
}

std::string Stamp(std::chrono::system_clock::time_point time, std::string_view who) {
  return localTime(time) + " " + Name(who);
}

std::string DateStamp(std::chrono::system_clock::time_point time) {
  return localTime(time) + " ";
}

std::string EditedLine(const std::optional<proto::PostitEdited>& edited) {
  if (!edited) return "";
  // At is read as milliseconds from the system clock's epoch.
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(edited->At));
  return "last edited " + localTime(time);
}

std::string LocalName(std::string_view user, std::string_view host) {
  // Keeps only what follows the last backslash of user, so "DOM\ann" gives "ann".
  if (const size_t slash = user.rfind('\\'); slash != std::string_view::npos) {
    user.remove_prefix(slash + 1);
  }
  // Cuts host at its first dot unless the dot leads, so "Box.lan" gives "Box", which is then
  // lowercased.
  if (const size_t dot = host.find('.'); dot != std::string_view::npos && dot > 0) {
    host = host.substr(0, dot);
  }
  const std::string joined = std::string(base::utf8::TrimSpace(user)) + "@" +
                             base::unicode::ToLower(base::utf8::TrimSpace(host));
  return Name(joined);
}

}  // namespace kiv::postit
