/*
 * Runs one sync link as three loops plus a closer task. The receive loop reads messages and
 * dispatches them through handle, keeping the single transfer in progress in an optional
 * receiving. It never writes: its acknowledgements and free-space reports go through reply into
 * replies_, which replyLoop sends. Acknowledgements from the viewer pass through acks_ to the send
 * loop. The send loop pops jobs from the queue (order_ for order, jobs_ keyed by lower-case name),
 * hashes each file, offers it, streams chunks paced by pacer_ and waits for the final
 * acknowledgement. Every loop ends through fail, which keeps the first real error and cancels ctx_
 * so that the others stop.
 */
#include "kivsync/link.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/unicode.h"
#include "kivsync/hash.h"
#include "net/pipe.h"
#include "proto/types.h"

namespace kiv::kivsync {
namespace {

// At most one non-final Progress record per transfer in each 250 ms.
constexpr Duration kReportEvery = std::chrono::milliseconds(250);
// Hashing reads the file in 256 KiB pieces into buf_.
constexpr size_t kHashPiece = 256 * 1024;
// A file whose offer ends in a mismatch is offered again with a fresh hash, up to three offers in
// all.
constexpr int kAttempts = 3;
// Replies a viewer that reads nothing can leave waiting: a well-behaved one
// leaves at most a few, as it waits for each transfer's last acknowledgement.
constexpr size_t kMaxReplies = 64;

// Ends caused by the peer closing, or by the link closing its own connection, count as orderly, so
// fail records none of them.
bool Benign(const base::Error& err) {
  return !err || err.Is(base::ErrEOF()) || err.Is(base::ErrClosed()) || err.Is(net::ErrClosedPipe());
}

// Fills buf from file; a file that ends first is base::ErrUnexpectedEOF().
base::Error ReadFull(SendFile& file, std::span<uint8_t> buf) {
  // Loops because Read may return fewer bytes than asked.
  size_t done = 0;
  while (done < buf.size()) {
    KIV_ASSIGN_OR_RETURN(size_t n, file.Read(buf.subspan(done)));
    // A zero-byte read before buf is full means the file is shorter than expected.
    if (n == 0) return base::ErrUnexpectedEOF();
    done += n;
  }
  return base::Error();
}

}  // namespace

// A single static object, so Is compares every Commit error against the same sentinel.
const base::Error& ErrSyncStopped() {
  static const base::Error err = base::Error::Sentinel("sync stopped");
  return err;
}

// The transfer being received; at most one at a time.
struct Link::receiving {
  // The viewer's id; chunks and cancels for any other id are ignored.
  uint32_t id = 0;
  std::string name;
  int64_t size = 0;
  Digest sum{};
  // Bytes passed to in so far, and also the offset the next chunk must carry.
  int64_t written = 0;
  std::unique_ptr<Incoming> in;  // none when the offer was refused
  // Set once the final acknowledgement is queued. After that, late chunks and cancels for id are
  // ignored, and a new offer may replace this one.
  bool over = false;
  // Default-constructed, so the first progress acknowledgement always reports.
  TimePoint lastReport;
  TimePoint started;
};

// How one outgoing job ended.
struct Link::outcome {
  // Stays 0 in failed outcomes, where err carries the cause instead.
  uint8_t status = 0;
  int64_t bytes = 0;
  int64_t size = 0;
  base::Error err;
  bool removed = false;
};

namespace {

// The outcome of a job that reached a final status, with bytes acknowledged and the file's size.
Link::outcome ended(uint8_t status, int64_t bytes, int64_t size) {
  Link::outcome out;
  out.status = status;
  out.bytes = bytes;
  out.size = size;
  return out;
}

Link::outcome failed(int64_t size, const base::Error& err) {
  Link::outcome out;
  out.size = size;
  out.err = err;
  return out;
}

kivsync::Progress outgoing(const Job& job, int64_t bytes, int64_t size, TimePoint started) {
  kivsync::Progress p;
  p.Outgoing = true;
  p.Distribution = job.Distribution;
  p.Name = job.Name;
  p.Bytes = bytes;
  p.Size = size;
  p.Started = started;
  return p;
}

}  // namespace

kivsync::Progress Link::incoming(const receiving& cur) {
  kivsync::Progress p;
  p.Name = cur.name;
  p.Bytes = cur.written;
  p.Size = cur.size;
  p.Started = cur.started;
  return p;
}

Link::Link(const base::Context& ctx, LinkConfig cfg, base::Clock& clock)
    : cfg_(std::move(cfg)), clock_(clock), high_(cfg_.High) {
  // A child of ctx, so cancel_ ends the link without touching the caller's context.
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
}

Link::~Link() {
  // Cancelling and closing unblock any Read or Send in progress, so tasks_.Wait can return.
  cancel_();
  static_cast<void>(cfg_.Peer->Conn->Close());
  tasks_.Wait();
}

std::shared_ptr<Link> StartLink(const base::Context& ctx, LinkConfig cfg, base::Clock& clock) {
  auto link = std::make_shared<Link>(ctx, std::move(cfg), clock);
  link->start();
  return link;
}

// The last task closes the channel once the link's context ends, which ends
// a loop blocked on it, and raises done when the loops have returned. Every
// loop's end cancels the context, so it always gets there.
void Link::start() {
  // Set before any task starts, so the closer task cannot find the count at zero too early.
  loops_.Add(3);
  tasks_.Go([this] {
    fail(receiveLoop());
    loops_.Done();
  });
  tasks_.Go([this] {
    fail(sendLoop());
    loops_.Done();
  });
  tasks_.Go([this] {
    fail(replyLoop());
    loops_.Done();
  });
  tasks_.Go([this] {
    base::Wait(ctx_.Done());
    // Closing the connection wakes a receive loop blocked in Read and a send blocked on a full
    // connection.
    static_cast<void>(cfg_.Peer->Conn->Close());
    loops_.WaitZero();
    done_.Set();
  });
}

void Link::fail(const base::Error& err) {
  // Errors that arrive after ctx_ was cancelled come from the shutdown itself, so only the first
  // error before cancellation is kept.
  if (!Benign(err) && !ctx_.Err()) {
    std::lock_guard<std::mutex> lock(errMu_);
    if (!err_) err_ = err;
  }
  // Any loop's end, orderly or not, cancels ctx_, which stops the others.
  cancel_();
}

void Link::Stop() {
  cancel_();
  static_cast<void>(cfg_.Peer->Conn->Close());
  done_.WaitSet();
}

base::Error Link::Err() const {
  std::lock_guard<std::mutex> lock(errMu_);
  return err_;
}

void Link::report(const kivsync::Progress& p) {
  if (cfg_.Progress) cfg_.Progress(p);
}

base::Error Link::sendFree() {
  if (!cfg_.FreeBytes) return base::Error();
  return cfg_.Peer->Send(proto::SyncFree{cfg_.FreeBytes()});
}

base::Error Link::replyFree() {
  if (!cfg_.FreeBytes) return base::Error();
  return reply(proto::SyncFree{cfg_.FreeBytes()});
}

namespace {

// Whether next can stand for last: both progress acknowledgements of one
// transfer, or both free-space reports, the newer carrying all there is.
bool Supersedes(const proto::Message& next, const proto::Message& last) {
  // For example, two unsent progress acknowledgements of id 5 saying 3 and 9 collapse into the one
  // saying 9. Two free reports collapse into the newer.
  if (next.As<proto::SyncFree>() && last.As<proto::SyncFree>()) return true;
  const auto* a = next.As<proto::SyncAck>();
  const auto* b = last.As<proto::SyncAck>();
  return a && b && a->Status == kStatusProgress && b->Status == kStatusProgress && a->ID == b->ID;
}

}  // namespace

base::Error Link::reply(proto::Message msg) {
  {
    std::lock_guard<std::mutex> lock(replyMu_);
    // Merging stops a stream of progress acknowledgements from filling the queue while the reply
    // task is blocked.
    if (!replies_.empty() && Supersedes(msg, replies_.back())) {
      replies_.back() = std::move(msg);
    } else if (replies_.size() >= kMaxReplies) {
      return base::Error("too many sync replies waiting");
    } else {
      replies_.push_back(std::move(msg));
    }
  }
  replyWake_.Notify();
  return base::Error();
}

base::Error Link::replyLoop() {
  for (;;) {
    std::optional<proto::Message> next;
    {
      std::lock_guard<std::mutex> lock(replyMu_);
      // Popped under the lock but sent outside it, so reply callers never wait on a slow Send.
      if (!replies_.empty()) {
        next = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    if (next) {
      KIV_RETURN_IF_ERROR(cfg_.Peer->Send(*next));
    } else if (base::Wait(ctx_.Done(), replyWake_) == 0) {
      return base::Error();
    }
  }
}

// Receiving.

base::Error Link::receiveLoop() {
  std::optional<receiving> cur;
  // The first free-space report is queued before any message is read.
  base::Error err = replyFree();
  while (!err) {
    base::Result<proto::Message> msg = cfg_.Peer->Read();
    if (!msg.ok()) {
      err = msg.error();
      break;
    }
    err = handle(*msg, cur);
  }
  // A transfer cut off midway is aborted here, so its Incoming still gets its one Abort.
  if (cur && !cur->over && cur->in) cur->in->Abort();
  return err;
}

base::Error Link::handle(const proto::Message& msg, std::optional<receiving>& cur) {
  if (const auto* m = msg.As<proto::SyncChunk>()) {
    // Chunks of an unknown, refused or finished transfer are dropped without error, since the
    // viewer may have sent them before it read the final acknowledgement.
    if (!cur || cur->id != m->ID || cur->over) return base::Error();
    return chunk(*m, *cur);
  }
  if (const auto* m = msg.As<proto::SyncAck>()) {
    proto::SyncAck ack = *m;
    // The send task drains acks_, which holds 1024. A full queue ends the link.
    if (!acks_.TryPush(ack)) return base::Error("too many sync acknowledgements");
    return base::Error();
  }
  if (const auto* m = msg.As<proto::SyncCancel>()) {
    // Cancelling the live transfer ends it with status stopped. Other cancels are ignored.
    if (cur && cur->id == m->ID && !cur->over) return finish(*cur, kStatusStopped);
    return base::Error();
  }
  if (const auto* m = msg.As<proto::SyncPriority>()) {
    if (!cfg_.Priority) return base::Error("unexpected sync priority");
    // The send task reads high_ to size its next chunk.
    high_.store(m->High);
    cfg_.Priority(m->High);
    return base::Error();
  }
  if (const auto* m = msg.As<proto::SyncFree>()) {
    if (!cfg_.Free) return base::Error("unexpected sync free space");
    cfg_.Free(m->Bytes);
    return base::Error();
  }
  if (const auto* m = msg.As<proto::SyncRemove>()) {
    if (!cfg_.Remove || !proto::ValidSyncName(m->Name)) return base::Error("unexpected sync removal");
    cfg_.Remove(m->Name);
    return base::Error();
  }
  if (const auto* m = msg.As<proto::SyncOffer>()) return offer(*m, cur);
  return base::Error(fmt::format("unexpected message {} on the sync connection", proto::MsgTypeName(msg.Type())));
}

base::Error Link::offer(const proto::SyncOffer& msg, std::optional<receiving>& cur) {
  if (!cfg_.Sink) return base::Error("unexpected sync offer");
  // A second offer while one is live is a protocol error. Once the earlier one is over, the new
  // offer replaces it.
  if (cur && !cur->over) return base::Error("sync offer before the previous transfer ended");
  cur.emplace();
  cur->id = msg.ID;
  cur->name = msg.Name;
  cur->sum = msg.SHA256;
  cur->started = clock_.Now();
  uint8_t status = kStatusProgress;
  if (!proto::ValidSyncName(msg.Name)) {
    status = kStatusInvalidName;
  } else if (msg.Size > static_cast<uint64_t>(kMaxFileSize)) {
    status = kStatusTooLarge;
  } else {
    cur->size = static_cast<int64_t>(msg.Size);
    std::tie(cur->in, status) = cfg_.Sink->Begin(msg.Name, cur->size, msg.SHA256);
  }
  // A Sink that accepts without returning a file counts as a local failure.
  if (status == kStatusProgress && !cur->in) status = kStatusLocalFailure;
  if (status != kStatusProgress) return finish(*cur, status);
  // No chunk will come for an empty file, so it is verified and committed at once.
  if (cur->size == 0) return complete(*cur);
  return base::Error();
}

base::Error Link::chunk(const proto::SyncChunk& msg, receiving& cur) {
  const auto size = static_cast<int64_t>(msg.Data.size());
  // The offset must equal written, and the data must not pass size. With size 6 and written 3, a
  // chunk at offset 3 with 3 bytes passes, while one at offset 0 or with 4 bytes ends the link.
  if (msg.Offset != static_cast<uint64_t>(cur.written) || cur.written + size > cur.size) {
    return base::Error("sync chunk out of order");
  }
  // A failed write refuses the transfer with status 3 but keeps the link running.
  if (!cur.in->Write(msg.Data.span()).ok()) return finish(cur, kStatusLocalFailure);
  cur.written += size;
  // The last chunk gets no progress acknowledgement, only the final one.
  if (cur.written == cur.size) return complete(cur);
  KIV_RETURN_IF_ERROR(reply(proto::SyncAck{cur.id, static_cast<uint64_t>(cur.written), kStatusProgress}));
  const TimePoint now = clock_.Now();
  if (now - cur.lastReport >= kReportEvery) {
    cur.lastReport = now;
    report(incoming(cur));
  }
  return base::Error();
}

base::Error Link::complete(receiving& cur) {
  // Verifying before Commit means content with a mismatched sum is never published.
  base::Result<bool> match = cur.in->Verify(cur.sum);
  if (!match.ok()) return finish(cur, kStatusLocalFailure);
  if (!*match) return finish(cur, kStatusMismatch);
  base::Result<std::string> stored = cur.in->Commit();
  if (!stored.ok()) {
    return finish(cur, stored.error().Is(ErrSyncStopped()) ? kStatusStopped : kStatusLocalFailure);
  }
  // Set before finish, so finish does not abort a committed file.
  cur.over = true;
  return finish(cur, kStatusStored, *stored);
}

base::Error Link::finish(receiving& cur, uint8_t status, const std::string& stored) {
  if (!cur.over && status != kStatusStored && cur.in) cur.in->Abort();
  cur.over = true;
  kivsync::Progress p = incoming(cur);
  p.Final = true;
  p.Status = status;
  p.Stored = stored;
  report(p);
  // The final acknowledgement is queued before the free-space report, so the viewer reads them in
  // that order.
  KIV_RETURN_IF_ERROR(reply(proto::SyncAck{cur.id, static_cast<uint64_t>(cur.written), status}));
  return replyFree();
}

// The queue.

bool Link::push(const std::string& name, bool remove, uint64_t distribution, OpenFunc open) {
  // "A.TXT" and "a.txt" share one job, and the job keeps the case of the latest push.
  const std::string key = base::unicode::ToLower(name);
  {
    std::lock_guard<std::mutex> lock(queueMu_);
    auto it = jobs_.find(key);
    if (it == jobs_.end()) {
      // Only new names count against the limit, so replacing a queued name succeeds even with 512
      // queued.
      if (order_.size() >= kMaxQueued) return false;
      order_.push_back(key);
      it = jobs_.emplace(key, Job{}).first;
    }
    // Replaced in place, the job keeps its position in order_.
    it->second = Job{name, remove, distribution, std::move(open)};
  }
  wake_.Notify();
  return true;
}

void Link::drop(const std::string& name) {
  const std::string key = base::unicode::ToLower(name);
  std::lock_guard<std::mutex> lock(queueMu_);
  // order_ is searched only when the key was present, which keeps it in step with jobs_.
  if (jobs_.erase(key) == 0) return;
  order_.erase(std::find(order_.begin(), order_.end(), key));
}

bool Link::waiting(const std::string& name) {
  const std::string key = base::unicode::ToLower(name);
  std::lock_guard<std::mutex> lock(queueMu_);
  return jobs_.contains(key);
}

std::optional<Job> Link::pop(const base::Context& ctx) {
  while (!ctx.Err()) {
    {
      std::lock_guard<std::mutex> lock(queueMu_);
      if (!order_.empty()) {
        // order_ and jobs_ hold the same keys, so the lookup finds the job.
        auto it = jobs_.find(order_.front());
        order_.pop_front();
        Job job = std::move(it->second);
        jobs_.erase(it);
        return job;
      }
    }
    // Sleeps until a push or the end of ctx, then checks again.
    base::Wait(ctx.Done(), wake_);
  }
  return std::nullopt;
}

// Sending.

base::Error Link::sendLoop() {
  // Sized once to hold both a hashing piece and the largest chunk.
  buf_.resize(std::max<size_t>(kHashPiece, kHighChunk));
  for (;;) {
    std::optional<Job> job = pop(ctx_);
    if (!job) return base::Error();
    const TimePoint started = clock_.Now();
    KIV_ASSIGN_OR_RETURN(outcome out, sendJob(*job, started));
    // A job that ended stopped without error is not reported. When it was cancelled because its
    // name was queued again, the newer job reports instead.
    if (out.status == kStatusStopped && !out.err) continue;
    kivsync::Progress p = outgoing(*job, out.bytes, out.size, started);
    p.Final = true;
    p.Status = out.status;
    p.Err = out.err;
    p.Removed = out.removed;
    report(p);
    // A free-space report follows every reported job.
    KIV_RETURN_IF_ERROR(sendFree());
  }
}

base::Result<Link::outcome> Link::sendJob(const Job& job, TimePoint started) {
  if (job.Remove) {
    // A removal is a single message; no acknowledgement is awaited.
    KIV_RETURN_IF_ERROR(cfg_.Peer->Send(proto::SyncRemove{job.Name}));
    outcome out;
    out.removed = true;
    return out;
  }
  outcome last;
  // Each attempt reopens and rehashes the file, so a retried offer carries the file's current sum.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    base::Result<Opened> opened = job.Open();
    if (!opened.ok()) return failed(0, opened.error());
    SendFile& file = *opened->file;
    const int64_t size = opened->size;
    // Reported too large without reading any of the file.
    if (size > kMaxFileSize) return ended(kStatusTooLarge, 0, size);
    Hasher hasher;
    int64_t total = 0;
    base::Error err;
    for (;;) {
      // Checked for each piece, so a long hash stops soon after the link ends.
      if (ctx_.Err()) return ctx_.Err();
      base::Result<size_t> n = file.Read(std::span(buf_.data(), kHashPiece));
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      hasher.Update(std::span(buf_.data(), *n));
      total += static_cast<int64_t>(*n);
    }
    // The size from Open must match what was read. For example, a file of size 3 that reads "abc+"
    // totals 4 and fails instead of being offered.
    if (!err && total != size) err = base::Error("file changed while it was read");
    // Rewinding makes the chunks start at offset 0 after hashing.
    if (!err) err = file.Rewind();
    if (err) {
      // A failure caused by the link ending returns the context's error, which ends the send loop
      // instead of reporting the job as failed.
      if (ctx_.Err()) return ctx_.Err();
      return failed(size, err);
    }
    // A new id for every offer, retries included, so stray chunks and acknowledgements of earlier
    // offers never match.
    const uint32_t id = ++nextID_;
    KIV_RETURN_IF_ERROR(cfg_.Peer->Send(proto::SyncOffer{id, static_cast<uint64_t>(size), hasher.Final(), job.Name}));
    KIV_ASSIGN_OR_RETURN(last, stream(id, file, size, job, started));
    // Only a mismatch retries. Any other status, or a third mismatch, returns the last outcome.
    if (last.status != kStatusMismatch) break;
  }
  return last;
}

base::Result<Link::outcome> Link::stream(uint32_t id, SendFile& file, int64_t size, const Job& job,
                                         TimePoint started) {
  pacer_.begin();
  const roomWait wait{clock_, ctx_, acks_, high_, cfg_.Busy};
  TimePoint lastReport;
  int64_t offset = 0;
  while (offset < size) {
    // The name was queued again. The transfer is cancelled, and the loop below still waits for the
    // viewer's final acknowledgement.
    if (waiting(job.Name)) {
      KIV_RETURN_IF_ERROR(cfg_.Peer->Send(proto::SyncCancel{id}));
      break;
    }
    // The chunk size follows high_, which the viewer may change during a transfer.
    const int64_t piece = pacer::chunk(high_.load());
    // A final acknowledgement returned while waiting for room ends the transfer with its status.
    KIV_ASSIGN_OR_RETURN(std::optional<proto::SyncAck> last, waitRoom(pacer_, wait, piece, id));
    if (last) return ended(last->Status, static_cast<int64_t>(last->Written), size);
    const auto n = static_cast<size_t>(std::min(size - offset, piece));
    // A file that ends early is cancelled instead of sending short data.
    if (ReadFull(file, std::span(buf_.data(), n))) {
      KIV_RETURN_IF_ERROR(cfg_.Peer->Send(proto::SyncCancel{id}));
      break;
    }
    // The message is written before Send returns, so it may refer into the
    // reused buffer.
    const proto::Bytes data(nullptr, buf_.data(), n);
    KIV_RETURN_IF_ERROR(cfg_.Peer->Send(proto::SyncChunk{id, static_cast<uint64_t>(offset), data}));
    offset += static_cast<int64_t>(n);
    const TimePoint now = clock_.Now();
    pacer_.sent(offset, now);
    if (now - lastReport >= kReportEvery) {
      lastReport = now;
      // Reports bytes acknowledged, not bytes sent.
      report(outgoing(job, pacer_.acked(), size, started));
    }
  }
  // After the last chunk or a cancel, reads acknowledgements until the final one for id. Progress
  // acknowledgements still feed the pacer, and those of earlier ids are skipped.
  for (;;) {
    std::optional<proto::SyncAck> ack;
    if (base::Wait(ctx_.Done(), acks_.Receive(&ack)) == 0) return ctx_.Err();
    if (!ack || ack->ID != id) continue;
    if (ack->Status == kStatusProgress) {
      pacer_.ack(static_cast<int64_t>(ack->Written), clock_.Now());
      continue;
    }
    return ended(ack->Status, static_cast<int64_t>(ack->Written), size);
  }
}

}  // namespace kiv::kivsync
