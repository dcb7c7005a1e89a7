/*
 * Reads a deployment or setup configuration file and stores it as the relay settings in the
 * agent's settings folder. The reader refuses anything but a regular file and stops one byte past
 * the deployment size limit. The file's content picks the parser. The result is then written
 * against the store's current revision, and the relay address and trusted address count are
 * logged.
 */
#include "agent/relay_config.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/relay_mode.h"
#include "base/files.h"
#include "base/log.h"
#include "serviceconfig/deploy.h"

namespace kiv::agent {

base::Result<std::string> readDeploymentFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the fstat check that follows
  // then rejects it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error("read " + path + ": not a regular file");
  }
  // The buffer is one byte over the limit, so an oversized file still reaches the parsers as
  // oversized without being read in full.
  std::string data(serviceconfig::kMaxDeploymentBytes + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::PathError("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Only the bytes actually read are kept; a short read at end of file is not an error.
  data.resize(got);
  return data;
}

namespace {

base::Result<serviceconfig::Deployment> readDeployment(const std::string& data) {
  // A text recognised as a deployment file is read as one; anything else must parse as a setup
  // configuration, which is converted into a deployment.
  if (serviceconfig::IsDeploymentFile(data)) return serviceconfig::ReadDeployment(data);
  KIV_ASSIGN_OR_RETURN(const serviceconfig::SetupCfg cfg, serviceconfig::ReadSetupCfg(data));
  return serviceconfig::DeploymentOf(cfg);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Error deployRelayFile(const std::string& path) {
  KIV_ASSIGN_OR_RETURN(const std::string data, readDeploymentFile(path));
  KIV_ASSIGN_OR_RETURN(const serviceconfig::Deployment deployment, readDeployment(data));
  std::unique_ptr<macRelay> relay = openMacRelay();
  std::shared_ptr<serviceconfig::Store> store = relay->settingsStore();
  if (!store) return base::Error(std::string(kRelayUnreadable));
  // The edit names the store's current revision, so a store changed on disk meanwhile reports an
  // error instead of being overwritten.
  KIV_RETURN_IF_ERROR(store->DeployRelay(store->Snapshot().Revision, deployment).error());
  const serviceconfig::RelayConfiguration stored = store->RelayConfig();
  base::Logf("[RELAY] relay set from {}: {}, {} trusted address(es)", baseName(path), stored.Address,
             stored.Emails.size());
  return base::Error();
}

}  // namespace kiv::agent
