/*
 * Tests the cached text rasteriser in two halves. The TextCache fixture gives macText a counting
 * fake native pair, so hits, misses, clearing, frees and failures show in the shared counts. The
 * Rasteriser tests call drawText and kiv_ov_text on the platform pair with no cache, and check
 * only properties of the masks such as wrapping, line heights, faces and thread use.
 */
#include "overlay/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "overlay/native.h"

namespace kiv::overlay {
namespace {

// A native rasteriser that counts its calls: a 1-row mask one byte a text
// byte, or a failure for the text "fail".
struct Counts {
  int texts = 0;
  int frees = 0;
  std::string last;
};
// Global so the plain function pointers can reach it; SetUp resets it before each test.
Counts gCounts;

int countingText(const char* text, int, int, double, uint8_t** pixels, int* width, int* height,
                 double) {
  ++gCounts.texts;
  gCounts.last = text;
  // Returns before touching pixels, so drawText sees a failure and never calls the free.
  if (gCounts.last == "fail") return -1;
  const int n = static_cast<int>(std::strlen(text));
  *pixels = static_cast<uint8_t*>(std::malloc(n));
  std::memset(*pixels, 7, n);
  *width = n;
  *height = 1;
  return 0;
}

void countingFree(void* block) {
  ++gCounts.frees;
  std::free(block);
}

class TextCache : public ::testing::Test {
 protected:
  void SetUp() override { gCounts = {}; }
  macText text_{TextNative{countingText, countingFree}};
};

// The first 64 texts fill the cache; the 65th misses at the limit, clears it and is stored alone.
// Each success is freed once, so there are 65 frees.
TEST_F(TextCache, SixtyFiveTextsLeaveOnlyTheLast) {
  for (int i = 1; i <= 65; ++i) text_.Draw("text " + std::to_string(i), 14, false, 0);
  EXPECT_EQ(gCounts.texts, 65);
  EXPECT_EQ(text_.CacheSize(), 1u);
  EXPECT_TRUE(text_.Cached({"text 65", 14, false, false, 0}));
  EXPECT_FALSE(text_.Cached({"text 64", 14, false, false, 0}));
  EXPECT_EQ(gCounts.frees, 65);
}

TEST_F(TextCache, AHitDoesNotReachTheNativeLayer) {
  const Mask first = text_.Draw("hello", 14, true, 320);
  const Mask again = text_.Draw("hello", 14, true, 320);
  EXPECT_EQ(gCounts.texts, 1);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first.W, 5);
  EXPECT_EQ(first.A, std::vector<uint8_t>(5, 7));
  // Any other size, weight, face or limit is another raster.
  text_.Draw("hello", 15, true, 320);
  text_.Draw("hello", 14, false, 320);
  text_.Draw("hello", 14, true, 0);
  text_.Mono("hello", 14);
  // One call for the first hello plus one for each of the four differing keys makes five.
  EXPECT_EQ(gCounts.texts, 5);
}

TEST_F(TextCache, MonoIsAlwaysRegularAndUnwrapped) {
  text_.Mono("#42", 13);
  EXPECT_TRUE(text_.Cached({"#42", 13, false, true, 0}));
  text_.Mono("#42", 13);
  EXPECT_EQ(gCounts.texts, 1);
}

TEST_F(TextCache, EmptyTextNeverReachesTheNativeLayer) {
  EXPECT_TRUE(text_.Draw("", 14, false, 0).Empty());
  EXPECT_TRUE(text_.Mono("", 14).Empty());
  EXPECT_EQ(gCounts.texts, 0);
  EXPECT_EQ(text_.CacheSize(), 0u);
}

TEST_F(TextCache, AFailureIsCachedAsTheEmptyMask) {
  EXPECT_TRUE(text_.Draw("fail", 14, false, 0).Empty());
  EXPECT_TRUE(text_.Draw("fail", 14, false, 0).Empty());
  EXPECT_EQ(gCounts.texts, 1);
  // drawText returns before its free call on failure, so no block is freed.
  EXPECT_EQ(gCounts.frees, 0);
  EXPECT_TRUE(text_.Cached({"fail", 14, false, false, 0}));
}

// The real rasteriser, judged by properties that hold for any release of the
// fonts.
Mask real(const std::string& text, double size, bool bold, double maxWidth) {
  // No macText here, so each call reaches the platform rasteriser.
  return drawText(PlatformText(), {text, size, bold, false, maxWidth});
}
Mask mono(const std::string& text, double size) {
  return drawText(PlatformText(), {text, size, false, true, 0});
}

// Scans columns x0 up to x1, clipped to the mask width, in every row.
bool hasCoverage(const Mask& m, int x0, int x1) {
  for (int y = 0; y < m.H; ++y) {
    for (int x = x0; x < std::min(x1, m.W); ++x) {
      if (m.A[static_cast<size_t>(y) * m.W + x] != 0) return true;
    }
  }
  return false;
}

constexpr char kLong[] =
    "The quick brown fox jumps over the lazy dog, then turns around and jumps back over it "
    "again, just to be sure.";

TEST(Rasteriser, WrapsAtTheWidthLimit) {
  const Mask line = real("The quick", 14, false, 0);
  const Mask wrapped = real(kLong, 14, false, 320);
  ASSERT_FALSE(wrapped.Empty());
  EXPECT_LE(wrapped.W, 320);
  EXPECT_GT(wrapped.W, 200);  // the lines are filled, not one word each
  EXPECT_GE(wrapped.H, 3 * line.H);
  EXPECT_EQ(wrapped.H % line.H, 0);  // whole lines
  const Mask unwrapped = real(kLong, 14, false, 0);
  EXPECT_EQ(unwrapped.H, line.H);
  EXPECT_GT(unwrapped.W, 600);
}

TEST(Rasteriser, BreaksAtLineFeedsAndInsideOverlongWords) {
  const Mask one = real("ab", 20, false, 0);
  const Mask two = real("ab\ncd", 20, false, 0);
  EXPECT_EQ(two.H, 2 * one.H);
  // Twenty W characters exceed 60 pixels, so wrap breaks the word between characters.
  const Mask word = real("WWWWWWWWWWWWWWWWWWWW", 20, false, 60);
  EXPECT_LE(word.W, 60);
  EXPECT_GE(word.H, 4 * one.H);
}

TEST(Rasteriser, BoldDiffersFromRegular) {
  const Mask regular = real("Helper", 23, false, 0);
  const Mask bold = real("Helper", 23, true, 0);
  ASSERT_FALSE(regular.Empty());
  EXPECT_NE(regular, bold);
  EXPECT_GT(bold.W, regular.W);
}

TEST(Rasteriser, MonospacedAdvancesAreEqual) {
  EXPECT_EQ(mono("iiiiiiii", 26).W, mono("MMMMMMMM", 26).W);
  EXPECT_LT(real("iiiiiiii", 26, false, 0).W, real("MMMMMMMM", 26, false, 0).W);
}

TEST(Rasteriser, DrawsTheClipboardSymbolFromTheFallbackFace) {
  const Mask label = real("\U0001F4CB in clipboard", 22, false, 0);
  ASSERT_FALSE(label.Empty());
  // The clipboard symbol comes from the fallback face and must put ink in the first 18 columns.
  EXPECT_TRUE(hasCoverage(label, 0, 18));
  // A code point no face has draws the missing-glyph box instead.
  const Mask symbol = real("\U0001F4CB", 22, false, 0);
  const Mask missing = real("\u0378", 22, false, 0);
  EXPECT_NE(symbol, missing);
}

TEST(Rasteriser, TopRowFirst) {
  // An underscore sits at the bottom of its line, a macron-like dash high up.
  const Mask low = real("_", 30, false, 0);
  const Mask high = real("\u00AF", 30, false, 0);
  auto firstRow = [](const Mask& m) {
    for (int y = 0; y < m.H; ++y) {
      // Copies row y into a one-row mask so hasCoverage checks just that row.
      if (hasCoverage(Mask{m.W, 1, {m.A.begin() + y * m.W, m.A.begin() + (y + 1) * m.W}}, 0, m.W)) {
        return y;
      }
    }
    return -1;
  };
  EXPECT_GT(firstRow(low), firstRow(high));
  // The underscore's first inked row lies in the lower half of its mask.
  EXPECT_GT(firstRow(low), low.H / 2);
}

TEST(Rasteriser, RefusesEmptyTextAndTinySizes) {
  uint8_t* pix = nullptr;
  int w = 0;
  int h = 0;
  EXPECT_EQ(kiv_ov_text("", 0, 0, 0, &pix, &w, &h, 14), -1);
  // 0.5 is below the minimum size of 1 and 5000 above the maximum of 4096.
  EXPECT_EQ(kiv_ov_text("a", 0, 0, 0, &pix, &w, &h, 0.5), -1);
  EXPECT_EQ(kiv_ov_text("a", 0, 0, 0, &pix, &w, &h, 5000), -1);
  // A lone line feed yields one empty paragraph and a zero-width line, so the width check fails.
  EXPECT_EQ(kiv_ov_text("\n", 0, 0, 0, &pix, &w, &h, 14), -1);
  EXPECT_EQ(pix, nullptr);
  ASSERT_EQ(kiv_ov_text("a", 0, 0, 0, &pix, &w, &h, 1), 0);
  EXPECT_GE(w, 1);
  EXPECT_GE(h, 1);
  kiv_ov_free(pix);
}

TEST(Rasteriser, ServesSeveralThreadsAtOnce) {
  // The single-threaded raster is the reference; four threads each draw it 20 times, and gLock in
  // the rasteriser serialises their FreeType use.
  const Mask want = real(kLong, 17, true, 200);
  std::vector<std::thread> threads;
  std::vector<int> same(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) same[t] += real(kLong, 17, true, 200) == want;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(same, std::vector<int>(4, 20));
}

}  // namespace
}  // namespace kiv::overlay
