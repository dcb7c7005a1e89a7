#include "macstats/macstats.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "macstats/native.h"

namespace kiv::macstats {
namespace {

using namespace std::chrono_literals;

class FakeSource final : public Source {
 public:
  std::optional<uint64_t> CPUTime() override { return cpu; }
  uint64_t Footprint() override { return footprint; }
  std::optional<std::string> Sysctl(const std::string& name) override {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  unsigned Processors() override { return processors; }

  std::optional<uint64_t> cpu = 0;
  uint64_t footprint = 0;
  std::map<std::string, std::string> values;
  unsigned processors = 1;
};

TEST(ProcessTest, FirstSampleInvalidThenShareOfTheInterval) {
  base::FakeClock clock;
  FakeSource source;
  source.processors = 4;
  source.footprint = 5000;
  source.cpu = 7'000'000'000;
  Process p(clock, source);

  ProcessSample first = p.Sample();
  EXPECT_FALSE(first.valid);
  EXPECT_EQ(first.percent, 0);
  EXPECT_EQ(first.footprint, 5000u);

  // Two of four processors busy for the whole second: half of the machine.
  clock.Advance(1s);
  *source.cpu += 2'000'000'000;
  source.footprint = 6000;
  ProcessSample second = p.Sample();
  EXPECT_TRUE(second.valid);
  EXPECT_DOUBLE_EQ(second.percent, 50);
  EXPECT_EQ(second.footprint, 6000u);
}

TEST(ProcessTest, UnreadableUsageKeepsThePreviousSample) {
  base::FakeClock clock;
  FakeSource source;
  source.footprint = 42;
  Process p(clock, source);
  ASSERT_FALSE(p.Sample().valid);

  clock.Advance(1s);
  source.cpu.reset();
  ProcessSample lost = p.Sample();
  EXPECT_FALSE(lost.valid);
  EXPECT_EQ(lost.percent, 0);
  EXPECT_EQ(lost.footprint, 42u);

  // The share now spans both seconds since the last readable sample.
  clock.Advance(1s);
  source.cpu = 500'000'000;
  ProcessSample next = p.Sample();
  EXPECT_TRUE(next.valid);
  EXPECT_DOUBLE_EQ(next.percent, 25);
}

TEST(ProcessTest, NoTimePassedIsInvalid) {
  base::FakeClock clock;
  FakeSource source;
  Process p(clock, source);
  p.Sample();
  source.cpu = 1'000'000;
  ProcessSample same = p.Sample();
  EXPECT_FALSE(same.valid);
  EXPECT_EQ(same.percent, 0);

  // The sample without time still moved the origin: the next share counts
  // only the CPU time after it.
  clock.Advance(1s);
  source.cpu = 11'000'000;
  EXPECT_DOUBLE_EQ(p.Sample().percent, 1);
}

// This process's CPU time in seconds, as the kernel counts it for all its
// threads.
double ProcessCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(ProcessTest, RealProcessShareAfterBurningCPU) {
  Process p;
  const double cpuBefore = ProcessCPUSeconds();
  const auto before = std::chrono::steady_clock::now();
  ProcessSample first = p.Sample();
  const auto from = std::chrono::steady_clock::now();
  const double cpuFrom = ProcessCPUSeconds();
  EXPECT_FALSE(first.valid);
  EXPECT_GT(first.footprint, 0u);

  // One thread spins for 150 ms of CPU time, however long a loaded machine
  // takes to give it that much.
  volatile uint64_t sink = 0;
  while (ProcessCPUSeconds() - cpuFrom < 0.15) sink = sink + 1;

  const double cpuTo = ProcessCPUSeconds();
  const auto to = std::chrono::steady_clock::now();
  ProcessSample second = p.Sample();
  const auto after = std::chrono::steady_clock::now();
  const double cpuAfter = ProcessCPUSeconds();
  ASSERT_TRUE(second.valid);
  const double ofOneCore = second.percent * NativeSource().Processors();
  // The share is the CPU time the process had between the two samples over
  // the time between them, never above the machine. The kernel's two counts
  // of CPU time may round apart a little.
  EXPECT_GE(ofOneCore, 95 * (cpuTo - cpuFrom) / Seconds(after - before));
  EXPECT_LE(ofOneCore, 105 * (cpuAfter - cpuBefore) / Seconds(to - from));
  EXPECT_LE(second.percent, 100.5);
}

TEST(OSTest, FramingWithUnreadableParts) {
  struct Case {
    std::optional<std::string> version, build;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"14.5", "23F79", "macOS 14.5 (23F79)"},
      {std::nullopt, "23F79", "macOS  (23F79)"},
      {"14.5", std::nullopt, "macOS 14.5 ()"},
      {std::nullopt, std::nullopt, "macOS  ()"},
      {" 14.5\n", "\t23F79 ", "macOS 14.5 (23F79)"},
  };
  for (const Case& c : cases) {
    FakeSource source;
    if (c.version) source.values["kern.osproductversion"] = *c.version;
    if (c.build) source.values["kern.osversion"] = *c.build;
    EXPECT_EQ(OS(source), c.want);
  }
}

TEST(OSTest, ProcessorNameFallsBackToAppleSilicon) {
  FakeSource source;
  EXPECT_EQ(ProcessorName(source), "Apple Silicon");
  source.values["machdep.cpu.brand_string"] = "  ";
  EXPECT_EQ(ProcessorName(source), "Apple Silicon");
  source.values["machdep.cpu.brand_string"] = "Apple M2 Pro\n";
  EXPECT_EQ(ProcessorName(source), "Apple M2 Pro");
}

TEST(NativeTest, SysctlNamesMapToThisSystem) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  const std::string os = OS();
  EXPECT_EQ(os.rfind("macOS ", 0), 0u) << os;
  EXPECT_NE(os.find(std::string(" (") + u.release + ")"), std::string::npos) << os;
  EXPECT_NE(os, std::string("macOS  (") + u.release + ")") << "no VERSION_ID read";
  EXPECT_NE(ProcessorName(), "") << ProcessorName();

  char buf[256];
  EXPECT_EQ(kiv_sysctl_string("hw.model.unknown", buf, sizeof(buf)), -1);
  EXPECT_EQ(kiv_sysctl_string("kern.osversion", buf, 2), -1) << "a value that does not fit";
  const int32_t n = kiv_sysctl_string("kern.osversion", buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), u.release);
}

uint64_t MiB(uint64_t n) { return n << 20; }

TEST(NativeTest, FootprintGrowsWithTouchedMemoryNotWithFilePages) {
  const uint64_t before = kiv_footprint();
  ASSERT_GT(before, 0u);

  const std::size_t size = MiB(64);
  std::unique_ptr<char[]> block(new char[size]);
  const long page = sysconf(_SC_PAGESIZE);
  // Volatile so that the writes, the only use of the block, stay.
  volatile char* cells = block.get();
  for (std::size_t i = 0; i < size; i += static_cast<std::size_t>(page)) cells[i] = static_cast<char>(i);
  const uint64_t touched = kiv_footprint();
  EXPECT_GE(touched, before + MiB(56));

  // Clean pages of a mapped file are resident but belong to the file.
  char path[] = "/tmp/kiv_macstats_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(MiB(32))), 0);
  std::vector<char> chunk(MiB(1), 'x');
  for (int i = 0; i < 32; ++i) ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  void* map = mmap(nullptr, MiB(32), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  const char* bytes = static_cast<const char*>(map);
  volatile char sum = 0;
  for (std::size_t i = 0; i < MiB(32); i += static_cast<std::size_t>(page)) sum = static_cast<char>(sum + bytes[i]);
  const uint64_t mapped = kiv_footprint();
  EXPECT_LT(mapped, touched + MiB(8));
  munmap(map, MiB(32));
  close(fd);
}

}  // namespace
}  // namespace kiv::macstats
