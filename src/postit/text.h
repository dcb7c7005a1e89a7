#ifndef KIV_POSTIT_TEXT_H_
#define KIV_POSTIT_TEXT_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "proto/postit.h"

// The small text functions every editor of the post-it shares. Dates are
// written in the local time zone with English month names, whatever the
// locale.
namespace kiv::postit {

// Every CR LF pair becomes LF, then every remaining CR becomes LF.
std::string Clean(std::string_view text);

// An editor name: the pieces between runs of Unicode white space joined by
// one blank, "?" when nothing is left, then cut by whole characters to at
// most 256 bytes.
std::string Name(std::string_view text);

// "7 Mar 09:05 Ann": day, month, hour and minute in local time, then
// Name(who).
std::string Stamp(std::chrono::system_clock::time_point time, std::string_view who);

// "7 Mar 09:05 ": the stamp's time and one blank, without a name.
std::string DateStamp(std::chrono::system_clock::time_point time);

// "last edited 7 Mar 09:05" in local time; empty without a record.
std::string EditedLine(const std::optional<proto::PostitEdited>& edited);

// The name of the person at the Mac: the user name after its last
// backslash, "@", and the host name up to its first dot (unless the dot
// starts it) in lower case, each trimmed, through Name.
std::string LocalName(std::string_view user, std::string_view host);

}  // namespace kiv::postit

#endif  // KIV_POSTIT_TEXT_H_
