#ifndef KIV_BENCH_COUNT_FLAG_H_
#define KIV_BENCH_COUNT_FLAG_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kiv::bench {

// A benchmark's main with one count of its own on the command line, as
// flag=N (N at least 1, for instance --sessions=100), which is taken out of
// the arguments before the benchmark library reads the rest. The count goes
// to *count; without the flag *count keeps its default.
inline int MainWithCount(int argc, char** argv, std::string_view flag, int* count) {
  const std::string prefix = std::string(flag) + "=";
  int kept = 1;
  for (int i = 1; i < argc; i++) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, prefix.size()) != prefix) {
      argv[kept++] = argv[i];
      continue;
    }
    const int n = std::atoi(argv[i] + prefix.size());
    if (n < 1) {
      std::fprintf(stderr, "%s: %.*s needs a count of at least 1\n", argv[0], static_cast<int>(flag.size()),
                   flag.data());
      return 2;
    }
    *count = n;
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace kiv::bench

#endif  // KIV_BENCH_COUNT_FLAG_H_
