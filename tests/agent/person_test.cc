// The built agent with a person at the simulated Mac: the KIV_SIM file's
// script clicks, chooses menu lines and types, and the scene journal tells
// the test what the screen showed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent_process.h"
#include "proto/hello.h"
#include "proto/message.h"
#include "viewer/viewer.h"

namespace kiv::testagent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using proto::ChannelRole;
using testviewer::IDOf;
using testviewer::ScreenHello;
using testviewer::Viewer;

// The label the agent shows for the test viewer, both in the request panel's viewer control and as
// a menu line.
const std::string kLabel = "viewer · viewer-host";

// The scene journal as the agent writes it. Waits for lines by the file's
// change events, reading on from the last line it matched.
class JournalReader {
 public:
  // The parent directory is watched rather than the file, so the file's creation by the agent also
  // wakes Next.
  explicit JournalReader(std::string path) : path_(std::move(path)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const std::string dir = std::filesystem::path(path_).parent_path();
    inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
  }
  ~JournalReader() { close(fd_); }
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;

  // The first line after the last one matched for which fits holds.
  std::optional<json> Next(const std::function<bool(const json&)>& fits,
                           std::chrono::milliseconds timeout = 40s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<json> lines = Lines();
      for (size_t i = next_; i < lines.size(); ++i) {
        if (fits(lines[i])) {
          next_ = i + 1;
          return lines[i];
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      // The deadline is checked after a scan, so a line written just before time runs out is still
      // found.
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
        char events[4096];
        // The descriptor is non-blocking, so this loop drains every queued event and stops once
        // read has nothing left. The next poll then waits for new writes only.
        while (read(fd_, events, sizeof events) > 0) {
        }
      }
    }
  }

  // Each line is parsed without exceptions. A line that does not parse fails the test but is still
  // kept, so indexes match file lines and next_ stays valid.
  std::vector<json> Lines() const {
    std::vector<json> lines;
    std::istringstream in(ReadFile(path_));
    for (std::string line; std::getline(in, line);) {
      json parsed = json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << line;
      lines.push_back(parsed);
    }
    return lines;
  }

  std::string Text() const { return ReadFile(path_); }

  // Reads from the first line again.
  void Rewind() { next_ = 0; }

 private:
  std::string path_;
  int fd_ = -1;
  // Index of the first line not yet matched by Next; Rewind sets it back to 0.
  size_t next_ = 0;
};

// A line without an "event" member reads as "" and matches no event name.
bool Is(const json& line, const std::string& event) { return line.value("event", "") == event; }

bool Shown(const json& line, const std::string& window, bool shown) {
  // The default is !shown, so a window line missing "shown" never matches. For example, with shown
  // true a missing member yields false, which is not equal to true.
  return Is(line, "window") && line.value("id", "") == window &&
         line.value("shown", !shown) == shown;
}

bool Act(const json& line, const std::string& verb) {
  return Is(line, "act") && line.value("verb", "") == verb;
}

// True when any entry of the menu line's "lines" array has the given title.
bool MenuLists(const json& line, const std::string& title) {
  if (!Is(line, "menu")) return false;
  for (const json& l : line["lines"]) {
    if (l.value("title", "") == title) return true;
  }
  return false;
}

// The agent on a small display with a GUI login session and a person whose
// acts are given, journalling its scene into the temporary HOME.
class Person : public testing::Test {
 protected:
  // Each sim has one 320x200 display at 30 Hz, a GUI session, the person's acts and the journal
  // path. The JournalReader is made before the agent starts, so its watch is in place before the
  // agent writes the journal.
  void Start(bool doNotDisturb, const json& acts) {
    WriteSettings(home_.path(), doNotDisturb);
    const json sim = {
        {"displays",
         json::array({{{"id", 1}, {"width", 320}, {"height", 200}, {"refresh_hz", 30}}})},
        {"gui_session", true},
        {"person", acts},
        {"scene_journal", JournalPath()}};
    WriteFile(home_.path() + "/sim.json", sim.dump());
    journal_ = std::make_unique<JournalReader>(JournalPath());
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    agent_ = std::make_unique<AgentProcess>(
        KIV_AGENT_BINARY,
        std::vector<std::string>{"-port=" + std::to_string(port_), "-fps=30", "-codec=h264"},
        std::map<std::string, std::string>{{"HOME", home_.path()},
                                           {"KIV_SIM", home_.path() + "/sim.json"}},
        home_.path());
  }

  void Stop() {
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0) << agent_->Stderr();
  }

  std::string JournalPath() const { return home_.path() + "/scene.jsonl"; }

  // A channel of a screen session whose Hello the agent answered.
  std::unique_ptr<Viewer> Open(ChannelRole role, proto::Status* answer, uint8_t session = 9) {
    base::Result<std::unique_ptr<Viewer>> viewer =
        Viewer::Dial("127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(viewer.ok()) << viewer.error().Text();
    if (!viewer.ok()) return nullptr;
    EXPECT_FALSE((*viewer)->Send(ScreenHello(IDOf(session), role)));
    base::Result<proto::Status> status = (*viewer)->ReadAnswer();
    EXPECT_TRUE(status.ok()) << status.error().Text();
    if (!status.ok()) return nullptr;
    *answer = *status;
    return std::move(*viewer);
  }

  // The next Status on a channel, skipping the session's other messages.
  static std::optional<proto::Status> NextStatus(Viewer& channel) {
    for (int i = 0; i < 500; i++) {
      base::Result<proto::Message> m = channel.Read(10s);
      if (!m.ok()) return std::nullopt;
      if (const auto* status = m->As<proto::Status>()) return *status;
    }
    return std::nullopt;
  }

  // Dials both channels of a session once the agent listens; the control
  // channel's verdict after it waited for the person.
  std::optional<proto::Status> Ask(std::unique_ptr<Viewer>* video, std::unique_ptr<Viewer>* control,
                                   uint8_t session = 9) {
    EXPECT_TRUE(agent_->WaitForStderr("[LISTEN] ")) << agent_->Stderr();
    proto::Status first, second;
    *video = Open(ChannelRole::Video, &first, session);
    *control = Open(ChannelRole::Control, &second, session);
    if (!*video || !*control) return std::nullopt;
    EXPECT_EQ(first, (proto::Status{0, "Accepted"}));
    EXPECT_EQ(second, (proto::Status{3, "Waiting for permission on the remote computer"}));
    base::Result<proto::Status> verdict = (*control)->ReadStatus(40s);
    EXPECT_TRUE(verdict.ok()) << verdict.error().Text() << agent_->Stderr();
    if (!verdict.ok()) return std::nullopt;
    return *verdict;
  }

  TempDir home_;
  int port_ = 0;
  std::unique_ptr<JournalReader> journal_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(Person, ClickingAllowLetsTheWaitingViewerIn) {
  // With the first argument true, the request panel comes up and the scripted click on Allow
  // decides the verdict.
  Start(true, json::array({{{"click", "request.allow"}}}));
  std::unique_ptr<Viewer> video, control;
  std::optional<proto::Status> verdict = Ask(&video, &control);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(*verdict, (proto::Status{0, "Accepted"}));

  std::optional<json> asked =
      journal_->Next([](const json& l) { return Shown(l, "request", true); });
  ASSERT_TRUE(asked) << journal_->Text();
  EXPECT_EQ(asked->value("title", ""), "Kiv Remote — Connection request");
  EXPECT_EQ(asked->at("controls").value("request.viewer", ""), kLabel);
  EXPECT_EQ(asked->at("controls").value("request.allow", ""), "Allow");
  std::optional<json> act = journal_->Next([](const json& l) { return Act(l, "click"); });
  ASSERT_TRUE(act) << journal_->Text();
  EXPECT_EQ(act->value("target", ""), "request.allow");
  EXPECT_TRUE(act->value("done", false));
  EXPECT_TRUE(journal_->Next([](const json& l) { return Shown(l, "request", false); }))
      << journal_->Text();
  // The scene journal must be readable and writable by its owner only.
  EXPECT_EQ(ModeOf(JournalPath()) & 0777, 0600u);
  video.reset();
  control.reset();
  Stop();
}

// Disallow sends code 2 on the control channel.
TEST_F(Person, ClickingDisallowRefusesTheViewer) {
  Start(true, json::array({{{"click", "request.disallow"}}}));
  std::unique_ptr<Viewer> video, control;
  std::optional<proto::Status> verdict = Ask(&video, &control);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(*verdict, (proto::Status{2, "Connection refused."}));
  std::optional<json> act = journal_->Next([](const json& l) { return Act(l, "click"); });
  ASSERT_TRUE(act) << journal_->Text();
  EXPECT_EQ(act->value("target", ""), "request.disallow");
  EXPECT_TRUE(act->value("done", false));
  video.reset();
  control.reset();
  Stop();
}

// Here the first argument is false. Control still reports code 3 first and then Accepted, so
// NextStatus reads past the other messages to each Status.
TEST_F(Person, ChoosingDisconnectInTheMenuEndsTheSessionOnBothChannels) {
  Start(false, json::array({{{"menu", "Disconnect"}}}));
  ASSERT_TRUE(agent_->WaitForStderr("[LISTEN] ")) << agent_->Stderr();
  proto::Status first, second;
  std::unique_ptr<Viewer> video = Open(ChannelRole::Video, &first);
  std::unique_ptr<Viewer> control = Open(ChannelRole::Control, &second);
  ASSERT_TRUE(video && control);
  EXPECT_EQ(second.Code, 3);
  EXPECT_EQ(NextStatus(*control), (proto::Status{0, "Accepted"})) << agent_->Stderr();

  const proto::Status ended{2, "Disconnected by the remote user."};
  EXPECT_EQ(NextStatus(*control), ended) << agent_->Stderr();
  EXPECT_EQ(NextStatus(*video), ended) << agent_->Stderr();
  // Each Next continues after the previous match. The menu must therefore list the viewer, then
  // the menu act must follow, and only then may a menu without the viewer but with "Waiting for a
  // viewer" appear.
  ASSERT_TRUE(journal_->Next([](const json& l) { return MenuLists(l, kLabel); }))
      << journal_->Text();
  std::optional<json> act = journal_->Next([](const json& l) { return Act(l, "menu"); });
  ASSERT_TRUE(act) << journal_->Text();
  EXPECT_EQ(act->value("target", ""), "Disconnect");
  EXPECT_TRUE(act->value("done", false));
  EXPECT_TRUE(journal_->Next([](const json& l) {
    return Is(l, "menu") && !MenuLists(l, kLabel) && MenuLists(l, "Waiting for a viewer");
  })) << journal_->Text();
  video.reset();
  control.reset();
  Stop();
}

TEST_F(Person, TheNoteTypedIntoThePostitOpenedFromTheMenuIsSaved) {
  // A type_text act takes its target control and its text as a two-element array.
  Start(false, json::array({{{"menu", "Post-it"}},
                            {{"type_text", json::array({"postit.text", "call Bob at 3 ☎"})}}}));
  std::optional<json> shown =
      journal_->Next([](const json& l) { return Shown(l, "postit", true); });
  ASSERT_TRUE(shown) << journal_->Text() << agent_->Stderr();
  // The view is there before the panel comes up, so the person may type first.
  journal_->Rewind();
  std::optional<json> typed = journal_->Next([](const json& l) { return Act(l, "type_text"); });
  ASSERT_TRUE(typed) << journal_->Text();
  EXPECT_TRUE(typed->value("done", false));
  ASSERT_TRUE(journal_->Next([](const json& l) {
    return Is(l, "control") && l.value("id", "") == "postit.status" &&
           l.value("text", "") == "Saved";
  })) << journal_->Text()
      << agent_->Stderr();
  const std::string file =
      ReadFile(home_.path() + "/Library/Application Support/KivRemote/postit.json");
  // The saved note keeps the non-ASCII ☎ unescaped and begins with the text and version 1.
  EXPECT_TRUE(file.starts_with("{\"text\":\"call Bob at 3 ☎\",\"version\":1,")) << file;
  EXPECT_NE(file.find("\"shown\":true"), std::string::npos) << file;
  Stop();
}

TEST_F(Person, AnActWhoseTargetNeverComesIsSkippedAndTheNextOneStillRuns) {
  // The first act names a control that never appears and gives up after 200 ms. It is journalled
  // with done false, and the menu act after it still opens the Post-it.
  Start(false,
        json::array({{{"click", "nowhere.button"}, {"timeout_ms", 200}}, {{"menu", "Post-it"}}}));
  std::optional<json> skipped = journal_->Next([](const json& l) { return Act(l, "click"); });
  ASSERT_TRUE(skipped) << journal_->Text();
  EXPECT_EQ(skipped->value("target", ""), "nowhere.button");
  EXPECT_FALSE(skipped->value("done", true));
  EXPECT_TRUE(journal_->Next([](const json& l) { return Shown(l, "postit", true); }))
      << journal_->Text();
  Stop();
}

// Two clicks on Allow answer two requests: the second click waits for the
// panel of the second viewer, however soon it comes after the first.
TEST_F(Person, TwoClicksOnAllowLetTwoViewersIn) {
  Start(true, json::array({{{"click", "request.allow"}}, {{"click", "request.allow"}}}));
  std::unique_ptr<Viewer> video1, control1, video2, control2;
  std::optional<proto::Status> first = Ask(&video1, &control1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (proto::Status{0, "Accepted"}));
  // Session ID 10 makes the second viewer a separate session from the first viewer's 9. Each click
  // must be journalled as done.
  std::optional<proto::Status> second = Ask(&video2, &control2, 10);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (proto::Status{0, "Accepted"})) << agent_->Stderr();
  for (int i = 0; i < 2; ++i) {
    std::optional<json> act = journal_->Next([](const json& l) { return Act(l, "click"); });
    ASSERT_TRUE(act) << journal_->Text();
    EXPECT_TRUE(act->value("done", false)) << journal_->Text();
  }
  video1.reset();
  control1.reset();
  video2.reset();
  control2.reset();
  Stop();
}

// The person quits the menu-bar agent, which stops cleanly: the quit waits
// until the agent takes it as its stop, however soon the script starts.
TEST_F(Person, QuittingStopsTheAgentCleanly) {
  // No signal is sent: the scripted quit alone must end the agent with status 0. The journal is
  // read only after the process has exited.
  Start(true, json::array({{{"quit", true}}}));
  EXPECT_EQ(agent_->Wait(), 0) << agent_->Stderr();
  const std::string log = agent_->Stderr();
  EXPECT_NE(log.find("[STOP] agent stopping\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[AGENT] stopped cleanly\n"), std::string::npos) << log;
  std::optional<json> quit = journal_->Next([](const json& l) { return Act(l, "quit"); });
  ASSERT_TRUE(quit) << journal_->Text();
  EXPECT_TRUE(quit->value("done", false)) << journal_->Text();
}

// A person entry with two acts makes the agent refuse the whole sim file. It logs why and goes on
// with its defaults: no GUI session, although the file asks for one. It still listens and exits 0
// on SIGTERM.
TEST(PersonScript, AMalformedListRefusesTheWholeFile) {
  TempDir home;
  WriteSettings(home.path(), false);
  WriteFile(
      home.path() + "/sim.json",
      R"({"gui_session": true, "person": [{"click": "request.allow", "menu": "Disconnect"}]})");
  const int port = FreePort();
  AgentProcess agent(KIV_AGENT_BINARY, {"-port=" + std::to_string(port)},
                     {{"HOME", home.path()}, {"KIV_SIM", home.path() + "/sim.json"}}, home.path());
  ASSERT_TRUE(agent.WaitForStderr("[LISTEN] ")) << agent.Stderr();
  const std::string log = agent.Stderr();
  EXPECT_NE(
      log.find("sim: KIV_SIM file " + home.path() + "/sim.json: person[0] has more than one act"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[STATUS] no GUI session: no menu-bar item"), std::string::npos)
      << "the defaults hold: " << log;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

}  // namespace
}  // namespace kiv::testagent
