/*
 * Keeps this computer's relay settings and the relay group's CA set, both in memory and as
 * settings.json and relay-cas.json in one folder. Edits to the settings copy them, apply the
 * change and go through save. save validates the settings and writes them through guarded, which
 * takes the folder's flock and first checks that settings.json still matches onDisk_; a writer in
 * another process therefore causes ErrStale instead of being overwritten. settings_ and onDisk_
 * change only after a write succeeds. open removes leftover temporary files, decodes and validates
 * settings.json, then loads the CA set if it can.
 */
#include "serviceconfig/store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "relay/emails.h"
#include "relay/endpoint.h"

namespace kiv::serviceconfig {

namespace {

namespace json = base::json;

// Certificates that fail to parse are dropped without an error, so the result can be shorter than
// ders and its positions need not match.
std::vector<net::Certificate> parseCertificates(const std::vector<net::Bytes>& ders) {
  std::vector<net::Certificate> out;
  for (const net::Bytes& der : ders) {
    base::Result<net::Certificate> cert = net::Certificate::FromDer(der);
    if (cert.ok()) out.push_back(std::move(*cert));
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Each sentinel is a function-local static, so every call returns the same object; callers test
// for it with Is, which is why DeployRelay passes it on unwrapped.
const base::Error& ErrStale() {
  static const base::Error err =
      base::Error::Sentinel("Settings changed since this was opened, so nothing was saved. Reopen and try again.");
  return err;
}

const base::Error& ErrNoRelay() {
  static const base::Error err =
      base::Error::Sentinel("This computer has no relay configured; it admits viewers by trusted key.");
  return err;
}

Store::Store(std::string folder, Clocks clocks) : folder_(std::move(folder)), clocks_(std::move(clocks)) {}

std::string Store::path(std::string_view name) const { return folder_ + "/" + std::string(name); }

Settings Store::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

RelayConfiguration Store::RelayConfig() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!settings_.Relay) return RelayConfiguration{};
  const Relay& r = *settings_.Relay;
  return RelayConfiguration{r.Address, r.Pin, r.Enroll, r.Emails, true};
}

namespace {

// Each pattern is used both when writing a file and when open cleans up, so leftovers from a
// killed save match it.
constexpr std::string_view kSettingsTemps = "settings-*";
constexpr std::string_view kCASetTemps = "relay-cas-*";

}  // namespace

// The lock is a flock on the folder's own descriptor, not on a file, and it is retried when a
// signal interrupts it. step runs only when the lock is held, and closing the descriptor ends the
// lock.
base::Error Store::locked(const std::function<base::Error()>& step) const {
  const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return base::PathError("open", folder_, errno);
  int rc = 0;
  do {
    rc = ::flock(dir, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  base::Error err = rc != 0 ? base::PathError("lock", folder_, errno) : step();
  ::close(dir);  // releases the lock
  return err;
}

// An absent settings.json matches only when onDisk_ is empty; any other read error is returned as
// it is. For example, if another process rewrote the file after this store read it, the bytes
// differ, ErrStale comes back and write never runs.
base::Error Store::guarded(const std::function<base::Error()>& write) {
  return locked([&] {
    base::Result<std::string> current = base::ReadFileLimited(path(kSettingsFile), kMaxSettingsBytes);
    if (!current.ok() && !current.error().Is(base::ErrNotExist())) return current.error();
    if ((current.ok() ? std::optional<std::string>(*current) : std::nullopt) != onDisk_) return ErrStale();
    return write();
  });
}

bool Store::ChangedOnDisk() const {
  std::lock_guard<std::mutex> lock(mu_);
  base::Result<std::string> current = base::ErrNotExist();
  // Under the folder's lock: a save of another process is seen whole or not
  // at all. A folder that is gone holds no file; one that cannot be locked
  // otherwise reads as a file that cannot be read.
  if (base::Error err = locked([&] {
        current = base::ReadFileLimited(path(kSettingsFile), kMaxSettingsBytes);
        return base::Error();
      })) {
    current = err;
  }
  if (current.ok()) return std::optional<std::string>(*current) != onDisk_;
  // An absent file counts as a change only if this store had seen one; a lock or read error counts
  // as a change.
  return !current.error().Is(base::ErrNotExist()) || onDisk_.has_value();
}

// Validating first keeps invalid settings off disk. onDisk_ takes the exact encoded bytes that
// were written, so the next guarded compares byte for byte. A failed or stale write leaves memory
// as it was.
base::Error Store::save(const Settings& s) {
  KIV_RETURN_IF_ERROR(Validate(s));
  const std::string bytes = EncodeSettings(s);
  KIV_RETURN_IF_ERROR(
      guarded([&] { return base::WriteFileAtomicLocked(path(kSettingsFile), bytes, kSettingsTemps, 0600); }));
  onDisk_ = bytes;
  settings_ = s;
  return base::Error();
}

// edit works on a copy, so an error it returns leaves settings_ and Revision untouched. For
// example, Snapshot reports Revision 7 and commit(7) saves revision 8; a second commit(7) then
// fails with ErrStale.
base::Error Store::commit(uint64_t revision, const std::function<base::Error(Settings&)>& edit) {
  std::lock_guard<std::mutex> lock(mu_);
  if (revision != settings_.Revision) return ErrStale();
  Settings next = settings_;
  KIV_RETURN_IF_ERROR(edit(next));
  ++next.Revision;
  return save(next);
}

// The deletion goes through guarded, so a settings.json changed by someone else blocks it with
// ErrStale.
base::Error Store::removeCASetFile() {
  const std::string file = path(kCASetFile);
  return guarded([&] {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", file, errno);
    return base::Error();
  });
}

// Memory is emptied before the deletion, so the in-memory set is empty even when removing the file
// fails.
base::Error Store::clearCASet() {
  cas_ = caSet{};
  parsed_.clear();
  return removeCASetFile();
}

// same is decided inside the edit, against the settings as they stand when commit runs. Only then
// are the stored emails carried over. The agent string's token becomes the Enroll value.
base::Error Store::RelaySet(uint64_t revision, std::string_view agentString) {
  KIV_ASSIGN_OR_RETURN(const relay::AgentString parsed, relay::ParseAgentString(agentString));
  const std::string address = parsed.endpoint.Address();
  bool same = false;
  KIV_RETURN_IF_ERROR(commit(revision, [&](Settings& s) {
    same = s.Relay && s.Relay->Address == address && s.Relay->Pin == parsed.endpoint.Pin;
    Relay next{address, parsed.endpoint.Pin, parsed.token, {}};
    if (same) next.Emails = s.Relay->Emails;
    s.Relay = std::move(next);
    s.Home.reset();
    return base::Error();
  }));
  if (same) return base::Error();
  // commit has released mu_ by now, so it is taken again. An error from here on arrives after the
  // new relay is already saved.
  std::lock_guard<std::mutex> lock(mu_);
  return clearCASet();
}

base::Error Store::RelayRemove(uint64_t revision) {
  // Returning ErrNoRelay from the edit stops commit before the revision is counted up or anything
  // is written.
  KIV_RETURN_IF_ERROR(commit(revision, [](Settings& s) {
    if (!s.Relay) return ErrNoRelay();
    s.Relay.reset();
    return base::Error();
  }));
  std::lock_guard<std::mutex> lock(mu_);
  return clearCASet();
}

base::Error Store::RemoveRelay() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!settings_.Relay) return base::Error();
  Settings next = settings_;
  next.Relay.reset();
  ++next.Revision;
  KIV_RETURN_IF_ERROR(save(next));
  return clearCASet();
}

// The duplicate check uses the form relay::Email returns, not the raw text. relay::Emails then
// checks the whole list after the append, and its error cancels the commit.
base::Error Store::EmailAdd(uint64_t revision, std::string_view text) {
  base::Result<std::string> address = relay::Email(base::utf8::TrimSpace(text));
  if (!address.ok()) return base::Error("enter one email address, for example name@example.com");
  return commit(revision, [&](Settings& s) {
    if (!s.Relay) return ErrNoRelay();
    std::vector<std::string>& list = s.Relay->Emails;
    if (contains(list, *address)) return base::Error("this address is already trusted");
    list.push_back(*address);
    return relay::Emails(list).error();
  });
}

base::Error Store::EmailRemove(uint64_t revision, std::string_view address) {
  return commit(revision, [&](Settings& s) {
    if (!s.Relay) return ErrNoRelay();
    std::vector<std::string>& list = s.Relay->Emails;
    // Only the first exact match is removed; no trimming or other normalising is applied to
    // address.
    auto it = std::find(list.begin(), list.end(), address);
    if (it == list.end()) return base::Error("this address is not on the trusted list");
    list.erase(it);
    return base::Error();
  });
}

base::Result<bool> Store::DeployRelay(uint64_t revision, const Deployment& deployment) {
  // The deployment is resolved before mu_ is taken, and the revision is checked only afterwards.
  KIV_ASSIGN_OR_RETURN(DeployedRelay deployed, relay(deployment));
  std::lock_guard<std::mutex> lock(mu_);
  if (revision != settings_.Revision) return ErrStale();
  const std::optional<Relay>& stored = settings_.Relay;
  const bool same = stored && stored->Address == deployed.Address && stored->Pin == deployed.Pin;
  if (same) {
    // An enrolled computer does not enroll again on a redeployment.
    if (stored->Enroll.empty()) deployed.Token.clear();
    // With KeepEmails, the stored list and the deployed list are joined, checked by relay::Emails
    // and then sorted.
    if (deployment.KeepEmails) {
      std::vector<std::string> joined = stored->Emails;
      joined.insert(joined.end(), deployed.Emails.begin(), deployed.Emails.end());
      base::Result<std::vector<std::string>> list = relay::Emails(joined);
      if (!list.ok()) return base::Error("invalid trusted email list");
      deployed.Emails = std::move(*list);
      std::sort(deployed.Emails.begin(), deployed.Emails.end());
    }
    std::vector<std::string> storedSorted = stored->Emails;
    std::sort(storedSorted.begin(), storedSorted.end());
    // The stored list is sorted for this comparison. Because of the cleared token, an enrolled
    // computer with an empty Enroll and an unchanged list gets false here and nothing is written.
    if (deployed.Token == stored->Enroll && deployed.Emails == storedSorted) return false;
  }
  // The old group's trust goes before the new relay is saved: saved beside
  // it, the old group's CAs and members would admit viewers until the new
  // relay's first push. A lost CA set costs nothing, as the relay pushes its
  // group at every login.
  if (!same) {
    if (base::Error err = removeCASetFile()) {
      // ErrStale is passed through unwrapped so the caller can still recognise it with Is; other
      // errors get context.
      if (err.Is(ErrStale())) return err;
      return base::Error::WrapText(err, "cannot clear previous relay trust");
    }
  }
  Settings next = settings_;
  next.Relay = Relay{deployed.Address, deployed.Pin, deployed.Token, deployed.Emails};
  next.Home.reset();
  ++next.Revision;
  if (base::Error err = save(next)) {
    if (err.Is(ErrStale())) return err;
    return base::Error::WrapText(err, "cannot save relay configuration");
  }
  // The in-memory CA set is dropped only once the new relay's settings are saved.
  if (!same) {
    cas_ = caSet{};
    parsed_.clear();
  }
  return true;
}

// The revision is not counted up, so an edit prepared from an earlier Snapshot still commits.
base::Error Store::Enrolled() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!settings_.Relay || settings_.Relay->Enroll.empty()) return base::Error();
  Settings next = settings_;
  next.Relay->Enroll.clear();
  return save(next);
}

CAGenerationInfo Store::CAGeneration() const {
  std::lock_guard<std::mutex> lock(mu_);
  return CAGenerationInfo{cas_.Group, cas_.Generation};
}

std::vector<std::string> Store::Members() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cas_.Members;
}

namespace {

// The member names written here are the ones loadCASet reads back, and certificates are stored as
// base64 DER.
std::string encodeCASet(std::string_view group, int64_t generation, const std::vector<net::Bytes>& certificates,
                        const std::vector<std::string>& members) {
  std::vector<std::string> encoded;
  encoded.reserve(certificates.size());
  for (const net::Bytes& der : certificates) encoded.push_back(net::Base64Encode(der));
  json::Writer w;
  w.BeginObject();
  w.Member("Group", group);
  w.Member("Generation", generation);
  w.ListMember("Certificates", &encoded);
  w.ListMember("Members", &members);
  w.EndObject();
  return w.Take();
}

}  // namespace

// The new set takes effect in memory before the file write, so a write error, including ErrStale,
// does not restore the old set.
base::Error Store::SetCASet(std::string_view groupID, int64_t generation, const std::vector<net::Bytes>& certificates,
                            const std::vector<std::string>& members) {
  caSet set{std::string(groupID), generation, certificates, members};
  const std::string bytes = encodeCASet(set.Group, set.Generation, set.Certificates, set.Members);
  // Parsing is the costly part; done here, it keeps the decisions that wait
  // for the lock short.
  std::vector<net::Certificate> parsed = parseCertificates(set.Certificates);
  std::lock_guard<std::mutex> lock(mu_);
  cas_ = std::move(set);
  parsed_ = std::move(parsed);
  return guarded([&] { return base::WriteFileAtomicLocked(path(kCASetFile), bytes, kCASetTemps, 0600); });
}

// Every failure returns before cas_ and parsed_ are assigned, so a file that is unreadable,
// malformed or has bad base64 leaves the set empty. Each Get returns an error, which is truthy
// when the field is missing or has the wrong type.
void Store::loadCASet() {
  base::Result<std::string> data = base::ReadFileLimited(path(kCASetFile), kMaxCASetBytes);
  if (!data.ok()) return;
  base::Result<base::json::Json> value = json::Parse(*data);
  if (!value.ok()) return;
  base::Result<json::Object> object = json::Object::From(*value, "relay CA set");
  if (!object.ok()) return;
  caSet set;
  std::vector<std::string> encoded;
  if (object->Get("Group", &set.Group) || object->Get("Generation", &set.Generation) ||
      object->Get("Certificates", &encoded) || object->Get("Members", &set.Members)) {
    return;
  }
  for (const std::string& text : encoded) {
    base::Result<net::Bytes> der = net::Base64Decode(text);
    if (!der.ok()) return;
    set.Certificates.push_back(std::move(*der));
  }
  parsed_ = parseCertificates(set.Certificates);
  cas_ = std::move(set);
}

// Open and Reread differ only in create: Open writes the defaults when settings.json is missing,
// and Reread does not.
Opened Open(const std::string& folder, Clocks clocks) { return Store::open(folder, std::move(clocks), true); }

Opened Reread(const std::string& folder, Clocks clocks) { return Store::open(folder, std::move(clocks), false); }

// mu_ is held throughout, because save, locked and loadCASet expect it held. The cleanup's lock
// error is ignored on purpose.
Opened Store::open(const std::string& folder, Clocks clocks, bool create) {
  std::shared_ptr<Store> store(new Store(folder, std::move(clocks)));
  std::lock_guard<std::mutex> lock(store->mu_);
  // What saves killed midway left behind; one of settings.json's may hold an
  // enrollment token. A folder that cannot be locked keeps them for the
  // next start.
  (void)store->locked([&] {
    base::RemoveStaleTempsLocked(folder, kSettingsTemps);
    base::RemoveStaleTempsLocked(folder, kCASetTemps);
    return base::Error();
  });
  base::Result<std::string> data = base::ReadFileLimited(store->path(kSettingsFile), kMaxSettingsBytes);
  if (!data.ok()) {
    const base::Error err = data.error();
    // With no file, onDisk_ stays empty, so guarded accepts the still-absent file. The store is
    // returned with missing set even if the save failed, and the CA set is not loaded in this
    // case.
    if (err.Is(base::ErrNotExist())) return Opened{store, create ? store->save(store->settings_) : base::Error(), true};
    if (err.Is(base::ErrTooLarge())) return Opened{nullptr, base::Error::WrapText(err, "machine settings too large")};
    return Opened{nullptr, err};
  }
  base::Result<Settings> settings = DecodeSettings(*data);
  if (!settings.ok()) return Opened{nullptr, settings.error()};
  if (base::Error err = Validate(*settings)) return Opened{nullptr, err};
  store->settings_ = std::move(*settings);
  // The raw bytes read are kept rather than a re-encoding, so ChangedOnDisk sees no change until
  // the file itself changes.
  store->onDisk_ = std::move(*data);
  store->loadCASet();
  return Opened{store, base::Error()};
}

}  // namespace kiv::serviceconfig
