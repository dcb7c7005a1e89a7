#ifndef KIV_AGENT_FLAGS_H_
#define KIV_AGENT_FLAGS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::agent {

// The agent's command-line flags after parsing, before their ranges are
// checked. The *Set fields tell whether the command line named a flag, also
// when it gave the default value.
struct Flags {
  int64_t port = 4771;
  int64_t fps = 60;
  int64_t bitrate = 7000;
  std::string codec;
  bool debugNoTLS = false;
  bool shell = false;
  bool shellSet = false;
  bool noClipboard = false;
  bool noClipboardSet = false;
  bool permission = false;
};

// How a command line parsed: flags to run with, a request for the usage text,
// or a message for a command line that cannot be parsed.
struct ParsedFlags {
  enum class Outcome { Run, Help, Invalid };
  Outcome outcome = Outcome::Run;
  Flags flags;
  std::string message;  // Invalid only, e.g. "flag provided but not defined: -x"
};

// Parses the arguments after the program name as Go's flag package does: one
// or two leading hyphens, "-name=value" or "-name value", a switch takes a
// value only after "=", "--" or the first argument that is not a flag ends
// the flags, and whatever follows is ignored. Integers take Go's literal
// forms (0x, 0o, 0b, a leading 0 for octal, underscores).
ParsedFlags parseFlags(const std::vector<std::string>& args);

// The first failing range check of the flags, or "" when all pass:
// "invalid fps or bitrate (see --help)", "invalid TCP port", then
// "invalid codec: the macOS agent encodes hevc or h264".
std::string checkFlags(const Flags& flags);

}  // namespace kiv::agent

#endif  // KIV_AGENT_FLAGS_H_
