/*
 * Turns the text of a home group file into a Group, a CA root plus its private key, and uses that
 * key to sign an agent's membership leaf. Read checks the path is a regular file before and after
 * opening it, reads one byte past the size limit and passes the text to ParseGroupFile, which
 * finds the single home_group entry, base64-decodes it, parses its JSON object and builds root and
 * key in ParseGroupObject. Every content problem comes out as kInvalidGroupFile, and Wiped and
 * WipedJson guards wipe the buffers that held key material when their scope ends.
 */
#include "homegroup/group_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "homegroup/bounded_read.h"
#include "homegroup/trust.h"
#include "net/crypto.h"

namespace kiv::homegroup {

namespace {

using std::chrono::system_clock;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr int kLeafYears = 15;
constexpr auto kLeafBackdate = std::chrono::minutes(10);

base::Error Text(std::string_view text) { return base::Error(std::string(text)); }
base::Error Invalid() { return Text(kInvalidGroupFile); }

// Overwrites a buffer that held the group's key, whatever way its owner
// leaves the scope.
template <class Buffer>
class Wiped {
 public:
  explicit Wiped(Buffer& buffer) : buffer_(buffer) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  // Wipes only size() bytes from data(); the guard must be declared after its buffer, since locals
  // die in reverse order and the buffer must still be alive here.
  ~Wiped() { OPENSSL_cleanse(buffer_.data(), buffer_.size()); }

 private:
  Buffer& buffer_;
};

// Wipes every text member of a decoded group object, the key's base64 among them.
class WipedJson {
 public:
  explicit WipedJson(base::json::Json& json) : json_(json) {}
  WipedJson(const WipedJson&) = delete;
  WipedJson& operator=(const WipedJson&) = delete;
  // Only top-level string members are wiped; a value that did not parse to an object leaves
  // nothing to do.
  ~WipedJson() {
    if (!json_.is_object()) return;
    for (auto& member : json_.items()) {
      if (!member.value().is_string()) continue;
      auto& text = member.value().get_ref<std::string&>();
      OPENSSL_cleanse(text.data(), text.size());
    }
  }

 private:
  base::json::Json& json_;
};

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The value of the one home_group entry in the [kiv-remote] section; empty
// when the file has none, nothing when a line breaks the file's rules.
std::optional<std::string_view> EntryValue(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::string_view section;
  std::string_view value;
  bool seen = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    // Section lines are trimmed, so indentation is allowed, but the bracketed name must match
    // kGroupSection exactly, letter case included.
    if (line.starts_with('[') && line.ends_with(']')) {
      section = line;
      continue;
    }
    // Any other line refuses the whole file unless it is the first home_group entry under
    // [kiv-remote]: a line without '=', any other key, any other section or a repeat all return
    // nothing.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || Trim(line.substr(0, equals)) != kGroupEntry ||
        section != kGroupSection || seen) {
      return std::nullopt;
    }
    value = Trim(line.substr(equals + 1));
    // A file with no entry at all still returns an empty value; nothing decodes from it into a
    // Version 1 object, so ParseGroupFile refuses it too.
    if (value.empty()) return std::nullopt;
    seen = true;
  }
  return value;
}

// The key of the group: PKCS#8 ECDSA on P-256 whose public half is the root's.
base::Result<net::PrivateKey> ParseKey(const net::Bytes& der, const net::Certificate& root) {
  base::Result<net::PrivateKey> key = net::PrivateKey::FromPkcs8Der(der);
  if (!key.ok()) return Invalid();
  const net::PublicKey pub = key->Public();
  // A key from another root, or on another curve, is refused even when it parses.
  if (pub.CurveName() != "P-256" || !(pub == root.Key())) return Invalid();
  return key;
}

base::Result<Group> ParseGroupObject(const base::json::Object& object, net::WallTime now) {
  int64_t version = 0;
  std::string rootText;
  std::string keyText;
  Wiped wipedKeyText(keyText);
  // Each Get yields a truthy error when it cannot fill its output; short-circuiting compares
  // version only after its Get succeeded.
  if (object.Get("Version", &version) || version != 1 || object.Get("RootDER", &rootText) ||
      object.Get("KeyDER", &keyText)) {
    return Invalid();
  }
  // The key is decoded and guarded before the root is touched, so its bytes are wiped whichever
  // later step fails.
  base::Result<net::Bytes> keyDer = net::Base64Decode(keyText);
  if (!keyDer.ok()) return Invalid();
  Wiped wipedKeyDer(*keyDer);
  base::Result<net::Bytes> rootDer = net::Base64Decode(rootText);
  if (!rootDer.ok()) return Invalid();
  base::Result<net::Certificate> root = ParseRoot(*rootDer, now);
  if (!root.ok()) return Invalid();
  KIV_ASSIGN_OR_RETURN(net::PrivateKey key, ParseKey(*keyDer, *root));
  return Group(std::move(*root), std::move(key));
}

// now plus whole calendar years, cut to whole seconds; 29 February moves on
// to 1 March in a year without one.
net::WallTime AddYears(net::WallTime now, int years) {
  // Fractions are dropped first: 2030-01-01 00:00:01.5 plus fifteen years gives 2045-01-01
  // 00:00:01.
  const time_t seconds = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  struct tm fields {};
  gmtime_r(&seconds, &fields);
  fields.tm_year += years;
  return system_clock::from_time_t(timegm(&fields));
}

// A random serial from 1 up to and including 2^128.
net::Bytes LeafSerial() {
  net::Bytes serial = net::RandomBytes(16);
  // Adds one to the bytes read as a big-endian number, carrying leftwards: ...00 FF becomes ...01
  // 00, so random r in 0..2^128−1 becomes r+1; only all-0xFF wraps fully and gets a leading 1.
  for (auto it = serial.rbegin(); it != serial.rend(); ++it) {
    if (++*it != 0) return serial;
  }
  serial.insert(serial.begin(), 1);
  return serial;
}

bool IsRegular(const struct stat& info) { return S_ISREG(info.st_mode); }

}  // namespace

base::Result<Group> ParseGroupFile(std::string_view text, net::WallTime now) {
  // Read hands over at most kMaxGroupFileSize + 1 bytes, so an oversize file shows up here as 8193
  // bytes against the 8192 limit.
  if (text.size() > kMaxGroupFileSize) return Invalid();
  const std::optional<std::string_view> value = EntryValue(text);
  if (!value) return Invalid();
  base::Result<net::Bytes> decoded = net::Base64Decode(*value);
  if (!decoded.ok()) return Invalid();
  Wiped wipedDecoded(*decoded);
  const std::string_view jsonText(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  base::Result<base::json::Json> json = base::json::Parse(jsonText);
  if (!json.ok()) return Invalid();
  // Declared after json so it runs first, while the parsed strings still exist.
  WipedJson wipedJson(*json);
  base::Result<base::json::Object> object = base::json::Object::From(*json);
  if (!object.ok()) return Invalid();
  return ParseGroupObject(*object, now);
}

base::Result<Group> Read(const std::string& path, net::WallTime now) {
  struct stat info {};
  // The first stat refuses directories and FIFOs before open, so opening never waits for a FIFO
  // writer.
  if (::stat(path.c_str(), &info) != 0) return base::PathError("stat", path, errno);
  if (!IsRegular(info)) return Text(kNotRegularFile);
  // Non-blocking, so a file swapped for a pipe after the look-up cannot hang
  // the open; the second look-up then refuses it.
  OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd() < 0) return base::PathError("open", path, errno);
  // fstat judges the file actually opened, which may differ from the one stat saw.
  if (::fstat(file.fd(), &info) != 0) return base::PathError("stat", path, errno);
  if (!IsRegular(info)) return Text(kNotRegularFile);
  KIV_ASSIGN_OR_RETURN(std::string text, ReadAtMost(file, path, kMaxGroupFileSize + 1));
  Wiped wiped(text);
  return ParseGroupFile(text, now);
}

base::Result<Membership> Group::Issue(const net::TlsCertificate& identity, std::string_view usage,
                                      net::WallTime now) const {
  if (identity.chain.empty() || !identity.Leaf()) return Text(kMissingIdentity);
  const net::Certificate& agent = identity.Leaf();
  net::CertificateTemplate leaf;
  leaf.serial = LeafSerial();
  leaf.commonName = agent.SubjectCommonName();
  leaf.notBefore = now - kLeafBackdate;
  // Example: now 2030-01-01 and a root ending 2035-01-01 give a leaf ending 2035-01-01, not 2045.
  leaf.notAfter = std::min(AddYears(now, kLeafYears), root.NotAfter());
  leaf.keyUsage = net::kKeyUsageDigitalSignature;
  leaf.extKeyUsage = {std::string(usage)};
  // The leaf carries the agent's public key and is signed with the group key; the agent's private
  // key is never needed.
  KIV_ASSIGN_OR_RETURN(net::Certificate issued, net::CreateCertificate(leaf, agent.Key(), &root, key));
  return Membership{root.Der(), issued.Der()};
}

}  // namespace kiv::homegroup
