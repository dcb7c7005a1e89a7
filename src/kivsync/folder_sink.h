/*
 * A Sink for tests and benchmarks that turns each transfer a link offers into a Temp in the
 * wrapped folder. Begin creates the temporary file, and the nested In object passes Write and
 * Verify straight through to it. In's Commit sets the received mark and then publishes with
 * replace, so an earlier copy under the same name in any case is swapped out in one step. Abort
 * discards the unpublished file.
 */
#ifndef KIV_KIVSYNC_FOLDER_SINK_H_
#define KIV_KIVSYNC_FOLDER_SINK_H_

// Tests and benchmarks only: a Sink that stores what a link receives in a
// real folder, replacing earlier copies, with the received mark set.

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "kivsync/link.h"

namespace kiv::kivsync::testing {

class FolderSink final : public Sink {
 public:
  explicit FolderSink(std::shared_ptr<Folder> folder) : folder_(std::move(folder)) {}

  class In final : public Incoming {
   public:
    In(std::unique_ptr<Temp> temp, std::string name) : temp_(std::move(temp)), name_(std::move(name)) {}
    void Abort() override { temp_->Abort(); }
    // The mark is set before publishing, so the name never appears without it. The answer is the
    // name Commit reports in its Info.
    base::Result<std::string> Commit() override {
      KIV_RETURN_IF_ERROR(temp_->MarkReceived());
      KIV_ASSIGN_OR_RETURN(Info info, temp_->Commit(name_, true));
      return info.Name;
    }
    base::Result<bool> Verify(const Digest& sum) override { return temp_->Verify(sum); }
    base::Result<size_t> Write(std::span<const uint8_t> data) override { return temp_->Write(data); }

   private:
    std::unique_ptr<Temp> temp_;
    std::string name_;
  };

  // The announced size and digest are ignored here; the digest is checked later through Verify. A
  // failed CreateTemp answers kStatusLocalFailure with no Incoming; otherwise the answer is
  // kStatusProgress.
  std::pair<std::unique_ptr<Incoming>, uint8_t> Begin(const std::string& name, int64_t, const Digest&) override {
    base::Result<std::unique_ptr<Temp>> temp = folder_->CreateTemp();
    if (!temp.ok()) return {nullptr, kStatusLocalFailure};
    return {std::make_unique<In>(std::move(*temp), name), kStatusProgress};
  }

 private:
  std::shared_ptr<Folder> folder_;
};

}  // namespace kiv::kivsync::testing

#endif  // KIV_KIVSYNC_FOLDER_SINK_H_
