#ifndef KIV_SIM_JOURNAL_H_
#define KIV_SIM_JOURNAL_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

// Journals let a test in another process see what the simulated Mac was asked
// to do: each line is appended with one write to a file the test names in
// the KIV_SIM file, so lines of concurrent writers never mix.
namespace kiv::sim {

// A copy of the member of the KIV_SIM file's top-level object, or nullopt
// when there is no KIV_SIM, the file or its JSON cannot be read, or the
// member is not an object; the simulated Mac then keeps its defaults.
std::optional<base::json::Json> SimScriptMember(std::string_view member);

// Appends line and a line feed to the file at path; nothing for an empty
// path. The file is opened at its first line and kept open: it must be a
// regular file of this process's user, which is then given mode 0600 (a new
// one is made so), never followed through a symbolic link and never waited
// for. Anything else journals nothing, and a failed write drops its line, as
// a journal must never change what the simulated Mac does; either is said
// once on standard error ("sim: journal PATH: ..."). Any thread.
void AppendJournalLine(const std::string& path, const std::string& line);

}  // namespace kiv::sim

#endif  // KIV_SIM_JOURNAL_H_
