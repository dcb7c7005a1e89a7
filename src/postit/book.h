#ifndef KIV_POSTIT_BOOK_H_
#define KIV_POSTIT_BOOK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "proto/postit.h"

// The Mac's one shared post-it: the note in memory, kept in postit.json,
// changed only through version-checked operations that save the file
// atomically and then tell every watcher.
namespace kiv::postit {

// A saved state of the note; also what watchers receive. A default note is
// all zero; the note of a book that never stored one is pinned and hidden.
struct Note {
  std::string Text;
  // Text changes so far; 0 for a note that was never written.
  uint64_t Version = 0;
  // The last text change, when there was one.
  std::optional<proto::PostitEdited> Edited;
  // The panel floats above other windows.
  bool Pinned = false;
  // The panel is on screen.
  bool Shown = false;

  // The note as a PostitState: text, version, edit record, pinned and shown;
  // every other field zero.
  proto::PostitState State() const;

  bool operator==(const Note&) const = default;
};

// "The post-it holds up to 4,000 characters of text.": a text that breaks
// the post-it text rules.
const base::Error& ErrTooLong();
// "The post-it is full (4,000 characters); nothing was added."
const base::Error& ErrFull();
// "The post-it changed meanwhile; this save was not applied.": a stale base
// version.
const base::Error& ErrChanged();

// Parses and checks one stored note, the contents of postit.json. Member
// names match without regard to case, the later of two naming one member
// winning; unknown members are ignored.
base::Result<Note> Stored(std::string_view contents);

// Stores note atomically as postit.json in folder: compact JSON, no
// trailing newline, mode 0600.
base::Error Write(const std::string& folder, const Note& note);

// A change's outcome: the note after the call (the unchanged note when it
// failed) and the error.
using Changed = std::pair<Note, base::Error>;

// The book of postit.json. Any thread may call it; one mutex serialises the
// changes and their saves, and watchers are called after it is released, on
// the task that made the change, so a watcher may call back into the book.
class Book {
 public:
  // A book that starts from the never-stored note; Open makes them.
  explicit Book(std::string path);
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // A copy of the current note.
  postit::Note Note();

  // Replaces the text with Clean(text) when base is the current version.
  // who is a raw editor name, remote tells a viewer's edit from the Mac's,
  // now is the caller's current time. A viewer's non-empty text also shows
  // the note.
  Changed Set(uint64_t base, std::string_view text, std::string_view who, bool remote,
              std::chrono::system_clock::time_point now);

  // Adds a line "Stamp(now, who) text" at the end of the newest text.
  Changed Append(std::string_view text, std::string_view who, bool remote,
                 std::chrono::system_clock::time_point now);

  base::Error SetShown(bool shown);
  base::Error SetPinned(bool pinned);

  // Registers callback for every successful change; the returned function
  // removes it (a second call does nothing).
  std::function<void()> Watch(std::function<void(const postit::Note&)> callback);

 private:
  friend base::Result<std::shared_ptr<Book>> Open(const std::string& folder);

  // The one path of every mutation: step works on a copy of the note under
  // the lock; a change is saved and then told to the watchers.
  Changed change(const std::function<base::Error(postit::Note&)>& step);

  const std::string path_;
  std::mutex mu_;
  postit::Note note_;
  std::map<uint64_t, std::function<void(const postit::Note&)>> watchers_;
  uint64_t next_ = 0;
};

// The book of postit.json in folder: a missing file gives the never-stored
// note, a file of an older layout is replaced by it at once, and a file
// whose note breaks the rules is ignored until the next change. Creates no
// folder. A file that cannot be read or decoded is the error.
base::Result<std::shared_ptr<Book>> Open(const std::string& folder);

}  // namespace kiv::postit

#endif  // KIV_POSTIT_BOOK_H_
