/*
 * Reads the own process's CPU time through getrusage and its footprint and sysctl text through the
 * native layer, and turns them into samples and system names. Process::Sample keeps the last
 * readable CPU time and clock reading as the origin for the next share. OS and ProcessorName trim
 * sysctl values, and a failed read counts as empty.
 */
#include "macstats/macstats.h"

#include <sys/resource.h>

#include <array>
#include <string_view>
#include <thread>

#include "macstats/native.h"

namespace kiv::macstats {
namespace {

class NativeStats final : public Source {
 public:
  std::optional<uint64_t> CPUTime() override {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
    return Nanoseconds(usage.ru_utime) + Nanoseconds(usage.ru_stime);
  }

  uint64_t Footprint() override { return kiv_footprint(); }

  std::optional<std::string> Sysctl(const std::string& name) override {
    std::array<char, 256> buf{};
    // kiv_sysctl_string answers -1 for a value that does not fit in 256 bytes with its NUL, so
    // such a value is returned as none.
    const int32_t n = kiv_sysctl_string(name.c_str(), buf.data(), static_cast<int32_t>(buf.size()));
    if (n < 0) return std::nullopt;
    return std::string(buf.data(), static_cast<std::size_t>(n));
  }

  unsigned Processors() override {
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may report 0 when unknown; using 1 keeps the division in Sample from
    // being by zero.
    return n == 0 ? 1 : n;
  }

 private:
  static uint64_t Nanoseconds(const timeval& t) {
    // Microseconds times 1000, so the result is exact only to the microsecond.
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(t.tv_usec) * 1000ULL;
  }
};

std::string Trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  // A value of only whitespace becomes empty, which lets ProcessorName fall back.
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(kSpace);
  return std::string(s.substr(first, last - first + 1));
}

std::string Value(Source& source, const std::string& name) {
  return Trimmed(source.Sysctl(name).value_or(""));
}

}  // namespace

Source& NativeSource() {
  static NativeStats source;
  return source;
}

Process::Process() : Process(base::SystemClock(), NativeSource()) {}

Process::Process(base::Clock& clock, Source& source) : clock_(&clock), source_(&source) {}

ProcessSample Process::Sample() {
  const base::TimePoint now = clock_->Now();
  const std::optional<uint64_t> cpu = source_->CPUTime();
  const uint64_t footprint = source_->Footprint();
  // The origin is left untouched, so the next readable sample measures from the last readable one.
  if (!cpu) return {false, footprint, 0};
  ProcessSample s{false, footprint, 0};
  // now > at_ rules out a zero interval, yet the origin still moves below. Example: 2e9 ns of CPU
  // over 1 s on 4 processors gives 2e9 * 100 / 1e9 / 4 = 50 percent.
  if (sampled_ && now > at_) {
    const double cpuNs = static_cast<double>(*cpu) - static_cast<double>(cpuNs_);
    const double wallNs = static_cast<double>(std::chrono::duration_cast<base::Duration>(now - at_).count());
    s.percent = cpuNs * 100 / wallNs / source_->Processors();
    s.valid = true;
  }
  sampled_ = true;
  cpuNs_ = *cpu;
  at_ = now;
  return s;
}

std::string OS(Source& source) {
  return "macOS " + Value(source, "kern.osproductversion") + " (" + Value(source, "kern.osversion") + ")";
}

std::string OS() { return OS(NativeSource()); }

std::string ProcessorName(Source& source) {
  const std::string name = Value(source, "machdep.cpu.brand_string");
  return name.empty() ? "Apple Silicon" : name;
}

std::string ProcessorName() { return ProcessorName(NativeSource()); }

}  // namespace kiv::macstats
