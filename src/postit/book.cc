/*
 * Keeps the single shared note both in memory and in postit.json. Reading goes in two passes:
 * members lists the top-level members, duplicates included and in file order, and decode applies
 * them one by one with case-insensitive names, so a later member overwrites an earlier one. Stored
 * then rejects the older layout and any note that fails Validate, and Open picks a result for a
 * missing, older, invalid or undecodable file. Every mutation goes through Book::change, which
 * runs a step under the mutex, restores the note if the step or the save fails, and calls watchers
 * only after unlocking.
 */
#include "postit/book.h"

#include <sys/stat.h>

#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "postit/text.h"

namespace kiv::postit {
namespace {

namespace json = base::json;

constexpr const char* kFileName = "postit.json";
// Write uses this pattern for its temporaries and Open uses it to clean them up, so the two always
// agree on which names count.
constexpr const char* kTempPattern = ".postit-*";
// A valid note takes a few kilobytes at most.
constexpr size_t kFileLimit = 64 * 1024;
// Only Append counts code points against this limit; Set relies on proto::ValidPostitText.
constexpr size_t kMaxRunes = 4000;

const base::Error& errOlder() {
  static const base::Error err =
      base::Error::Sentinel("an older post-it (protocol 36) is not taken");
  return err;
}

// Stored wraps this sentinel with the validation text, so Open can still recognise it with Is and
// ignore the file instead of failing.
const base::Error& errInvalid() {
  static const base::Error err = base::Error::Sentinel("the post-it does not hold");
  return err;
}

// Text empty, Version 0, no Edited, Shown false, and only Pinned set. A new Book starts from this
// note, and Open writes it over an older-layout file.
postit::Note neverStored() {
  postit::Note note;
  note.Pinned = true;
  return note;
}

// One member of a JSON object in file order; for an object value, its own
// members in file order too.
struct member {
  std::string key;
  nlohmann::json value;
  // Only decodeEdited reads fields, and only when the member's value is an object.
  std::vector<std::pair<std::string, nlohmann::json>> fields;
};

// The members of the object text holds, duplicates and all, in the order
// they stand. Go's decoder reads them in that order, so of two names for
// one field the later wins; the parsed object alone has lost that order.
base::Result<std::vector<member>> members(std::string_view text) {
  // The strict parse runs first, so syntax errors come back as a Result before the callback pass.
  KIV_ASSIGN_OR_RETURN(const nlohmann::json whole, json::Parse(text));
  // A top-level null yields no members, so the note keeps its defaults.
  if (whole.is_null()) return std::vector<member>{};
  if (!whole.is_object()) return json::TypeError(whole, "postit.Note", "value");
  using event = nlohmann::json::parse_event_t;
  std::vector<member> out;
  std::string key;
  std::string fieldKey;
  std::vector<std::pair<std::string, nlohmann::json>> fields;
  // Depth 1 is a member of the top-level object and depth 2 is a member of that member's object. A
  // member is recorded when its value ends: on the value event for a scalar, or on the end event
  // for an object or array, which carries the whole value. For example, {"b":{"c":2,"c":3}} gives
  // fields [(c,2),(c,3)], while parsed keeps only c:3.
  auto record = [&](int depth, event e, nlohmann::json& parsed) {
    if (e == event::key) {
      if (depth == 1) key = parsed.get<std::string>();
      if (depth == 2) fieldKey = parsed.get<std::string>();
    } else if ((e == event::object_start || e == event::array_start) && depth == 1) {
      fields.clear();
    } else if (e == event::value || e == event::object_end || e == event::array_end) {
      if (depth == 1) out.push_back({key, parsed, std::move(fields)});
      if (depth == 2) fields.emplace_back(fieldKey, parsed);
    }
    // Returning true keeps every value, so parsed always holds the complete member.
    return true;
  };
  // The text parsed already, so this pass cannot fail.
  const nlohmann::json again = nlohmann::json::parse(text, record, false);
  (void)again;
  return out;
}

// The label used in type errors. For example, fieldName("edited.at") gives "Go struct field
// Note.edited.at".
std::string fieldName(std::string_view name) { return "Go struct field Note." + std::string(name); }

base::Error decodeEdited(const member& m, std::optional<proto::PostitEdited>& edited) {
  // A null member drops any edit record read so far.
  if (m.value.is_null()) {
    edited.reset();
    return {};
  }
  if (!m.value.is_object()) return json::TypeError(m.value, "postit.Edited", fieldName("edited"));
  // A second "edited" object updates the existing record rather than replacing it, so {"at":7}
  // followed by {"who":"Ann"} ends with both fields set. Unknown subkeys are skipped.
  if (!edited) edited.emplace();
  for (const auto& [key, value] : m.fields) {
    if (base::unicode::EqualFold(key, "at")) {
      KIV_RETURN_IF_ERROR(json::Decode(value, &edited->At, fieldName("edited.at")));
    } else if (base::unicode::EqualFold(key, "who")) {
      KIV_RETURN_IF_ERROR(json::Decode(value, &edited->Who, fieldName("edited.who")));
    } else if (base::unicode::EqualFold(key, "remote")) {
      KIV_RETURN_IF_ERROR(json::Decode(value, &edited->Remote, fieldName("edited.remote")));
    }
  }
  return {};
}

// The note's members, and whether a member "entries" marked the older
// layout.
base::Error decode(std::string_view contents, postit::Note& note, bool& older) {
  // Go's decoder takes invalid UTF-8 inside strings as U+FFFD; outside
  // strings such bytes stay a syntax error either way.
  KIV_ASSIGN_OR_RETURN(const std::vector<member> all,
                       members(base::utf8::ReplaceInvalid(contents)));
  for (const member& m : all) {
    const auto is = [&m](std::string_view name) { return base::unicode::EqualFold(m.key, name); };
    if (is("text")) {
      KIV_RETURN_IF_ERROR(json::Decode(m.value, &note.Text, fieldName("text")));
    } else if (is("version")) {
      KIV_RETURN_IF_ERROR(json::Decode(m.value, &note.Version, fieldName("version")));
    } else if (is("edited")) {
      KIV_RETURN_IF_ERROR(decodeEdited(m, note.Edited));
    } else if (is("pinned")) {
      KIV_RETURN_IF_ERROR(json::Decode(m.value, &note.Pinned, fieldName("pinned")));
    } else if (is("shown")) {
      KIV_RETURN_IF_ERROR(json::Decode(m.value, &note.Shown, fieldName("shown")));
    } else if (is("entries")) {
      // Any value marks the older layout, null included. Stored checks this flag only after decode
      // succeeds, so a type error elsewhere in the file wins.
      older = true;
    }
  }
  return {};
}

std::string encode(const postit::Note& note) {
  json::Writer w;
  // The order is fixed at text, version, edited, pinned, shown. The edited member is left out
  // entirely when there is no record.
  w.BeginObject().Member("text", note.Text).Member("version", note.Version);
  if (note.Edited) {
    w.Key("edited")
        .BeginObject()
        .Member("at", note.Edited->At)
        .Member("who", note.Edited->Who)
        .Member("remote", note.Edited->Remote)
        .EndObject();
  }
  w.Member("pinned", note.Pinned).Member("shown", note.Shown).EndObject();
  return w.Take();
}

// The file's contents; none when there is no file.
base::Result<std::optional<std::string>> readFile(const std::string& path) {
  // Opening a FIFO would block the agent's start; only a regular file is
  // read.
  struct stat st {};
  // If stat fails, for example because the file is missing, the read below reports why. A
  // directory passes this check and goes on to the read.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return base::Error("postit: " + path + " is not a regular file");
  }
  // A file larger than kFileLimit makes this read fail, and Open returns that error.
  base::Result<std::string> data = base::ReadFileLimited(path, kFileLimit);
  if (!data.ok()) {
    // Only a missing file counts as "no file"; every other read error fails Open.
    if (data.error().Is(base::ErrNotExist())) return std::optional<std::string>();
    return data.error();
  }
  return std::optional<std::string>(std::move(*data));
}

// Replaces the text and records who changed it when.
void recordText(postit::Note& note, std::string text, std::string_view who, bool remote,
                std::chrono::system_clock::time_point now) {
  note.Text = std::move(text);
  // Version counts text changes only; SetShown and SetPinned never increase it.
  note.Version++;
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  note.Edited = proto::PostitEdited{millis, Name(who), remote};
  // Only a remote edit with non-empty text sets Shown, and nothing here ever clears it.
  if (remote && !note.Text.empty()) note.Shown = true;
}

// Strips only newlines and spaces, not tabs. For example, " hello\n" becomes "hello".
std::string_view trimLines(std::string_view text) {
  const size_t start = text.find_first_not_of("\n ");
  if (start == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of("\n ");
  return text.substr(start, end - start + 1);
}

}  // namespace

proto::PostitState Note::State() const {
  proto::PostitState state;
  state.Text = Text;
  state.Version = Version;
  state.Edited = Edited;
  state.Pinned = Pinned;
  state.Shown = Shown;
  return state;
}

const base::Error& ErrTooLong() {
  static const base::Error err =
      base::Error::Sentinel("The post-it holds up to 4,000 characters of text.");
  return err;
}

const base::Error& ErrFull() {
  static const base::Error err =
      base::Error::Sentinel("The post-it is full (4,000 characters); nothing was added.");
  return err;
}

const base::Error& ErrChanged() {
  static const base::Error err =
      base::Error::Sentinel("The post-it changed meanwhile; this save was not applied.");
  return err;
}

base::Result<Note> Stored(std::string_view contents) {
  postit::Note note;
  bool older = false;
  KIV_RETURN_IF_ERROR(decode(contents, note, older));
  // An older-layout file is never validated.
  if (older) return errOlder();
  if (base::Error err = note.State().Validate()) {
    return base::Error::WrapText(errInvalid(), errInvalid().Text() + ": " + err.Text());
  }
  return note;
}

base::Error Write(const std::string& folder, const Note& note) {
  return base::WriteFileAtomic(folder + "/" + kFileName, encode(note), kTempPattern, 0600);
}

Book::Book(std::string path) : path_(std::move(path)), note_(neverStored()) {}

Note Book::Note() {
  std::lock_guard lock(mu_);
  return note_;
}

// Because step edits note_ in place, a step that fails may have half-changed it, so before is used
// to restore it.
Changed Book::change(const std::function<base::Error(postit::Note&)>& step) {
  std::unique_lock lock(mu_);
  const postit::Note before = note_;
  if (base::Error err = step(note_)) {
    note_ = before;
    return {before, err};
  }
  // An unchanged note means no save and no watcher calls, even when the file has disappeared.
  if (note_ == before) return {note_, {}};
  const size_t slash = path_.rfind('/');
  // Restoring the note on a failed save keeps memory matching the last file that was written.
  if (base::Error err = Write(path_.substr(0, slash), note_)) {
    note_ = before;
    return {before, err};
  }
  const postit::Note after = note_;
  // The callbacks are copied while the lock is held, so a watcher that removes itself or calls Set
  // does not upset the loop or deadlock. They run in registration order because ids ascend.
  std::vector<std::function<void(const postit::Note&)>> callbacks;
  callbacks.reserve(watchers_.size());
  for (const auto& [id, callback] : watchers_) callbacks.push_back(callback);
  lock.unlock();
  for (const auto& callback : callbacks) callback(after);
  return {after, {}};
}

Changed Book::Set(uint64_t base, std::string_view text, std::string_view who, bool remote,
                  std::chrono::system_clock::time_point now) {
  std::string cleaned = Clean(text);
  // The text is checked before the version, so an invalid text returns ErrTooLong even when base
  // is stale. Note() takes the lock separately.
  if (!proto::ValidPostitText(cleaned)) return {Note(), ErrTooLong()};
  return change([&](postit::Note& note) -> base::Error {
    // A stale base is refused even when the text is the same.
    if (base != note.Version) return ErrChanged();
    // The right base with the same text records nothing, so change writes nothing either.
    if (cleaned != note.Text) recordText(note, std::move(cleaned), who, remote, now);
    return {};
  });
}

Changed Book::Append(std::string_view text, std::string_view who, bool remote,
                     std::chrono::system_clock::time_point now) {
  const std::string cleaned = Clean(text);
  const std::string_view line = trimLines(cleaned);
  // A line that is empty after trimming is also reported as ErrTooLong.
  if (line.empty() || !proto::ValidPostitText(line)) return {Note(), ErrTooLong()};
  // There is no version check here: the line is added to whatever the text is when the lock is
  // held.
  return change([&](postit::Note& note) -> base::Error {
    std::string result = note.Text;
    // A newline is added only between existing text and the new line, never at the start of an
    // empty note.
    if (!result.empty() && result.back() != '\n') result += '\n';
    result += Stamp(now, who);
    result += ' ';
    result += line;
    // The count covers the whole result, stamp included.
    if (base::utf8::RuneCount(result) > kMaxRunes) return ErrFull();
    recordText(note, std::move(result), who, remote, now);
    return {};
  });
}

base::Error Book::SetShown(bool shown) {
  return change([shown](postit::Note& note) {
           note.Shown = shown;
           return base::Error();
         })
      .second;
}

base::Error Book::SetPinned(bool pinned) {
  return change([pinned](postit::Note& note) {
           note.Pinned = pinned;
           return base::Error();
         })
      .second;
}

std::function<void()> Book::Watch(std::function<void(const postit::Note&)> callback) {
  std::lock_guard lock(mu_);
  // Ids are never reused, so a remover erases only its own entry, and calling it a second time
  // erases nothing.
  const uint64_t id = next_++;
  watchers_[id] = std::move(callback);
  // The remover captures this rather than a shared pointer, so it must run while the book is still
  // alive.
  return [this, id] {
    std::lock_guard held(mu_);
    watchers_.erase(id);
  };
}

base::Result<std::shared_ptr<Book>> Open(const std::string& folder) {
  // What a save killed midway left behind.
  base::RemoveStaleTemps(folder, kTempPattern);
  const std::string path = folder + "/" + kFileName;
  // The book is created before the read so that its never-stored note serves both the missing-file
  // case and the invalid-file case.
  auto book = std::make_shared<Book>(path);
  KIV_ASSIGN_OR_RETURN(const std::optional<std::string> contents, readFile(path));
  if (!contents) return book;
  base::Result<postit::Note> stored = Stored(*contents);
  if (stored.ok()) {
    book->note_ = *stored;
    return book;
  }
  const base::Error err = stored.error();
  if (err.Is(errOlder())) {
    // If writing over the older file fails, Open fails too.
    KIV_RETURN_IF_ERROR(Write(folder, book->note_));
    return book;
  }
  // The invalid file is left on disk untouched until the next change saves over it.
  if (err.Is(errInvalid())) return book;
  return err;
}

}  // namespace kiv::postit
