#ifndef KIV_CLIPBOARD_PASTEBOARD_H_
#define KIV_CLIPBOARD_PASTEBOARD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kiv::clipboard {

// The largest text the pasteboard hands out or takes (1 MiB).
inline constexpr int64_t kMaxText = 1048576;

// What one reading of the pasteboard found.
enum class Kind : int {
  kNoText = 0,
  kText = 1,
  kTooLarge = 2,  // text longer than kMaxText
};

// One reading of the pasteboard: the change count it belongs to and what it
// found; Text only with Kind kText.
struct Item {
  int64_t Count = 0;
  clipboard::Kind Kind = clipboard::Kind::kNoText;
  std::string Text;
};

// A pasteboard holding plain text. Implementations are safe from any thread.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // The change count, which moves whenever the contents change.
  virtual int64_t ChangeCount() = 0;

  // The current contents, or "clipboard: pasteboard changed while reading".
  virtual base::Result<Item> Read() = 0;

  // Replaces the contents with text; the change count after writing, or
  // "clipboard: pasteboard write failed".
  virtual base::Result<int64_t> Write(std::string_view text) = 0;
};

// The system's general pasteboard, through the native layer.
class General final : public Pasteboard {
 public:
  int64_t ChangeCount() override;
  base::Result<Item> Read() override;
  base::Result<int64_t> Write(std::string_view text) override;
};

}  // namespace kiv::clipboard

#endif  // KIV_CLIPBOARD_PASTEBOARD_H_
