// The Drophelp logo is themed once at start, on the logic task, before the
// window shows.
#include <benchmark/benchmark.h>

#include "agentui/drophelp_logo.h"

namespace kiv::agentui {
namespace {

void BM_ThemedEmbeddedLogo(benchmark::State& state) {
  for (auto _ : state) {
    base::Result<LogoPicture> logo = themedLogo(embeddedLogo(), 371, {96, 226, 186, 255},
                                                {238, 245, 252, 255}, {12, 19, 28, 255});
    benchmark::DoNotOptimize(logo);
  }
}
BENCHMARK(BM_ThemedEmbeddedLogo)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::agentui
