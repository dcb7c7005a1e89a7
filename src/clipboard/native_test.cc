/*
 * Checks the pasteboard C layer and General against the simulated general pasteboard, which SetUp
 * and TearDown reset so that each test starts at change count 0. Read fills the outputs with
 * garbage first so that their clearing shows, frees any returned buffer, and turns the call into a
 * Reading. The tests walk kiv_pb_read results 0 to 3, a successful write and both kinds of failed
 * write, and how General maps each of these to an Item kind or an error text.
 */
#include "clipboard/native.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "clipboard/pasteboard.h"
#include "sim/pasteboard.h"

namespace kiv::clipboard {
namespace {

class NativeTest : public ::testing::Test {
 protected:
  void SetUp() override { mac.Reset(); }
  void TearDown() override { mac.Reset(); }

  // kiv_pb_read with outputs that hold garbage first, so clearing is seen.
  struct Reading {
    int result;
    int64_t count;
    std::string text;
    bool buffer;
  };
  Reading Read(int64_t limit) {
    int64_t count = -7;
    char junk = 0;
    char* bytes = &junk;
    int64_t length = -7;
    const int result = kiv_pb_read(limit, &count, &bytes, &length);
    // The text is built from exactly length bytes because the buffer has no terminating zero.
    Reading reading{result, count, std::string(bytes ? bytes : "", bytes ? length : 0),
                    bytes != nullptr};
    if (result != 3) {
      EXPECT_EQ(bytes == nullptr, length == 0);
    }
    std::free(bytes);
    return reading;
  }

  sim::Pasteboard& mac = sim::Pasteboard::General();
};

// Each copy raises the count by one, so the empty text after "12345678" reads at count 2;
// "12345678" is 8 bytes, so limit 8 gives 1 and limit 7 gives 2.
TEST_F(NativeTest, ReadGivesTextUpToTheLimitAndTellsLargerTextApart) {
  EXPECT_EQ(kiv_pb_change_count(), 0);
  Reading r = Read(8);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.buffer);

  mac.CopyText("12345678");
  r = Read(8);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.text, "12345678");

  r = Read(7);
  EXPECT_EQ(r.result, 2);
  EXPECT_EQ(r.count, 1);
  EXPECT_FALSE(r.buffer);

  mac.CopyText("");
  r = Read(8);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.count, 2);
  EXPECT_FALSE(r.buffer);

  mac.CopyOther();
  r = Read(8);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.count, 3);
}

TEST_F(NativeTest, AChangeDuringTheReadGivesThreeAndNoOutput) {
  mac.CopyText("old");
  mac.ChangeDuringNextRead("new");
  const Reading r = Read(100);
  EXPECT_EQ(r.result, 3);
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.buffer);
  EXPECT_EQ(Read(100).text, "new");
}

TEST_F(NativeTest, WriteReplacesTheContentsAndGivesTheNewCount) {
  mac.CopyText("before");
  int64_t count = 0;
  // "naïve" is 6 UTF-8 bytes, since ï takes two; a write after one copy gives count 2.
  ASSERT_EQ(kiv_pb_write("naïve", 6, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(mac.String(), "naïve");

  // Invalid UTF-8 is refused before the board is touched, so the earlier text stays; a refused
  // write leaves count as it was.
  EXPECT_EQ(kiv_pb_write("\xff\xfe", 2, &count), -1);
  EXPECT_EQ(mac.String(), "naïve");

  mac.FailWrites(true);
  EXPECT_EQ(kiv_pb_write("x", 1, &count), -1);
  EXPECT_EQ(count, 2);
}

TEST_F(NativeTest, GeneralMapsTheNativeResults) {
  General general;
  mac.CopyText("héllo");
  base::Result<Item> item = general.Read();
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item->Count, 1);
  EXPECT_EQ(item->Kind, Kind::kText);
  EXPECT_EQ(item->Text, "héllo");

  // kMaxText + 1 bytes is the shortest text reported as too large.
  mac.CopyText(std::string(kMaxText + 1, 'a'));
  item = general.Read();
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item->Kind, Kind::kTooLarge);
  EXPECT_EQ(item->Count, 2);
  EXPECT_TRUE(item->Text.empty());

  mac.CopyOther();
  item = general.Read();
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item->Kind, Kind::kNoText);
  EXPECT_EQ(item->Count, 3);

  mac.ChangeDuringNextRead("x");
  EXPECT_EQ(general.Read().error().Text(), "clipboard: pasteboard changed while reading");

  // The embedded zero survives because Write passes the length rather than relying on the
  // terminator.
  base::Result<int64_t> written = general.Write(std::string("a\0b", 3));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, general.ChangeCount());
  EXPECT_EQ(mac.String(), std::string("a\0b", 3));

  mac.FailWrites(true);
  EXPECT_EQ(general.Write("y").error().Text(), "clipboard: pasteboard write failed");
}

}  // namespace
}  // namespace kiv::clipboard
