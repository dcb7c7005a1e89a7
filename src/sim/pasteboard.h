#ifndef KIV_SIM_PASTEBOARD_H_
#define KIV_SIM_PASTEBOARD_H_

#include <stdint.h>

#include <mutex>
#include <optional>
#include <string>

// The simulated Mac's general pasteboard. It holds one string, some content
// that is not text (an image, say), or nothing, and a change count that goes
// up by one each time its contents are cleared, as the Mac's does. The system
// side is what the native layer calls; the person side is a person at the Mac
// copying something; the knobs let a test make writes fail or change the
// pasteboard in the middle of a read. Every member is safe from any thread.
namespace kiv::sim {

class Pasteboard {
 public:
  // The one general pasteboard of the process.
  static Pasteboard& General();

  Pasteboard() = default;
  Pasteboard(const Pasteboard&) = delete;
  Pasteboard& operator=(const Pasteboard&) = delete;

  // The system side.

  // The current change count; each call is counted (ChangeCountReads).
  int64_t ChangeCount();

  // Empties the pasteboard and raises the change count by one; returns the
  // new count.
  int64_t ClearContents();

  // Puts text on the pasteboard as its string. False, and nothing changes,
  // while writes are made to fail.
  bool SetString(std::string text);

  // The pasteboard's string, or none when it holds no string. After a
  // ChangeDuringNextRead the person's copy happens right after this returns
  // the old string.
  std::optional<std::string> String();

  // The person at the Mac.

  // Copies text: clears the pasteboard and puts the text on it.
  void CopyText(std::string text);

  // Copies something that is not text: the pasteboard then holds no string.
  void CopyOther();

  // Test knobs and counters.

  // Makes SetString fail (true) or work again (false).
  void FailWrites(bool fail);

  // The next String call returns what is there and then the person copies
  // text, so a reader that checks the change count sees it move.
  void ChangeDuringNextRead(std::string text);

  // How often ChangeCount was asked since the last Reset.
  int64_t ChangeCountReads() const;

  // Strings put on the pasteboard by the system side since the last Reset.
  int Writes() const;

  // Back to the start: empty, change count 0, no knobs set, counters 0.
  void Reset();

 private:
  void CopyLocked(std::optional<std::string> text);

  mutable std::mutex mu_;
  int64_t changeCount_ = 0;
  std::optional<std::string> string_;
  bool failWrites_ = false;
  std::optional<std::string> changeDuringRead_;
  int64_t changeCountReads_ = 0;
  int writes_ = 0;
};

}  // namespace kiv::sim

#endif  // KIV_SIM_PASTEBOARD_H_
