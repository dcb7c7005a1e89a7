/*
 * Drives a Watcher over a CountingBoard on a FakeClock that moves only when a test advances it,
 * with Viewer objects standing in for the viewers' channels. Each text a session sends goes
 * through the wire encoding and is put back together by the viewer's transfer state. The tests
 * then check which texts reach which viewer, what lands on the shared simulated pasteboard `mac`,
 * and which lines are logged. Poll and PollChange keep the test in step with the polling thread by
 * counting the board's looks and reads. Sessions are always destroyed before the watcher, because
 * the watcher must outlive its sessions.
 */
#include "clipboard/watcher.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/queue.h"
#include "base/signal.h"
#include "sim/pasteboard.h"

namespace kiv::clipboard {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Caps every real-time wait so that a failing test ends instead of hanging; passing runs finish
// long before it.
constexpr auto kLong = 10s;

// Waits up to kLong of real time for cond; the outcome itself comes from
// other threads, so this is no timing.
bool WaitUntil(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + kLong;
  // Checks cond every millisecond and gives up with false once the deadline passes, so callers can
  // ASSERT on the result.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A text cut into the numbered pieces of one transfer, as a channel sends
// it: offsets 0, 32768, ..., the empty text as one empty piece.
std::vector<proto::ClipboardChunk> PiecesOf(uint64_t id, std::string_view text) {
  std::vector<proto::ClipboardChunk> pieces;
  size_t offset = 0;
  // A do-while so that the empty text still yields one piece, at offset 0 with no data; 70000
  // bytes give three pieces at 0, 32768 and 65536.
  do {
    // substr clamps to what is left, so only the last piece can be shorter than the limit.
    const std::string_view data = text.substr(offset, proto::kMaxClipboardPiece);
    pieces.push_back({id, static_cast<uint32_t>(text.size()), static_cast<uint32_t>(offset),
                      proto::Bytes::Copy(data)});
    offset += data.size();
  } while (offset < text.size());
  return pieces;
}

// The viewer's end of one session's channel. Each text the session sends
// goes piece by piece through the wire encoding and is put together again
// by the viewer's transfer state; completed texts can be awaited in order.
class Viewer {
 public:
  SendFunc Send() {
    // The session calls back into this Viewer from its send task, so the Viewer must outlive the
    // session it was given to.
    return [this](std::string_view text, const PieceGate& gate) { return send(text, gate); };
  }
  ErrorFunc OnError() {
    return [this](const base::Error& err) {
      std::lock_guard<std::mutex> lock(mu_);
      errors_.push_back(err.Text());
    };
  }

  // The next send waits, before its first piece, until Release.
  void HoldNextSend() { holdNext_ = true; }
  // Returns once the session's task is inside send, so the session's one-text queue is empty again
  // and the next Mac text waits there.
  void WaitHeld() { held_.WaitSet(); }
  void Release() { release_.Set(); }

  // Every send fails with err from now on.
  void FailSends(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = std::move(err);
  }

  // Runs after each piece the viewer took, with the count of pieces so far.
  void AfterPiece(std::function<void(int)> hook) { afterPiece_ = std::move(hook); }

  // The next completed text, in arrival order.
  std::string Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), base::SystemClock(), kLong);
    base::Result<std::string> text = arrived_.Pop(ctx);
    cancel();
    if (!text.ok()) {
      ADD_FAILURE() << "no clipboard text arrived: " << text.error().Text();
      return "<none>";
    }
    return *text;
  }

  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }
  std::vector<std::string> Errors() const {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }
  int Pieces() const { return pieces_; }
  int Sends() const { return sends_; }

  std::atomic<bool> viewOnly{false};

 private:
  base::Error send(std::string_view text, const PieceGate& gate) {
    // exchange clears the flag, so only one send is held per HoldNextSend.
    if (holdNext_.exchange(false)) {
      held_.Set();
      release_.WaitSet();
    }
    // A failing viewer takes no pieces, but the send still returns and counts in sends_.
    base::Error err = Failure();
    if (!err) {
      for (const proto::ClipboardChunk& piece : PiecesOf(++nextID_, text)) {
        // The session's gate says false once the exchange is no longer allowed or sharing went
        // off; the send then stops and returns no error, as PieceGate requires.
        if (!gate()) break;
        take(piece);
      }
    }
    // Counts every send that returned: whole, stopped by the gate, or failed. Tests wait on this
    // to know a send is over.
    ++sends_;
    return err;
  }

  base::Error Failure() {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }

  void take(const proto::ClipboardChunk& piece) {
    std::vector<uint8_t> payload;
    // Encoding and decoding each piece runs it through the wire format; a failed ASSERT leaves
    // take early, and the piece is not counted.
    ASSERT_FALSE(piece.encodePayload(payload));
    base::Result<proto::ClipboardChunk> decoded =
        proto::ClipboardChunk::Decode(proto::Bytes::From(std::move(payload)));
    ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
    proto::ClipboardAdd added = transfer_.Add(*decoded);
    EXPECT_FALSE(added.err) << added.err.Text();
    ++pieces_;
    if (added.complete) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        texts_.push_back(added.text);
      }
      // texts_ keeps every text for the final checks, while arrived_ feeds Next in arrival order.
      arrived_.TryPush(std::move(added.text));
    }
    // Runs on the session's send task after the piece is counted, so a test can change the
    // allowance between two pieces of one transfer.
    if (afterPiece_) afterPiece_(pieces_);
  }

  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  std::vector<std::string> errors_;
  base::Error failure_;
  base::Queue<std::string> arrived_{1000};
  proto::ClipboardTransfer transfer_;
  uint64_t nextID_ = 0;
  std::atomic<int> pieces_{0};
  std::atomic<int> sends_{0};
  std::atomic<bool> holdNext_{false};
  base::Event held_;
  base::Event release_;
  std::function<void(int)> afterPiece_;
};

// The general pasteboard, counting what the watcher asks of it, so a test
// knows when a poll step has looked and whether it read.
class CountingBoard final : public Pasteboard {
 public:
  int64_t ChangeCount() override {
    // looks_ is raised only after the count is read, so a higher Looks means a poll step has at
    // least reached its change-count check. Enable also reads the count for its baseline.
    const int64_t count = general_.ChangeCount();
    ++looks_;
    return count;
  }
  base::Result<Item> Read() override {
    // Failed reads count as well, which is how the disturbed-read test sees two reads.
    base::Result<Item> item = general_.Read();
    ++reads_;
    return item;
  }
  base::Result<int64_t> Write(std::string_view text) override { return general_.Write(text); }

  int64_t Looks() const { return looks_; }
  int64_t Reads() const { return reads_; }

 private:
  General general_;
  std::atomic<int64_t> looks_{0};
  std::atomic<int64_t> reads_{0};
};

class ClipboardTest : public ::testing::Test {
 protected:
  // Must match the log line for the 250 ms interval given to NewWatcher in SetUp.
  static constexpr const char* kStarted = "[CLIPBOARD] pasteboard checks started (every 250ms)";
  static constexpr const char* kStopped =
      "[CLIPBOARD] pasteboard checks stopped (no clipboard session)";

  void SetUp() override {
    // The simulated pasteboard is process-wide, so it is reset before and after each test.
    mac.Reset();
    auto counting = std::make_unique<CountingBoard>();
    board = counting.get();
    watcher = NewWatcher(
        std::move(counting), 250ms,
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(logMu);
          lines.push_back(line);
        },
        clock);
  }

  void TearDown() override {
    // Destroying a session closes it and joins its send task; the last one also stops polling, so
    // this must come before the watcher is reset.
    sessions.clear();
    watcher.reset();
    mac.Reset();
  }

  // A session for viewer, allowed while the text-clipboard setting is on and
  // the viewer is not view-only.
  Session& Open(Viewer& viewer, bool enable = true) {
    // The allowed check only loads two atomics: it is quick and does not call back into the
    // clipboard, as AllowFunc requires while the watcher's lock may be held.
    sessions.push_back(watcher->Session(viewer.Send(), viewer.OnError(), [this, &viewer] {
      return setting.load() && !viewer.viewOnly.load();
    }));
    if (enable) sessions.back()->Enable(true);
    return *sessions.back();
  }

  // One tick; returns once the poll step has looked at the change count, so
  // the step of the tick before has ended.
  void Poll() {
    // Works only while polling runs, meaning some session is enabled. Steps run one after another
    // on the polling thread, so a new look proves the step of the tick before has ended.
    const int64_t before = board->Looks();
    clock.Advance(250ms);
    ASSERT_TRUE(WaitUntil([&] { return board->Looks() > before; }));
  }

  // One tick that reads the changed pasteboard; returns once that poll step
  // has ended, which the look of the next tick's step shows.
  void PollChange() {
    // Needs a change the step will read. The extra Poll afterwards waits until the step that read
    // has finished offering the text.
    const int64_t before = board->Reads();
    clock.Advance(250ms);
    ASSERT_TRUE(WaitUntil([&] { return board->Reads() > before; }));
    Poll();
  }

  void ReceiveAll(Session& session, uint64_t id, std::string_view text) {
    // Every piece must be taken without an error; a completed text is then written to the
    // pasteboard.
    for (const proto::ClipboardChunk& piece : PiecesOf(id, text)) {
      ASSERT_FALSE(session.ReceivePiece(piece));
    }
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(logMu);
    return lines;
  }

  sim::Pasteboard& mac = sim::Pasteboard::General();
  base::FakeClock clock;
  CountingBoard* board = nullptr;
  std::atomic<bool> setting{true};
  std::mutex logMu;
  std::vector<std::string> lines;
  std::unique_ptr<Watcher> watcher;
  // A deque, so references from emplace_back stay valid as viewers are added. It is declared
  // before sessions, so sessions are destroyed first.
  std::deque<Viewer> viewers;
  std::vector<std::unique_ptr<Session>> sessions;
};

TEST_F(ClipboardTest, PollingRunsOnlyWhileASessionIsEnabled) {
  Viewer& a = viewers.emplace_back();
  Viewer& b = viewers.emplace_back();
  Session& sa = Open(a, false);
  Session& sb = Open(b, false);
  mac.CopyText("x");
  int64_t reads = mac.ChangeCountReads();
  // No session is enabled yet, so no ticker is pending and the change count is never looked at.
  clock.Advance(1s);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(mac.ChangeCountReads(), reads);
  EXPECT_THAT(Lines(), IsEmpty());

  sa.Enable(true);
  EXPECT_THAT(Lines(), ElementsAre(kStarted));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  // sb joins running polling, enabling sa a second time changes nothing, and turning sa off leaves
  // sb, so polling keeps going with no new log line.
  sb.Enable(true);
  sa.Enable(true);
  sa.Enable(false);
  EXPECT_THAT(Lines(), ElementsAre(kStarted));
  Poll();

  // sb was the last enabled session, so closing it stops polling.
  sb.Close();
  EXPECT_THAT(Lines(), ElementsAre(kStarted, kStopped));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  reads = mac.ChangeCountReads();
  clock.Advance(1s);
  EXPECT_EQ(mac.ChangeCountReads(), reads);

  sa.Enable(true);
  EXPECT_THAT(Lines(), ElementsAre(kStarted, kStopped, kStarted));
  // Enable after Close does nothing, so closing sa below leaves no session and polling stops
  // again. The second Close is a no-op.
  sb.Enable(true);
  sa.Close();
  sa.Close();
  EXPECT_THAT(Lines(), ElementsAre(kStarted, kStopped, kStarted, kStopped));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(ClipboardTest, AMacCopyReachesEveryEnabledSessionOnce) {
  Viewer& a = viewers.emplace_back();
  Viewer& b = viewers.emplace_back();
  Viewer& c = viewers.emplace_back();
  mac.CopyText("on the pasteboard before sharing");
  Open(a);
  Open(b);
  Session& sc = Open(c, false);
  Poll();
  Poll();
  // The first Enable set seen_ to the current change count, so the text already on the pasteboard
  // is never read.
  EXPECT_EQ(board->Reads(), 0);

  mac.CopyText("héllo wörld");
  PollChange();
  EXPECT_EQ(a.Next(), "héllo wörld");
  EXPECT_EQ(b.Next(), "héllo wörld");

  // The same text again gives a new change count and a read, but its SHA-256 equals each session's
  // last text, so nothing is sent.
  mac.CopyText("héllo wörld");
  PollChange();
  mac.CopyText("two");
  PollChange();
  EXPECT_EQ(a.Next(), "two");
  EXPECT_EQ(b.Next(), "two");

  // Each session's last text is now "two", so this copy goes out again. sc is enabled at this
  // change count, so its baseline skips it.
  mac.CopyText("héllo wörld");
  sc.Enable(true);
  PollChange();
  EXPECT_EQ(a.Next(), "héllo wörld");
  EXPECT_EQ(b.Next(), "héllo wörld");
  mac.CopyText("three");
  PollChange();
  EXPECT_EQ(c.Next(), "three");
  EXPECT_EQ(b.Next(), "three");
  EXPECT_EQ(a.Next(), "three");

  // Clearing joins the send tasks, so the recorded texts are final.
  sessions.clear();
  EXPECT_THAT(a.Texts(), ElementsAre("héllo wörld", "two", "héllo wörld", "three"));
  EXPECT_THAT(b.Texts(), ElementsAre("héllo wörld", "two", "héllo wörld", "three"));
  EXPECT_THAT(c.Texts(), ElementsAre("three"));
}

TEST_F(ClipboardTest, NewestTextWinsWhileTheViewerIsSlow) {
  Viewer& a = viewers.emplace_back();
  Open(a);
  a.HoldNextSend();
  // "first" is taken by the send task and held; "second" waits in the one-text queue, and "third"
  // replaces it there.
  mac.CopyText("first");
  PollChange();
  a.WaitHeld();
  mac.CopyText("second");
  PollChange();
  mac.CopyText("third");
  PollChange();
  a.Release();
  EXPECT_EQ(a.Next(), "first");
  EXPECT_EQ(a.Next(), "third");
  mac.CopyText("fourth");
  PollChange();
  EXPECT_EQ(a.Next(), "fourth");
  sessions.clear();
  EXPECT_THAT(a.Texts(), ElementsAre("first", "third", "fourth"));
}

TEST_F(ClipboardTest, SwitchingOffDropsTheQueuedTextAndOnTakesANewBaseline) {
  Viewer& a = viewers.emplace_back();
  Session& sa = Open(a);
  a.HoldNextSend();
  mac.CopyText("first");
  PollChange();
  a.WaitHeld();
  mac.CopyText("queued");
  PollChange();

  // Turning off bumps the generation, so "queued" is dropped. The held "first" meets a gate that
  // refuses at once: no pieces, and its hash is forgotten.
  sa.Enable(false);
  a.Release();
  // "first" was on its way when sharing went off: its pieces are refused.
  ASSERT_TRUE(WaitUntil([&] { return a.Sends() == 1; }));
  EXPECT_EQ(a.Pieces(), 0);
  // Turning on takes the change count of this copy as its baseline, and resets seen_ because no
  // other session is enabled, so "while off" is never read.
  mac.CopyText("while off");
  sa.Enable(true);

  Poll();
  mac.CopyText("after");
  PollChange();
  EXPECT_EQ(a.Next(), "after");
  // "first" never reached the viewer, so the same text now goes out.
  mac.CopyText("first");
  PollChange();
  EXPECT_EQ(a.Next(), "first");
  sessions.clear();
  EXPECT_THAT(a.Texts(), ElementsAre("after", "first"));
}

TEST_F(ClipboardTest, SwitchingOffAndOnAgainDropsAWaitingText) {
  Viewer& a = viewers.emplace_back();
  Session& sa = Open(a);
  a.HoldNextSend();
  mac.CopyText("first");
  PollChange();
  a.WaitHeld();
  mac.CopyText("waiting");
  PollChange();
  sa.Enable(false);
  // Off and on bumps the generation twice, which drops "waiting". The held "first" already passed
  // its generation check, and its gate finds sharing on again, so it is delivered.
  sa.Enable(true);
  a.Release();
  EXPECT_EQ(a.Next(), "first");
  mac.CopyText("after");
  PollChange();
  EXPECT_EQ(a.Next(), "after");
  sessions.clear();
  EXPECT_THAT(a.Texts(), ElementsAre("first", "after"));
}

TEST_F(ClipboardTest, ASessionEnabledAtTheChangeCountOfANewTextSkipsIt) {
  Viewer& a = viewers.emplace_back();
  Viewer& b = viewers.emplace_back();
  Open(a);
  mac.CopyText("x");
  // b is enabled at the change count of "x", so only a gets "x"; seen_ is left alone because a was
  // already enabled.
  Open(b);
  PollChange();
  EXPECT_EQ(a.Next(), "x");
  mac.CopyText("y");
  PollChange();
  EXPECT_EQ(b.Next(), "y");
  EXPECT_EQ(a.Next(), "y");
  sessions.clear();
  EXPECT_THAT(b.Texts(), ElementsAre("y"));
}

TEST_F(ClipboardTest, TextsReachTheViewerInPiecesAndWholeUpToTheLimit) {
  Viewer& a = viewers.emplace_back();
  Open(a);
  // The boundary at 32768 falls inside a two-byte character.
  std::string split = "a";
  // "a" plus 20000 two-byte characters is 40001 bytes; the characters start at odd offsets, so the
  // one at 32767 straddles the cut at 32768, giving two pieces.
  for (int i = 0; i < 20000; ++i) split += "é";
  std::string largest = "a";
  // 1 + 349525 × 3 = 1048576 bytes, exactly the limit, sent as 32 pieces of 32768.
  for (int i = 0; i < 349525; ++i) largest += "€";
  ASSERT_EQ(largest.size(), 1048576u);

  mac.CopyText(split);
  PollChange();
  EXPECT_TRUE(a.Next() == split);
  EXPECT_EQ(a.Pieces(), 2);

  mac.CopyText(largest);
  PollChange();
  EXPECT_TRUE(a.Next() == largest);
  EXPECT_EQ(a.Pieces(), 2 + 32);

  // One byte over the limit is logged and skipped. The NUL, invalid UTF-8 and non-text copies are
  // skipped without a log line. The empty text goes out as one empty piece.
  mac.CopyText(largest + "b");
  PollChange();
  mac.CopyText(std::string("a\0b", 3));
  PollChange();
  mac.CopyText("\xff invalid");
  PollChange();
  mac.CopyOther();
  PollChange();
  mac.CopyText("");
  PollChange();
  EXPECT_EQ(a.Next(), "");
  EXPECT_EQ(a.Pieces(), 2 + 32 + 1);
  EXPECT_THAT(Lines(), ElementsAre(kStarted, "[CLIPBOARD] text larger than 1048576 bytes not sent"));
  sessions.clear();
  EXPECT_EQ(a.Texts().size(), 3u);
}

TEST_F(ClipboardTest, AReadDisturbedByAChangeIsRetriedAtTheNextTick) {
  Viewer& a = viewers.emplace_back();
  Open(a);
  mac.CopyText("old");
  // The first read fails, and seen_ stays as it was, so the following tick's step, the one
  // PollChange's Poll waits on, reads again and gets "new".
  mac.ChangeDuringNextRead("new");
  // The first read is disturbed; the tick after reads again.
  PollChange();
  EXPECT_EQ(a.Next(), "new");
  EXPECT_EQ(board->Reads(), 2);
  sessions.clear();
  EXPECT_THAT(a.Texts(), ElementsAre("new"));
}

TEST_F(ClipboardTest, AViewersTextGoesToTheMacAndToTheOtherViewersOnly) {
  Viewer& a = viewers.emplace_back();
  Viewer& b = viewers.emplace_back();
  Session& sa = Open(a);
  Open(b);
  std::string text = "from A ";
  // 7 + 15000 × (2 + 3) = 75007 bytes, three pieces. The text reaches the Mac and b, never a.
  for (int i = 0; i < 15000; ++i) text += "ü€";
  ReceiveAll(sa, 1, text);
  EXPECT_TRUE(mac.String() == text);
  EXPECT_EQ(mac.Writes(), 1);
  EXPECT_TRUE(b.Next() == text);

  // The agent's own write is no change for the poll.
  const int64_t reads = board->Reads();
  Poll();
  Poll();
  EXPECT_EQ(board->Reads(), reads);
  mac.CopyText("at the Mac");
  PollChange();
  EXPECT_EQ(a.Next(), "at the Mac");
  EXPECT_EQ(b.Next(), "at the Mac");

  // B already has the text A sends next, so it is not sent to B again.
  EXPECT_FALSE(sa.Receive("at the Mac"));
  EXPECT_EQ(mac.Writes(), 2);
  ReceiveAll(sa, 2, "");
  EXPECT_EQ(mac.String(), "");
  EXPECT_EQ(b.Next(), "");
  sessions.clear();
  EXPECT_THAT(a.Texts(), ElementsAre("at the Mac"));
  EXPECT_TRUE(b.Texts() == (std::vector<std::string>{text, "at the Mac", ""}));
}

struct PieceCase {
  const char* name;
  // Every piece but the last must be taken without an error; the last must fail with err.
  std::vector<proto::ClipboardChunk> pieces;  // the last one is refused
  const char* err;
};

std::vector<PieceCase> PieceCases() {
  const std::string big(70000, 'x');
  const std::vector<proto::ClipboardChunk> bigPieces = PiecesOf(1, big);
  const proto::ClipboardChunk abc{1, 3, 0, proto::Bytes::Copy("abc")};
  return {
      {"first piece not at 0", {bigPieces[1]}, "proto: out-of-order clipboard piece"},
      {"missing piece", {bigPieces[0], bigPieces[2]}, "proto: out-of-order clipboard piece"},
      {"oversized piece",
       {{1, 40000, 0, proto::Bytes::Copy(std::string(32769, 'x'))}},
       "proto: invalid clipboard piece"},
      {"total over 1 MiB",
       {{1, 1048577, 0, proto::Bytes::Copy("x")}},
       "proto: invalid clipboard piece"},
      {"ID 0", {{0, 3, 0, proto::Bytes::Copy("abc")}}, "proto: invalid clipboard piece"},
      {"stale transfer", {abc, abc}, "proto: stale clipboard transfer"},
      {"text with NUL",
       {{1, 3, 0, proto::Bytes::Copy(std::string("a\0b", 3))}},
       "proto: invalid clipboard text (UTF-8, no NUL, maximum 1 MiB)"},
      {"invalid UTF-8",
       {{1, 2, 0, proto::Bytes::Copy("\xc3\x28")}},
       "proto: invalid clipboard text (UTF-8, no NUL, maximum 1 MiB)"},
  };
}

TEST_F(ClipboardTest, PiecesThatBreakTheTransferAreRefused) {
  for (const PieceCase& c : PieceCases()) {
    SCOPED_TRACE(c.name);
    mac.Reset();
    Viewer& a = viewers.emplace_back();
    Session& sa = Open(a);
    for (size_t i = 0; i + 1 < c.pieces.size(); ++i) EXPECT_FALSE(sa.ReceivePiece(c.pieces[i]));
    EXPECT_EQ(sa.ReceivePiece(c.pieces.back()).Text(), c.err);
    // Only the stale-transfer case completes a text before its failing piece: the first "abc" is
    // written, the repeated one is refused.
    EXPECT_EQ(mac.Writes(), c.pieces.size() == 2 && c.pieces[0].Total == 3 ? 1 : 0);
    sessions.clear();
  }
}

TEST_F(ClipboardTest, TheSettingAndViewOnlyAreCheckedForEveryPieceReceived) {
  std::string text(40000, 'r');
  for (const bool viewOnlyFlag : {false, true}) {
    SCOPED_TRACE(viewOnlyFlag ? "view-only" : "setting");
    mac.Reset();
    Viewer& a = viewers.emplace_back();
    Session& sa = Open(a);
    auto allow = [&](bool on) {
      if (viewOnlyFlag) {
        a.viewOnly = !on;
      } else {
        setting = on;
      }
    };
    std::vector<proto::ClipboardChunk> first = PiecesOf(1, text);
    EXPECT_FALSE(sa.ReceivePiece(first[0]));
    allow(false);
    // The second piece arrives while refused, so the completed transfer is dropped without a
    // write.
    EXPECT_FALSE(sa.ReceivePiece(first[1]));
    std::vector<proto::ClipboardChunk> second = PiecesOf(2, text);
    EXPECT_FALSE(sa.ReceivePiece(second[0]));
    allow(true);
    // The first piece of transfer 2 was refused and later pieces keep refused_, so allowing again
    // does not save it.
    EXPECT_FALSE(sa.ReceivePiece(second[1]));
    EXPECT_EQ(mac.Writes(), 0);

    allow(false);
    base::Result<bool> written = sa.receive("whole");
    ASSERT_TRUE(written.ok());
    EXPECT_FALSE(*written);
    EXPECT_EQ(mac.Writes(), 0);

    allow(true);
    // A transfer received wholly while allowed is written once.
    ReceiveAll(sa, 3, text);
    EXPECT_EQ(mac.Writes(), 1);
    EXPECT_TRUE(mac.String() == text);
    sessions.clear();
  }
}

TEST_F(ClipboardTest, TheSettingAndViewOnlyAreCheckedForEveryPieceSent) {
  std::string text(40000, 's');
  for (const bool viewOnlyFlag : {false, true}) {
    SCOPED_TRACE(viewOnlyFlag ? "view-only" : "setting");
    Viewer& a = viewers.emplace_back();
    Open(a);
    auto allow = [&](bool on) {
      if (viewOnlyFlag) {
        a.viewOnly = !on;
      } else {
        setting = on;
      }
    };
    a.AfterPiece([&](int pieces) {
      // Stops the exchange after the first piece; the gate refuses the second, and the session
      // forgets the text. The hook keeps running on later sends, but by then the count is past 1.
      if (pieces == 1) allow(false);
    });
    mac.CopyText(text);
    PollChange();
    ASSERT_TRUE(WaitUntil([&] { return a.Sends() == 1; }));
    EXPECT_EQ(a.Pieces(), 1);

    // Copied while refused: it is not offered, and the session's last text stays unset.
    mac.CopyText("while refused");
    PollChange();
    allow(true);
    // The viewer never got the text, so the same copy again goes out whole.
    mac.CopyText(text);
    PollChange();
    EXPECT_TRUE(a.Next() == text);
    // One piece of the stopped send plus two of the whole one; the hook no longer fires.
    EXPECT_EQ(a.Pieces(), 3);
    sessions.clear();
    EXPECT_TRUE(a.Texts() == std::vector<std::string>{text});
    EXPECT_EQ(a.Sends(), 2);
  }
}

TEST_F(ClipboardTest, ASendErrorEndsOnlyThatSessionsSending) {
  Viewer& a = viewers.emplace_back();
  Viewer& b = viewers.emplace_back();
  Open(a);
  Open(b);
  a.FailSends(base::Error("net: connection reset"));
  mac.CopyText("x");
  PollChange();
  // a's send fails and its task ends after telling onError once; b is unaffected, and a takes no
  // further sends.
  EXPECT_EQ(b.Next(), "x");
  ASSERT_TRUE(WaitUntil([&] { return !a.Errors().empty(); }));
  mac.CopyText("y");
  PollChange();
  EXPECT_EQ(b.Next(), "y");
  mac.CopyText("z");
  PollChange();
  EXPECT_EQ(b.Next(), "z");
  sessions.clear();
  EXPECT_THAT(a.Errors(), ElementsAre("net: connection reset"));
  EXPECT_EQ(a.Sends(), 1);
}

TEST_F(ClipboardTest, WritingReportsWhetherTheTextReachedThePasteboard) {
  Viewer& a = viewers.emplace_back();
  Viewer& b = viewers.emplace_back();
  Session& sa = Open(a);
  Session& sb = Open(b, false);
  base::Queue<bool> confirmed(10);
  auto confirm = [&](std::string_view text, Session& session) {
    // The callback runs on a pool task, so the answer is awaited through the queue with the long
    // timeout.
    session.ReceiveConfirmed(text, [&](bool ok) { confirmed.TryPush(ok); });
    auto [ctx, cancel] = base::WithTimeout(base::Context(), base::SystemClock(), kLong);
    base::Result<bool> ok = confirmed.Pop(ctx);
    cancel();
    EXPECT_TRUE(ok.ok());
    return ok.ok() && *ok;
  };

  mac.FailWrites(true);
  base::Result<bool> written = sa.receive("lost");
  ASSERT_TRUE(written.ok());
  EXPECT_FALSE(*written);
  // A failed write is logged, gives false without an error, and leaves the write counter as it
  // was; only "kept" is counted below.
  EXPECT_EQ(Lines().back(), "[CLIPBOARD] write failed: clipboard: pasteboard write failed");
  EXPECT_FALSE(confirm("lost", sa));
  mac.FailWrites(false);

  EXPECT_TRUE(confirm("kept", sa));
  EXPECT_EQ(mac.String(), "kept");
  // A text that breaks the text rule is refused before any write, so the confirmation is false.
  EXPECT_FALSE(confirm(std::string("a\0b", 3), sa));
  EXPECT_EQ(sa.Receive(std::string(1048577, 'x')).Text(),
            "proto: invalid clipboard text (UTF-8, no NUL, maximum 1 MiB)");
  // sb was never enabled, so its text is not written.
  EXPECT_FALSE(confirm("disabled", sb));
  sa.Close();
  EXPECT_FALSE(confirm("closed", sa));
  EXPECT_FALSE(sa.Receive("closed"));
  EXPECT_EQ(mac.String(), "kept");
  EXPECT_EQ(mac.Writes(), 1);
}

TEST(ClipboardRealClockTest, PollsOnTheSystemClock) {
  sim::Pasteboard& mac = sim::Pasteboard::General();
  mac.Reset();
  {
    // A real clock at 5 ms and no allowed function, so the session is always allowed. The session
    // is destroyed before the watcher at the end of the block.
    std::unique_ptr<Watcher> watcher =
        NewWatcher(std::make_unique<General>(), 5ms, [](const std::string&) {});
    Viewer a;
    std::unique_ptr<Session> session = watcher->Session(a.Send(), a.OnError());
    session->Enable(true);
    mac.CopyText("real time");
    // Next waits in real time until a tick has read the copy and the text has been sent.
    EXPECT_EQ(a.Next(), "real time");
  }
  mac.Reset();
}

}  // namespace
}  // namespace kiv::clipboard
