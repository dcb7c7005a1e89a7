// Drophelp's reopen: the bundle a program runs from, and the detached script
// that opens it again once the program has ended.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/app_bundle.h"
#include "agent/drophelp_reopen.h"
#include "agent_process.h"

extern char** environ;

namespace kiv::testagent {
namespace {

using namespace std::chrono_literals;

// The path of the reopen child program, taken from the KIV_REOPEN_CHILD macro.
const std::string kChild = KIV_REOPEN_CHILD;

TEST(Reopen, BundleOfNamesTheAppHoldingContentsMacOS) {
  struct Case {
    std::string path;
    std::string bundle;
  };
  // A bundle is found only when the path ends in exactly "/Contents/MacOS/<name>" and the
  // directory above Contents ends in ".app". Case matters, and a bare ".app" name still counts.
  // Relative paths, empty paths and a missing app directory give "".
  const std::vector<Case> cases = {
      {"/Applications/Kiv Remote Drophelp.app/Contents/MacOS/kiv", "/Applications/Kiv Remote Drophelp.app"},
      {"/x/.app/Contents/MacOS/kiv", "/x/.app"},
      {"/x/a.b.app/Contents/MacOS/kiv", "/x/a.b.app"},
      {"/x/Drophelp.app/Contents/macos/kiv", ""},
      {"/x/Drophelp.apps/Contents/MacOS/kiv", ""},
      {"/x/Drophelp.app.old/Contents/MacOS/kiv", ""},
      {"/x/Drophelp.app/contents/MacOS/kiv", ""},
      {"/x/Drophelp.app/MacOS/kiv", ""},
      {"/Contents/MacOS/kiv", ""},
      {"/MacOS/kiv", ""},
      {"Contents/MacOS/kiv", ""},
      {"kiv", ""},
      {"", ""},
  };
  // Each failing case is reported with its own path.
  for (const Case& c : cases) EXPECT_EQ(agent::bundleOf(c.path), c.bundle) << c.path;
}

TEST(Reopen, AppBundleFollowsALinkIntoTheBundleAndIsEmptyElsewhere) {
  TempDir home;
  // A fake bundle is built in the temporary home, the child is copied into Contents/MacOS, and a
  // symlink outside the bundle points at that copy. owner_all makes the copies executable.
  std::filesystem::path bundle = home.path() + "/Apps/Kiv Remote Drophelp.app";
  std::filesystem::path inside = bundle / "Contents/MacOS/kiv-drophelp";
  std::filesystem::create_directories(inside.parent_path());
  std::filesystem::copy_file(kChild, inside);
  std::filesystem::permissions(inside, std::filesystem::perms::owner_all);
  std::filesystem::path link = home.path() + "/Drophelp";
  std::filesystem::create_symlink(inside, link);
  std::filesystem::path elsewhere = home.path() + "/kiv-drophelp";
  std::filesystem::copy_file(kChild, elsewhere);
  std::filesystem::permissions(elsewhere, std::filesystem::perms::owner_all);

  // Run through the link, the child must still print the bundle of the real executable. The
  // expected value is canonical because the printed bundle is compared in resolved form.
  Ran linked = RunToEnd(link.string(), {"bundle"}, {});
  EXPECT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(linked.out, std::filesystem::canonical(bundle).string());
  Ran direct = RunToEnd(inside.string(), {"bundle"}, {});
  EXPECT_EQ(direct.out, std::filesystem::canonical(bundle).string());
  // A copy outside any bundle still exits 0 but prints the empty string.
  Ran other = RunToEnd(elsewhere.string(), {"bundle"}, {});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, "");
}

TEST(Reopen, ARelativeOrNonAppPathIsRefused) {
  // Relative names, names not ending in .app and the empty path are all refused with the same
  // text, so the opener is never reached.
  for (std::string path : {"Kiv.app", "./Kiv.app", "/x/Kiv.apps", "/x/Kiv", ""}) {
    base::Error err = agent::reopenAfterExit(path, getpid(), "/bin/true");
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err.Text(), "not an application bundle") << path;
  }
}

// The reopen child with a pipe on its standard input: it exits once the
// pipe is closed.
struct Child {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};

// Each pipe end goes to one side only. The child gets in[0] as stdin and out[1] as stdout, and its
// copies of the parent's ends are closed. The parent then closes its copies of the child's ends.
// Without this, closing child.input would never give the child end-of-file.
Child StartChild(const std::string& home, const std::string& bundle) {
  int in[2];
  int out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The child gets only HOME and a PATH of the system directories.
  std::string homeVar = "HOME=" + home;
  std::string pathVar = "PATH=/usr/bin:/bin";
  std::vector<char*> env = {homeVar.data(), pathVar.data(), nullptr};
  std::vector<char*> argv = {const_cast<char*>(kChild.c_str()), const_cast<char*>("reopen"),
                             const_cast<char*>(bundle.c_str()), nullptr};
  Child child;
  // If the spawn fails, the failure is recorded, but a Child is still returned, with pid -1.
  EXPECT_EQ(posix_spawn(&child.pid, kChild.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  child.input = in[1];
  child.output = out[0];
  return child;
}

// Reading one byte at a time stops at the newline without taking anything after it. End of input
// or an error ends the line too, and the newline is dropped.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(Reopen, TheScriptOpensTheExactPathOnlyOnceTheProcessIsGone) {
  TempDir home;
  // The bundle name holds double and single quotes, $HOME and backticks. The byte-for-byte
  // comparison at the end therefore shows the script passed the path through literally.
  const std::string bundle = home.path() + "/Kiv \"Remote\" 'Drophelp' $HOME `x`.app";
  // The test expects the opener to leave the path it was given in this file.
  const std::string opened = home.path() + "/opened";
  Child child = StartChild(home.path(), bundle);
  EXPECT_EQ(ReadLine(child.output), "started");

  // The script waits while the child lives, which it does until its input
  // ends: well past a few of the script's 0.2 s checks.
  std::this_thread::sleep_for(700ms);
  // While the child still lives, nothing may have been opened.
  EXPECT_FALSE(std::filesystem::exists(opened));
  // Closing the pipe ends the child's read loop. Exit status 0 then confirms that reopenAfterExit
  // reported no error.
  close(child.input);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(child.output);

  // The detached script notices the exit on its own schedule, so the test polls every 20 ms for up
  // to 10 s.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(opened) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(opened));
  EXPECT_EQ(ReadFile(opened), bundle);
}

}  // namespace
}  // namespace kiv::testagent
