#ifndef KIV_KIVSYNC_LINK_H_
#define KIV_KIVSYNC_LINK_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/sync.h"
#include "kivsync/folder.h"
#include "kivsync/pacer.h"
#include "kivsync/send_file.h"
#include "transport/peer.h"

namespace kiv::kivsync {

// Acknowledgement statuses, in both directions.
inline constexpr uint8_t kStatusProgress = 0;
inline constexpr uint8_t kStatusStored = 1;
inline constexpr uint8_t kStatusMismatch = 2;
inline constexpr uint8_t kStatusLocalFailure = 3;
inline constexpr uint8_t kStatusInvalidName = 4;
inline constexpr uint8_t kStatusTooLarge = 5;
inline constexpr uint8_t kStatusStopped = 6;
inline constexpr uint8_t kStatusTooMany = 7;

// The largest file either side takes: 2^31 bytes, that size included.
inline constexpr int64_t kMaxFileSize = int64_t{1} << 31;
// Names a link's send queue holds at most.
inline constexpr size_t kMaxQueued = 512;

// "sync stopped": a Commit that fails with it is answered with status 6.
const base::Error& ErrSyncStopped();

// One file being received, made by the Sink. The link's receive task alone
// uses it, and calls Abort or a successful Commit exactly once in the end.
class Incoming {
 public:
  virtual ~Incoming() = default;
  // Discards what arrived.
  virtual void Abort() = 0;
  // Publishes the file and answers the name it is stored under.
  virtual base::Result<std::string> Commit() = 0;
  // Whether the whole content has the SHA-256 sum.
  virtual base::Result<bool> Verify(const Digest& sum) = 0;
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// Stores what a link receives. Begin is called on the link's receive task.
class Sink {
 public:
  virtual ~Sink() = default;
  // A new incoming file and status 0, or no file and the status that
  // refuses the offer (3, 6 or 7).
  virtual std::pair<std::unique_ptr<Incoming>, uint8_t> Begin(const std::string& name, int64_t size,
                                                              const Digest& sum) = 0;
};

// What a link reports of its transfers to its owner.
struct Progress {
  bool Outgoing = false;
  uint64_t Distribution = 0;
  std::string Name;
  int64_t Bytes = 0;  // written (incoming) or acknowledged (outgoing)
  int64_t Size = 0;
  bool Final = false;
  uint8_t Status = 0;
  std::string Stored;  // the name an incoming file was published under
  base::Error Err;     // an outgoing job's error
  bool Removed = false;
  TimePoint Started;
};

// A file to send and its size.
struct Opened {
  std::unique_ptr<SendFile> file;
  int64_t size = 0;
};
using OpenFunc = std::function<base::Result<Opened>()>;

// One queued send.
struct Job {
  std::string Name;  // with its case
  bool Remove = false;
  uint64_t Distribution = 0;
  OpenFunc Open;
};

// What a link is started with. Absent callbacks make the viewer's matching
// message a protocol error (Sink, Remove, Free, Priority), or switch the
// feature off (FreeBytes: no SyncFree is sent; Busy: never busy; Progress:
// nothing reported).
struct LinkConfig {
  std::shared_ptr<transport::Peer> Peer;
  std::shared_ptr<kivsync::Sink> Sink;
  std::function<void(const std::string&)> Remove;
  std::function<void(uint64_t)> Free;
  std::function<uint64_t()> FreeBytes;
  std::function<void(bool)> Priority;
  bool High = false;
  std::function<Duration()> Busy;
  std::function<void(const kivsync::Progress&)> Progress;
};

// One viewer's open sync channel: receives the files the viewer offers into
// the Sink and sends the queued files one after another, paced. Runs a
// receive task, a send task and a reply task from StartLink until its context
// ends, the viewer closes the channel or the first error, and a fourth task
// that closes the channel when the link ends; all four are joined before it
// goes. The receive task never writes: its acknowledgements and free-space
// reports wait for the reply task, so that when both ends send at once and
// every buffer between them is full, each end still reads what the other
// writes. push and drop may be called from any thread (the queue's lock is
// innermost: nothing else is locked under it); so may Stop, Done and Err.
class Link {
 public:
  struct outcome;

  Link(const base::Context& ctx, LinkConfig cfg, base::Clock& clock);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // Stops the link and waits for its tasks.
  ~Link();

  // Cancels the link, closes the channel's connection and waits until the
  // link has ended. Not from the link's own callbacks.
  void Stop();
  // Set once both tasks have ended.
  base::Event& Done() { return done_; }
  // The first error that ended the link; none for an orderly end.
  base::Error Err() const;

  // Queues a send of name (one job per lower-case name: a queued name's job
  // is replaced in place). False when 512 other names are queued.
  bool push(const std::string& name, bool remove, uint64_t distribution, OpenFunc open);
  // Removes name's job, if queued.
  void drop(const std::string& name);
  // The first job, waiting for one; none once ctx ends.
  std::optional<Job> pop(const base::Context& ctx);
  // Whether a job for name is queued.
  bool waiting(const std::string& name);

 private:
  struct receiving;
  friend std::shared_ptr<Link> StartLink(const base::Context&, LinkConfig, base::Clock&);

  static kivsync::Progress incoming(const receiving& cur);

  void start();
  void fail(const base::Error& err);
  base::Error receiveLoop();
  base::Error handle(const proto::Message& msg, std::optional<receiving>& cur);
  base::Error offer(const proto::SyncOffer& msg, std::optional<receiving>& cur);
  base::Error chunk(const proto::SyncChunk& msg, receiving& cur);
  base::Error complete(receiving& cur);
  base::Error finish(receiving& cur, uint8_t status, const std::string& stored = {});
  base::Error sendFree();
  // Queues msg for the reply task; a progress acknowledgement or free-space
  // report replaces one of its kind left last in the queue.
  base::Error reply(proto::Message msg);
  base::Error replyFree();
  base::Error replyLoop();
  void report(const kivsync::Progress& p);
  base::Error sendLoop();
  base::Result<outcome> sendJob(const Job& job, TimePoint started);
  base::Result<outcome> stream(uint32_t id, SendFile& file, int64_t size, const Job& job, TimePoint started);

  const LinkConfig cfg_;
  base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  std::mutex queueMu_;
  std::deque<std::string> order_;              // under queueMu_
  std::unordered_map<std::string, Job> jobs_;  // under queueMu_
  base::Signal wake_;

  base::Queue<proto::SyncAck> acks_{1024};
  std::mutex replyMu_;
  std::deque<proto::Message> replies_;  // under replyMu_
  base::Signal replyWake_;
  std::atomic<bool> high_;
  base::WaitGroup loops_;
  base::Event done_;
  mutable std::mutex errMu_;
  base::Error err_;  // under errMu_

  // The send task's own.
  pacer pacer_;
  uint32_t nextID_ = 0;
  std::vector<uint8_t> buf_;

  base::TaskGroup tasks_;  // last: joined before the rest goes
};

// Starts a link on ctx with cfg, on the system clock unless told otherwise.
std::shared_ptr<Link> StartLink(const base::Context& ctx, LinkConfig cfg, base::Clock& clock = base::SystemClock());

}  // namespace kiv::kivsync

#endif  // KIV_KIVSYNC_LINK_H_
