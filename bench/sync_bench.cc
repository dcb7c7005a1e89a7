// One file over a sync link pair on TLS over loopback TCP, from a real folder
// into a real folder: the agent's link towards the viewer's and back, at
// normal and high priority, with a busy function that never holds back or
// holds back half the time (2 ms slices, as a screen session's full video
// gate does). Both links run in this process.
// Counters: MB/s of file content, cpu_pct (process CPU time over wall time,
// both ends together), rss_mib (peak resident memory during the transfer)
// and rss_growth_mib (its rise over the resident memory before it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kivsync/folder_sink.h"
#include "kivsync/link.h"
#include "net/test_certs.h"

namespace kiv::kivsync {
namespace {

namespace fs = std::filesystem;

using testing::FolderSink;

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Side {
  fs::path dir;
  std::shared_ptr<Folder> folder;
};

Side MakeSide(const fs::path& root, const std::string& name) {
  Side side{root / name, nullptr};
  side.folder = *OpenFolder(root.string(), "", {name});
  return side;
}

void WriteContent(const fs::path& path, int64_t size) {
  std::vector<uint8_t> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
    block[0] = static_cast<uint8_t>(done >> 20);
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
  }
  close(fd);
}

// Args: file size in MiB, direction (0 agent to viewer, 1 viewer to agent),
// high priority, busy half the time.
void BM_SyncFile(benchmark::State& state) {
  const int64_t size = state.range(0) << 20;
  const bool towardsAgent = state.range(1) == 1;
  const bool high = state.range(2) == 1;
  const bool halfBusy = state.range(3) == 1;

  char pattern[] = "/tmp/kivsync-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  const fs::path root = pattern;
  Side agentSide = MakeSide(root, "Kiv Sync");
  Side viewerSide = MakeSide(root, "viewer");
  Side& source = towardsAgent ? viewerSide : agentSide;
  Side& target = towardsAgent ? agentSide : viewerSide;
  WriteContent(source.dir / "payload.bin", size);

  const base::TimePoint epoch = base::SystemClock().Now();
  std::function<Duration()> busy = [halfBusy, epoch]() -> Duration {
    if (!halfBusy) return Duration(0);
    const auto slice = (base::SystemClock().Now() - epoch) / std::chrono::milliseconds(2);
    return slice % 2 == 1 ? Duration(std::chrono::milliseconds(2)) : Duration(0);
  };

  double peakRss = 0;
  double growth = 0;
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(target.dir / "payload.bin");
    base::Result<net::TlsLoopbackPair> pair = net::NewTlsLoopbackPair();
    if (!pair.ok()) std::abort();
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    uint8_t status = 0;
    auto makeConfig = [&](std::shared_ptr<net::Conn> conn, Side& self, bool sender) {
      LinkConfig cfg;
      cfg.Peer = std::make_shared<transport::Peer>(std::move(conn));
      cfg.Sink = std::make_shared<FolderSink>(self.folder);
      cfg.High = sender && high;
      cfg.Busy = busy;
      if (towardsAgent == sender) {
        cfg.Free = [](uint64_t) {};
      } else {
        cfg.FreeBytes = [f = self.folder] { return f->Free(); };
      }
      if (sender) {
        cfg.Progress = [&](const Progress& p) {
          if (!p.Final) return;
          std::lock_guard<std::mutex> lock(mu);
          finished = true;
          status = p.Status;
          cv.notify_all();
        };
      }
      return cfg;
    };
    std::shared_ptr<Link> sender =
        StartLink(base::Context(), makeConfig(towardsAgent ? pair->client : pair->server, source, true));
    std::shared_ptr<Link> receiver =
        StartLink(base::Context(), makeConfig(towardsAgent ? pair->server : pair->client, target, false));
    const double baseline = ResidentMiB();
    std::atomic<bool> sampling{true};
    std::atomic<double> peak{baseline};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), ResidentMiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const double cpuBefore = CpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    state.ResumeTiming();

    const std::string name = "payload.bin";
    sender->push(name, false, 0, [f = source.folder, name]() -> base::Result<Opened> {
      KIV_ASSIGN_OR_RETURN(auto opened, f->OpenRead(name));
      return Opened{std::move(opened.first), opened.second.Size};
    });
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return finished; });
    }

    state.PauseTiming();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    cpu += CpuSeconds() - cpuBefore;
    sampling = false;
    sampler.join();
    peakRss = std::max(peakRss, peak.load());
    growth = std::max(growth, peak.load() - baseline);
    if (status != kStatusStored) state.SkipWithError("the file was not stored");
    sender->Stop();
    receiver->Stop();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["cpu_pct"] = 100.0 * cpu / wall;
  state.counters["rss_mib"] = peakRss;
  state.counters["rss_growth_mib"] = growth;
  fs::remove_all(root);
}

BENCHMARK(BM_SyncFile)
    ->ArgNames({"MiB", "to_agent", "high", "half_busy"})
    ->ArgsProduct({{256}, {0, 1}, {0, 1}, {0, 1}})
    ->Args({64, 0, 1, 0})
    ->Args({1024, 0, 1, 0})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::kivsync
