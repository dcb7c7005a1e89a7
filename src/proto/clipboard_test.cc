/*
 * Drives ClipboardTransfer through lists of Steps. Each Step gives a piece and the text, complete
 * flag and error text expected back from Add. RunSteps uses one fresh transfer per call, so state
 * carries only between the steps of one list.
 */
#include "proto/clipboard.h"

#include <gtest/gtest.h>

namespace kiv::proto {
namespace {

ClipboardChunk Piece(uint64_t id, uint32_t total, uint32_t offset, std::string data) {
  return ClipboardChunk{id, total, offset, Bytes::Copy(data)};
}

struct Step {
  ClipboardChunk piece;
  std::string text;
  bool complete;
  std::string error;
};

void RunSteps(const std::vector<Step>& steps) {
  ClipboardTransfer transfer;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const ClipboardAdd got = transfer.Add(steps[i].piece);
    EXPECT_EQ(got.text, steps[i].text);
    EXPECT_EQ(got.complete, steps[i].complete);
    EXPECT_EQ(got.err.Text(), steps[i].error);
  }
}

// Total 0 means the buffer is already full at 0 bytes, so the first piece completes.
TEST(ClipboardTransferTest, EmptyTextCompletesAtOnce) { RunSteps({{Piece(1, 0, 0, ""), "", true, ""}}); }

TEST(ClipboardTransferTest, TwoPieces) {
  const std::string first(32768, 'a');
  const std::string rest = "0123456789";
  // 32768 + 10 = 32778 bytes: one full piece, then the 10-byte rest at offset 32768.
  RunSteps({{Piece(1, 32778, 0, first), "", false, ""},
       {Piece(1, 32778, 32768, rest), first + rest, true, ""}});
}

// The repeated ID fails as stale and drops the 5 collected bytes, so the piece at offset 5 no
// longer fits.
TEST(ClipboardTransferTest, RepeatedFirstPieceIsStaleAndDropsWhatWasCollected) {
  RunSteps({{Piece(1, 10, 0, "abcde"), "", false, ""},
       {Piece(1, 10, 0, "abcde"), "", false, "proto: stale clipboard transfer"},
       {Piece(1, 10, 5, "fghij"), "", false, "proto: out-of-order clipboard piece"}});
}

TEST(ClipboardTransferTest, FirstPieceMustStartAtZero) {
  RunSteps({{Piece(1, 40000, 32768, "x"), "", false, "proto: out-of-order clipboard piece"}});
}

// Starting ID 6 abandons ID 5. Its continuation no longer fits, restarting 5 is stale, and 7
// completes in one piece.
TEST(ClipboardTransferTest, NewerTransferReplacesAHalfReceivedOne) {
  RunSteps({{Piece(5, 10, 0, "abcde"), "", false, ""},
       {Piece(6, 3, 0, "xy"), "", false, ""},
       {Piece(5, 10, 5, "fghij"), "", false, "proto: out-of-order clipboard piece"},
       {Piece(5, 2, 0, "hi"), "", false, "proto: stale clipboard transfer"},
       {Piece(7, 2, 0, "ok"), "ok", true, ""}});
}

TEST(ClipboardTransferTest, PieceMustMatchTheTransferBeingCollected) {
  RunSteps({{Piece(2, 10, 0, "abcde"), "", false, ""},
       {Piece(2, 11, 5, "fghij"), "", false, "proto: out-of-order clipboard piece"}});
  // Offset 4 overlaps the 5 bytes already collected, so it is refused.
  RunSteps({{Piece(2, 10, 0, "abcde"), "", false, ""},
       {Piece(2, 10, 4, "efghij"), "", false, "proto: out-of-order clipboard piece"}});
}

TEST(ClipboardTransferTest, InvalidPiecesAndTexts) {
  // These fail Validate in turn: Total over 1 MiB, a piece over 32768 bytes, empty Data with Total
  // 5, and ID 0.
  RunSteps({{Piece(1, kMaxClipboardText + 1, 0, "a"), "", false, "proto: invalid clipboard piece"},
       {Piece(1, 40000, 0, std::string(32769, 'a')), "", false, "proto: invalid clipboard piece"},
       {Piece(1, 5, 0, ""), "", false, "proto: invalid clipboard piece"},
       {Piece(0, 1, 0, "a"), "", false, "proto: invalid clipboard piece"},
       // The IDs above were never started, so 1 is still new.
       {Piece(1, 3, 0, std::string("a\0b", 3)), std::string("a\0b", 3), false,
        "proto: invalid clipboard text (UTF-8, no NUL, maximum 1 MiB)"},
       {Piece(2, 1, 0, "\xFF"), "\xFF", false,
        "proto: invalid clipboard text (UTF-8, no NUL, maximum 1 MiB)"},
       {Piece(3, 2, 0, "\xC3\xA9"), "\xC3\xA9", true, ""}});
}

TEST(ClipboardTransferTest, LargestTextArrivesWhole) {
  const std::string text(kMaxClipboardText, 'z');
  ClipboardTransfer transfer;
  ClipboardAdd last;
  // 1 MiB / 32768 gives 32 pieces, and only the last one completes the text.
  for (uint32_t offset = 0; offset < text.size(); offset += kMaxClipboardPiece) {
    last = transfer.Add(Piece(9, kMaxClipboardText, offset, text.substr(offset, kMaxClipboardPiece)));
    ASSERT_FALSE(last.err);
  }
  EXPECT_TRUE(last.complete);
  EXPECT_EQ(last.text, text);
  EXPECT_FALSE(ValidateClipboardText(text));
  EXPECT_TRUE(ValidateClipboardText(text + "z"));
}

}  // namespace
}  // namespace kiv::proto
