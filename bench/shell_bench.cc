// Shell sessions served by Run over loopback TLS, as the test user when
// started as root: how long a keystroke takes to come back as its echo
// (median and p95, target p95 under 5 ms) and how fast bulk output reaches
// the viewer. Started as root, the results of --benchmark_out= are still
// written where the invoking user asked, as that user.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/test_server.h"
#include "shell/test_user.h"
#include "shell/tree.h"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;
using testing::ShellServer;
using testing::ShellViewer;

constexpr int kKeystrokes = 500;
constexpr size_t kBulkBytes = 64u << 20;

std::string benchDir() {
  const char* home = std::getenv("HOME");
  std::string dir = std::string(home ? home : "/tmp") + "/shell-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

// Reads output until want bytes arrived or the session ends; the bytes read.
size_t readOutput(ShellViewer& v, size_t want) {
  size_t got = 0;
  while (got < want) {
    base::Result<proto::Message> m = v.video->Read(10s);
    if (!m.ok() || m->As<proto::ShellExit>()) break;
    if (const auto* o = m->As<proto::ShellOutput>()) got += o->Data.size();
  }
  return got;
}

bool skipped(benchmark::State& state) {
  std::string why = testing::UnavailableReason();
  if (why.empty()) return false;
  state.SkipWithError(("unavailable: " + why).c_str());
  return true;
}

void BM_KeystrokeToEcho(benchmark::State& state) {
  if (skipped(state)) return;
  ShellServer server(benchDir(), {});
  for (auto _ : state) {
    ShellViewer v = server.Open(false, 1);
    (void)v.control->Send(proto::ShellStart{80, 24});
    // cat in a raw terminal echoes each byte as it reads it. The quotes keep
    // the terminal's echo of the line itself from reading as "ready": a key
    // sent before the shell has run the line could be taken by the shell.
    (void)v.control->Send(proto::ShellInput{proto::Bytes::Copy("stty raw -echo; echo re''ady; exec cat\r")});
    std::string seen;
    while (seen.find("ready") == std::string::npos) {
      base::Result<proto::Message> m = v.video->Read(10s);
      if (!m.ok()) return state.SkipWithError("the shell did not start");
      if (const auto* o = m->As<proto::ShellOutput>()) seen += std::string(o->Data.text());
    }
    (void)readOutput(v, 0);
    std::vector<double> ms;
    for (int i = 0; i < kKeystrokes; i++) {
      auto t0 = std::chrono::steady_clock::now();
      (void)v.control->Send(proto::ShellInput{proto::Bytes::Copy("x")});
      if (readOutput(v, 1) == 0) return state.SkipWithError("no echo");
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
    state.counters["target_p95_ms"] = 5;
    (void)v.control->Send(proto::ShellClose{});
    (void)server.Ended(10s);
  }
}
BENCHMARK(BM_KeystrokeToEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

// Bulk output of a command (pipe) or of a terminal.
void bulk(benchmark::State& state, bool terminal) {
  if (skipped(state)) return;
  RunOptions options;
  options.transcriptLimit = kBulkBytes * 4;
  ShellServer server(benchDir(), options);
  const std::string command = "head -c " + std::to_string(kBulkBytes) + " /dev/zero";
  for (auto _ : state) {
    ShellViewer v = server.Open(!terminal, 2);
    if (terminal) {
      (void)v.control->Send(proto::ShellStart{80, 24});
      (void)v.control->Send(
          proto::ShellInput{proto::Bytes::Copy("stty raw -echo; " + command + "; exit\r")});
    } else {
      (void)v.control->Send(proto::ShellExec{command});
    }
    auto t0 = std::chrono::steady_clock::now();
    size_t got = readOutput(v, kBulkBytes);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["MB_per_s"] = static_cast<double>(got) / seconds / 1e6;
    (void)server.Ended(10s);
  }
}
void BM_BulkOutputCommand(benchmark::State& state) { bulk(state, false); }
void BM_BulkOutputTerminal(benchmark::State& state) { bulk(state, true); }
BENCHMARK(BM_BulkOutputCommand)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkOutputTerminal)->Iterations(3)->Unit(benchmark::kMillisecond);

constexpr std::string_view kOutFlag = "--benchmark_out=";

// The results of a run as the test user, who may not write where the
// invoking user asked for them: that run writes a file this process made and
// gave to the test user, and this process copies it, through its own
// descriptor, to the file it opened as the invoking user.
class ResultsHandOver {
 public:
  ResultsHandOver() = default;
  ResultsHandOver(const ResultsHandOver&) = delete;
  ResultsHandOver& operator=(const ResultsHandOver&) = delete;
  ~ResultsHandOver() {
    if (results_ >= 0) close(results_);
    if (wanted_ >= 0) close(wanted_);
    if (!path_.empty()) unlink(path_.c_str());
  }

  // When this root process is to run the benchmarks again as the test user
  // and args ask for results, opens the file asked for and points every
  // --benchmark_out= of args at a file of the test user's instead. False,
  // with the reason on stderr, when either file cannot be had.
  bool Prepare(std::vector<char*>& args) {
    if (geteuid() != 0 || std::getenv(testing::kInsideVar) != nullptr) return true;
    struct passwd* user = getpwnam(testing::kTestUser);
    std::string wanted;
    for (char* arg : args) {
      if (std::string_view(arg).substr(0, kOutFlag.size()) == kOutFlag) wanted = arg + kOutFlag.size();
    }
    if (user == nullptr || wanted.empty()) return true;
    wanted_ = open(wanted.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (wanted_ < 0) return fail("cannot write the results to " + wanted);
    char path[] = "/tmp/kiv-shell-bench-XXXXXX";
    results_ = mkstemp(path);
    if (results_ < 0) return fail("cannot make a results file for the test user");
    path_ = path;
    if (fchown(results_, user->pw_uid, user->pw_gid) != 0) return fail("cannot give " + path_ + " to the test user");
    flag_ = std::string(kOutFlag) + path_;
    for (char*& arg : args) {
      if (std::string_view(arg).substr(0, kOutFlag.size()) == kOutFlag) arg = flag_.data();
    }
    return true;
  }

  // Copies the results of the run as the test user to the file asked for;
  // status, or 1 when the copy fails.
  int Deliver(int status) {
    if (results_ < 0) return status;
    char buffer[1 << 16];
    ssize_t n = lseek(results_, 0, SEEK_SET);
    while (n >= 0 && (n = read(results_, buffer, sizeof buffer)) > 0) {
      if (write(wanted_, buffer, static_cast<size_t>(n)) != n) n = -1;
    }
    if (n == 0) return status;
    fail("cannot copy the results from " + path_);
    return 1;
  }

 private:
  static bool fail(const std::string& why) {
    std::fprintf(stderr, "shell_bench: %s: %s\n", why.c_str(), std::strerror(errno));
    return false;
  }

  int wanted_ = -1;
  int results_ = -1;
  std::string path_;
  std::string flag_;
};

}  // namespace
}  // namespace kiv::shell

// The benchmark's binary is also the agent executable of the sessions it
// starts: their leader or lifeline.
int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == kiv::shell::kLeaderArg) {
    return kiv::shell::RunLeader(argc, argv);
  }
  if (argc > 1 && std::string_view(argv[1]) == kiv::shell::kLifelineArg) {
    return kiv::shell::RunLifeline(argc, argv);
  }
  std::vector<char*> args(argv, argv + argc);
  kiv::shell::ResultsHandOver results;
  if (!results.Prepare(args)) return 1;
  int status = kiv::shell::testing::RunAsTestUser(static_cast<int>(args.size()), args.data());
  if (status >= 0) return results.Deliver(status);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
