/*
 * Implements General over the pasteboard C layer: Read turns kiv_pb_read's numeric result into an
 * Item or an error, and Write copies the text into a zero-terminated malloc buffer for
 * kiv_pb_write. Each malloc buffer is owned by a unique_ptr that frees it on every return path.
 */
#include "clipboard/pasteboard.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "clipboard/native.h"

namespace kiv::clipboard {

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using NativeBuffer = std::unique_ptr<char, FreeDeleter>;

}  // namespace

int64_t General::ChangeCount() { return kiv_pb_change_count(); }

base::Result<Item> General::Read() {
  int64_t count = 0;
  char* bytes = nullptr;
  int64_t length = 0;
  const int result = kiv_pb_read(kMaxText, &count, &bytes, &length);
  // Taking ownership right after the call frees the native buffer whichever case returns; the
  // Item's string copies the bytes first.
  const NativeBuffer buffer(bytes);
  switch (result) {
    case 1:
      // bytes is null for empty text, so an empty string is built in that case.
      return Item{count, Kind::kText, std::string(bytes != nullptr ? bytes : "",
                                                  static_cast<size_t>(length))};
    case 2:
      return Item{count, Kind::kTooLarge, {}};
    case 3:
      return base::Error("clipboard: pasteboard changed while reading");
    // Result 0 and any other value become kNoText with the count as read.
    default:
      return Item{count, Kind::kNoText, {}};
  }
}

base::Result<int64_t> General::Write(std::string_view text) {
  // One extra byte holds the terminating zero, while the length passed on counts only the text's
  // bytes, so embedded zeros are kept.
  const NativeBuffer buffer(static_cast<char*>(std::malloc(text.size() + 1)));
  if (!buffer) return base::Error("clipboard: pasteboard write failed");
  std::memcpy(buffer.get(), text.data(), text.size());
  buffer.get()[text.size()] = '\0';
  int64_t count = 0;
  if (kiv_pb_write(buffer.get(), static_cast<int64_t>(text.size()), &count) != 0) {
    return base::Error("clipboard: pasteboard write failed");
  }
  return count;
}

}  // namespace kiv::clipboard
