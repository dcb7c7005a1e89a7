/*
 * Tests the post-it panel end to end: the controller runs over the headless panel, with a real
 * book in a temporary HOME and a fake clock, while the test plays both the person (typing, clicks,
 * drags) and the menu action loop. Forward and Until drain the menu action queue into
 * forwardPostit, so a click goes from the panel through the queue to macPostit::offer and comes
 * back as a view on the main queue. Counted wraps the panel to count the texts the controller
 * took. Some tests drive the native layer directly through kiv_postit_update and
 * kiv_postit_take_text, with no controller.
 */
#include "agentui/postit_panel.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentui/headless_test_util.h"
#include "agentui/native.h"
#include "agentui/postit_link.h"
#include "base/log.h"
#include "postit/book.h"
#include "postit/text.h"
#include "sim/defaults.h"
#include "sim/person.h"
#include "sim/text_view.h"

namespace kiv::agentui {
namespace {

using namespace std::chrono_literals;
using sim::MainQueue;
using sim::Scene;

constexpr char kText[] = "postit.text";

// The simulator's UTF-16 form of a UTF-8 string.
std::u16string U(const std::string& s) { return sim::UTF16(s); }

std::string Utf8(const sim::TextView& view) {
  std::string out;
  // Fails the test when the view holds text with no UTF-8 form.
  EXPECT_TRUE(view.UTF8(&out));
  return out;
}

// Empties the panel's edit mailbox; true when it held text.
bool Take() {
  uint64_t generation = 0;
  // The caller owns the taken text.
  char* text = kiv_postit_take_text(&generation);
  std::free(text);
  return text != nullptr;
}

// Lets the other threads run their share for a moment of real time.
void Settle() {
  // About 100 ms of real time, for checks that something does not happen (a save that must wait).
  for (int i = 0; i < 50; ++i) {
    MainQueue::Get().Drain();
    std::this_thread::sleep_for(2ms);
  }
}

// Counts "beep" events in the scene's record.
size_t Beeps() {
  std::vector<std::string> events = Scene::Get().Events();
  return static_cast<size_t>(std::count(events.begin(), events.end(), "beep"));
}

// A view straight from the logic's side of the native layer.
void Update(const std::string& text, bool replace, uint64_t generation, bool shown = true,
            const std::string& status = "", bool reload = false, const std::string& edited = "",
            const std::string& counter = "") {
  // Fields in record order: text, replace, generation, bold pairs and count, mark pairs and count,
  // status, reload, edited, counter, pinned (always 1 here), shown.
  kiv_postit_view v{
      text.c_str(),   replace ? 1 : 0, generation,     nullptr,         0, nullptr,      0,
      status.c_str(), reload ? 1 : 0,  edited.c_str(), counter.c_str(), 1, shown ? 1 : 0};
  kiv_postit_update(&v);
}

// The panel, counting the texts the controller took from its mailbox and
// answered with a view (so the edit's time is the clock's time then).
class Counted final : public postitWindow {
 public:
  Counted(std::unique_ptr<postitWindow> inner, std::atomic<int>* taken)
      : inner_(std::move(inner)), taken_(taken) {}
  void insert(const std::string& text) override { inner_->insert(text); }
  // Counts a view only when it follows a successful take, so views sent for other reasons do not
  // count.
  void show(const postitView& v) override {
    inner_->show(v);
    if (took_) ++*taken_;
    took_ = false;
  }
  bool takeText(std::string* text, uint64_t* generation) override {
    took_ = inner_->takeText(text, generation);
    return took_;
  }
  void beep() override { inner_->beep(); }

 private:
  std::unique_ptr<postitWindow> inner_;
  std::atomic<int>* taken_;
  bool took_ = false;  // the controller's task alone
};

// A simulated Mac with the post-it panel, a real book in a temporary HOME
// (where the user defaults live too) and the fake clock.
class PostitPanelTest : public HeadlessTest {
 protected:
  // Each test gets its own HOME, holding the book's file and the user defaults; the destructor
  // restores HOME and deletes the directory.
  PostitPanelTest() {
    char pattern[] = "/tmp/kiv-postit-panel-XXXXXX";
    home = mkdtemp(pattern);
    const char* old = getenv("HOME");
    oldHome = old ? old : "";
    setenv("HOME", home.c_str(), 1);
    book = postit::Open(home).value();
  }
  ~PostitPanelTest() override {
    // The menu bar goes first, then the controller, whose destructor ends its task, and only then
    // the forwarding target and the menu line.
    bar.reset();
    panel.reset();
    SetPostitTarget(nullptr);
    SetPostitLine(false, false);
    setenv("HOME", oldHome.c_str(), 1);
    std::filesystem::remove_all(home);
  }

  // The controller over the headless panel, as the agent makes it, with
  // a known editor name.
  void Start(std::unique_ptr<postitWindow> window = appKitPostit()) {
    // The menu line on, the controller wrapped in Counted, and the menu's post-it clicks routed to
    // offer, as ShowPostit does.
    SetPostitLine(true, false);
    panel = std::make_unique<macPostit>(book, std::make_unique<Counted>(std::move(window), &taken),
                                        "ann@mac", clock);
    macPostit* p = panel.get();
    SetPostitTarget([p](int32_t action, uint64_t token) { return p->offer(action, token); });
  }

  // Serves the menu action queue as the menu action loop would.
  void Forward() {
    uint64_t token = 0;
    char* text = nullptr;
    while (MenuActions().Count() > 0) {
      // Texts that come with actions are not needed here and are freed.
      const int32_t action = MenuActions().Wait(&token, &text);
      std::free(text);
      (void)forwardPostit(action, token);
    }
  }

  // Runs the main queue and the forwarding until done holds.
  bool Until(const std::function<bool()>& done) {
    return DrainUntil([&] {
      Forward();
      return done();
    });
  }

  static sim::TextView& View() { return *sim::FindTextView(kText); }
  static std::optional<sim::AppWindow> Panel() { return Scene::Get().FindWindow("postit"); }
  // Returns an empty control when the panel or control does not exist yet, so checks made before
  // the panel is built fail rather than crash.
  static sim::Control Control(const std::string& name) {
    std::optional<sim::AppWindow> w = Panel();
    const sim::Control* c = w ? w->Find("postit." + name) : nullptr;
    return c ? *c : sim::Control{};
  }
  static bool Visible() {
    std::optional<sim::AppWindow> w = Panel();
    return w && w->Visible;
  }

  // The first view of an empty, shown note, with the panel on screen.
  void ShownPanel() {
    // The book is marked shown first, so the controller's first view puts the panel on screen.
    ASSERT_FALSE(book->SetShown(true));
    Start();
    ASSERT_TRUE(Until([] { return Visible(); }));
  }

  std::string home;
  std::string oldHome;
  std::shared_ptr<postit::Book> book;
  std::unique_ptr<macPostit> panel;
  std::unique_ptr<MenuBar> bar;
  std::atomic<int> taken{0};  // texts the controller took from the mailbox
};

TEST(PostitCounter, ShowsFromThirtySixHundredCodePoints) {
  EXPECT_EQ(postitCounter(std::string(3599, 'a')), "");
  EXPECT_EQ(postitCounter(std::string(3600, 'a')), "3,600 / 4,000");
  // Counted in code points, not bytes.
  std::string wide;
  // 3,601 two-byte characters: 7,202 bytes, but 3,601 code points.
  for (int i = 0; i < 3601; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(postitCounter(wide), "3,601 / 4,000");
  EXPECT_EQ(thousands(0), "0");
  EXPECT_EQ(thousands(999), "999");
  EXPECT_EQ(thousands(1234567), "1,234,567");
  EXPECT_EQ(nextSaveID(0), 1u);
  EXPECT_EQ(nextSaveID(41), 42u);
  // Wraps past the largest id to 1, skipping 0.
  EXPECT_EQ(nextSaveID(4294967295u), 1u);
}

struct BoldCase {
  const char* name;
  const char* text;
  // The starting text and selection, then the expected text and selection after one click on Bold.
  size_t location, length;
  const char* want;
  size_t wantLocation, wantLength;
};

TEST_F(PostitPanelTest, BoldInsertsAndRemovesMarkersAroundTheSelection) {
  const BoldCase cases[] = {
      {"a caret in plain text", "ab", 2, 0, "ab****", 4, 0},
      {"the same caret again", "ab****", 4, 0, "ab", 2, 0},
      {"a word is wrapped", "say hi", 4, 2, "say **hi**", 6, 2},
      {"and unwrapped", "say **hi**", 6, 2, "say hi", 4, 2},
      {"a bold word with its markers", "x **abc** y", 2, 7, "x abc y", 2, 3},
      {"a of abc", "**abc**", 2, 1, "a**bc**", 0, 1},
      {"c of abcde", "**abcde**", 4, 1, "**ab**c**de**", 6, 1},
      {"two lines, one empty", "ab\n\ncd", 0, 3, "**ab**\n\ncd", 0, 7},
      {"a caret after typed bold text", "a**x**", 4, 0, "a**x**", 6, 0},
      {"a caret in an empty pair", "a****", 3, 0, "a", 1, 0},
  };
  ShownPanel();
  uint64_t generation = 100;
  for (const BoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh, higher generation each round makes the view a replacement that applies.
    Update(c.text, true, ++generation);
    ASSERT_TRUE(DrainUntil([&] { return Utf8(View()) == c.text; }));
    View().SetSelection({c.location, c.length});
    sim::person::Click("postit.bold");
    MainQueue::Get().Drain();
    EXPECT_EQ(Utf8(View()), c.want);
    EXPECT_EQ(View().Selection(), (sim::TextRange{c.wantLocation, c.wantLength}));
    EXPECT_TRUE(View().FirstResponder);
    EXPECT_EQ(Scene::Get().KeyWindow(), "postit");
    // Empty the mailbox, so the next replacing view applies.
    Take();
    Forward();
  }
}

TEST_F(PostitPanelTest, TheLimitRefusesAGrowingPasteWholeAndAlwaysLetsTextShrink) {
  ShownPanel();
  std::string long4001(4001, 'a');
  // A replacing view is not held to the limit, so the text starts at 4,001.
  Update(long4001, true, 50);
  ASSERT_TRUE(DrainUntil([&] { return View().String().size() == 4001; }));
  View().SetSelection({4001, 0});
  // The paste would make 4,002 and is refused; the deletion brings the text to 4,000.
  sim::person::PasteText(kText, "b");
  sim::person::DeleteBackward(kText);
  MainQueue::Get().Drain();
  EXPECT_EQ(View().String().size(), 4000u) << "an over-long text may still shrink";

  View().SetSelection({0, 0});
  sim::person::DeleteBackward(kText);
  sim::person::Select(kText, 0, 2);
  sim::person::PasteText(kText, "xyz");  // 4,001 code points: refused whole
  MainQueue::Get().Drain();
  EXPECT_EQ(View().String(), U(std::string(4000, 'a')));
  // Replaces the two selected "a"s with two characters of two UTF-16 units each, so the code
  // points stay at 4,000 while the units grow to 4,002.
  sim::person::PasteText(kText,
                         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80");  // two units each, one code point
  MainQueue::Get().Drain();
  EXPECT_EQ(sim::CodePoints(View().String()), 4000u);
  EXPECT_EQ(View().String().size(), 4002u);

  // Clear is a guarded replacement: Undo brings the text back.
  sim::person::Click("postit.clear");
  MainQueue::Get().Drain();
  EXPECT_TRUE(View().String().empty());
  sim::person::Undo(kText);
  MainQueue::Get().Drain();
  EXPECT_EQ(sim::CodePoints(View().String()), 4000u);
}

TEST_F(PostitPanelTest, TypingWhileTheQueueIsFullDeliversOneEditWithTheNewestText) {
  // No controller: the test plays the menu action loop.
  Update("", true, 7);
  MainQueue::Get().Drain();
  // Fills every slot, so the first keystroke's action 11 cannot be queued yet.
  for (int i = 0; i < ActionRing::kSlots; ++i) ASSERT_TRUE(MenuActions().Push(0, 0, nullptr));
  sim::person::TypeText(kText, "a");
  sim::person::TypeText(kText, "b");
  MainQueue::Get().Drain();
  clock.Advance(100ms);
  MainQueue::Get().Drain();
  uint64_t token = 0;
  char* text = nullptr;
  for (int i = 0; i < ActionRing::kSlots; ++i) EXPECT_EQ(MenuActions().Wait(&token, &text), 0);
  // pending is still set, so this keystroke only refreshes the mailbox text.
  sim::person::TypeText(kText, "c");
  MainQueue::Get().Drain();
  // Time on the fake clock lets the held action 11 reach the freed queue.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(100ms);
    MainQueue::Get().Drain();
  }
  ASSERT_EQ(MenuActions().Count(), 1) << "one action 11 for three keystrokes";
  EXPECT_EQ(MenuActions().Wait(&token, &text), 11);
  uint64_t generation = 0;
  char* typed = kiv_postit_take_text(&generation);
  ASSERT_NE(typed, nullptr);
  EXPECT_STREQ(typed, "abc");
  // The generation of the view that set the text, not of anything later.
  EXPECT_EQ(generation, 7u);
  std::free(typed);
  EXPECT_EQ(kiv_postit_take_text(&generation), nullptr);
}

TEST_F(PostitPanelTest, AReplacingViewWaitsForTypedTextAndKeepsTheCaret) {
  Update("hello world", true, 1);
  MainQueue::Get().Drain();
  View().SetSelection({11, 0});
  sim::person::TypeText(kText, "!");
  MainQueue::Get().Drain();
  ASSERT_TRUE(View().CanUndo());

  // Skipped: "hello world!" is still untaken in the mailbox.
  Update("theirs", true, 2);
  MainQueue::Get().Drain();
  EXPECT_EQ(Utf8(View()), "hello world!") << "the untaken text is not overwritten";

  uint64_t generation = 0;
  std::free(kiv_postit_take_text(&generation));
  EXPECT_EQ(generation, 1u);
  Update("theirs", true, 3);
  MainQueue::Get().Drain();
  EXPECT_EQ(Utf8(View()), "theirs");
  // The caret at 11 is clamped to the end of the six-character text.
  EXPECT_EQ(View().Selection(), (sim::TextRange{6, 0})) << "at the end of the shorter text";
  EXPECT_FALSE(View().CanUndo());
  EXPECT_EQ(kiv_postit_take_text(&generation), nullptr) << "the replacement is not reported";

  View().SetSelection({2, 3});
  Update("a longer text", true, 4);
  MainQueue::Get().Drain();
  EXPECT_EQ(View().Selection(), (sim::TextRange{2, 3}));

  // Typed text carries the generation of the text it went into.
  sim::person::TypeText(kText, "x");
  MainQueue::Get().Drain();
  std::free(kiv_postit_take_text(&generation));
  EXPECT_EQ(generation, 4u);
}

TEST_F(PostitPanelTest, MarkupMakesBoldSpansAndHidesMarkersButNotDuringComposition) {
  const std::string text = "**hi** x";
  const int32_t bold[] = {2, 4};
  // The last pair is empty and dropped, leaving two marked ranges.
  const int32_t marks[] = {0, 2, 4, 6, 7, 7};
  kiv_postit_view v{text.c_str(), 1, 1, bold, 1, marks, 3, "", 0, "", "", 0, 1};
  kiv_postit_update(&v);
  MainQueue::Get().Drain();
  const sim::TextAttributes regular{"system 15", "ink"}, hidden{"system 0.01", "clear"};
  EXPECT_EQ(
      View().Runs(),
      (std::vector<sim::AttributeRun>{
          {{0, 2}, hidden}, {{2, 2}, {"bold 15", "ink"}}, {{4, 2}, hidden}, {{6, 2}, regular}}));
  // Typing next to a bold span takes the regular style.
  View().SetSelection({4, 0});
  sim::person::TypeText(kText, "!");
  MainQueue::Get().Drain();
  EXPECT_EQ(View().Runs()[2], (sim::AttributeRun{{4, 1}, regular}));

  // Empties the mailbox after the typed "!".
  Take();
  sim::person::Compose(kText, "k");
  MainQueue::Get().Drain();
  Take();
  const std::vector<sim::AttributeRun> before = View().Runs();
  const std::string now = Utf8(View());
  // A same-text, non-replacing view arrives while marked text is present, so its markup is not
  // applied.
  kiv_postit_view same{now.c_str(), 0, 1, nullptr, 0, nullptr, 0, "", 0, "", "", 0, 1};
  kiv_postit_update(&same);
  MainQueue::Get().Drain();
  EXPECT_EQ(View().Runs(), before) << "no markup over marked text";
}

TEST_F(PostitPanelTest, TypingAndStoppingSavesOnceAfterSixHundredMilliseconds) {
  ShownPanel();
  base::LogCapture logs;
  sim::person::TypeText(kText, "h");
  ASSERT_TRUE(Until([&] { return taken.load() == 1 && Control("status").Text == "Saving…"; }));
  // "h" at 0 and "i" at 400 ms put the save at 1,000 ms; at 999 ms nothing is saved.
  clock.Advance(400ms);
  sim::person::TypeText(kText, "i");
  ASSERT_TRUE(Until([&] { return taken.load() == 2; }));
  clock.Advance(599ms);
  Settle();
  EXPECT_EQ(book->Note().Version, 0u) << "the last key pushed the save back";
  clock.Advance(1ms);
  ASSERT_TRUE(Until([&] { return Control("status").Text == "Saved"; }));
  EXPECT_EQ(book->Note().Text, "hi");
  EXPECT_EQ(book->Note().Version, 1u);
  EXPECT_EQ(book->Note().Edited->Who, "ann@mac");
  EXPECT_FALSE(book->Note().Edited->Remote);
  std::ifstream file(home + "/postit.json");
  std::stringstream stored;
  stored << file.rdbuf();
  EXPECT_NE(stored.str().find("\"text\":\"hi\""), std::string::npos) << stored.str();
  // Five more seconds with no typing produce no second save.
  clock.Advance(5s);
  Settle();
  EXPECT_EQ(book->Note().Version, 1u);
  const std::vector<std::string> lines = logs.Lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "[POSTIT] set at the Mac by \"ann@mac\", version 1"),
      1);
  EXPECT_FALSE(Control("edited").Text.empty());
}

TEST_F(PostitPanelTest, AKeyTypedBetweenTheHalvesOfAnEmojiKeepsTheNoteWithReplacements) {
  ShownPanel();
  ASSERT_FALSE(book->Set(0, "a\U0001F600b", "bob", true, base::WallNow()).second);
  ASSERT_TRUE(Until([] { return View().String() == u"a\U0001F600b"; }));
  // The caret between the two halves of the emoji: each half is left alone.
  sim::person::Select(kText, 2, 0);
  sim::person::TypeText(kText, "x");
  ASSERT_TRUE(Until([&] { return taken.load() == 1; }));
  clock.Advance(600ms);
  ASSERT_TRUE(Until([] { return Control("status").Text == "Saved"; }));
  EXPECT_EQ(book->Note().Text, "a\uFFFDx\uFFFDb");
  // The viewer's Set made version 1; the Mac's save is version 2.
  EXPECT_EQ(book->Note().Version, 2u);
}

TEST_F(PostitPanelTest, AViewersChangeReplacesACleanTextAndConflictsWithUnsavedText) {
  ShownPanel();
  ASSERT_FALSE(book->Set(0, "theirs", "bob", true, base::WallNow()).second);
  ASSERT_TRUE(Until([] { return Utf8(View()) == "theirs"; }));
  EXPECT_TRUE(Control("status").Hidden);

  sim::person::Select(kText, 6, 0);
  sim::person::TypeText(kText, " mine");
  ASSERT_TRUE(Until([] { return Control("status").Text == "Saving…"; }));
  // A viewer writes version 2 while the Mac's text is still unsaved.
  ASSERT_FALSE(book->Set(1, "newer", "bob", true, base::WallNow()).second);
  ASSERT_TRUE(Until([] {
    return Control("status").Text ==
           "Changed by someone else meanwhile. Your text stays here; Reload shows theirs.";
  }));
  EXPECT_EQ(Utf8(View()), "theirs mine");
  EXPECT_FALSE(Control("reload").Hidden);
  // The controller keeps the person's text and holds back its save for as long as the conflict
  // lasts.
  clock.Advance(1s);
  Settle();
  EXPECT_EQ(book->Note().Version, 2u) << "no save during a conflict";

  // Reload (action 16) replaces the text with the book's and clears undo.
  sim::person::Click("postit.reload");
  ASSERT_TRUE(Until([] { return Utf8(View()) == "newer"; }));
  EXPECT_TRUE(Control("reload").Hidden);
  EXPECT_FALSE(View().CanUndo());
}

TEST_F(PostitPanelTest, CloseSavesFirstAndTheMenuLineShowsWithoutSaving) {
  ShownPanel();
  EXPECT_TRUE(withPostit({{MenuKind::DoNotDisturb, "Do not disturb", 0, true, false}})[0].Checked);
  sim::person::TypeText(kText, "unsaved");
  ASSERT_TRUE(Until([] { return Control("status").Text == "Saving…"; }));
  // Close (action 13) saves the pending text before it hides the panel and marks the note not
  // shown.
  sim::person::Click("postit.close");
  ASSERT_TRUE(Until([] { return !Visible(); }));
  EXPECT_EQ(book->Note().Text, "unsaved") << "saved before the panel hid";
  EXPECT_FALSE(book->Note().Shown);
  EXPECT_FALSE(withPostit({{MenuKind::DoNotDisturb, "Do not disturb", 0, true, false}})[0].Checked);

  const uint64_t version = book->Note().Version;
  // Action 14, the menu's "Post-it" line, shows the panel without a new save.
  ASSERT_TRUE(forwardPostit(14, 0));
  ASSERT_TRUE(Until([] { return Visible(); }));
  EXPECT_EQ(book->Note().Version, version);
  EXPECT_TRUE(withPostit({{MenuKind::DoNotDisturb, "Do not disturb", 0, true, false}})[0].Checked);
}

TEST_F(PostitPanelTest, TheCounterShowsFromThirtySixHundred) {
  ASSERT_FALSE(book->Set(0, std::string(3599, 'a'), "ann", false, base::WallNow()).second);
  Start();
  ASSERT_TRUE(Until([] { return sim::FindTextView(kText) && View().String().size() == 3599; }));
  // The first view of a hidden note builds the panel and fills its text, but keeps it off screen.
  EXPECT_FALSE(Visible()) << "a hidden note builds the panel without showing it";
  ASSERT_FALSE(book->SetShown(true));
  ASSERT_TRUE(Until([] { return Visible(); }));
  sim::person::Select(kText, 3599, 0);
  EXPECT_TRUE(Control("counter").Text.empty());
  sim::person::TypeText(kText, "a");
  ASSERT_TRUE(Until([] { return Control("counter").Text == "3,600 / 4,000"; }));
  EXPECT_FALSE(Control("counter").Hidden);
}

// Lets the first view through, then holds every later one until released:
// a controller stuck on its way to the main thread.
class HeldWindow final : public postitWindow {
 public:
  explicit HeldWindow(std::atomic<bool>* held) : held_(held) {}
  void insert(const std::string& text) override { inner_->insert(text); }
  void show(const postitView& v) override {
    // The first view passes; every later one sets held and blocks the controller's task until
    // released.
    if (shows_++ > 0) {
      held_->store(true);
      release_.WaitSet();
    }
    inner_->show(v);
  }
  bool takeText(std::string* text, uint64_t* generation) override {
    return inner_->takeText(text, generation);
  }
  void beep() override { inner_->beep(); }
  base::Event release_;

 private:
  std::atomic<bool>* held_;
  int shows_ = 0;
  std::unique_ptr<postitWindow> inner_ = appKitPostit();
};

TEST_F(PostitPanelTest, AStalledControllerRefusesClicksPastThirtyTwoAndDisconnectStillWorks) {
  ASSERT_FALSE(book->SetShown(true));
  std::atomic<bool> held{false};
  auto window = std::make_unique<HeldWindow>(&held);
  HeldWindow* w = window.get();
  Start(std::move(window));
  ASSERT_TRUE(Until([] { return Visible(); }));
  // Unpinning makes the controller send a view, which blocks it inside show.
  ASSERT_FALSE(book->SetPinned(false));
  ASSERT_TRUE(DrainUntil([&] { return held.load(); }));

  Status status(clock, "1.0");
  macsettings::Store store(home + "/settings.json", macsettings::Settings{});
  std::unique_ptr<Requests> requests = NewRequests([] { return false; });
  std::atomic<int> disconnected{0};
  status.ConnectedSession(
      "10.0.0.1:5000", [&] { ++disconnected; }, proto::Hello{});
  base::LogCapture logs;
  bar = ShowStatus(status, store, *requests, "Build 1", clock);
  // The task is stuck, so every pin click waits in the controller's queue: 32 are taken and the
  // remaining 8 are refused with a beep and a log line each.
  for (int i = 0; i < 40; ++i) {
    sim::person::Click("postit.pin");
    MainQueue::Get().Drain();
    // Each click is through the queue before the next, as a person clicks.
    ASSERT_TRUE(DrainUntil([] { return MenuActions().Count() == 0; }));
  }
  ASSERT_TRUE(DrainUntil([] { return Beeps() == 8; })) << Beeps();
  const std::vector<std::string> lines = logs.Lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "[POSTIT] the panel is busy; a click was dropped"), 8);

  ASSERT_TRUE(DrainUntil([] { return Line("Disconnect").has_value(); }));
  // The status menu still works while the post-it controller is stuck.
  sim::person::ChooseMenuLine(headless::kStatusItem, "Disconnect");
  EXPECT_TRUE(DrainUntil([&] { return disconnected.load() == 1; }));
  // Released before the bar goes, so the controller's task can finish.
  w->release_.Set();
  bar.reset();
}

TEST_F(PostitPanelTest, AFrameOnARemovedScreenGoesToTheMainScreensTopRight) {
  ASSERT_FALSE(sim::defaults::SetString("NSWindow Frame KivPostit", "3000 400 320 280"));
  ShownPanel();
  // The main screen's visible frame is 0, 0, 1440 x 875.
  EXPECT_EQ(Panel()->Frame, (sim::Rect{1440 - 16 - 320, 875 - 16 - 280, 320, 280}));
  EXPECT_EQ(sim::defaults::String("NSWindow Frame KivPostit"), "1104 579 320 280");
}

TEST_F(PostitPanelTest, AFrameTooSmallGrowsWithItsTopKept) {
  ASSERT_FALSE(sim::defaults::SetString("NSWindow Frame KivPostit", "100 300 200 100"));
  ShownPanel();
  // The top at 300 + 100 = 400 is kept: 240 x 200 at Y 200. Its inset still touches the screen, so
  // the frame keeps its place.
  EXPECT_EQ(Panel()->Frame, (sim::Rect{100, 200, 240, 200}));
}

TEST_F(PostitPanelTest, TheGripStopsAtTheMinimumWithTheTopFixedAndSavesOnMouseUp) {
  ShownPanel();
  const sim::Rect start = Panel()->Frame;
  // The default 300 x 260, placed 16 points in from the top right of the 1440 x 875 screen.
  EXPECT_EQ(start, (sim::Rect{1440 - 16 - 300, 875 - 16 - 260, 300, 260}));
  const std::optional<std::string> before = sim::defaults::String("NSWindow Frame KivPostit");
  sim::person::Drag("postit.grip", {{40, 30}});
  MainQueue::Get().Drain();
  // The grip adds (40, 30), so the frame is 340 x 290 and 30 points lower at the bottom.
  sim::Rect grown{start.X, start.Y - 30, 340, 290};
  EXPECT_EQ(Panel()->Frame, grown);
  EXPECT_EQ(sim::defaults::String("NSWindow Frame KivPostit"),
            fmt::format("{} {} {} {}", grown.X, grown.Y, grown.Width, grown.Height));

  sim::person::Drag("postit.grip", {{-500, -500}});
  MainQueue::Get().Drain();
  EXPECT_EQ(Panel()->Frame, (sim::Rect{grown.X, grown.Y + grown.Height - 200, 240, 200}));
  EXPECT_EQ(Panel()->Frame.Y + Panel()->Frame.Height, grown.Y + grown.Height) << "top fixed";
  // The grip sits at W - 16, H - 16 of the 240 x 200 frame.
  EXPECT_EQ(Control("grip").Frame, (sim::Rect{224, 184, 14, 14}));
  EXPECT_NE(before, sim::defaults::String("NSWindow Frame KivPostit"));

  // The frame survives a restart of the panel.
  const sim::Rect saved = Panel()->Frame;
  // Resets the panel entirely, so only the saved defaults carry the frame over to the new one.
  panel.reset();
  MainQueue::Get().Drain();
  ResetHeadless();
  ASSERT_TRUE(PrepareMenuBar());
  Start();
  ASSERT_TRUE(Until([] { return Visible(); }));
  EXPECT_EQ(Panel()->Frame, saved);
}

TEST_F(PostitPanelTest, IncreasedContrastDrawsBorderLabelsAndTintInInk) {
  for (bool contrast : {false, true}) {
    SCOPED_TRACE(contrast);
    sim::Config config = sim::DefaultConfig();
    config.GuiSession = true;
    config.IncreaseContrast = contrast;
    // Each round resets the simulated state and the headless panel, so build reads the contrast
    // setting afresh.
    sim::State::Get().Reset(config);
    panel.reset();
    MainQueue::Get().Drain();
    ResetHeadless();
    ASSERT_TRUE(PrepareMenuBar());
    ShownPanel();
    const std::string line = contrast ? "ink" : "line";
    const std::string muted = contrast ? "ink" : "muted";
    EXPECT_EQ(Control("paper").Color, line);
    for (const char* name : {"status", "edited", "counter", "grip", "date", "bold", "close"}) {
      EXPECT_EQ(Control(name).Color, muted) << name;
    }
    // Reload keeps its accent colour either way.
    EXPECT_EQ(Control("reload").Color, "accent");
  }
}

struct LayoutCase {
  const char* name;
  const char* status;
  bool reload;
  const char* edited;
  const char* counter;
};

TEST_F(PostitPanelTest, TheLayoutStacksTheRowsAboveTheMargin) {
  ShownPanel();
  // 300 x 260; the headless font is half its size wide and 11-point lines
  // are 14 high, so "Reload" fits in 33 and "3,600 / 4,000" in 72 points.
  const LayoutCase cases[] = {
      {"no rows", "", false, "", ""},
      {"status", "Saved", false, "", ""},
      {"status and Reload", "Changed", true, "", ""},
      {"Reload without status stays hidden", "", true, "", ""},
      {"edited only", "", false, "last edited 7 Mar 09:05", ""},
      {"all", "Changed", true, "last edited 7 Mar 09:05", "3,600 / 4,000"},
  };
  uint64_t generation = 10;
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Update("", false, ++generation, true, c.status, c.reload, c.edited, c.counter);
    MainQueue::Get().Drain();
    const bool info = *c.edited != 0 || *c.counter != 0;
    const bool status = *c.status != 0;
    EXPECT_EQ(Control("edited").Hidden, !info);
    EXPECT_EQ(Control("counter").Hidden, !info);
    EXPECT_EQ(Control("status").Hidden, !status);
    EXPECT_EQ(Control("reload").Hidden, !(status && c.reload));
    // 260 - 4: the bottom of the lowest row with no margin rows.
    double bottom = 256;
    if (info) {
      const double cw = *c.counter ? 72 : 0;
      bottom -= 15;
      EXPECT_EQ(Control("counter").Frame, (sim::Rect{300 - 18 - cw, bottom, cw, 15}));
      EXPECT_EQ(Control("edited").Frame, (sim::Rect{10, bottom, 300 - 34 - cw, 15}));
    }
    if (status) {
      // Without Reload the status spans 300 - 20; with it, 39 less (33 for Reload plus a 6-point
      // gap).
      const double width = c.reload ? 300 - 20 - 39 : 280;
      bottom -= 2 + 14;
      EXPECT_EQ(Control("status").Frame, (sim::Rect{10, bottom, width, 14}));
      if (c.reload) {
        EXPECT_EQ(Control("reload").Frame, (sim::Rect{300 - 10 - 33, bottom - 1, 33, 17}));
      }
    }
    if (!info && !status) bottom -= 14;
    EXPECT_EQ(Control("text").Frame, (sim::Rect{5, 34, 285, bottom - 2 - 34}));
  }
  EXPECT_EQ(Control("date").Frame, (sim::Rect{300 - 6 - 130, 4, 24, 24}));
  EXPECT_EQ(Control("close").Frame, (sim::Rect{300 - 6 - 26, 4, 24, 24}));
  EXPECT_EQ(Control("bar").Frame, (sim::Rect{0, 0, 300, 32}));
}

TEST_F(PostitPanelTest, PinFollowsTheBookAndDateInsertsAtTheCaret) {
  ShownPanel();
  // A new note starts pinned, so the panel floats at level 3.
  EXPECT_EQ(Panel()->Level, 3) << "a new note is pinned";
  EXPECT_EQ(Control("pin").Text, "pin.fill");
  EXPECT_EQ(Control("pin").Tooltip, "Pinned: stays on top. Click to unpin.");
  // Pinned, so the click sends action 12 with token 0; the book unpins, and the next view drops
  // the panel to level 0.
  sim::person::Click("postit.pin");
  ASSERT_TRUE(Until([] { return Control("pin").Text == "pin"; }));
  EXPECT_FALSE(book->Note().Pinned);
  EXPECT_EQ(Panel()->Level, 0);
  EXPECT_EQ(Control("pin").Description, "Keep on top");

  sim::person::TypeText(kText, "ab");
  sim::person::Select(kText, 1, 0);
  // Action 15 makes the controller insert the date and name at the caret, between "a" and "b", and
  // leave the caret just before "b".
  sim::person::Click("postit.date");
  ASSERT_TRUE(Until([] { return View().String().size() > 2; }));
  const std::string text = Utf8(View());
  EXPECT_EQ(text.front(), 'a');
  EXPECT_EQ(text.back(), 'b');
  EXPECT_EQ(text[text.size() - 2], ' ') << text;
  EXPECT_EQ(View().Selection().Location, View().String().size() - 1);
}

TEST_F(PostitPanelTest, ShowPostitSavesUnderTheAccountAndHostNameAndTakesTheMenusClicks) {
  ASSERT_FALSE(book->SetShown(true));
  panel = ShowPostit(book, clock);
  // ShowPostit adds the "Post-it" line next to the existing menu line.
  EXPECT_EQ(withPostit({{MenuKind::DoNotDisturb, "Do not disturb", 0, true, false}}).size(), 2u);
  ASSERT_TRUE(Until([] { return Visible(); }));
  sim::person::TypeText(kText, "from the Mac");
  ASSERT_TRUE(Until([] { return Control("status").Text == "Saving…"; }));
  sim::person::Click("postit.close");
  ASSERT_TRUE(Until([] { return !Visible(); }));

  char* user = kiv_postit_user();
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // The editor name comes from the account's user name and the host name.
  EXPECT_EQ(book->Note().Edited->Who, postit::LocalName(user, host));
  std::free(user);
  EXPECT_EQ(book->Note().Text, "from the Mac");
}

TEST_F(PostitPanelTest, TextTypedIntoAReplacedTextStaysAndConflicts) {
  ShownPanel();
  // Typed, but not yet taken when a viewer's change comes in.
  sim::person::TypeText(kText, "mine");
  MainQueue::Get().Drain();
  ASSERT_FALSE(book->Set(0, "theirs", "bob", true, base::WallNow()).second);
  // The edited label changes even though the text replacement was skipped, since apply updates the
  // labels either way.
  ASSERT_TRUE(DrainUntil([] { return !Control("edited").Text.empty(); }));
  EXPECT_EQ(Utf8(View()), "mine") << "the replacing view waits for the typed text";

  // Once the controller takes "mine", it reports the conflict instead of overwriting the text.
  ASSERT_TRUE(Until([] { return !Control("reload").Hidden; }));
  EXPECT_EQ(Control("status").Text,
            "Changed by someone else meanwhile. Your text stays here; Reload shows theirs.");
  EXPECT_EQ(Utf8(View()), "mine");
  EXPECT_EQ(book->Note().Text, "theirs");
}

}  // namespace
}  // namespace kiv::agentui
