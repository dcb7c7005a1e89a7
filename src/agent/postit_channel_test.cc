/*
 * Exercises the per-session post-it link against a real book in a temporary folder. Each viewer's
 * control channel is a non-blocking Unix socket pair, read by a plaintext test viewer. The tests
 * cover refusals, saving, the state broadcast to every linked session, how the author's name is
 * derived, refresh, and a viewer's edit racing unsaved text in the panel on the headless main
 * queue.
 */
#include <stdlib.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/session_services.h"
#include "agentui/action_ring.h"
#include "agentui/headless_test_util.h"
#include "agentui/postit_link.h"
#include "agentui/postit_panel.h"
#include "postit/text.h"
#include "sim/person.h"
#include "sim/text_view.h"
#include "base/log.h"
#include "net/tcp.h"
#include "postit/book.h"
#include "proto/postit.h"
#include "agent/test_grant.h"
#include "relay/ai_grant.h"
#include "transport/session.h"
#include "viewer/viewer.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;

// One viewer's session whose control channel is a socket pair; the test
// reads the other end as the viewer.
struct Linked {
  // fds[0] becomes the session's control peer and fds[1] the viewer's connection.
  explicit Linked(uint8_t id) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    session.Control = std::make_shared<transport::Peer>(std::make_shared<net::TcpConn>(fds[0]));
    // Every ID byte is set to id, so id 7 is logged as session=0707… with 32 hex digits.
    session.ID.fill(id);
    testviewer::Options options;
    options.plaintext = true;
    viewer = testviewer::Viewer::Over(std::make_shared<net::TcpConn>(fds[1]), options).value();
  }

  // The next message, which must be a PostitState.
  proto::PostitState State(std::chrono::milliseconds timeout = 2s) {
    // A failed read or another message type records a failure but still returns a default state,
    // so the test goes on and reports more.
    base::Result<proto::Message> msg = viewer->Read(timeout);
    EXPECT_TRUE(msg.ok()) << (msg.ok() ? "" : msg.error().Text());
    const proto::PostitState* state = msg.ok() ? msg->As<proto::PostitState>() : nullptr;
    EXPECT_TRUE(state) << "another message came";
    return state ? *state : proto::PostitState{};
  }

  // Whether nothing more arrives within a short while.
  bool Quiet() { return !viewer->Read(200ms).ok(); }

  transport::Session session;
  std::unique_ptr<testviewer::Viewer> viewer;
};

// base is the note version the edit expects to replace; shown is the visibility a "show" edit asks
// for.
proto::PostitEdit Edit(uint32_t id, std::string op, std::string text = "", uint64_t base = 0,
                       bool shown = false) {
  proto::PostitEdit edit;
  edit.ID = id;
  edit.Op = std::move(op);
  edit.Text = std::move(text);
  edit.Base = base;
  edit.Shown = shown;
  return edit;
}

// A real book in a temporary home.
class PostitChannel : public ::testing::Test {
 protected:
  PostitChannel() {
    char pattern[] = "/tmp/kiv-postit-channel-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    book = postit::Open(home_).value();
  }
  ~PostitChannel() override { std::filesystem::remove_all(home_); }

  // A failed start records its error and returns null.
  std::unique_ptr<sessionPostit> Start(Linked& viewer, std::shared_ptr<postit::Book> with) {
    base::Result<std::unique_ptr<sessionPostit>> link = startPostit(with, viewer.session);
    EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error().Text());
    return link.ok() ? std::move(*link) : nullptr;
  }

  std::string home_;
  std::shared_ptr<postit::Book> book;
};

TEST_F(PostitChannel, SetWhileHiddenShowsTheNoteToEveryViewer) {
  Linked a(7), b(8);
  a.session.ClientHello.Username = "ann@example.com";
  std::unique_ptr<sessionPostit> linkA = Start(a, book);
  std::unique_ptr<sessionPostit> linkB = Start(b, book);
  // Starting sends each viewer the same first state: writable, pinned, hidden and version 0.
  proto::PostitState first = b.State();
  EXPECT_TRUE(first.Writable);
  EXPECT_TRUE(first.Pinned);
  EXPECT_FALSE(first.Shown);
  EXPECT_EQ(first.Version, 0u);
  EXPECT_EQ(a.State(), first);

  base::LogCapture log;
  // Setting text on a hidden note also shows it, so b receives version 1 with Shown set.
  ASSERT_FALSE(linkA->edit(Edit(5, "set", "hello")));
  // A gets its answer and the watcher's state, in either order.
  std::vector<proto::PostitState> gotA = {a.State(), a.State()};
  // The editing session gets both its reply (Reply 5, the edit's ID) and the ordinary broadcast
  // (Reply 0), so sorting by Reply fixes their order.
  if (gotA[0].Reply == 0) std::swap(gotA[0], gotA[1]);
  EXPECT_EQ(gotA[0].Reply, 5u);
  EXPECT_EQ(gotA[0].Error, "");
  EXPECT_EQ(gotA[1].Reply, 0u);
  for (const proto::PostitState& s : gotA) EXPECT_EQ(s.Text, "hello");

  proto::PostitState other = b.State();
  EXPECT_EQ(other.Text, "hello");
  EXPECT_EQ(other.Version, 1u);
  EXPECT_TRUE(other.Shown);
  EXPECT_EQ(other.Reply, 0u);
  ASSERT_TRUE(other.Edited);
  // The author is the username's part before the at sign, and Remote marks an edit that came from
  // a viewer.
  EXPECT_EQ(other.Edited->Who, "ann");
  EXPECT_TRUE(other.Edited->Remote);
  EXPECT_TRUE(b.Quiet());
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "[POSTIT] set by \"ann\" session=07070707070707070707070707070707"}));

  // After close no further state reaches the viewer.
  linkB->close();
  // After linkB closes, a change made directly on the book still reaches a but no longer b.
  ASSERT_FALSE(book->SetPinned(false));
  EXPECT_TRUE(b.Quiet());
  EXPECT_FALSE(a.State().Pinned);
}

TEST_F(PostitChannel, RefusalsAndFailuresAreAnswered) {
  // Puts "first" at version 1 through the book itself, so every case starts from that note.
  ASSERT_FALSE(book->Set(0, "first", "Mac", false, std::chrono::system_clock::now()).second);
  struct Case {
    std::string name;
    bool viewOnly;
    int64_t rights;  // -1: no AI grant
    proto::PostitEdit edit;
    std::string error;
    bool stale;
  };
  const std::string viewOnly = "View only: writing on the post-it needs control of this computer.";
  const std::string noAssist = "This AI account does not have Assist access.";
  // The 3,990 appended characters plus the five of "first" already come to 3,995 before anything
  // the append adds; the case expects the whole append to be refused.
  const std::vector<Case> cases = {
      {"view-only set", true, -1, Edit(1, "set", "x", 1), viewOnly, false},
      {"view-only show", true, -1, Edit(2, "show", "", 0, true), viewOnly, false},
      {"AI without Assist, show", false, relay::AIGrant::Picture, Edit(3, "show", "", 0, true),
       noAssist, false},
      {"stale base", false, -1, Edit(4, "set", "first", 0),
       "The post-it changed meanwhile; this save was not applied.", true},
      {"append past 4,000", false, -1, Edit(5, "append", std::string(3990, 'x')),
       "The post-it is full (4,000 characters); nothing was added.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Linked v(1);
    v.session.SetViewOnly(c.viewOnly);
    // A rights value of 0 or more gives the session an AI grant with those rights.
    if (c.rights >= 0) v.session.AI = TestGrant(c.rights);
    std::unique_ptr<sessionPostit> link = Start(v, book);
    const bool writable = v.State().Writable;
    // Writable is false only in the view-only and no-Assist cases; a stale base or a full note
    // refuses the edit but keeps the right.
    EXPECT_EQ(writable, c.error != viewOnly && c.error != noAssist);
    ASSERT_FALSE(link->edit(c.edit));
    proto::PostitState answer = v.State();
    EXPECT_EQ(answer.Reply, c.edit.ID);
    EXPECT_EQ(answer.Error, c.error);
    EXPECT_EQ(answer.Stale, c.stale);
    EXPECT_EQ(answer.Writable, writable);
    EXPECT_EQ(answer.Text, "first");
    EXPECT_EQ(answer.Version, 1u);
    EXPECT_FALSE(answer.Shown);
    // A refused edit is answered only to the session that asked and is never broadcast, since the
    // note did not change.
    EXPECT_TRUE(v.Quiet());
  }
  EXPECT_EQ(book->Note().Text, "first");
}

TEST_F(PostitChannel, AIWithAssistMayWriteWhileViewOnly) {
  Linked v(2);
  // An AI grant with Assist makes the session writable even though it is view-only.
  v.session.SetViewOnly(true);
  v.session.AI = TestGrant(relay::AIGrant::Picture | relay::AIGrant::Assist);
  std::unique_ptr<sessionPostit> link = Start(v, book);
  EXPECT_TRUE(v.State().Writable);
  for (const proto::PostitEdit& edit :
       {Edit(1, "set", "from the bot"), Edit(2, "append", "more"), Edit(3, "show", "", 0, false)}) {
    ASSERT_FALSE(link->edit(edit));
    // The answer and the watcher's state, in either order.
    proto::PostitState s = v.State();
    proto::PostitState other = v.State();
    if (s.Reply == 0) std::swap(s, other);
    EXPECT_EQ(s.Reply, edit.ID);
    EXPECT_EQ(s.Error, "");
    EXPECT_EQ(other.Reply, 0u);
  }
  postit::Note note = book->Note();
  // Version 2 counts the set and the append; the show edit with shown false hides the note that
  // the set had shown, without adding a version.
  EXPECT_EQ(note.Version, 2u);
  EXPECT_FALSE(note.Shown);
  EXPECT_EQ(note.Edited->Who, "Bot (AI) for Ann");
  // The appended text starts on a new line and ends with the author's name followed by the new
  // words.
  EXPECT_TRUE(note.Text.starts_with("from the bot\n"));
  EXPECT_TRUE(note.Text.ends_with(" Bot (AI) for Ann more"));
}

TEST_F(PostitChannel, FailedSaveIsAnsweredInASentence) {
  Linked v(3);
  v.session.ClientHello.Hostname = "desk";
  std::unique_ptr<sessionPostit> link = Start(v, book);
  (void)v.State();
  // A directory at the book's file path makes the save's rename fail, so the note stays at version
  // 0.
  std::filesystem::create_directory(home_ + "/postit.json");
  base::LogCapture log;
  ASSERT_FALSE(link->edit(Edit(9, "set", "lost")));
  proto::PostitState answer = v.State();
  EXPECT_EQ(answer.Error, "The post-it could not be saved on this computer.");
  EXPECT_EQ(answer.Version, 0u);
  ASSERT_EQ(log.Lines().size(), 1u);
  // The author here comes from the client's hostname, since the session has no username or email.
  EXPECT_TRUE(log.Lines()[0].starts_with("[POSTIT] set by \"desk\" not saved: rename ")) << log.Lines()[0];
  EXPECT_TRUE(v.Quiet());
}

TEST_F(PostitChannel, WithoutABookNoStateAndTheViewersOwnRefusalFirst) {
  Linked v(4);
  std::unique_ptr<sessionPostit> link = Start(v, nullptr);
  // Without a book, starting sends no state and refresh sends nothing.
  EXPECT_TRUE(v.Quiet());
  ASSERT_FALSE(link->refresh());
  EXPECT_TRUE(v.Quiet());
  ASSERT_FALSE(link->edit(Edit(1, "set", "x")));
  EXPECT_EQ(v.State().Error, "This computer has no post-it.");
  // The view-only refusal takes precedence over the missing book, and its state carries empty text
  // and Writable false.
  v.session.SetViewOnly(true);
  ASSERT_FALSE(link->edit(Edit(2, "set", "x")));
  proto::PostitState answer = v.State();
  EXPECT_EQ(answer.Error, "View only: writing on the post-it needs control of this computer.");
  EXPECT_FALSE(answer.Writable);
  EXPECT_EQ(answer.Text, "");
}

TEST_F(PostitChannel, RefreshSendsOnlyWhenTheRightChanged) {
  Linked v(5);
  std::unique_ptr<sessionPostit> link = Start(v, book);
  EXPECT_TRUE(v.State().Writable);
  ASSERT_FALSE(link->refresh());
  // Refresh sends nothing while the write right is unchanged; each toggle of view-only sends
  // exactly one state.
  EXPECT_TRUE(v.Quiet());
  v.session.SetViewOnly(true);
  ASSERT_FALSE(link->refresh());
  EXPECT_FALSE(v.State().Writable);
  ASSERT_FALSE(link->refresh());
  EXPECT_TRUE(v.Quiet());
  v.session.SetViewOnly(false);
  ASSERT_FALSE(link->refresh());
  EXPECT_TRUE(v.State().Writable);
}

TEST_F(PostitChannel, FailedFirstSendIsTheError) {
  Linked v(6);
  (void)v.viewer->Close();
  (void)v.session.Control->Conn->Close();
  base::Result<std::unique_ptr<sessionPostit>> link = startPostit(book, v.session);
  EXPECT_FALSE(link.ok());
  // The watcher is gone again: a change reaches nobody and ends nothing.
  ASSERT_FALSE(book->SetShown(true));
}

TEST(PostitWho, FirstMatchWins) {
  struct Case {
    std::string user, email, host, who;
  };
  // The order is: the trimmed username (its part before the at sign, when it has no space and
  // something precedes the @), then the email's part before the @, then the trimmed hostname, then
  // "Technician".
  const std::vector<Case> cases = {
      {"ann@example.com", "", "h", "ann"},
      {"  ann@example.com ", "", "h", "ann"},
      {"ann lee@example.com", "", "h", "ann lee@example.com"},
      {"@example.com", "", "h", "@example.com"},
      {"", "Bo@example.com", "h", "Bo"},
      {" ", " ", " desk ", "desk"},
      {"", "", "", "Technician"},
      {"Ann Lee", "bo@example.com", "h", "Ann Lee"},
  };
  for (const Case& c : cases) {
    transport::Session session;
    session.ClientHello.Username = c.user;
    session.ClientHello.Hostname = c.host;
    session.ViewerEmail = c.email;
    EXPECT_EQ(postitWho(session), c.who) << c.user << "|" << c.email << "|" << c.host;
  }
  transport::Session ai;
  ai.ClientHello.Username = "ignored";
  ai.AI = TestGrant(relay::AIGrant::Assist);
  // An AI session's name comes from its grant, and the username is ignored.
  EXPECT_EQ(postitWho(ai), "Bot (AI) for Ann");
}

// The panel at the Mac and a viewer's real session on one book, in a
// temporary HOME, on the headless main queue and the fake clock.
class PostitPanelAndViewer : public agentui::HeadlessTest {
 protected:
  // HOME points at the temporary folder for the whole test. The destructor drops the link and the
  // panel first, clears both post-it hooks, then restores HOME.
  PostitPanelAndViewer() {
    char pattern[] = "/tmp/kiv-postit-both-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    const char* old = getenv("HOME");
    oldHome_ = old ? old : "";
    setenv("HOME", home_.c_str(), 1);
    book = postit::Open(home_).value();
  }
  ~PostitPanelAndViewer() override {
    link.reset();
    panel.reset();
    agentui::SetPostitTarget(nullptr);
    agentui::SetPostitLine(false, false);
    setenv("HOME", oldHome_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }

  // Runs the main queue, handing the panel's actions on as the menu action
  // loop does, until done holds.
  bool Until(const std::function<bool()>& done) {
    // Each pass empties the menu action ring, freeing each action's text and passing the action to
    // forwardPostit, before checking done.
    return DrainUntil([&] {
      uint64_t token = 0;
      char* text = nullptr;
      while (agentui::MenuActions().Count() > 0) {
        const int32_t action = agentui::MenuActions().Wait(&token, &text);
        std::free(text);
        (void)agentui::forwardPostit(action, token);
      }
      return done();
    });
  }

  static std::string Shown() {
    sim::TextView* view = sim::FindTextView("postit.text");
    std::string text;
    // A failed UTF-8 conversion means the view holds a lone surrogate, which fails the test.
    if (view != nullptr && !view->UTF8(&text)) ADD_FAILURE() << "a lone surrogate";
    return text;
  }
  static sim::Control Control(const std::string& name) {
    std::optional<sim::AppWindow> w = sim::Scene::Get().FindWindow("postit");
    const sim::Control* c = w ? w->Find("postit." + name) : nullptr;
    // A missing window or control yields a default Control, so checks against it fail rather than
    // dereference null.
    return c ? *c : sim::Control{};
  }

  std::string home_, oldHome_;
  std::shared_ptr<postit::Book> book;
  std::unique_ptr<agentui::macPostit> panel;
  std::unique_ptr<sessionPostit> link;
};

TEST_F(PostitPanelAndViewer, AViewersEditReplacesACleanPanelAndConflictsWithUnsavedText) {
  ASSERT_FALSE(book->SetShown(true));
  agentui::SetPostitLine(true, false);
  panel = std::make_unique<agentui::macPostit>(book, agentui::appKitPostit(), "ann@mac", clock);
  agentui::macPostit* p = panel.get();
  // Actions that the loop in Until forwards reach this panel through the target hook.
  agentui::SetPostitTarget([p](int32_t action, uint64_t token) { return p->offer(action, token); });
  Linked bob(9);
  bob.session.ClientHello.Username = "bob@example.com";
  base::Result<std::unique_ptr<sessionPostit>> started = startPostit(book, bob.session);
  ASSERT_TRUE(started.ok());
  link = std::move(*started);
  (void)bob.State();
  // Waits until the panel window and its status control exist before any edit.
  ASSERT_TRUE(Until([] { return Control("status").ID == "postit.status"; }));

  ASSERT_FALSE(link->edit(Edit(1, "set", "theirs", 0)));
  // The viewer's set replaces the panel's unedited text and hides the status line.
  ASSERT_TRUE(Until([] { return Shown() == "theirs"; }));
  EXPECT_TRUE(Control("status").Hidden);
  EXPECT_EQ(Control("edited").Text, postit::EditedLine(book->Note().Edited));
  EXPECT_NE(Control("edited").Text, "");

  // Placing the cursor after the six characters of "theirs" and typing makes the text "theirs
  // mine" and starts a save.
  sim::person::Select("postit.text", 6, 0);
  sim::person::TypeText("postit.text", " mine");
  ASSERT_TRUE(Until([] { return Control("status").Text == "Saving…"; }));
  // The viewer's set on base 1 lands while the panel's text is unsaved, so the panel keeps its own
  // text and offers Reload.
  ASSERT_FALSE(link->edit(Edit(2, "set", "newer", 1)));
  ASSERT_TRUE(Until([] { return !Control("reload").Hidden; }));
  EXPECT_EQ(Control("status").Text,
            "Changed by someone else meanwhile. Your text stays here; Reload shows theirs.");
  EXPECT_EQ(Shown(), "theirs mine");

  // Reload shows the book's current text and hides the button again.
  sim::person::Click("postit.reload");
  ASSERT_TRUE(Until([] { return Shown() == "newer"; }));
  EXPECT_TRUE(Control("reload").Hidden);
  EXPECT_EQ(book->Note().Text, "newer");
}

}  // namespace
}  // namespace kiv::agent
