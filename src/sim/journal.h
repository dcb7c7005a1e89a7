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

// Appends line and a line feed to the file at path (made with mode 0600);
// nothing for an empty path. A failed write is dropped, as a journal must
// never change what the simulated Mac does.
void AppendJournalLine(const std::string& path, const std::string& line);

}  // namespace kiv::sim

#endif  // KIV_SIM_JOURNAL_H_
