#ifndef KIV_PROTO_TEST_CASES_H_
#define KIV_PROTO_TEST_CASES_H_

// Table checks shared by the codec tests: frames read from a type and a
// payload, and messages written and read back.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proto/frame.h"

namespace kiv::proto::testing {

// A whole frame around payload.
inline std::vector<uint8_t> Frame(MsgType type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f = {48, static_cast<uint8_t>(type), 0, 0, 0, 0};
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f[2 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// ReadMsg of the frame around payload.
inline base::Result<Message> Read(MsgType type, const std::vector<uint8_t>& payload) {
  const auto frame = Frame(type, payload);
  SpanReader reader(frame);
  return ReadMsg(reader);
}

struct ReadCase {
  const char* name;
  MsgType type;
  std::vector<uint8_t> payload;
  std::string error;  // empty: decodes
};

// Each case decodes to its type and writes back to the same payload, or is
// refused with its error. JSON payloads are only checked to write again,
// since their member order and spacing are the writer's own.
inline void ExpectReadCases(std::span<const ReadCase> cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Read(c.type, c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->Type(), c.type);
      auto again = EncodePayload(*r);
      ASSERT_TRUE(again.ok()) << again.error().Text();
      if (c.type != MsgType::VideoConfig && c.type != MsgType::VideoTelemetry) {
        EXPECT_EQ(*again, c.payload);
      }
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

struct WriteCase {
  const char* name;
  Message message;
  std::string error;  // empty: written
};

// Each case is written and read back equal, or refused with its error before
// a single byte is written.
inline void ExpectWriteCases(std::span<const WriteCase> cases) {
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    VectorWriter writer;
    const base::Error err = WriteMsg(writer, c.message);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Text();
      SpanReader reader(writer.bytes());
      auto back = ReadMsg(reader);
      ASSERT_TRUE(back.ok()) << back.error().Text();
      EXPECT_TRUE(*back == c.message);
    } else {
      EXPECT_EQ(err.Text(), c.error);
      EXPECT_EQ(writer.writes(), 0u);
    }
  }
}

}  // namespace kiv::proto::testing

#endif  // KIV_PROTO_TEST_CASES_H_
