// The general pasteboard is the simulated Mac's.

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "clipboard/native.h"
#include "sim/pasteboard.h"

namespace {

kiv::sim::Pasteboard& Board() { return kiv::sim::Pasteboard::General(); }

}  // namespace

// The count comes straight from the process-wide General pasteboard, as every call here does.
extern "C" int64_t kiv_pb_change_count(void) { return Board().ChangeCount(); }

extern "C" int kiv_pb_read(int64_t limit, int64_t* count, char** bytes, int64_t* length) {
  *count = 0;
  *bytes = nullptr;
  *length = 0;
  // The count is read before and after taking the string; if it moved, the string may belong to
  // another count, so 3 is returned with the outputs still cleared.
  const int64_t c0 = Board().ChangeCount();
  const std::optional<std::string> text = Board().String();
  int result = 0;
  // A missing string keeps result 0, and a string of exactly limit bytes still gives 1.
  if (text) result = static_cast<int64_t>(text->size()) > limit ? 2 : 1;
  if (Board().ChangeCount() != c0) return 3;
  *count = c0;
  if (result != 1 || text->empty()) return result;
  // Empty text returns before malloc, and a failed malloc returns 0 with *count already set.
  auto* buffer = static_cast<char*>(std::malloc(text->size()));
  if (buffer == nullptr) return 0;
  std::memcpy(buffer, text->data(), text->size());
  *bytes = buffer;
  *length = static_cast<int64_t>(text->size());
  return 1;
}

extern "C" int kiv_pb_write(const char* bytes, int64_t length, int64_t* count) {
  if (length < 0) return -1;
  const std::string_view text(bytes, static_cast<size_t>(length));
  if (!kiv::base::utf8::Valid(text)) return -1;
  Board().ClearContents();
  // The text is validated before the board is cleared, and a refused string returns -1 without
  // writing *count.
  if (!Board().SetString(std::string(text))) return -1;
  *count = Board().ChangeCount();
  return 0;
}
