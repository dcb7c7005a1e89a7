#include "serviceconfig/watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "serviceconfig/store.h"
#include "serviceconfig/test_folder.h"

namespace kiv::serviceconfig {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 30s;

// What a watch reported: settings.json as each changed call found it on
// entry (none when it could not be read) and each lost reason. Hold makes
// the next changed call wait, after its reading, until Release.
class Reports {
 public:
  explicit Reports(std::string file) : file_(std::move(file)) {}

  void Changed() {
    base::Result<std::string> now = base::ReadFileLimited(file_, kMaxSettingsBytes);
    std::unique_lock lock(mu_);
    seen_.push_back(now.ok() ? std::optional<std::string>(*now) : std::nullopt);
    if (held_) {
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      waiting_ = false;
    }
    cv_.notify_all();
  }

  void Lost(const base::Error& why) {
    std::lock_guard lock(mu_);
    lost_.push_back(why.Text());
    cv_.notify_all();
  }

  // Whether a changed call since the last one Seen matched found content.
  bool Seen(const std::optional<std::string>& content) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] {
      for (size_t i = from_; i < seen_.size(); ++i) {
        if (seen_[i] == content) {
          from_ = i + 1;
          return true;
        }
      }
      return false;
    });
  }

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }

  // Whether a changed call waits in Hold.
  bool Waiting() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return waiting_; });
  }

  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

  bool WaitLost() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return !lost_.empty(); });
  }

  std::vector<std::string> LostReasons() {
    std::lock_guard lock(mu_);
    return lost_;
  }

 private:
  const std::string file_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<std::string>> seen_;
  size_t from_ = 0;
  bool held_ = false;
  bool waiting_ = false;
  std::vector<std::string> lost_;
};

// A watch of folder reporting into reports; a held call is let go before the
// watch stops, so that a failed test unwinds.
struct Watched {
  explicit Watched(const std::string& folder) : reports(folder + "/" + std::string(kSettingsFile)) {
    base::Result<std::unique_ptr<SettingsWatch>> started = WatchSettings(
        folder, [this] { reports.Changed(); }, [this](const base::Error& why) { reports.Lost(why); });
    EXPECT_TRUE(started.ok()) << started.error().Text();
    if (started.ok()) watch = std::move(*started);
  }
  ~Watched() {
    reports.Release();
    watch.reset();
  }

  Reports reports;
  std::unique_ptr<SettingsWatch> watch;
};

class WatchTest : public RelayFolderTest {
 protected:
  // Replaces settings.json as a save does, in one event.
  void Put(const std::string& text) const {
    ASSERT_FALSE(base::WriteFileAtomic(File(kSettingsFile), text));
  }
};

// The folder goes and a new one is made and written while the watch still
// reports an earlier event: the new folder's first contents are read once
// its watch is in place, and what comes later is seen too (an old folder's
// last events say nothing of the new one).
TEST_F(WatchTest, FollowsAFolderMadeAnewWhileItReports) {
  struct Case {
    const char* name;
    bool rename;       // renamed away, else removed
    bool emptyFirst;   // settings.json removed (and reported) first
    bool heldByWrite;  // the held call is a write's, else the folder's loss
  } cases[] = {
      {"renamed during a write's report", true, false, true},
      {"removed during a write's report", false, false, true},
      {"renamed, its report held", true, false, false},
      {"emptied, then removed, its report held", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFolder();
    std::filesystem::remove_all(folder_ + ".old");
    Watched w(folder_);
    ASSERT_TRUE(w.watch);
    Put("1");
    ASSERT_TRUE(w.reports.Seen("1"));
    if (c.emptyFirst) {
      ASSERT_EQ(::unlink(File(kSettingsFile).c_str()), 0);
      ASSERT_TRUE(w.reports.Seen(std::nullopt));
    }

    w.reports.Hold();
    if (c.heldByWrite) {
      Put("held");
      ASSERT_TRUE(w.reports.Waiting());
    }
    if (c.rename) {
      ASSERT_EQ(::rename(folder_.c_str(), (folder_ + ".old").c_str()), 0);
    } else {
      std::filesystem::remove_all(folder_);
    }
    if (!c.heldByWrite) {
      ASSERT_TRUE(w.reports.Waiting());
    }
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    Put("2");
    w.reports.Release();
    EXPECT_TRUE(w.reports.Seen("2"));

    Put("3");
    EXPECT_TRUE(w.reports.Seen("3"));
    EXPECT_EQ(w.reports.LostReasons(), std::vector<std::string>{});
  }
}

// A file under the folder's name is waited out: the folder made after it
// is watched.
TEST_F(WatchTest, AFileInTheFoldersPlaceIsWaitedOut) {
  Watched w(folder_);
  ASSERT_TRUE(w.watch);
  std::filesystem::remove_all(folder_);
  ASSERT_TRUE(w.reports.Seen(std::nullopt));
  std::ofstream(folder_) << "not a folder";
  ASSERT_TRUE(w.reports.Seen(std::nullopt));
  ASSERT_EQ(::unlink(folder_.c_str()), 0);
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  Put("1");
  EXPECT_TRUE(w.reports.Seen("1"));
  EXPECT_EQ(w.reports.LostReasons(), std::vector<std::string>{});
}

// The folder above removed or renamed: settings.json is gone from its path,
// which is reported, and then, once, that the path can no longer be
// followed.
TEST_F(WatchTest, TellsOnceWhenTheFolderAboveGoes) {
  for (bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "renamed" : "removed");
    std::filesystem::create_directories(folder_);
    Put("1");
    {
      Watched w(folder_);
      ASSERT_TRUE(w.watch);
      if (rename) {
        ASSERT_EQ(::rename(root_.c_str(), (root_ + "-moved").c_str()), 0);
      } else {
        std::filesystem::remove_all(root_);
      }
      EXPECT_TRUE(w.reports.Seen(std::nullopt));
      ASSERT_TRUE(w.reports.WaitLost());
      w.watch->Stop();
      const std::vector<std::string> lost = w.reports.LostReasons();
      ASSERT_EQ(lost.size(), 1u);
      EXPECT_NE(lost[0].find("serviceconfig: the folder above " + folder_ + " was removed or moved"),
                std::string::npos)
          << lost[0];
    }
    std::filesystem::remove_all(root_);
    std::filesystem::remove_all(root_ + "-moved");
  }
}

}  // namespace
}  // namespace kiv::serviceconfig
