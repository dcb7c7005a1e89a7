#ifndef KIV_KIVSYNC_TEST_MEMORY_H_
#define KIV_KIVSYNC_TEST_MEMORY_H_

// Tests only: a viewer's side of a sync link kept in memory, files to send
// and files received.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivsync/link.h"
#include "net/crypto.h"

namespace kiv::kivsync::testing {

// Opens a file whose bytes are data.
inline OpenFunc OpenText(std::string data) {
  struct text final : SendFile {
    explicit text(std::string bytes) : d(std::move(bytes)) {}
    base::Result<size_t> Read(std::span<uint8_t> buf) override {
      const size_t n = std::min(buf.size(), d.size() - at);
      std::copy_n(d.data() + at, n, buf.data());
      at += n;
      return n;
    }
    base::Error Rewind() override {
      at = 0;
      return {};
    }
    std::string d;
    size_t at = 0;
  };
  return [data = std::move(data)]() -> base::Result<Opened> {
    return Opened{std::make_unique<text>(data), static_cast<int64_t>(data.size())};
  };
}

// Takes every offered file and keeps the committed ones by name.
class MemorySink final : public Sink {
 public:
  std::pair<std::unique_ptr<Incoming>, uint8_t> Begin(const std::string& name, int64_t, const Digest&) override {
    return {std::make_unique<in>(*this, name), kStatusProgress};
  }

  size_t count() {
    std::lock_guard lock(mu);
    return files.size();
  }
  // Whether pred, called under mu, holds within timeout.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> files;

 private:
  class in final : public Incoming {
   public:
    in(MemorySink& sink, std::string name) : sink_(sink), name_(std::move(name)) {}
    void Abort() override {}
    base::Result<std::string> Commit() override {
      std::lock_guard lock(sink_.mu);
      sink_.files[name_] = data_;
      sink_.cv.notify_all();
      return name_;
    }
    base::Result<bool> Verify(const Digest& sum) override { return net::Sha256(net::AsBytes(data_)) == sum; }
    base::Result<size_t> Write(std::span<const uint8_t> data) override {
      data_.append(reinterpret_cast<const char*>(data.data()), data.size());
      return data.size();
    }

   private:
    MemorySink& sink_;
    std::string name_;
    std::string data_;
  };
};

// The final records of a viewer's own sends, in order.
class FinalSends {
 public:
  // A link's Progress callback.
  void add(const Progress& p) {
    if (!p.Final || !p.Outgoing) return;
    std::lock_guard lock(mu_);
    list_.push_back(p);
    cv_.notify_all();
  }
  // The nth (from 1), once it has come within timeout.
  std::optional<Progress> wait(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return list_.size() >= n; })) return std::nullopt;
    return list_[n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Progress> list_;
};

}  // namespace kiv::kivsync::testing

#endif  // KIV_KIVSYNC_TEST_MEMORY_H_
