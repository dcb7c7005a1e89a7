#ifndef KIV_SHELL_NATIVE_H_
#define KIV_SHELL_NATIVE_H_

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Looks uid up in the user database and copies its name, home folder and
// login shell into the three buffers of size bytes each, truncated and
// always terminated (a missing field gives ""). 0, the lookup's error
// number, or 2 (ENOENT) when there is no such user.
int kiv_account(uid_t uid, char* name, char* home, char* shell, size_t size);

// Opens a new pseudo-terminal master (read-write, no controlling terminal,
// close-on-exec), grants and unlocks its slave and copies the slave's path
// into name (size bytes). The master descriptor, or minus the error number
// of the first call that failed; the master is then closed.
int kiv_openpt(char* name, size_t size);

// Makes the calling process the reaper of its orphaned descendants, so that
// they stay in its tree instead of going to init. 0 or the error number.
int kiv_child_subreaper(void);

#ifdef __cplusplus
}
#endif

#endif  // KIV_SHELL_NATIVE_H_
