/*
 * Pins the update channel's wire format byte for byte: a refusal frame, the exact payload limit
 * and the JSON form of State.
 */
#include "updatewire/updatewire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::updatewire {
namespace {

TEST(UpdateWire, NotInstalledAnswerIsTheFixedFrame) {
  proto::VectorWriter writer;
  ASSERT_FALSE(Refuse(writer, "not_installed", "Only an installed Windows agent can be updated from the viewer."));
  const std::string json =
      R"({"state":"refused","code":"not_installed","text":"Only an installed Windows agent can be updated from the viewer."})";
  // 115 is 0x73, the last byte of the four-byte length that follows the 0x80 type byte.
  ASSERT_EQ(json.size(), 115u);
  std::vector<uint8_t> want = {0x80, 0x00, 0x00, 0x00, 0x73};
  want.insert(want.end(), json.begin(), json.end());
  EXPECT_EQ(writer.bytes(), want);
  // The header and payload must arrive in a single Write, not in pieces.
  EXPECT_EQ(writer.writes(), 1u);
}

TEST(UpdateWire, PayloadLimit) {
  // A payload of exactly kMaxFramePayload is still accepted; its length, 1048576, shows as 00 10
  // 00 00 in the header.
  std::vector<uint8_t> payload(kMaxFramePayload, 7);
  proto::VectorWriter writer;
  ASSERT_FALSE(WriteFrame(writer, kStateFrame, payload));
  EXPECT_EQ(writer.writes(), 1u);
  ASSERT_EQ(writer.bytes().size(), kMaxFramePayload + 5);
  EXPECT_EQ(std::vector<uint8_t>(writer.bytes().begin(), writer.bytes().begin() + 5),
            (std::vector<uint8_t>{0x80, 0x00, 0x10, 0x00, 0x00}));

  // One byte over the limit must fail before any Write reaches the writer.
  payload.push_back(7);
  proto::VectorWriter tooBig;
  EXPECT_EQ(WriteFrame(tooBig, kStateFrame, payload).Text(), "invalid update channel frame");
  EXPECT_EQ(tooBig.writes(), 0u);
}

TEST(UpdateWire, StateOmitsEmptyMembersAndEscapes) {
  State state;
  state.Value = "refused";
  EXPECT_EQ(state.JSON(), R"({"state":"refused"})");
  state.Version = "1.2";
  state.Target = "1.3";
  state.Code = "busy";
  state.Text = "a<b";
  state.LastState = "failed";
  state.LastTarget = "1.1";
  state.LastError = "x&y";
  EXPECT_EQ(state.JSON(),
            R"({"state":"refused","version":"1.2","target":"1.3","code":"busy","text":"a\u003cb",)"
            R"("last_state":"failed","last_target":"1.1","last_error":"x\u0026y"})");
  State empty;
  // The state member is always written, even when empty, unlike every other member.
  EXPECT_EQ(empty.JSON(), R"({"state":""})");
}

}  // namespace
}  // namespace kiv::updatewire
