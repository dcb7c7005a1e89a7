/*
 * Implements the general pasteboard, with every member under one mutex. The system side and the
 * person side both change contents through CopyLocked, and the test knobs and counters sit beside
 * the contents so tests can read them.
 */
#include "sim/pasteboard.h"

#include <utility>

namespace kiv::sim {

Pasteboard& Pasteboard::General() {
  static Pasteboard board;
  return board;
}

int64_t Pasteboard::ChangeCount() {
  std::lock_guard<std::mutex> lock(mu_);
  ++changeCountReads_;
  return changeCount_;
}

int64_t Pasteboard::ClearContents() {
  std::lock_guard<std::mutex> lock(mu_);
  string_.reset();
  return ++changeCount_;
}

// SetString leaves the change count alone. Only ClearContents and a person's copy raise it.
bool Pasteboard::SetString(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (failWrites_) return false;
  string_ = std::move(text);
  ++writes_;
  return true;
}

std::optional<std::string> Pasteboard::String() {
  std::lock_guard<std::mutex> lock(mu_);
  // The string is copied before the pending copy is applied, so this call returns the old text
  // while the change count has already moved.
  std::optional<std::string> current = string_;
  if (changeDuringRead_) {
    CopyLocked(std::move(changeDuringRead_));
    // A moved-from optional still holds a value, so this reset is what makes the knob fire only
    // once.
    changeDuringRead_.reset();
  }
  return current;
}

void Pasteboard::CopyText(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  CopyLocked(std::move(text));
}

void Pasteboard::CopyOther() {
  std::lock_guard<std::mutex> lock(mu_);
  CopyLocked(std::nullopt);
}

void Pasteboard::CopyLocked(std::optional<std::string> text) {
  ++changeCount_;
  string_ = std::move(text);
}

void Pasteboard::FailWrites(bool fail) {
  std::lock_guard<std::mutex> lock(mu_);
  failWrites_ = fail;
}

void Pasteboard::ChangeDuringNextRead(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  changeDuringRead_ = std::move(text);
}

int64_t Pasteboard::ChangeCountReads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return changeCountReads_;
}

int Pasteboard::Writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

void Pasteboard::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  changeCount_ = 0;
  string_.reset();
  failWrites_ = false;
  changeDuringRead_.reset();
  changeCountReads_ = 0;
  writes_ = 0;
}

}  // namespace kiv::sim
