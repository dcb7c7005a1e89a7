#include "overlay/exclusion.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/log.h"
#include "overlay/service.h"

namespace kiv::overlay {
namespace {

using namespace std::chrono_literals;

constexpr int kTries = 20;
constexpr base::Duration kRetry = 50ms;

std::atomic<uint64_t> gWindowVersions{0};
// Written under gExclusionMu; read without it, as a hook call may hold that
// for seconds.
std::atomic<uint64_t> gHanded{0};

// Process-wide, outliving overlay restarts: versions only grow, so the
// newest set's result is the one kept.
std::mutex gExclusionMu;
std::condition_variable gExclusionDone;
uint64_t gLatestStarted = 0;
uint64_t gLatestDone = 0;
bool gLatestResult = false;

std::string numberList(const std::vector<uint32_t>& numbers) {
  std::string out = "[";
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(numbers[i]);
  }
  return out + "]";
}

}  // namespace

std::function<base::Error(const std::vector<uint32_t>&)> excludeHook;

uint64_t nextWindowVersion() { return gWindowVersions.fetch_add(1) + 1; }

uint64_t handedVersion() { return gHanded.load(); }

bool excludeOnce(const std::vector<uint32_t>& numbers, bool last) {
  if (!excludeHook) return false;
  base::Error err = excludeHook(numbers);
  if (!err) return true;
  if (last) {
    base::Logf("[ASSIST] overlay windows {} stay in the picture: {}", numberList(numbers),
               err.Text());
  }
  return false;
}

bool applyExclusion(const std::vector<uint32_t>& numbers, uint64_t v) {
  std::unique_lock lock(gExclusionMu);
  for (int attempt = 1;; ++attempt) {
    if (v < gLatestStarted) {
      // Every set lists all windows that exist when it is made, so the newer
      // one covers those of ours that still exist.
      gExclusionDone.wait(lock, [&] { return gLatestDone > v; });
      return gLatestResult;
    }
    gLatestStarted = v;
    // The hook runs under the lock, so two sets never change the capture
    // filters at the same time.
    const bool ok = excludeOnce(numbers, attempt == kTries);
    // Sets are tried in version order, so this only grows.
    if (excludeHook) gHanded.store(v);
    if (ok || attempt == kTries) {
      if (v > gLatestDone) {
        gLatestDone = v;
        gLatestResult = ok;
      }
      gExclusionDone.notify_all();
      return ok;
    }
    lock.unlock();
    overlayClock().Sleep(kRetry);
    lock.lock();
  }
}

}  // namespace kiv::overlay
