/*
 * Gives each test an empty relay folder, mode 0700, inside a fresh folder made by mkdtemp. Helpers
 * read, write and list the folder's files by name directly, not through the store. MustOpen opens
 * a Store on the folder and fails the test on an error, and TearDown removes the whole temporary
 * tree.
 */
#ifndef KIV_SERVICECONFIG_TEST_FOLDER_H_
#define KIV_SERVICECONFIG_TEST_FOLDER_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "serviceconfig/store.h"

namespace kiv::serviceconfig {

// A relay folder (mode 0700) in a fresh temporary folder, removed at the end.
class RelayFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place, hence a writable array.
    char pattern[] = "/tmp/kiv-serviceconfig-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The relay folder sits one level down so tests can remove or rename it and still name paths
    // beside it.
    folder_ = root_ + "/relay";
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  }

  void TearDown() override { std::filesystem::remove_all(root_); }

  // Empties the relay folder.
  void ResetFolder() const {
    // Removes the folder and everything in it, then remakes it empty.
    std::filesystem::remove_all(folder_);
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  }

  std::string File(std::string_view name) const { return folder_ + "/" + std::string(name); }

  void Write(std::string_view name, const std::string& bytes) const {
    // Creates or truncates the file and writes the bytes unchanged.
    std::ofstream(File(name), std::ios::binary) << bytes;
  }

  std::string Read(std::string_view name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  bool Exists(std::string_view name) const { return std::filesystem::exists(File(name)); }

  // The names in the folder, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    // Directory order is unspecified, so the names are sorted for comparison.
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::shared_ptr<Store> MustOpen(Clocks clocks = {}) const {
    Opened opened = Open(folder_, std::move(clocks));
    // EXPECT rather than ASSERT, so the test goes on and the returned store may be null.
    EXPECT_FALSE(opened.err) << opened.err.Text();
    EXPECT_NE(opened.store, nullptr);
    return opened.store;
  }

  std::string root_;
  std::string folder_;
};

}  // namespace kiv::serviceconfig

#endif  // KIV_SERVICECONFIG_TEST_FOLDER_H_
