/*
 * Tests the simulated text view's UTF-16 counting, delegate-gated edits with undo, typing
 * attributes and marked text, then the defaults store. Each Defaults test points HOME at a fresh
 * temporary folder, restores HOME afterwards and removes the folder, so the store writes nowhere
 * else.
 */
#include "sim/text_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/defaults.h"

namespace kiv::sim {
namespace {

TEST(TextView, CountsInUTF16UnitsAndCodePoints) {
  const std::u16string t = UTF16(
      "a\xF0\x9F\x98\x80"
      "b");  // a, U+1F600, b
  // The emoji takes a surrogate pair, so the size in UTF-16 units is 1 + 2 + 1 = 4, while code
  // points count the pair once.
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(CodePoints(t), 3u);
  EXPECT_EQ(CodePoints(u"\xD800x"), 2u);  // a lone surrogate counts as one

  TextView view;
  view.SetString(t);
  // A location of 4 with length 0 puts the caret after b.
  view.SetSelection({4, 0});
  // The first backspace takes b; the second must take both units of the pair to leave only a.
  view.DeleteBackward();
  view.DeleteBackward();  // the pair goes whole
  std::string out;
  ASSERT_TRUE(view.UTF8(&out));
  EXPECT_EQ(out, "a");
}

TEST(TextView, RefusedChangesLeaveTextAndUndoAlone) {
  TextView view;
  std::vector<bool> edits;
  // The delegate refuses any replacement of three or more units; a null string is allowed.
  view.ShouldChange = [](TextRange, const std::u16string* s) {
    return s == nullptr || s->size() < 3;
  };
  // The expected {true, false} shows the refused insert is never reported and the attribute change
  // reports false.
  view.DidProcessEditing = [&](bool characters) { edits.push_back(characters); };
  view.Insert(u"ab");
  view.Insert(u"cde");  // refused
  EXPECT_EQ(view.String(), u"ab");
  view.SetAttributes({0, 1}, {"bold 15", "ink"});
  EXPECT_EQ(edits, (std::vector<bool>{true, false}));
  // Only the accepted insert is undoable, so one undo empties the text and a second has nothing to
  // undo.
  ASSERT_TRUE(view.Undo());
  EXPECT_EQ(view.String(), u"");
  EXPECT_FALSE(view.Undo());
}

TEST(TextView, TypedTextTakesTheTypingAttributesTheDelegateAllows) {
  TextView view;
  const TextAttributes regular{"system 15", "ink"};
  // Whatever typing attributes are asked for, the delegate answers regular.
  view.ShouldChangeTypingAttributes = [&](const TextAttributes&) { return regular; };
  view.SetTypingAttributes({"bold 15", "ink"});
  view.Insert(u"ab");
  view.SetAttributes({0, 2}, {"bold 15", "ink"});
  view.Insert(u"c");  // asks for the bold neighbour's attributes
  // The first insert was made bold afterwards; the delegate's regular keeps the third character in
  // a run of its own.
  EXPECT_EQ(view.Runs(),
            (std::vector<AttributeRun>{{{0, 2}, {"bold 15", "ink"}}, {{2, 1}, regular}}));
}

TEST(TextView, MarkedTextIsReplacedUntilCommitted) {
  TextView view;
  view.Insert(u"x");
  // Each call replaces the marked text rather than appending, so k then ka leaves xka, not xkka.
  view.SetMarkedText(u"k");
  view.SetMarkedText(u"ka");
  EXPECT_TRUE(view.HasMarkedText());
  EXPECT_EQ(view.String(), u"xka");
  // Once committed, the marked text is ordinary text, so the next insert goes after it.
  view.Commit();
  view.Insert(u"!");
  EXPECT_FALSE(view.HasMarkedText());
  EXPECT_EQ(view.String(), u"xka!");
}

TEST(Defaults, KeepValuesAcrossCallsInTheHomeFolder) {
  // mkdtemp fills the X's in place, so pattern becomes the new folder's path.
  char pattern[] = "/tmp/kiv-defaults-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const char* old = getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", pattern, 1);
  EXPECT_FALSE(defaults::String("a").has_value());
  EXPECT_FALSE(defaults::SetString("a", "1 2 3 4"));
  EXPECT_FALSE(defaults::SetString("b", "x"));
  EXPECT_EQ(defaults::String("a"), "1 2 3 4");
  // The store writes under HOME, in Library/Preferences.
  EXPECT_TRUE(std::filesystem::exists(std::string(pattern) +
                                      "/Library/Preferences/com.kivremote.agent.json"));
  setenv("HOME", saved.c_str(), 1);
  std::filesystem::remove_all(pattern);
}

TEST(Defaults, ASaveRemovesTheTemporariesOfSavesKilledMidway) {
  char pattern[] = "/tmp/kiv-defaults-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const char* old = getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", pattern, 1);
  const std::string folder = std::string(pattern) + "/Library/Preferences";
  std::filesystem::create_directories(folder);
  // A leftover temporary of this store, as a save killed midway leaves, beside one whose name
  // belongs to another store.
  std::ofstream(folder + "/.com.kivremote.agent.json-31337") << "{";
  std::ofstream(folder + "/.another.app.json-5") << "not ours";
  EXPECT_FALSE(defaults::SetString("a", "1 2 3 4"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // The save removed only its own leftover; the other store's temporary remains.
  EXPECT_EQ(names, (std::vector<std::string>{".another.app.json-5", "com.kivremote.agent.json"}));
  setenv("HOME", saved.c_str(), 1);
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace kiv::sim
