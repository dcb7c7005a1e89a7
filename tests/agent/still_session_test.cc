// A still session through the built agent in relay mode: an AI viewer whose
// certificate the relay group issued connects over TLS to the LAN port,
// takes a shot of the simulated display, clicks on it and leaves before the
// agent stops cleanly.
#include <png.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_process.h"
#include "agent/ai_viewer.h"
#include "proto/ai.h"
#include "proto/hello.h"
#include "proto/message.h"
#include "relay/ai_grant.h"
#include "relay/fake_relay.h"
#include "sim/frame_pattern.h"
#include "sim/pixel_buffer.h"
#include "sim/state.h"
#include "viewer/viewer.h"

namespace kiv::testagent {
namespace {

using namespace std::chrono_literals;
using relay::AIGrant;
using relaytest::FakeRelay;
using testviewer::Viewer;

// Set by the build through KIV_AGENT_BINARY; the test starts that executable as a child process.
const std::string kAgent = KIV_AGENT_BINARY;

// Picture, Assist, Control and LAN access.
constexpr int64_t kRights = AIGrant::Picture | AIGrant::Assist | AIGrant::Control | AIGrant::LAN;

// The next message of type T on a channel, skipping others.
template <class T>
std::optional<T> Next(Viewer& viewer, std::chrono::seconds within = 20s) {
  // The deadline is checked only between reads, and each Read waits up to 5 s, so a call with the
  // default 20 s can run to about 25 s.
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    base::Result<proto::Message> msg = viewer.Read(5s);
    // Any failed read, a timeout included, ends the search at once rather than trying again.
    if (!msg.ok()) return std::nullopt;
    if (const T* record = msg->As<T>()) return *record;
  }
  return std::nullopt;
}

// A PNG decoded into the simulated Mac's BGRA pixel buffer (alpha 255), or
// null when it does not decode.
kiv_pixbuf* DecodeToPixbuf(const proto::Bytes& png) {
  png_image image;
  // The simplified libpng API needs a zeroed png_image with its version set before
  // png_image_begin_read_from_memory.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return nullptr;
  // The format is set between begin and finish, so libpng converts whatever the PNG holds into
  // 4-byte BGRA pixels.
  image.format = PNG_FORMAT_BGRA;
  kiv_pixbuf* buffer = kiv_pixbuf_create(static_cast<int>(image.width), static_cast<int>(image.height));
  // The pixbuf's own stride is passed, so each row lands where the buffer expects it, padding
  // included.
  const auto stride = static_cast<png_int_32>(kiv_pixbuf_stride(buffer));
  // On a failed read the buffer is released and null returned; png_image_free below still runs on
  // both paths.
  if (png_image_finish_read(&image, nullptr, kiv_pixbuf_bytes(buffer), stride, nullptr) == 0) {
    kiv_pixbuf_release(buffer);
    buffer = nullptr;
  }
  png_image_free(&image);
  return buffer;
}

// Whether picture holds exactly what the default simulated display shows for
// the content counter stamped into it.
bool ShowsTheDisplay(const kiv_pixbuf* picture) {
  // Without a readable content counter there is nothing to render for comparison, so the picture
  // counts as different.
  const std::optional<uint64_t> content = sim::FrameContent(picture);
  if (!content) return false;
  const sim::Display display = sim::DefaultConfig().Displays.at(0);
  const int width = kiv_pixbuf_width(picture);
  const int height = kiv_pixbuf_height(picture);
  // The expected frame is rendered at the picture's own size, so only the pixels can differ.
  kiv_pixbuf* expected = sim::RenderFrame(display, *content, {}, width, height);
  // A stride mismatch counts as different, since the per-row offset below is shared by both
  // buffers.
  bool same = expected != nullptr && kiv_pixbuf_stride(expected) == kiv_pixbuf_stride(picture);
  for (int y = 0; same && y < height; ++y) {
    // Only width × 4 bytes per row are compared, leaving any row padding out: at 1280 wide that is
    // 5120 bytes.
    const size_t at = static_cast<size_t>(y) * kiv_pixbuf_stride(picture);
    same = std::memcmp(kiv_pixbuf_const_bytes(picture) + at, kiv_pixbuf_const_bytes(expected) + at,
                       static_cast<size_t>(width) * 4) == 0;
  }
  if (expected != nullptr) kiv_pixbuf_release(expected);
  return same;
}

// The mouse button lines of the simulated Mac's input journal.
std::vector<std::string> ButtonLines(const std::string& journal) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(journal));
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 is a prefix test, keeping just type=1 and type=2 mouse lines.
    if (line.rfind("mouse type=1 ", 0) == 0 || line.rfind("mouse type=2 ", 0) == 0) {
      // Everything from " clicks=" on is cut so the expected lines can leave that field out; a
      // line without it stays whole, because find gives npos.
      lines.push_back(line.substr(0, line.find(" clicks=")));
    }
  }
  return lines;
}

TEST(StillSessionBlackBox, AnAIViewerTakesAShotAndClicksOnIt) {
  // The viewer's certificate below is issued by this root with kRights, and the fake relay is
  // built from the same root.
  net::TestCa ca = net::TestCa::Root("relay group").value();
  const net::TlsCertificate cert = AICertificate(ca, kRights);
  FakeRelay relay(AIGroupRelay(ca, cert));

  TempDir home;
  WriteSettings(home.path(), false);
  const std::string folder = home.path() + "/Library/Application Support/KivRemote/relay";
  WriteRelaySettings(home.path(), relay);
  const std::string journal = home.path() + "/input.journal";
  // The simulator config turns on a GUI session and writes input events to the journal read by
  // ButtonLines.
  WriteFile(home.path() + "/sim.json", R"({"gui_session": true, "input": {"journal": ")" + journal + R"("}})");
  const int port = FreePort();
  AgentProcess agent(kAgent, {"-port=" + std::to_string(port)},
                     {{"HOME", home.path()}, {"KIV_SIM", home.path() + "/sim.json"}}, home.path());
  ASSERT_TRUE(agent.WaitForStderr("[LISTEN] ")) << agent.Stderr();
  ASSERT_TRUE(relay.NextLogin(20s)) << agent.Stderr();
  // Polls up to 1000 × 20 ms, about 20 s, until the agent has written the AI group into
  // relay-cas.json; the assertion below reports stderr if it never does.
  for (int i = 0; i < 1000 && ReadFile(folder + "/relay-cas.json").find(kAIGroup) == std::string::npos; i++) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(ReadFile(folder + "/relay-cas.json").find(kAIGroup), std::string::npos) << agent.Stderr();

  testviewer::Options options;
  options.certificate = cert;
  const proto::SessionID id = testviewer::IDOf(3);
  std::unique_ptr<Viewer> video = Viewer::Dial("127.0.0.1:" + std::to_string(port), options).value();
  // Send yields an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(video->Send(testviewer::StillHello(id, proto::ChannelRole::Video)));
  base::Result<proto::Status> accepted = video->ReadAnswer(nullptr, 20s);
  ASSERT_TRUE(accepted.ok()) << accepted.error().Text();
  ASSERT_EQ(*accepted, (proto::Status{0, "Accepted"})) << accepted->Text << "\n" << agent.Stderr();
  std::unique_ptr<Viewer> control = Viewer::Dial("127.0.0.1:" + std::to_string(port), options).value();
  ASSERT_FALSE(control->Send(testviewer::StillHello(id, proto::ChannelRole::Control)));
  base::Result<proto::Status> answer = control->ReadAnswer(nullptr, 20s);
  // When the control channel's first answer has code 3, the final status follows, read with a
  // longer 40 s wait.
  if (answer.ok() && answer->Code == 3) answer = control->ReadStatus(40s);
  ASSERT_TRUE(answer.ok()) << answer.error().Text() << "\n" << agent.Stderr();
  ASSERT_EQ(*answer, (proto::Status{0, "Accepted"})) << agent.Stderr();
  EXPECT_EQ(Next<proto::Status>(*control), (proto::Status{0, "Still session ready."})) << agent.Stderr();

  proto::AIRequest shot;
  shot.Operation = "shot";
  ASSERT_FALSE(control->Send(shot));
  // Next skips any other message types the control channel carries before the result.
  std::optional<proto::AIResult> picture = Next<proto::AIResult>(*control);
  ASSERT_TRUE(picture) << agent.Stderr();
  ASSERT_EQ(picture->Status, "ok") << picture->Error;
  // 1280 × 800 on screen 1 is the size the simulated display is expected to report.
  EXPECT_EQ(picture->Width, 1280);
  EXPECT_EQ(picture->Height, 800);
  EXPECT_EQ(picture->Screen, 1);
  kiv_pixbuf* decoded = DecodeToPixbuf(picture->PNG);
  ASSERT_NE(decoded, nullptr);
  EXPECT_TRUE(ShowsTheDisplay(decoded)) << "the picture is the display's frame, pixel for pixel";
  kiv_pixbuf_release(decoded);

  proto::AIRequest click;
  click.Operation = "click";
  // Frame and Generation are copied from the shot so the click is tied to the picture it was aimed
  // at.
  click.Frame = picture->Frame;
  click.Generation = picture->Generation;
  click.X = 300;
  click.Y = 200;
  ASSERT_FALSE(control->Send(click));
  std::optional<proto::AIResult> clicked = Next<proto::AIResult>(*control);
  ASSERT_TRUE(clicked) << agent.Stderr();
  EXPECT_EQ(clicked->Status, "ok") << clicked->Error;
  // Pixel (300, 200) of a display at scale 1: the middle of that point.
  EXPECT_EQ(ButtonLines(journal), (std::vector<std::string>{"mouse type=1 x=300.5 y=200.5 button=0",
                                                            "mouse type=2 x=300.5 y=200.5 button=0"}));

  (void)control->Close();
  (void)video->Close();
  // The agent must exit with status 0 after SIGTERM, with both channels already closed.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

}  // namespace
}  // namespace kiv::testagent
