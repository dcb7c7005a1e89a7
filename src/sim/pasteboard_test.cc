/*
 * Tests the simulated pasteboard on a fresh board per test: its change count, the text it answers,
 * writes made to fail, a copy scheduled during a read, and Reset.
 */
#include "sim/pasteboard.h"

#include <gtest/gtest.h>

namespace kiv::sim {
namespace {

class PasteboardTest : public ::testing::Test {
 protected:
  Pasteboard board;
};

TEST_F(PasteboardTest, EveryCopyAndClearRaisesTheChangeCountByOne) {
  EXPECT_EQ(board.ChangeCount(), 0);
  EXPECT_EQ(board.String(), std::nullopt);

  board.CopyText("héllo");
  EXPECT_EQ(board.ChangeCount(), 1);
  EXPECT_EQ(board.String(), "héllo");

  board.CopyText("héllo");
  EXPECT_EQ(board.ChangeCount(), 2);

  board.CopyOther();
  EXPECT_EQ(board.ChangeCount(), 3);
  EXPECT_EQ(board.String(), std::nullopt);

  // Clearing returns the new count, 4, and the SetString after it writes without raising the count
  // again.
  EXPECT_EQ(board.ClearContents(), 4);
  EXPECT_TRUE(board.SetString(""));
  EXPECT_EQ(board.ChangeCount(), 4);
  EXPECT_EQ(board.String(), "");
  EXPECT_EQ(board.Writes(), 1);
  // The five reads are the ChangeCount calls above; the count that ClearContents returns adds
  // none.
  EXPECT_EQ(board.ChangeCountReads(), 5);
}

TEST_F(PasteboardTest, FailingWritesLeaveTheContentsAlone) {
  board.CopyText("kept");
  board.FailWrites(true);
  EXPECT_FALSE(board.SetString("lost"));
  EXPECT_EQ(board.String(), "kept");
  EXPECT_EQ(board.Writes(), 0);

  board.FailWrites(false);
  EXPECT_TRUE(board.SetString("new"));
  EXPECT_EQ(board.String(), "new");
}

TEST_F(PasteboardTest, ACopyDuringAReadComesRightAfterIt) {
  board.CopyText("old");
  // The next String still answers "old", and the scheduled copy lands right after it: the count
  // goes from 1 to 2 and the text becomes "new", once only.
  board.ChangeDuringNextRead("new");
  EXPECT_EQ(board.ChangeCount(), 1);
  EXPECT_EQ(board.String(), "old");
  EXPECT_EQ(board.ChangeCount(), 2);
  EXPECT_EQ(board.String(), "new");
  EXPECT_EQ(board.ChangeCount(), 2);
}

TEST_F(PasteboardTest, ResetForgetsEverything) {
  board.CopyText("x");
  board.FailWrites(true);
  board.ChangeDuringNextRead("y");
  board.Reset();
  EXPECT_EQ(board.String(), std::nullopt);
  EXPECT_EQ(board.ChangeCount(), 0);
  EXPECT_EQ(board.ChangeCountReads(), 1);
  EXPECT_TRUE(board.SetString("z"));
  EXPECT_EQ(board.Writes(), 1);
  EXPECT_EQ(&Pasteboard::General(), &Pasteboard::General());
}

}  // namespace
}  // namespace kiv::sim
