#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "shell/native.h"

namespace {

constexpr size_t kPasswdBuffer = 8192;

// Copies src into dst of size bytes, cut to fit and always terminated when
// size is not 0.
void copyBounded(char* dst, const char* src, size_t size) {
  if (size == 0) return;
  size_t n = src == nullptr ? 0 : strnlen(src, size - 1);
  if (n > 0) memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

extern "C" int kiv_account(uid_t uid, char* name, char* home, char* shell, size_t size) {
  char buffer[kPasswdBuffer];
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc = getpwuid_r(uid, &entry, buffer, sizeof buffer, &found);
  if (rc != 0) return rc;
  if (found == nullptr) return ENOENT;
  copyBounded(name, entry.pw_name, size);
  copyBounded(home, entry.pw_dir, size);
  copyBounded(shell, entry.pw_shell, size);
  return 0;
}

extern "C" int kiv_openpt(char* name, size_t size) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return -errno;
  int err = 0;
  if (fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    err = errno;
  } else {
    err = ptsname_r(master, name, size);
  }
  if (err != 0) {
    close(master);
    return -err;
  }
  return master;
}

extern "C" int kiv_child_subreaper(void) {
  return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : errno;
}
