/*
 * Tests the settings Store against a real temporary folder through the RelayFolderTest fixture.
 * Each test opens a Store, calls its edit methods with the revision it last saw, and then compares
 * the in-memory Snapshot with what settings.json and relay-cas.json hold on disk. Edits take an
 * expected revision, and each save bumps it by one, so the tests track revisions to show which
 * calls saved. Failing saves are forced by replacing a file with a directory. RelayStoreTest
 * starts from a store that already has a relay, one trusted address and a pushed CA set.
 */
#include "serviceconfig/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "net/test_certs.h"
#include "serviceconfig/test_folder.h"

namespace kiv::serviceconfig {
namespace {

// Two 64-character pins that differ, so relay strings built from them name different relays.
const std::string kPin(64, 'c');
const std::string kOtherPin(64, 'd');
// Upper-case host, a port with a leading zero, a sha256: prefix and an upper-case pin: RelaySet
// must turn this into address relay.example.com:4223, pin kPin and enrollment token "token".
const std::string kAgentString = "Relay.Example.com:04223#sha256:" + std::string(64, 'C') + "!token";
// Same address and pin as kAgentString once canonical, so only the token differs; kNewPin changes
// only the pin and kNewHost only the host.
const std::string kNewToken = "relay.example.com:4223#" + kPin + "!fresh-token";
const std::string kNewPin = "relay.example.com:4223#" + kOtherPin + "!token";
const std::string kNewHost = "other.example.com:4223#" + kPin + "!token";

// DER bytes of a fresh root test CA, for pushing as a CA set.
net::Bytes CADer(const std::string& name) {
  base::Result<net::TestCa> ca = net::TestCa::Root(name);
  EXPECT_TRUE(ca.ok());
  return ca->cert.Der();
}

using StoreTest = RelayFolderTest;

// Opening an empty folder writes the default settings as the folder's only file, readable and
// writable by the owner alone.
TEST_F(StoreTest, MissingFileIsCreatedWithTheDefaults) {
  std::shared_ptr<Store> store = MustOpen();
  EXPECT_EQ(store->Snapshot(), Settings{});
  EXPECT_EQ(Read(kSettingsFile), EncodeSettings(Settings{}));
  struct stat st {};
  ASSERT_EQ(::stat(File(kSettingsFile).c_str(), &st), 0);
  // Keep only the permission bits before comparing with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.json"});
  EXPECT_FALSE(store->RelayConfig().Configured);
}

// A folder that does not exist still yields a usable store with the defaults; only the save of
// those defaults fails, and that error is returned beside the store.
TEST_F(StoreTest, MissingFolderGivesTheStoreAndTheSaveError) {
  Opened opened = Open(root_ + "/absent");
  ASSERT_NE(opened.store, nullptr);
  EXPECT_TRUE(opened.err.Is(base::ErrNotExist())) << opened.err.Text();
  EXPECT_EQ(opened.store->Snapshot(), Settings{});
}

// Open deletes temporary files left by interrupted saves and keeps everything else.
TEST_F(StoreTest, OpenRemovesTheTemporariesOfSavesKilledMidway) {
  Write(kSettingsFile, R"({"Revision": 3})");
  Write(kCASetFile, "{}");
  Write("settings-2913", R"({"Relay": {"Enroll": "secret-token"}})");
  Write("relay-cas-77", "{");
  Write("settings-", "not one of the store's names");
  Write("notes.txt", "kept");
  ASSERT_EQ(::mkdir(File("settings-dir").c_str(), 0700), 0);
  std::shared_ptr<Store> store = MustOpen();
  EXPECT_EQ(store->Snapshot().Revision, 3u);
  // Survivors are the bare "settings-" prefix, a directory, an unrelated file and the two real
  // files; "settings-2913" and "relay-cas-77" are gone.
  const std::vector<std::string> kept = {"notes.txt", "relay-cas.json", "settings-", "settings-dir", "settings.json"};
  EXPECT_EQ(Names(), kept);

  // Also when the settings themselves cannot be used.
  Write(kSettingsFile, "{");
  // Cleanup happens even when decoding then fails: settings-5 is removed although this Open fails
  // on the truncated JSON.
  Write("settings-5", "x");
  EXPECT_EQ(Open(folder_).store, nullptr);
  EXPECT_EQ(Names(), kept);
}

TEST_F(StoreTest, SizeLimitOfTheSettings) {
  const std::string head = R"({"Port": 5000})";
  // Spaces after the JSON keep it valid, so only the size decides; a file of exactly
  // kMaxSettingsBytes opens.
  Write(kSettingsFile, head + std::string(kMaxSettingsBytes - head.size(), ' '));
  std::shared_ptr<Store> store = MustOpen();
  EXPECT_EQ(store->Snapshot().Port, 5000);

  // One byte over the limit fails Open with its own message.
  Write(kSettingsFile, head + std::string(kMaxSettingsBytes + 1 - head.size(), ' '));
  Opened opened = Open(folder_);
  EXPECT_EQ(opened.store, nullptr);
  EXPECT_EQ(opened.err.Text(), "machine settings too large");
}

// Each text either fails to decode or breaks a rule the store checks: a fractional port, a port
// above 65535, truncated JSON, a timeout of 121 seconds, and a relay address stored with a
// leading-zero port.
TEST_F(StoreTest, UnusableSettingsFailOpen) {
  const struct {
    std::string text;
    std::string want;  // empty when any decoding error will do
  } cases[] = {
      {R"({"Port": 30.5})", ""},
      {R"({"Port": 70000})", ""},
      {"{", ""},
      {R"({"TimeoutSeconds": 121})", "invalid port or timeout"},
      {R"({"Relay": {"Address": "relay.example.com:04223", "Pin": ")" + kPin + R"("}})",
       "relay address and pin must be stored in canonical form"},
  };
  for (const auto& c : cases) {
    Write(kSettingsFile, c.text);
    Opened opened = Open(folder_);
    EXPECT_EQ(opened.store, nullptr) << c.text;
    ASSERT_TRUE(opened.err) << c.text;
    if (!c.want.empty()) {
      EXPECT_EQ(opened.err.Text(), c.want);
    }
    // A failed Open never rewrites the file, so it can still be repaired by hand.
    EXPECT_EQ(Read(kSettingsFile), c.text) << "a file that cannot be used is left alone";
  }
}

TEST_F(StoreTest, RelaySetStoresTheCanonicalRecord) {
  std::shared_ptr<Store> store = MustOpen();
  // Surrounding whitespace is trimmed before parsing; the expected revision 1 is the revision the
  // defaults hold.
  ASSERT_FALSE(store->RelaySet(1, "  " + kAgentString + "\n"));
  RelayConfiguration got = store->RelayConfig();
  EXPECT_TRUE(got.Configured);
  EXPECT_EQ(got.Address, "relay.example.com:4223");
  EXPECT_EQ(got.Pin, kPin);
  EXPECT_EQ(got.Enroll, "token");
  EXPECT_TRUE(got.Emails.empty());
  // Defaults start at revision 1, and this one save made it 2.
  EXPECT_EQ(store->Snapshot().Revision, 2u);
  // The disk holds what memory holds, and a new store reads it back.
  EXPECT_EQ(Read(kSettingsFile), EncodeSettings(store->Snapshot()));
  EXPECT_EQ(MustOpen()->Snapshot(), store->Snapshot());
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.json"});
}

TEST_F(StoreTest, RelaySetParseErrorChangesNothing) {
  std::shared_ptr<Store> store = MustOpen();
  const std::string before = Read(kSettingsFile);
  // A relay string without a token is refused with guidance, and nothing is stored or written.
  EXPECT_EQ(store->RelaySet(1, "relay.example.com:4223#" + kPin).Text(),
            "this is a viewer's relay string; a computer needs the agent string of its group, HOST:4223#PIN!TOKEN");
  EXPECT_EQ(store->Snapshot(), Settings{});
  EXPECT_EQ(Read(kSettingsFile), before);
}

// Enrolled clears the pending enrollment token and saves without a new revision, so a caller's
// revision stays valid; every other edit with an old revision fails.
TEST_F(StoreTest, StaleRevisionIsRefusedButEnrolledKeepsIt) {
  std::shared_ptr<Store> store = MustOpen();
  ASSERT_FALSE(store->RelaySet(1, kAgentString));
  const uint64_t seen = store->Snapshot().Revision;
  ASSERT_FALSE(store->Enrolled());
  EXPECT_EQ(store->Snapshot().Revision, seen);
  EXPECT_EQ(store->RelayConfig().Enroll, "");
  EXPECT_EQ(Read(kSettingsFile).find("Enroll"), std::string::npos);
  // Succeeds at revision 2 and makes it 3, so seen is stale for the four calls below.
  ASSERT_FALSE(store->EmailAdd(seen, "ann@example.com"));

  const Settings before = store->Snapshot();
  const std::string bytes = Read(kSettingsFile);
  // All four calls run while the list is built, each with the stale revision 2, and none may save.
  for (base::Error err : {store->EmailAdd(seen, "bob@example.com"), store->EmailRemove(seen, "ann@example.com"),
                          store->RelaySet(seen, kNewPin), store->RelayRemove(seen)}) {
    EXPECT_TRUE(err.Is(ErrStale())) << err.Text();
    EXPECT_EQ(err.Text(), "Settings changed since this was opened, so nothing was saved. Reopen and try again.");
  }
  EXPECT_EQ(store->Snapshot(), before);
  EXPECT_EQ(Read(kSettingsFile), bytes);
}

// Enrolled with no pending token is a no-op that reports no error.
TEST_F(StoreTest, EnrolledWithoutATokenSavesNothing) {
  std::shared_ptr<Store> store = MustOpen();
  EXPECT_FALSE(store->Enrolled());
  ASSERT_FALSE(store->RelaySet(1, kAgentString));
  ASSERT_FALSE(store->Enrolled());
  // A save now would fail, so a second call that succeeds wrote nothing.
  ASSERT_EQ(::unlink(File(kSettingsFile).c_str()), 0);
  ASSERT_EQ(::mkdir(File(kSettingsFile).c_str(), 0700), 0);
  EXPECT_FALSE(store->Enrolled());
}

// A store with a relay, a trusted address and a pushed CA set.
class RelayStoreTest : public RelayFolderTest {
 protected:
  void SetUp() override {
    RelayFolderTest::SetUp();
    store_ = MustOpen();
    // Revisions go from 1 to 2 here and from 2 to 3 with the email; the 4 given to SetCASet is the
    // CA generation, and pushing a set leaves the revision at 3.
    ASSERT_FALSE(store_->RelaySet(1, kAgentString));
    ASSERT_FALSE(store_->EmailAdd(2, "ann@example.com"));
    ASSERT_FALSE(store_->SetCASet("group", 4, {CADer("group")}, {"ann@example.com"}));
  }

  // The store's current revision, to pass as the expected one.
  uint64_t Revision() const { return store_->Snapshot().Revision; }

  std::shared_ptr<Store> store_;
};

// settings.json gone from its path, alone or with its folder, is a change;
// reading the folder again then gives the defaults and writes nothing, so
// that a file another program is replacing is never written over.
TEST_F(StoreTest, ASettingsFileGoneFromItsPathIsAChangeRereadLeavesAlone) {
  // Each case removes settings.json from its path in a different way; folderStays tells whether
  // the relay folder itself remains.
  struct Case {
    const char* name;
    std::function<void()> takeAway;
    bool folderStays;
  } cases[] = {
      {"file removed", [this] { ASSERT_EQ(::unlink(File(kSettingsFile).c_str()), 0); }, true},
      {"folder removed", [this] { std::filesystem::remove_all(folder_); }, false},
      {"folder renamed", [this] { ASSERT_EQ(::rename(folder_.c_str(), (folder_ + ".old").c_str()), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFolder();
    // The renamed copy from the folder-renamed case is removed so that a later rename can reuse
    // its name.
    std::filesystem::remove_all(folder_ + ".old");
    std::shared_ptr<Store> store = MustOpen();
    ASSERT_FALSE(store->RelaySet(1, kAgentString));
    EXPECT_FALSE(store->ChangedOnDisk());
    c.takeAway();
    // ChangedOnDisk compares what the store last read or wrote with what the path holds now.
    EXPECT_TRUE(store->ChangedOnDisk());

    // Reread on an absent file gives the defaults and sets missing, without recreating anything.
    Opened again = Reread(folder_);
    ASSERT_NE(again.store, nullptr);
    EXPECT_FALSE(again.err) << again.err.Text();
    EXPECT_TRUE(again.missing);
    EXPECT_EQ(again.store->Snapshot(), Settings{});
    EXPECT_FALSE(again.store->ChangedOnDisk()) << "still absent, as it read it";
    EXPECT_EQ(std::filesystem::exists(folder_), c.folderStays);
    if (c.folderStays) {
      // Reread wrote nothing into the emptied folder.
      EXPECT_EQ(Names(), std::vector<std::string>{});
    }

    // Written again, it is a change to the store that read it absent.
    ASSERT_NO_FATAL_FAILURE(ResetFolder());
    // The file reappears, even with default content, and the store that read it as absent sees a
    // change.
    Write(kSettingsFile, EncodeSettings(Settings{}));
    EXPECT_TRUE(again.store->ChangedOnDisk());
    EXPECT_FALSE(Reread(folder_).missing);
  }
}

// A new token for the same relay replaces only the token: the list and the CA set stay, and the
// save takes revision 3 to 4.
TEST_F(RelayStoreTest, SameAddressAndPinKeepListAndCASet) {
  ASSERT_FALSE(store_->RelaySet(Revision(), kNewToken));
  RelayConfiguration got = store_->RelayConfig();
  EXPECT_EQ(got.Enroll, "fresh-token");
  EXPECT_EQ(got.Emails, std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ(store_->CAGeneration().Group, "group");
  EXPECT_TRUE(Exists(kCASetFile));
  EXPECT_EQ(Revision(), 4u);
}

TEST_F(RelayStoreTest, NewPinOrHostEmptiesListAndCASet) {
  for (const std::string& agentString : {kNewPin, kNewHost}) {
    // The CA set and an extra address are restored each round, since the round before cleared
    // them.
    ASSERT_FALSE(store_->SetCASet("group", 5, {CADer("group")}, {"ann@example.com"}));
    ASSERT_FALSE(store_->EmailAdd(Revision(), "carol@example.com"));
    // A different pin or host is a different relay, so its list, CA set, members and
    // relay-cas.json all go.
    ASSERT_FALSE(store_->RelaySet(Revision(), agentString)) << agentString;
    EXPECT_TRUE(store_->RelayConfig().Emails.empty());
    EXPECT_EQ(store_->CAGeneration().Group, "");
    EXPECT_EQ(store_->CAGeneration().Generation, 0);
    EXPECT_TRUE(store_->Members().empty());
    EXPECT_FALSE(Exists(kCASetFile));
  }
}

TEST_F(StoreTest, RelaySetDropsTheHomeMembership) {
  Settings home;
  // A settings file holding a Home membership, written directly.
  home.Home = Membership{{1, 2}, {3, 4}};
  Write(kSettingsFile, EncodeSettings(home));
  std::shared_ptr<Store> store = MustOpen();
  ASSERT_TRUE(store->Snapshot().Home.has_value());
  // Configuring a relay drops Home from memory and from the file.
  ASSERT_FALSE(store->RelaySet(1, kAgentString));
  EXPECT_FALSE(store->Snapshot().Home.has_value());
  EXPECT_EQ(Read(kSettingsFile).find("Home"), std::string::npos);
}

TEST_F(RelayStoreTest, RelayRemoveThenNoRelay) {
  // Removing the relay also deletes the CA set file and clears the group.
  ASSERT_FALSE(store_->RelayRemove(Revision()));
  EXPECT_FALSE(store_->RelayConfig().Configured);
  EXPECT_FALSE(Exists(kCASetFile));
  EXPECT_EQ(store_->CAGeneration().Group, "");
  const uint64_t revision = Revision();
  // With no relay, RelayRemove and the email edits fail with ErrNoRelay and leave the revision
  // alone.
  EXPECT_TRUE(store_->RelayRemove(revision).Is(ErrNoRelay()));
  EXPECT_EQ(store_->RelayRemove(revision).Text(),
            "This computer has no relay configured; it admits viewers by trusted key.");
  EXPECT_TRUE(store_->EmailAdd(revision, "ann@example.com").Is(ErrNoRelay()));
  EXPECT_TRUE(store_->EmailRemove(revision, "ann@example.com").Is(ErrNoRelay()));
  EXPECT_EQ(Revision(), revision);
  // RemoveRelay with nothing to remove reports no error and does not save, so the revision stays.
  EXPECT_FALSE(store_->RemoveRelay());
  EXPECT_EQ(Revision(), revision);
}

TEST_F(RelayStoreTest, RemoveRelayNeedsNoRevision) {
  const uint64_t revision = Revision();
  // RemoveRelay takes no expected revision, and its save bumps the revision by one.
  ASSERT_FALSE(store_->RemoveRelay());
  EXPECT_EQ(Revision(), revision + 1);
  EXPECT_FALSE(store_->RelayConfig().Configured);
  EXPECT_FALSE(Exists(kCASetFile));
  EXPECT_EQ(MustOpen()->Snapshot(), store_->Snapshot());
}

TEST_F(RelayStoreTest, RelayChangeReportsAFailedDeletionButKeepsTheRelay) {
  // relay-cas.json becomes a directory holding a file, so deleting it fails.
  ASSERT_EQ(::unlink(File(kCASetFile).c_str()), 0);
  ASSERT_EQ(::mkdir(File(kCASetFile).c_str(), 0700), 0);
  Write("relay-cas.json/keep", "x");
  // The error names the failed removal, yet the new pin is saved both in memory and on disk.
  const base::Error err = store_->RelaySet(Revision(), kNewPin);
  EXPECT_NE(err.Text().find("remove "), std::string::npos) << err.Text();
  EXPECT_EQ(store_->RelayConfig().Pin, kOtherPin);
  EXPECT_EQ(MustOpen()->RelayConfig().Pin, kOtherPin);
}

TEST_F(RelayStoreTest, EmailAddCanonicalAndCaseRules) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"ann@EXAMPLE.com", "this address is already trusted"},
      {"  Ann@example.com ", ""},
      {"bob@Example.COM", ""},
      {"not an address", "enter one email address, for example name@example.com"},
      {"", "enter one email address, for example name@example.com"},
      {"a@b@example.com", "enter one email address, for example name@example.com"},
  };
  // An empty want means the address was added.
  for (const auto& c : cases) EXPECT_EQ(store_->EmailAdd(Revision(), c.text).Text(), c.want) << c.text;
  EXPECT_EQ(store_->RelayConfig().Emails,
            (std::vector<std::string>{"ann@example.com", "Ann@example.com", "bob@example.com"}));
}

TEST_F(RelayStoreTest, EmailAddStopsAtTheListLimit) {
  // SetUp's address plus these 63 make 64, the most the list accepts.
  for (int i = 1; i < 64; ++i) ASSERT_FALSE(store_->EmailAdd(Revision(), fmt::format("u{}@example.com", i)));
  const uint64_t revision = Revision();
  const std::string bytes = Read(kSettingsFile);
  // The 65th is refused before any save: same revision, same bytes.
  EXPECT_EQ(store_->EmailAdd(revision, "one-more@example.com").Text(), "too many trusted email addresses");
  EXPECT_EQ(Revision(), revision);
  EXPECT_EQ(Read(kSettingsFile), bytes);
}

TEST_F(RelayStoreTest, EmailRemoveByExactText) {
  ASSERT_FALSE(store_->EmailAdd(Revision(), "bob@example.com"));
  ASSERT_FALSE(store_->EmailAdd(Revision(), "carol@example.com"));
  // Removal matches the stored text exactly, so Bob@ does not match bob@.
  EXPECT_EQ(store_->EmailRemove(Revision(), "Bob@example.com").Text(), "this address is not on the trusted list");
  ASSERT_FALSE(store_->EmailRemove(Revision(), "bob@example.com"));
  EXPECT_EQ(store_->RelayConfig().Emails, (std::vector<std::string>{"ann@example.com", "carol@example.com"}));
  ASSERT_FALSE(store_->EmailRemove(Revision(), "ann@example.com"));
  ASSERT_FALSE(store_->EmailRemove(Revision(), "carol@example.com"));
  // An emptied list is written as an empty array, not dropped.
  EXPECT_NE(Read(kSettingsFile).find("\"Emails\": []"), std::string::npos);
}

TEST_F(RelayStoreTest, FailedSaveLeavesMemoryAsItWas) {
  // settings.json becomes a non-empty directory, so each save below fails; Enrolled fails too
  // because SetUp left the token pending.
  const Settings before = store_->Snapshot();
  ASSERT_EQ(::unlink(File(kSettingsFile).c_str()), 0);
  ASSERT_EQ(::mkdir(File(kSettingsFile).c_str(), 0700), 0);
  Write("settings.json/keep", "x");
  EXPECT_TRUE(store_->EmailAdd(Revision(), "bob@example.com"));
  EXPECT_TRUE(store_->Enrolled());
  EXPECT_TRUE(store_->RelaySet(Revision(), kNewPin));
  EXPECT_TRUE(store_->RemoveRelay());
  // Every failed save leaves memory unchanged.
  EXPECT_EQ(store_->Snapshot(), before);
  EXPECT_EQ(store_->CAGeneration().Group, "group") << "the CA set goes only with a saved relay change";
  std::vector<std::string> names = Names();
  // Failed saves leave no temporary file behind.
  EXPECT_EQ(names, (std::vector<std::string>{"relay-cas.json", "settings.json"})) << "no temporary file is left";
}

TEST_F(RelayStoreTest, CASetIsWrittenCompactAndReadBack) {
  const net::Bytes ca = CADer("group");
  // Generation 9, plus a group name and a member with characters the JSON writer escapes; any
  // bytes are kept as a certificate, here 0x01 0x02.
  ASSERT_FALSE(store_->SetCASet("g<1>", 9, {ca, {0x01, 0x02}}, {"ann@example.com", "a&b@example.com"}));
  EXPECT_EQ(Read(kCASetFile), R"({"Group":"g\u003c1\u003e","Generation":9,"Certificates":[")" + net::Base64Encode(ca) +
                                  R"(","AQI="],"Members":["ann@example.com","a\u0026b@example.com"]})");
  EXPECT_EQ(Revision(), 3u) << "a pushed set keeps the revision";
  std::shared_ptr<Store> reopened = MustOpen();
  EXPECT_EQ(reopened->CAGeneration().Group, "g<1>");
  EXPECT_EQ(reopened->CAGeneration().Generation, 9);
  EXPECT_EQ(reopened->Members(), (std::vector<std::string>{"ann@example.com", "a&b@example.com"}));

  // An empty set still writes a file with empty fields rather than deleting it.
  ASSERT_FALSE(store_->SetCASet("", 0, {}, {}));
  EXPECT_EQ(Read(kCASetFile), R"({"Group":"","Generation":0,"Certificates":[],"Members":[]})");
}

TEST_F(RelayStoreTest, FailedCASetWriteKeepsTheSetInMemory) {
  ASSERT_EQ(::unlink(File(kCASetFile).c_str()), 0);
  ASSERT_EQ(::mkdir(File(kCASetFile).c_str(), 0700), 0);
  Write("relay-cas.json/keep", "x");
  // The write fails, but the new set is kept in memory and used.
  EXPECT_TRUE(store_->SetCASet("next", 5, {CADer("next")}, {"bob@example.com"}));
  EXPECT_EQ(store_->CAGeneration().Group, "next");
  EXPECT_EQ(store_->Members(), std::vector<std::string>{"bob@example.com"});
}

TEST_F(RelayStoreTest, UnusableCASetFileIsIgnored) {
  const std::string head = R"({"Group":"big","Generation":1,"Certificates":[],"Members":[]})";
  // Garbage, a wrongly typed field, bad base64, a JSON array and a file one byte over
  // kMaxCASetBytes are each ignored: the store opens with no CA set and the relay intact.
  for (const std::string& bytes : {std::string("garbage"), std::string(R"({"Group": 5})"),
                                   std::string(R"({"Group":"g","Certificates":["not base64"]})"), std::string("[]"),
                                   head + std::string(kMaxCASetBytes + 1 - head.size(), ' ')}) {
    Write(kCASetFile, bytes);
    std::shared_ptr<Store> store = MustOpen();
    EXPECT_EQ(store->CAGeneration().Group, "") << bytes.substr(0, 40);
    EXPECT_TRUE(store->Members().empty());
    EXPECT_TRUE(store->RelayConfig().Configured);
  }
  // A file of exactly kMaxCASetBytes is still read.
  Write(kCASetFile, head + std::string(kMaxCASetBytes - head.size(), ' '));
  EXPECT_EQ(MustOpen()->CAGeneration().Group, "big");
}

TEST_F(RelayStoreTest, SnapshotsAreCopies) {
  Settings copy = store_->Snapshot();
  // Edits to the copy must not reach the store; 4771 is the port the defaults hold.
  copy.Relay->Emails.push_back("x@example.com");
  copy.Port = 1;
  EXPECT_EQ(store_->RelayConfig().Emails, std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ(store_->Snapshot().Port, 4771);
}

// keep chooses between adding to the stored list (AddEmails) and replacing it (TrustedEmails).
Deployment Deploy(std::string agent, std::vector<std::string> trusted, bool keep) {
  Deployment d;
  d.RelayAgentString = std::move(agent);
  d.KeepEmails = keep;
  (keep ? d.AddEmails : d.TrustedEmails) = std::move(trusted);
  return d;
}

// stat of path; a failed stat fails the test without aborting it.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st;
}

// The same relay, already enrolled, with an address already trusted once its domain is
// lower-cased, changes nothing: DeployRelay returns false and settings.json keeps its inode,
// modification time and bytes.
TEST_F(RelayStoreTest, DeploySameRelayEnrolledWithTheSameListWritesNothing) {
  ASSERT_FALSE(store_->Enrolled());
  const struct stat before = StatOf(File(kSettingsFile));
  const std::string bytes = Read(kSettingsFile);
  auto changed = store_->DeployRelay(Revision(), Deploy(kNewToken, {"ann@EXAMPLE.com"}, true));
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  EXPECT_FALSE(*changed);
  const struct stat after = StatOf(File(kSettingsFile));
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(Read(kSettingsFile), bytes);
  // Once enrolled, the token in kNewToken is not stored.
  EXPECT_EQ(store_->RelayConfig().Enroll, "") << "an enrolled computer does not enroll again";
}

// Before enrollment, a deployed token replaces the pending one and the addresses are merged into
// the list in a single save.
TEST_F(RelayStoreTest, DeployANewTokenWhileWaitingToEnroll) {
  const uint64_t revision = Revision();
  auto changed = store_->DeployRelay(revision, Deploy(kNewToken, {"bob@example.com"}, true));
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(*changed);
  const RelayConfiguration r = store_->RelayConfig();
  EXPECT_EQ(r.Enroll, "fresh-token");
  EXPECT_EQ(r.Emails, (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
  EXPECT_EQ(Revision(), revision + 1);
  EXPECT_EQ(store_->CAGeneration().Group, "group") << "the same relay keeps its group's trust";
  // A replacing list, empty: the stored list is cleared.
  ASSERT_TRUE(*store_->DeployRelay(Revision(), Deploy(kNewToken, {}, false)));
  EXPECT_TRUE(store_->RelayConfig().Emails.empty());
  // Revision 1 is long past, so the deploy is refused as stale.
  EXPECT_TRUE(store_->DeployRelay(1, Deploy(kNewToken, {}, false)).error().Is(ErrStale()));
}

TEST_F(StoreTest, DeployAnotherRelayReplacesListHomeAndTrust) {
  std::shared_ptr<Store> store = MustOpen();
  ASSERT_FALSE(store->RelaySet(1, kAgentString));
  ASSERT_FALSE(store->EmailAdd(2, "ann@example.com"));
  ASSERT_FALSE(store->SetCASet("group", 4, {CADer("group")}, {"ann@example.com"}));
  // keep is true, yet a different relay gets only the deployed list: the old list, CA set and Home
  // all go.
  auto changed = store->DeployRelay(store->Snapshot().Revision, Deploy(kNewHost, {"bob@example.com"}, true));
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  EXPECT_TRUE(*changed);
  const RelayConfiguration r = store->RelayConfig();
  EXPECT_EQ(r.Address, "other.example.com:4223");
  EXPECT_EQ(r.Emails, std::vector<std::string>{"bob@example.com"});
  EXPECT_FALSE(Exists(kCASetFile));
  EXPECT_EQ(store->CAGeneration().Group, "");
  EXPECT_FALSE(store->Snapshot().Home.has_value());
}

TEST_F(RelayStoreTest, AFailedDeploySaveKeepsTheOldGroupsTrust) {
  // settings.json becomes a directory so the deploy's save fails; the old relay and its CA set
  // stay in memory and on disk.
  ASSERT_EQ(::unlink(File(kSettingsFile).c_str()), 0);
  ASSERT_EQ(::mkdir(File(kSettingsFile).c_str(), 0700), 0);
  auto changed = store_->DeployRelay(Revision(), Deploy(kNewHost, {}, false));
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(Exists(kCASetFile));
  EXPECT_EQ(store_->CAGeneration().Group, "group");
  EXPECT_EQ(store_->RelayConfig().Address, "relay.example.com:4223");
}

TEST_F(RelayStoreTest, ADeployThatCannotClearTheOldTrustSavesNothing) {
  const std::string settings = Read(kSettingsFile);
  ASSERT_EQ(::unlink(File(kCASetFile).c_str()), 0);
  ASSERT_EQ(::mkdir(File(kCASetFile).c_str(), 0700), 0);
  Write("relay-cas.json/keep", "x");
  // relay-cas.json cannot be removed, so the deploy stops with an error and leaves settings.json,
  // the relay and the group as they were.
  auto changed = store_->DeployRelay(Revision(), Deploy(kNewHost, {"bob@example.com"}, false));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().Text(), "cannot clear previous relay trust");
  EXPECT_EQ(Read(kSettingsFile), settings);
  EXPECT_EQ(store_->RelayConfig().Address, "relay.example.com:4223");
  EXPECT_EQ(store_->CAGeneration().Group, "group");

  // Once the old trust can go, the deployment saves.
  std::filesystem::remove_all(File(kCASetFile));
  ASSERT_TRUE(store_->DeployRelay(Revision(), Deploy(kNewHost, {"bob@example.com"}, false)).value());
  EXPECT_EQ(MustOpen()->RelayConfig().Address, "other.example.com:4223");
  EXPECT_EQ(store_->CAGeneration().Group, "");
}

TEST_F(RelayStoreTest, AnotherProcessesDeploymentIsNeverOverwritten) {
  // B stands for the relay-config command, store_ for the running agent.
  std::shared_ptr<Store> b = MustOpen();
  ASSERT_TRUE(*b->DeployRelay(b->Snapshot().Revision, Deploy(kNewHost, {"bob@example.com"}, false)));
  const std::string deployed = Read(kSettingsFile);
  // Every edit from store_ fails as stale, including Enrolled, SetCASet and RemoveRelay, which
  // take no revision, so the file b saved is not written over.
  EXPECT_TRUE(store_->EmailAdd(Revision(), "carl@example.com").Is(ErrStale()));
  EXPECT_TRUE(store_->Enrolled().Is(ErrStale()));
  EXPECT_TRUE(store_->SetCASet("group", 5, {CADer("group")}, {"ann@example.com"}).Is(ErrStale()));
  EXPECT_TRUE(store_->RemoveRelay().Is(ErrStale()));
  EXPECT_EQ(Read(kSettingsFile), deployed);
  // b's deploy removed the old group's CA file, and store_ wrote none back.
  EXPECT_FALSE(Exists(kCASetFile)) << "B cleared the old group's trust; A wrote none back";
  // Once it has seen the file again, the agent's edits go on.
  std::shared_ptr<Store> reopened = MustOpen();
  // A store that has read the new file edits normally.
  EXPECT_FALSE(reopened->EmailAdd(reopened->Snapshot().Revision, "carl@example.com"));
}

}  // namespace
}  // namespace kiv::serviceconfig
