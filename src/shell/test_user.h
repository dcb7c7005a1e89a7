#ifndef KIV_SHELL_TEST_USER_H_
#define KIV_SHELL_TEST_USER_H_

// Tests only: the shell tests start real shells and end real process trees,
// which the agent refuses to do as root. A root run of a test binary runs
// itself again as the user kivtest (setpriv) with a temporary HOME that user
// owns, so a fault in the tree rules reaches only that user; without the
// user the tests that need it report unavailable: a skip, or a failure when
// the variable CI is set.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kiv::shell::testing {

// The account the tests run as.
inline constexpr const char* kTestUser = "kivtest";

// Set in the run as the test user.
inline constexpr const char* kInsideVar = "KIV_SHELL_TEST_USER_RUN";


// Runs the binary again as kivtest when it runs as root and the user
// exists; the child's exit status then, or -1 to go on in this process.
inline int RunAsTestUser(int argc, char** argv) {
  if (geteuid() != 0 || std::getenv(kInsideVar) != nullptr) return -1;
  struct passwd* user = getpwnam(kTestUser);
  if (user == nullptr) return -1;
  char pattern[] = "/tmp/kiv-shell-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return -1;
  const std::string home = pattern;
  if (chown(home.c_str(), user->pw_uid, user->pw_gid) != 0) return -1;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  std::vector<std::string> words = {"setpriv",
                                    std::string("--reuid=") + kTestUser,
                                    std::string("--regid=") + kTestUser,
                                    "--init-groups",
                                    "--",
                                    "/usr/bin/env",
                                    "HOME=" + home,
                                    "TMPDIR=" + home,
                                    std::string(kInsideVar) + "=1",
                                    self};
  for (int i = 1; i < argc; i++) words.push_back(argv[i]);
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv("/usr/bin/setpriv", args.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  if (pid < 0) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Why the shell tests cannot run here, empty when they can.
inline std::string UnavailableReason() {
  if (getuid() != 0 && geteuid() != 0) return "";
  if (getpwnam(kTestUser) == nullptr) {
    return std::string("no user ") + kTestUser + " (scripts/install-deps creates it as root)";
  }
  return "running as root";
}


// Why a root test cannot start children as kivtest, empty when it can.
inline std::string ChildUnavailableReason() {
  if (geteuid() != 0) return "starting processes as another user needs root";
  if (getpwnam(kTestUser) == nullptr) {
    return std::string("no user ") + kTestUser + " (scripts/install-deps creates it as root)";
  }
  return "";
}

// A temporary folder kivtest owns, removed with everything in it at the end.
class TestUserHome {
 public:
  TestUserHome() {
    char pattern[] = "/tmp/kiv-shell-home-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TestUserHome() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TestUserHome(const TestUserHome&) = delete;
  TestUserHome& operator=(const TestUserHome&) = delete;
  // Gives the folder and everything in it to kivtest.
  void Hand() const {
    struct passwd* user = getpwnam(kTestUser);
    if (user == nullptr) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
      (void)lchown(entry.path().c_str(), user->pw_uid, user->pw_gid);
    }
    (void)chown(path_.c_str(), user->pw_uid, user->pw_gid);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kiv::shell::testing

// Ends the test as unavailable when it cannot run as an ordinary user.
#define KIV_REQUIRE_TEST_USER()                                                   \
  do {                                                                            \
    std::string kiv_why_ = ::kiv::shell::testing::UnavailableReason();            \
    if (!kiv_why_.empty()) {                                                      \
      if (std::getenv("CI") != nullptr) FAIL() << "unavailable in CI: " << kiv_why_; \
      GTEST_SKIP() << "unavailable: " << kiv_why_;                                \
    }                                                                             \
  } while (0)

// The same for a root test that starts its children as kivtest.
#define KIV_REQUIRE_TEST_USER_FOR_CHILD()                                         \
  do {                                                                            \
    std::string kiv_why_ = ::kiv::shell::testing::ChildUnavailableReason();       \
    if (!kiv_why_.empty()) {                                                      \
      if (std::getenv("CI") != nullptr) FAIL() << "unavailable in CI: " << kiv_why_; \
      GTEST_SKIP() << "unavailable: " << kiv_why_;                                \
    }                                                                             \
  } while (0)

#endif  // KIV_SHELL_TEST_USER_H_
