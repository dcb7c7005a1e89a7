// A whole screen session of the built agent over loopback TLS: the agent
// runs as a child process with a temporary HOME and a simulated display of
// the benchmark's size, and a viewer that acknowledges every frame at once
// reads its stream. Reported: frames per second delivered, capture-to-send
// median and 95th percentile (from each VideoFrame), bytes per second, the
// agent's CPU time per frame, and its resident memory idle and in the
// session and after it. A second benchmark runs many short sessions one
// after another against one agent and reports its resident memory after the
// first and after the last.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "count_flag.h"
#include "macsettings/settings.h"
#include "net/tcp.h"
#include "proto/video.h"
#include "viewer/viewer.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

const std::string kAgent = KIV_AGENT_BINARY;
constexpr auto kWarmUp = 2s;
constexpr auto kMeasured = 10s;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The agent as a child process in a home of its own, removed at the end;
// gui: in a GUI login session, so the overlay runs beside each session.
class Agent {
 public:
  Agent(const std::string& codec, int width, int height, bool gui = false) {
    char dir[] = "/tmp/kiv_session_bench_XXXXXX";
    home_ = mkdtemp(dir) ? dir : "";
    macsettings::Settings settings;
    settings.DoNotDisturb = false;
    WriteText(home_ + "/Library/Application Support/KivRemote/settings.json", macsettings::Encode(settings));
    WriteText(home_ + "/sim.json", std::string("{\"gui_session\": ") + (gui ? "true" : "false") +
                                       ", \"displays\": [{\"id\": 1, \"width\": " + std::to_string(width) +
                                       ", \"height\": " + std::to_string(height) + ", \"refresh_hz\": 60}]}");
    port_ = FreePort();
    std::vector<std::string> args = {kAgent, "-port=" + std::to_string(port_), "-fps=60", "-codec=" + codec};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "AVAHI_COMPAT_NOWARN=1", "HOME=" + home_,
                                    "KIV_SIM=" + home_ + "/sim.json"};
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string err = home_ + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, kAgent.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Agent() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  bool Listening() const {
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      if (Log().find("[LISTEN] ") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string Log() const { return ReadText(home_ + "/stderr"); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Resident memory (VmRSS) in bytes.
  uint64_t Resident() const {
    std::istringstream status(ReadText("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
  }

  // User plus system CPU time so far.
  std::chrono::nanoseconds CPU() const {
    const std::string stat = ReadText("/proc/" + std::to_string(pid_) + "/stat");
    // Fields after the command name, which may hold spaces, start after ')'.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    if (fields.size() < 13) return {};
    const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    return std::chrono::nanoseconds(static_cast<int64_t>(ticks * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK))));
  }

 private:
  static int FreePort() {
    auto listener = net::ListenTcp("127.0.0.1:0");
    if (!listener.ok()) return 0;
    const int port = (*listener)->Port();
    (void)(*listener)->Close();
    return port;
  }

  std::string home_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Reads and drops what the agent sends on the control channel (screen lists
// and the like) until stopped.
class Drain {
 public:
  explicit Drain(testviewer::Viewer& control)
      : thread_([this, &control] {
          while (!stop_) {
            auto m = control.Read(200ms);
            if (!m.ok() && m.error().Text().find("timeout") == std::string::npos) return;
          }
        }) {}
  ~Drain() {
    stop_ = true;
    thread_.join();
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A channel of the session, or null with the reason in err when it was not
// answered or was refused: the first channel is accepted (0), the second one
// may wait for permission (3) before its own Status.
std::unique_ptr<testviewer::Viewer> Open(const std::string& address, proto::Codec codec, proto::ChannelRole role,
                                         const proto::SessionID& session, std::string* err) {
  auto viewer = testviewer::Viewer::Dial(address);
  if (!viewer.ok()) {
    *err = viewer.error().Text();
    return nullptr;
  }
  proto::Hello hello = testviewer::ScreenHello(session, role);
  hello.Codecs = {codec};
  if (base::Error sent = (*viewer)->Send(hello)) {
    *err = sent.Text();
    return nullptr;
  }
  auto answer = (*viewer)->ReadAnswer();
  if (!answer.ok() || (answer->Code != 0 && answer->Code != 3)) {
    *err = answer.ok() ? std::to_string(answer->Code) + " " + answer->Text : answer.error().Text();
    return nullptr;
  }
  return std::move(*viewer);
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

constexpr double kMiB = 1024.0 * 1024.0;

// The encode times (average, 95th percentile) of the agent's per-second
// "[NETWORK] ... encode=A/Pms" lines after the first skip ones: the part of
// capture-to-send that is encoding rather than waiting.
struct EncodeTimes {
  std::vector<double> average, p95;
};
EncodeTimes NetworkEncodeTimes(const std::string& log, size_t skip) {
  EncodeTimes times;
  std::istringstream lines(log);
  size_t seen = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("[NETWORK] ");
    const size_t encode = line.find(" encode=", at);
    if (at == std::string::npos || encode == std::string::npos || seen++ < skip) continue;
    double average = 0, p95 = 0;
    if (std::sscanf(line.c_str() + encode, " encode=%lf/%lfms", &average, &p95) == 2) {
      times.average.push_back(average);
      times.p95.push_back(p95);
    }
  }
  return times;
}

double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// Args: codec (2 HEVC, 3 H.264), width, height.
void BM_Session(benchmark::State& state) {
  const auto codec = static_cast<proto::Codec>(state.range(0));
  const int width = static_cast<int>(state.range(1));
  const int height = static_cast<int>(state.range(2));
  for (auto _ : state) {
    Agent agent(codec == proto::Codec::HEVC ? "hevc" : "h264", width, height);
    if (!agent.Listening()) {
      state.SkipWithError("the agent did not start listening");
      return;
    }
    std::this_thread::sleep_for(1s);
    const uint64_t idle = agent.Resident();

    std::string err;
    auto video = Open(agent.Address(), codec, proto::ChannelRole::Video, testviewer::IDOf(7), &err);
    auto control = video ? Open(agent.Address(), codec, proto::ChannelRole::Control, testviewer::IDOf(7), &err)
                         : nullptr;
    if (!control || !control->ReadStatus().ok()) {
      state.SkipWithError(("the session was not accepted: " + err).c_str());
      return;
    }
    Drain drain(*control);

    std::vector<double> captureToSendMs;
    uint64_t frames = 0, bytes = 0, residentMax = 0;
    std::chrono::nanoseconds cpuStart{};
    const auto start = std::chrono::steady_clock::now();
    auto measuredFrom = start + kWarmUp;
    bool measuring = false;
    auto nextRss = start;
    for (;;) {
      auto m = video->Read(5s);
      if (!m.ok()) {
        state.SkipWithError(("video read: " + m.error().Text() + "\n" + agent.Log()).c_str());
        return;
      }
      const proto::VideoFrame* frame = m->As<proto::VideoFrame>();
      if (frame == nullptr) continue;
      if (control->Send(proto::KeyframeReq{frame->Generation, 0, frame->Seq, false})) {
        state.SkipWithError("acknowledgement not sent");
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!measuring && now >= measuredFrom) {
        measuring = true;
        measuredFrom = now;
        cpuStart = agent.CPU();
        continue;
      }
      if (!measuring) continue;
      ++frames;
      bytes += frame->Data.size();
      captureToSendMs.push_back(frame->CaptureToSendUs / 1000.0);
      if (now >= nextRss) {
        residentMax = std::max(residentMax, agent.Resident());
        nextRss = now + 250ms;
      }
      if (now - measuredFrom >= kMeasured) break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - measuredFrom;
    const std::chrono::duration<double, std::milli> cpu = agent.CPU() - cpuStart;
    // The viewer hangs up; what the agent keeps afterwards is idle again.
    (void)video->Close();
    (void)control->Close();
    std::this_thread::sleep_for(2s);
    const uint64_t after = agent.Resident();
    state.SetIterationTime(took.count());
    state.counters["fps"] = static_cast<double>(frames) / took.count();
    state.counters["c2s_median_ms"] = Percentile(captureToSendMs, 0.5);
    state.counters["c2s_p95_ms"] = Percentile(captureToSendMs, 0.95);
    state.counters["budget_ms"] = 1000.0 / 60;
    const auto warmUpSeconds = std::chrono::duration_cast<std::chrono::seconds>(kWarmUp).count();
    const EncodeTimes encode = NetworkEncodeTimes(agent.Log(), static_cast<size_t>(warmUpSeconds));
    state.counters["encode_avg_ms"] = Mean(encode.average);
    // The agent logs no single frame's encode time; the median of its
    // per-second averages is robust to a slow second. The per-frame median on
    // the same pictures is BM_EncodeDisplayFrames in encode_bench.
    state.counters["encode_avg_median_ms"] = Percentile(encode.average, 0.5);
    // The median of the per-second 95th percentiles.
    state.counters["encode_p95_ms"] = Percentile(encode.p95, 0.5);
    state.counters["MBps"] = static_cast<double>(bytes) / took.count() / 1e6;
    state.counters["cpu_ms_per_frame"] = frames ? cpu.count() / static_cast<double>(frames) : 0;
    state.counters["rss_idle_MiB"] = static_cast<double>(idle) / kMiB;
    state.counters["rss_session_MiB"] = static_cast<double>(residentMax) / kMiB;
    state.counters["rss_after_MiB"] = static_cast<double>(after) / kMiB;
  }
}
// The ID of the nth session, never all zero. A viewer gives every new
// session an ID of its own; the agent holds an ended session's ID until its
// handler has returned, a moment after it logs the end, so a new session
// under the old ID may be refused as a duplicate channel.
proto::SessionID SessionIDOf(uint32_t n) {
  proto::SessionID id{};
  id[0] = 1;
  for (size_t i = 0; i < 4; i++) id[id.size() - 1 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

// One short session: the viewer reads and acknowledges frames for the given
// time, then hangs up. False when the session could not be had.
bool ShortSession(const Agent& agent, proto::Codec codec, const proto::SessionID& id,
                  std::chrono::milliseconds watch, std::string* err) {
  std::string refused;
  auto video = Open(agent.Address(), codec, proto::ChannelRole::Video, id, &refused);
  auto control = video ? Open(agent.Address(), codec, proto::ChannelRole::Control, id, &refused) : nullptr;
  if (!control) {
    *err = "the session was not opened: " + refused;
    return false;
  }
  if (auto status = control->ReadStatus(); !status.ok() || status->Code != 0) {
    *err = "the session was not accepted: " +
           (status.ok() ? std::to_string(status->Code) + " " + status->Text : status.error().Text());
    return false;
  }
  {
    Drain drain(*control);
    const auto end = std::chrono::steady_clock::now() + watch;
    while (std::chrono::steady_clock::now() < end) {
      auto m = video->Read(5s);
      if (!m.ok()) {
        *err = "video read: " + m.error().Text();
        return false;
      }
      const proto::VideoFrame* frame = m->As<proto::VideoFrame>();
      if (frame != nullptr && control->Send(proto::KeyframeReq{frame->Generation, 0, frame->Seq, false})) {
        *err = "acknowledgement not sent";
        return false;
      }
    }
  }
  (void)video->Close();
  (void)control->Close();
  return true;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

// Waits (at most 5 s) until the agent has logged the end of the given number
// of sessions.
bool SessionsEnded(const Agent& agent, size_t sessions) {
  for (int i = 0; i < 250; i++) {
    if (Count(agent.Log(), "[SESSION] ended") >= sessions) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// How many sessions BM_SequentialSessions runs: --sessions=N on the command
// line. The default keeps a whole `make bench` within minutes; 100 or more
// shows a slow leak more plainly.
int sequentialSessions = 40;

// Resident memory after the last of the sequential sessions, 1080p.
constexpr double kSequentialTargetMiB = 60;

// Sequential sessions against one agent, each watched for half a second.
// Counters: resident memory once the first session has ended, and once the
// last has (target under 60 MiB at 1080p), the growth between and per
// session. Args: codec (2 HEVC, 3 H.264), width, height.
void BM_SequentialSessions(benchmark::State& state) {
  const auto codec = static_cast<proto::Codec>(state.range(0));
  const int width = static_cast<int>(state.range(1));
  const int height = static_cast<int>(state.range(2));
  const int sessions = sequentialSessions;
  for (auto _ : state) {
    Agent agent(codec == proto::Codec::HEVC ? "hevc" : "h264", width, height);
    if (!agent.Listening()) {
      state.SkipWithError("the agent did not start listening");
      return;
    }
    const uint64_t idle = agent.Resident();
    const auto start = std::chrono::steady_clock::now();
    uint64_t afterFirst = 0, peak = 0;
    for (int n = 1; n <= sessions; n++) {
      std::string err;
      if (!ShortSession(agent, codec, SessionIDOf(static_cast<uint32_t>(n)), 500ms, &err)) {
        state.SkipWithError(("session " + std::to_string(n) + ": " + err + "\n" + agent.Log()).c_str());
        return;
      }
      if (!SessionsEnded(agent, static_cast<size_t>(n))) {
        state.SkipWithError(("session " + std::to_string(n) + " did not end\n" + agent.Log()).c_str());
        return;
      }
      const uint64_t resident = agent.Resident();
      peak = std::max(peak, resident);
      if (n == 1) afterFirst = resident;
    }
    std::this_thread::sleep_for(2s);
    const uint64_t afterLast = agent.Resident();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    state.counters["rss_idle_MiB"] = static_cast<double>(idle) / kMiB;
    state.counters["rss_after_first_MiB"] = static_cast<double>(afterFirst) / kMiB;
    state.counters["rss_after_last_MiB"] = static_cast<double>(afterLast) / kMiB;
    state.counters["rss_peak_between_MiB"] = static_cast<double>(peak) / kMiB;
    const double growth = (static_cast<double>(afterLast) - static_cast<double>(afterFirst)) / kMiB;
    state.counters["sessions"] = sessions;
    state.counters["growth_MiB"] = growth;
    state.counters["growth_per_session_KiB"] = growth * 1024 / std::max(1, sessions - 1);
    state.counters["target_rss_after_last_MiB"] = kSequentialTargetMiB;
  }
}
BENCHMARK(BM_SequentialSessions)
    ->ArgNames({"codec", "w", "h"})
    ->Args({3, 1920, 1080})
    ->Args({2, 1920, 1080})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Four viewers at once against a headless agent (no GUI session, so no
// overlay): each opens a session and reads until its first VideoFrame.
// Then four more open sessions and hang up at once. Counters: the slowest
// and the fastest time from the first Hello to a first frame (target under
// 1 s), and the time from the hang-ups until the agent has ended all four
// (target under 1 s). Args: codec (2 HEVC, 3 H.264), width, height.
void BM_ConcurrentSessionStarts(benchmark::State& state) {
  const auto codec = static_cast<proto::Codec>(state.range(0));
  for (auto _ : state) {
    Agent agent(codec == proto::Codec::HEVC ? "hevc" : "h264", static_cast<int>(state.range(1)),
                static_cast<int>(state.range(2)));
    if (!agent.Listening()) {
      state.SkipWithError("the agent did not start listening");
      return;
    }
    std::vector<double> firstFrame(4, -1);
    std::vector<std::thread> viewers;
    for (int i = 0; i < 4; i++) {
      viewers.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        std::string err;
        const proto::SessionID id = SessionIDOf(static_cast<uint32_t>(100 + i));
        auto video = Open(agent.Address(), codec, proto::ChannelRole::Video, id, &err);
        auto control = video ? Open(agent.Address(), codec, proto::ChannelRole::Control, id, &err) : nullptr;
        if (!control) return;
        Drain drain(*control);
        for (;;) {
          auto m = video->Read(10s);
          if (!m.ok()) return;
          if (m->As<proto::VideoFrame>()) break;
        }
        firstFrame[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        (void)video->Close();
        (void)control->Close();
      });
    }
    for (std::thread& t : viewers) t.join();
    if (std::any_of(firstFrame.begin(), firstFrame.end(), [](double d) { return d < 0; })) {
      state.SkipWithError(("a viewer got no frame\n" + agent.Log()).c_str());
      return;
    }
    if (!SessionsEnded(agent, 4)) {
      state.SkipWithError(("the first sessions did not end\n" + agent.Log()).c_str());
      return;
    }
    std::vector<std::unique_ptr<testviewer::Viewer>> hangUps;
    for (uint32_t i = 0; i < 4; i++) {
      std::string err;
      const proto::SessionID id = SessionIDOf(200 + i);
      auto video = Open(agent.Address(), codec, proto::ChannelRole::Video, id, &err);
      auto control = video ? Open(agent.Address(), codec, proto::ChannelRole::Control, id, &err) : nullptr;
      if (!control || !control->ReadStatus().ok()) {
        state.SkipWithError(("a session to hang up was not opened: " + err).c_str());
        return;
      }
      hangUps.push_back(std::move(video));
      hangUps.push_back(std::move(control));
    }
    const auto hungUp = std::chrono::steady_clock::now();
    for (auto& v : hangUps) (void)v->Close();
    while (Count(agent.Log(), "[SESSION] ended") < 8) {
      if (std::chrono::steady_clock::now() - hungUp > 20s) {
        state.SkipWithError(("the hung-up sessions did not end\n" + agent.Log()).c_str());
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    const double freed = std::chrono::duration<double>(std::chrono::steady_clock::now() - hungUp).count();
    state.SetIterationTime(*std::max_element(firstFrame.begin(), firstFrame.end()));
    state.counters["first_frame_slowest_s"] = *std::max_element(firstFrame.begin(), firstFrame.end());
    state.counters["first_frame_fastest_s"] = *std::min_element(firstFrame.begin(), firstFrame.end());
    state.counters["slots_freed_s"] = freed;
    state.counters["target_s"] = 1;
  }
}
BENCHMARK(BM_ConcurrentSessionStarts)
    ->ArgNames({"codec", "w", "h"})
    ->Args({3, 1280, 800})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Session)
    ->ArgNames({"codec", "w", "h"})
    ->Args({3, 1280, 800})
    ->Args({3, 1920, 1080})
    ->Args({2, 1280, 800})
    ->Args({2, 1920, 1080})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Four viewers watching the display at once in a GUI session, each with a
// session and an encoder of its own and acknowledging every frame, as four
// helpers on one Mac would. Counters: the slowest viewer's frames per
// second, the mean and the sum over the measured span, and the slowest as a
// share of the mean (target at least 0.5: no viewer starved). Args: codec
// (2 HEVC, 3 H.264), width, height.
void BM_FourViewers(benchmark::State& state) {
  const auto codec = static_cast<proto::Codec>(state.range(0));
  constexpr int kViewers = 4;
  for (auto _ : state) {
    Agent agent(codec == proto::Codec::HEVC ? "hevc" : "h264", static_cast<int>(state.range(1)),
                static_cast<int>(state.range(2)), true);
    if (!agent.Listening()) {
      state.SkipWithError("the agent did not start listening");
      return;
    }
    struct Watcher {
      std::unique_ptr<testviewer::Viewer> video, control;
      uint64_t frames = 0;
      std::string err;
    };
    std::vector<Watcher> watchers(kViewers);
    for (uint32_t i = 0; i < kViewers; i++) {
      Watcher& w = watchers[i];
      const proto::SessionID id = SessionIDOf(300 + i);
      w.video = Open(agent.Address(), codec, proto::ChannelRole::Video, id, &w.err);
      w.control = w.video ? Open(agent.Address(), codec, proto::ChannelRole::Control, id, &w.err) : nullptr;
      if (!w.control || !w.control->ReadStatus().ok()) {
        state.SkipWithError(("viewer " + std::to_string(i) + " was not accepted: " + w.err).c_str());
        return;
      }
    }
    const auto measuredFrom = std::chrono::steady_clock::now() + kWarmUp;
    const auto measuredTo = measuredFrom + kMeasured;
    std::vector<std::thread> threads;
    for (Watcher& w : watchers) {
      threads.emplace_back([&w, measuredFrom, measuredTo] {
        Drain drain(*w.control);
        for (auto now = std::chrono::steady_clock::now(); now < measuredTo; now = std::chrono::steady_clock::now()) {
          auto m = w.video->Read(5s);
          if (!m.ok()) {
            w.err = "video read: " + m.error().Text();
            return;
          }
          const proto::VideoFrame* frame = m->As<proto::VideoFrame>();
          if (frame == nullptr) continue;
          if (w.control->Send(proto::KeyframeReq{frame->Generation, 0, frame->Seq, false})) {
            w.err = "acknowledgement not sent";
            return;
          }
          if (now >= measuredFrom) w.frames++;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    std::vector<double> fps;
    for (Watcher& w : watchers) {
      if (!w.err.empty()) {
        state.SkipWithError((w.err + "\n" + agent.Log()).c_str());
        return;
      }
      fps.push_back(static_cast<double>(w.frames) / std::chrono::duration<double>(kMeasured).count());
      (void)w.video->Close();
      (void)w.control->Close();
    }
    const double mean = Mean(fps);
    const double slowest = *std::min_element(fps.begin(), fps.end());
    state.SetIterationTime(std::chrono::duration<double>(kMeasured).count());
    state.counters["fps_slowest"] = slowest;
    state.counters["fps_mean"] = mean;
    state.counters["fps_sum"] = mean * kViewers;
    state.counters["slowest_to_mean"] = mean > 0 ? slowest / mean : 0;
    state.counters["target_slowest_to_mean"] = 0.5;
  }
}
BENCHMARK(BM_FourViewers)
    ->ArgNames({"codec", "w", "h"})
    ->Args({2, 1920, 1080})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) { return kiv::bench::MainWithCount(argc, argv, "--sessions", &kiv::sequentialSessions); }
