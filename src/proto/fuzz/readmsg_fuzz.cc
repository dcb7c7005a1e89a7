// libFuzzer target: arbitrary bytes through ReadMsg, frame after frame. It
// must never crash, hang, read out of bounds or allocate beyond a type's
// read limit (the -malloc_limit_mb option of run.sh enforces the last).

#include <cstddef>
#include <cstdint>

#include "proto/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::proto::SpanReader reader({data, size});
  for (;;) {
    auto message = kiv::proto::ReadMsg(reader);
    if (!message.ok()) break;
    // What was read must write back, since every record checks itself both
    // ways.
    kiv::proto::VectorWriter writer;
    if (kiv::proto::WriteMsg(writer, *message)) __builtin_trap();
  }
  return 0;
}
