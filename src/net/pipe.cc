/*
 * An in-memory Conn pair that hands bytes straight from a writer's buffer to the reader. Both ends
 * share one PipeState: each side writes into its own lane and reads from the other's, and every
 * change is followed by notify_all on the single condition variable so each waiter rechecks its
 * own condition. A Write publishes its span in the lane and blocks until the peer's Reads have
 * drained it.
 */
#include "net/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace kiv::net {

namespace {

// One direction of the pipe: the write on offer and the writer that owns it.
struct Lane {
  // The unread rest of the current writer's data; it points into the caller's buffer, which stays
  // valid because Write clears it before returning.
  std::span<const uint8_t> offer;
  // Set while a Write owns the lane, so later writers on the same end wait their turn.
  bool writerActive = false;
};

// State shared by both ends, guarded by one mutex so that a close or a
// deadline change wakes every waiter on the one condition variable.
struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  Lane lanes[2];
  bool closed[2] = {false, false};
  Deadline readDeadline[2];
  Deadline writeDeadline[2];
};

bool Passed(Deadline d) { return d != Deadline{} && std::chrono::steady_clock::now() >= d; }

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<PipeState> state, int side) : state_(std::move(state)), side_(side) {}
  // Closing on destruction wakes a peer blocked on this end; the error from an end already closed
  // is dropped.
  ~PipeEnd() override { static_cast<void>(Close()); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(state_->mu);
    Lane& lane = state_->lanes[1 - side_];
    for (;;) {
      if (state_->closed[side_]) return base::ErrClosed();
      if (Passed(state_->readDeadline[side_])) return base::ErrTimeout();
      // Close and deadline are checked first, so an empty buffer still fails on a closed or
      // timed-out end.
      if (buf.empty()) return size_t{0};
      if (!lane.offer.empty()) break;
      // Bytes already on offer are read before the peer's close is reported as EOF.
      if (state_->closed[1 - side_]) return base::ErrEOF();
      WaitUntil(lock, state_->readDeadline[side_]);
    }
    size_t n = std::min(buf.size(), lane.offer.size());
    std::memcpy(buf.data(), lane.offer.data(), n);
    // A smaller buffer leaves the rest on offer: a 6-byte write read with a 4-byte buffer leaves 2
    // bytes and the writer keeps waiting.
    lane.offer = lane.offer.subspan(n);
    state_->cv.notify_all();
    return n;
  }

  base::Error Write(std::span<const uint8_t> data) override {
    std::unique_lock lock(state_->mu);
    Lane& lane = state_->lanes[side_];
    while (lane.writerActive) {
      KIV_RETURN_IF_ERROR(WriteBlocked());
      WaitUntil(lock, state_->writeDeadline[side_]);
    }
    // Checked even when no writer was ahead, so a closed end or passed deadline stops the write
    // before anything is offered.
    KIV_RETURN_IF_ERROR(WriteBlocked());
    lane.writerActive = true;
    lane.offer = data;
    state_->cv.notify_all();
    base::Error err;
    while (!lane.offer.empty()) {
      if ((err = WriteBlocked())) break;
      WaitUntil(lock, state_->writeDeadline[side_]);
    }
    // Withdrawing the offer on failure means a timed-out or closed write delivers nothing more to
    // the reader.
    lane.offer = {};
    lane.writerActive = false;
    state_->cv.notify_all();
    return err;
  }

  base::Error Close() override {
    std::lock_guard lock(state_->mu);
    if (state_->closed[side_]) return base::ErrClosed();
    state_->closed[side_] = true;
    state_->cv.notify_all();
    return {};
  }

  base::Error SetReadDeadline(Deadline deadline) override {
    return SetOne(state_->readDeadline[side_], deadline);
  }

  base::Error SetWriteDeadline(Deadline deadline) override {
    return SetOne(state_->writeDeadline[side_], deadline);
  }

  std::string LocalAddr() const override { return "pipe"; }
  std::string RemoteAddr() const override { return "pipe"; }

 private:
  // Why a writer must stop now, if it must; called with the mutex held.
  base::Error WriteBlocked() const {
    if (state_->closed[side_]) return base::ErrClosed();
    if (state_->closed[1 - side_]) return ErrClosedPipe();
    if (Passed(state_->writeDeadline[side_])) return base::ErrTimeout();
    return {};
  }

  void WaitUntil(std::unique_lock<std::mutex>& lock, Deadline deadline) {
    if (deadline == Deadline{}) {
      state_->cv.wait(lock);
    } else {
      state_->cv.wait_until(lock, deadline);
    }
  }

  base::Error SetOne(Deadline& slot, Deadline deadline) {
    std::lock_guard lock(state_->mu);
    if (state_->closed[side_]) return base::ErrClosed();
    slot = deadline;
    state_->cv.notify_all();
    return {};
  }

  std::shared_ptr<PipeState> state_;
  int side_;
};

}  // namespace

// Allocated once and never freed, so the reference stays usable during static destruction.
const base::Error& ErrClosedPipe() {
  static const base::Error& sentinel =
      *new base::Error(base::Error::Sentinel("io: read/write on closed pipe"));
  return sentinel;
}

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe() {
  auto state = std::make_shared<PipeState>();
  return {std::make_unique<PipeEnd>(state, 0), std::make_unique<PipeEnd>(state, 1)};
}

}  // namespace kiv::net
