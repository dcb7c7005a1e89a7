#include "transport/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "net/x509.h"
#include "proto/types.h"

namespace kiv::transport {
namespace {

// Far above any certificate and key this agent writes (about 1 KiB).
constexpr size_t kMaxIdentityFile = 1 << 20;

// How long a file another process is creating is waited for: 100 reads
// 10 ms apart.
constexpr int kReadBackAttempts = 100;
constexpr std::chrono::milliseconds kReadBackPause(10);

// The name of an identity file's temporary files before their random part.
std::string TempPrefix(std::string_view fileName) { return "." + std::string(fileName) + ".tmp-"; }

std::string JoinPath(const std::string& directory, std::string_view name) {
  if (directory.empty() || directory.back() == '/') return directory + std::string(name);
  return directory + "/" + std::string(name);
}

// t moved by whole calendar years; a day the target month lacks (29
// February) runs on into the next month.
net::WallTime AddCalendarYears(net::WallTime t, int count) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t);
  const year_month_day date(day);
  const year_month_day moved = date + years(count);
  const sys_days target = sys_days(moved.year() / moved.month() / 1) + days(unsigned(date.day()) - 1);
  return target + (t - day);
}

// A fresh key and self-signed certificate as the identity file's two PEM
// blocks.
base::Result<std::string> NewIdentityPem(const std::string& commonName, std::string_view extKeyUsage) {
  KIV_ASSIGN_OR_RETURN(const net::PrivateKey key, net::PrivateKey::GenerateP256());
  const net::WallTime now = base::WallNow();
  net::CertificateTemplate tmpl;
  tmpl.commonName = commonName;
  tmpl.notBefore = now - std::chrono::minutes(5);
  tmpl.notAfter = AddCalendarYears(now, 10);
  tmpl.keyUsage = net::kKeyUsageDigitalSignature;
  tmpl.extKeyUsage = {std::string(extKeyUsage)};
  tmpl.dnsNames = {commonName};
  KIV_ASSIGN_OR_RETURN(const net::Certificate cert, net::CreateCertificate(tmpl, key.Public(), nullptr, key));
  return net::EncodePem("CERTIFICATE", cert.Der()) + net::EncodePem("PRIVATE KEY", key.Pkcs8Der());
}

base::Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes text to a new temporary file beside path, syncs and closes it. The
// write-or-sync error and the close error are joined.
base::Error WriteTemp(const std::string& temp, int fd, std::string_view text) {
  base::Error written = WriteAll(fd, temp, text);
  if (!written && ::fsync(fd) != 0) written = base::PathError("sync", temp, errno);
  base::Error closed;
  if (::close(fd) != 0) closed = base::PathError("close", temp, errno);
  return base::Error::Join({written, closed});
}

base::Error SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", folder, errno);
  base::Error err;
  if (::fsync(fd) != 0) err = base::PathError("sync", folder, errno);
  ::close(fd);
  return err;
}

// Puts text at directory/fileName so that the file only ever appears whole:
// a synced temporary file is linked to the name, which fails (Is()
// base::ErrExist()) when another process got there first.
base::Error CreateExclusive(const std::string& directory, std::string_view fileName, std::string_view text) {
  const base::TempGuard guard(directory);
  std::string temp = JoinPath(directory, TempPrefix(fileName) + "XXXXXX");
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return base::PathError("open", temp, errno);
  if (base::Error err = WriteTemp(temp, fd, text)) {
    ::unlink(temp.c_str());
    return err;
  }
  const std::string path = JoinPath(directory, fileName);
  const int linked = ::link(temp.c_str(), path.c_str());
  const int linkErrno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) return base::PathError("link", path, linkErrno);
  return SyncFolder(directory);
}

// The text of a file another process is creating, read until it holds a
// valid certificate and key or the attempts run out; then the last text read.
std::string ReadBack(const std::string& path) {
  std::string text;
  for (int attempt = 0; attempt < kReadBackAttempts; ++attempt) {
    if (attempt > 0) base::SystemClock().Sleep(kReadBackPause);
    base::Result<std::string> read = base::ReadRegularFile(path, kMaxIdentityFile);
    if (!read.ok()) continue;
    text = std::move(*read);
    if (net::X509KeyPair(text).ok()) break;
  }
  return text;
}

base::Result<std::string> CreateIdentity(const std::string& directory, std::string_view fileName,
                                         const std::string& commonName, std::string_view extKeyUsage) {
  KIV_ASSIGN_OR_RETURN(std::string text, NewIdentityPem(commonName, extKeyUsage));
  base::Error err = CreateExclusive(directory, fileName, text);
  if (!err) return text;
  if (err.Is(base::ErrExist())) return ReadBack(JoinPath(directory, fileName));
  return err;
}

}  // namespace

std::string SessionProtocol() { return fmt::format("kiv-remote/{}", int{proto::kProtocolVersion}); }

base::Result<net::TlsServerConfig> identityTLS(const std::string& directory, std::string_view fileName,
                                               const std::string& commonName, std::string_view extKeyUsage) {
  KIV_RETURN_IF_ERROR(base::MakeDirs(directory));
  // Each temporary file left by a killed start holds a whole private key.
  base::RemoveStaleTemps(directory, TempPrefix(fileName) + "*");
  const std::string path = JoinPath(directory, fileName);
  base::Result<std::string> read = base::ReadRegularFile(path, kMaxIdentityFile);
  std::string text;
  if (read.ok()) {
    text = std::move(*read);
  } else if (read.error().Is(base::ErrNotExist())) {
    KIV_ASSIGN_OR_RETURN(text, CreateIdentity(directory, fileName, commonName, extKeyUsage));
  } else {
    return read.error();
  }
  base::Result<net::TlsCertificate> pair = net::X509KeyPair(text);
  if (!pair.ok()) return base::Error::Wrap(pair.error(), "agent identity");
  net::TlsServerConfig config;
  config.certificate = std::move(*pair);
  config.alpn = {SessionProtocol(), std::string(kUpdateProtocol)};
  config.clientAuth = net::ClientAuth::kNone;
  return config;
}

base::Result<net::TlsServerConfig> AgentTLS(const std::string& directory, const std::string& commonName) {
  return identityTLS(directory, kAgentIdentityFile, commonName, net::kOidServerAuth);
}

base::Result<std::string> KivID(const net::TlsServerConfig& config) {
  if (config.certificate.chain.empty() || !config.certificate.Leaf()) {
    return base::Error("transport: the TLS configuration holds no certificate");
  }
  const std::string fingerprint = config.certificate.Leaf().PublicKeyFingerprint();
  return fingerprint.substr(0, 3) + "-" + fingerprint.substr(3, 3);
}

}  // namespace kiv::transport
