// Shell sessions served by Run over loopback TLS, as the test user when
// started as root: how long a keystroke takes to come back as its echo
// (median and p95, target p95 under 5 ms) and how fast bulk output reaches
// the viewer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
    // cat in a raw terminal echoes each byte as it reads it.
    (void)v.control->Send(proto::ShellInput{proto::Bytes::Copy("stty raw -echo; echo ready; exec cat\r")});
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

}  // namespace
}  // namespace kiv::shell

// The benchmark's binary is also the agent executable of the terminal
// sessions it starts.
int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == kiv::shell::kLeaderArg) {
    return kiv::shell::RunLeader(argc, argv);
  }
  int status = kiv::shell::testing::RunAsTestUser(argc, argv);
  if (status >= 0) return status;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
