/*
 * Tests Link in four settings. Two links over loopback TLS move files both ways. An agent link is
 * played against a scripted viewer, message by message, over net::Pipe. Protocol errors and absent
 * callbacks end a link with a given error, and the send queue is exercised on a link that was
 * never started. Two links exchange 8 MiB over tiny socket buffers, and a link ends when its
 * viewer never reads. MemoryFile and MemorySink keep data in memory and count begins and aborts.
 * Finals gathers final Progress records so that tests can wait on them. TempHome gives each
 * fixture a real folder under a fresh temporary directory.
 */
#include "kivsync/folder_sink.h"
#include "kivsync/link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "net/crypto.h"
#include "net/pipe.h"
#include "net/tcp.h"
#include "net/test_certs.h"

namespace kiv::kivsync {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The SHA-256 sum an offer carries for data.
Digest Sum(std::string_view data) { return net::Sha256(net::AsBytes(data)); }

// A file in memory to send; grows by one byte at its first read when told to.
class MemoryFile final : public SendFile {
 public:
  explicit MemoryFile(std::string data, bool grow = false) : data_(std::move(data)), grow_(grow) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // grow appends one byte before the first read only. Hashing then reads 4 bytes against an
    // Opened size of 3.
    if (grow_) data_.push_back('+');
    grow_ = false;
    // Returns 0 at the end, which ends hashing and ReadFull alike.
    const size_t n = std::min(buf.size(), data_.size() - offset_);
    std::copy_n(data_.data() + offset_, n, buf.data());
    offset_ += n;
    // Runs after every read, so a test can act at a chosen read.
    if (onRead) onRead();
    return n;
  }
  base::Error Rewind() override {
    offset_ = 0;
    return base::Error();
  }
  std::function<void()> onRead;

 private:
  std::string data_;
  bool grow_;
  size_t offset_ = 0;
};

OpenFunc OpenMemory(std::string data) {
  // Each open gives a fresh file at offset 0, which each retry's rehash needs.
  return [data]() -> base::Result<Opened> {
    return Opened{std::make_unique<MemoryFile>(data), static_cast<int64_t>(data.size())};
  };
}

// Keeps received files in memory. lie makes every Verify fail.
class MemorySink final : public Sink {
 public:
  class In final : public Incoming {
   public:
    In(MemorySink& sink, std::string name) : sink_(sink), name_(std::move(name)) {}
    void Abort() override {
      std::lock_guard<std::mutex> lock(sink_.mu);
      ++sink_.aborts;
    }
    base::Result<std::string> Commit() override {
      std::lock_guard<std::mutex> lock(sink_.mu);
      // Publishes under the offered name and answers it as the stored name.
      sink_.files[name_] = data_;
      return name_;
    }
    // With lie set, Verify answers false whatever arrived, so every transfer ends in a mismatch.
    base::Result<bool> Verify(const Digest& sum) override { return !sink_.lie && Sum(data_) == sum; }
    base::Result<size_t> Write(std::span<const uint8_t> data) override {
      data_.append(reinterpret_cast<const char*>(data.data()), data.size());
      return data.size();
    }

   private:
    MemorySink& sink_;
    std::string name_;
    std::string data_;
  };

  // Accepts every offer and records its size.
  std::pair<std::unique_ptr<Incoming>, uint8_t> Begin(const std::string& name, int64_t size,
                                                      const Digest&) override {
    std::lock_guard<std::mutex> lock(mu);
    ++begins;
    sizes.push_back(size);
    return {std::make_unique<In>(*this, name), kStatusProgress};
  }

  std::string File(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    return files.contains(name) ? files[name] : "<none>";
  }

  bool lie = false;
  std::mutex mu;
  std::map<std::string, std::string> files;
  std::vector<int64_t> sizes;
  int begins = 0;
  int aborts = 0;
};

using testing::FolderSink;

// The final Progress records a link reports, for waiting on.
class Finals {
 public:
  // Non-final records are ignored.
  void Add(const Progress& p) {
    if (!p.Final) return;
    std::lock_guard<std::mutex> lock(mu_);
    list_.push_back(p);
    cv_.notify_all();
  }
  std::function<void(const Progress&)> Callback() {
    return [this](const Progress& p) { Add(p); };
  }
  // Waits for n records and answers them.
  std::vector<Progress> Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Answers everything gathered so far, which can be more than n. On timeout it fails the test
    // but still returns.
    EXPECT_TRUE(cv_.wait_for(lock, seconds(20), [&] { return list_.size() >= n; })) << "only " << list_.size();
    return list_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Progress> list_;
};

std::pair<std::shared_ptr<transport::Peer>, std::shared_ptr<transport::Peer>> PeerPair() {
  auto [a, b] = net::Pipe();
  return {std::make_shared<transport::Peer>(std::shared_ptr<net::Conn>(std::move(a))),
          std::make_shared<transport::Peer>(std::shared_ptr<net::Conn>(std::move(b)))};
}

// Both ends of TLS over loopback TCP. Unlike the unbuffered pipe, the socket
// buffers let both sides' acknowledgements pass while chunks flow both ways.
std::pair<std::shared_ptr<transport::Peer>, std::shared_ptr<transport::Peer>> TlsPeerPair() {
  base::Result<net::TlsLoopbackPair> pair = net::NewTlsLoopbackPair();
  EXPECT_TRUE(pair.ok()) << pair.error().Text();
  return {std::make_shared<transport::Peer>(pair->server), std::make_shared<transport::Peer>(pair->client)};
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kivsync-link-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    // The folder is the "Kiv Sync" directory under home, where the tests create and read files.
    auto f = OpenFolder(home.string(), "", {"Kiv Sync"});
    ASSERT_TRUE(f.ok()) << f.error().Text();
    folder = *f;
  }
  void TearDown() override { fs::remove_all(home); }

  OpenFunc OpenFromFolder(const std::string& name) {
    // Opens through the folder on each call and takes the size the folder reports.
    return [f = folder, name]() -> base::Result<Opened> {
      KIV_ASSIGN_OR_RETURN(auto opened, f->OpenRead(name));
      return Opened{std::move(opened.first), opened.second.Size};
    };
  }

  fs::path home;
  std::shared_ptr<Folder> folder;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Two links back to back: the agent's stores into a real folder, the
// viewer's into memory.
class TwoLinksTest : public TempHome {
 protected:
  // The agent stores into the folder and reports its free space. The viewer stores in memory and
  // records the free space it is told. The viewer has no Remove or Priority, so those messages
  // would be errors there.
  void Start() {
    auto [a, v] = TlsPeerPair();
    LinkConfig agentCfg;
    agentCfg.Peer = a;
    agentCfg.Sink = std::make_shared<FolderSink>(folder);
    agentCfg.Remove = [](const std::string&) {};
    agentCfg.FreeBytes = [f = folder] { return f->Free(); };
    agentCfg.Priority = [](bool) {};
    agentCfg.Progress = agentFinals.Callback();
    agent = StartLink(ctx, agentCfg);

    LinkConfig viewerCfg;
    viewerCfg.Peer = v;
    viewerCfg.Sink = viewerSink;
    viewerCfg.Free = [this](uint64_t bytes) { freeSeen = bytes; };
    viewerCfg.Progress = viewerFinals.Callback();
    viewer = StartLink(ctx, viewerCfg);
  }

  base::Context ctx;
  std::shared_ptr<MemorySink> viewerSink = std::make_shared<MemorySink>();
  Finals agentFinals;
  Finals viewerFinals;
  std::atomic<uint64_t> freeSeen{0};
  std::shared_ptr<Link> agent;
  std::shared_ptr<Link> viewer;
};

TEST_F(TwoLinksTest, FilesMoveBothWays) {
  std::string big(300000, '\0');
  // Multiplying by 7 gives a pattern in which a misplaced byte shows.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  { std::ofstream(home / "Kiv Sync" / "outgoing.bin", std::ios::binary) << big; }
  Start();
  ASSERT_TRUE(agent->push("outgoing.bin", false, 42, OpenFromFolder("outgoing.bin")));
  ASSERT_TRUE(viewer->push("from-viewer.txt", false, 0, OpenMemory("hello from the viewer")));

  // The agent's two finals are its outgoing file and the file it received from the viewer.
  std::vector<Progress> sent = agentFinals.Wait(2);
  std::vector<Progress> got = viewerFinals.Wait(2);
  EXPECT_EQ(viewerSink->File("outgoing.bin"), big);
  EXPECT_EQ(ReadFile(home / "Kiv Sync" / "from-viewer.txt"), "hello from the viewer");
  char mark = 0;
  // Reading one byte of the mark shows that the folder sink marked the received file.
  EXPECT_EQ(getxattr((home / "Kiv Sync" / "from-viewer.txt").c_str(), "user.net.zav.kivremote.received", &mark, 1), 1);
  for (const Progress& p : sent) {
    EXPECT_EQ(p.Status, kStatusStored) << p.Name;
    if (p.Outgoing) {
      EXPECT_EQ(p.Distribution, 42u);
      EXPECT_EQ(p.Bytes, static_cast<int64_t>(big.size()));
    } else {
      EXPECT_EQ(p.Stored, "from-viewer.txt");
    }
  }
  for (const Progress& p : got) EXPECT_EQ(p.Status, kStatusStored) << p.Name;
  EXPECT_GT(freeSeen.load(), 0u);

  // Stopping the agent closes the connection, which the viewer takes as an orderly end, so neither
  // link records an error.
  agent->Stop();
  viewer->Done().WaitSet();
  EXPECT_FALSE(agent->Err());
  EXPECT_FALSE(viewer->Err()) << viewer->Err().Text();
}

TEST_F(TwoLinksTest, ADigestThatNeverMatchesIsOfferedThreeTimes) {
  // Every verify fails, so the agent offers three times and then reports one mismatch, while the
  // viewer reports three.
  viewerSink->lie = true;
  Start();
  ASSERT_TRUE(agent->push("a.txt", false, 0, OpenMemory("abc")));
  std::vector<Progress> sent = agentFinals.Wait(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Status, kStatusMismatch);
  EXPECT_EQ(viewerSink->begins, 3);
  std::vector<Progress> got = viewerFinals.Wait(3);
  for (const Progress& p : got) EXPECT_EQ(p.Status, kStatusMismatch);
}

TEST_F(TwoLinksTest, AFileThatGrowsWhileHashedIsNotOffered) {
  Start();
  // The Opened size says 3, but hashing reads 4 bytes, so the job fails before any offer.
  OpenFunc open = []() -> base::Result<Opened> { return Opened{std::make_unique<MemoryFile>("abc", true), 3}; };
  ASSERT_TRUE(agent->push("growing.txt", false, 0, open));
  std::vector<Progress> sent = agentFinals.Wait(1);
  EXPECT_EQ(sent[0].Err.Text(), "file changed while it was read");
  // The link goes on with the next job.
  ASSERT_TRUE(agent->push("next.txt", false, 0, OpenMemory("next")));
  agentFinals.Wait(2);
  // The only begin is next.txt's, which shows growing.txt was never offered.
  EXPECT_EQ(viewerSink->begins, 1);
  EXPECT_EQ(viewerSink->File("next.txt"), "next");
}

// The agent's link against a viewer the test plays message by message.
class ScriptedViewerTest : public TempHome {
 protected:
  // The receive loop's first act is a free-space report of 1234, read here so that every test
  // starts after it.
  void SetUp() override {
    TempHome::SetUp();
    auto [a, v] = PeerPair();
    viewer = v;
    LinkConfig cfg;
    cfg.Peer = a;
    cfg.Sink = sink;
    cfg.Remove = [this](const std::string& name) {
      std::lock_guard<std::mutex> lock(mu);
      removed.push_back(name);
    };
    cfg.FreeBytes = [] { return uint64_t{1234}; };
    cfg.Priority = [this](bool high) { priority = high; };
    cfg.Progress = finals.Callback();
    link = StartLink(ctx, cfg);
    EXPECT_EQ(Next<proto::SyncFree>().Bytes, 1234u);
  }
  void TearDown() override {
    link->Stop();
    TempHome::TearDown();
  }

  template <class T>
  T Next() {
    // The deadline turns a missing message into a failed read after 10 s instead of a hang.
    static_cast<void>(viewer->Conn->SetReadDeadline(net::After(seconds(10))));
    base::Result<proto::Message> msg = viewer->Read();
    EXPECT_TRUE(msg.ok()) << msg.error().Text();
    // On failure a default T comes back, so the test carries on into its own expectations.
    if (!msg.ok()) return T{};
    const T* m = msg->As<T>();
    EXPECT_NE(m, nullptr) << "got " << proto::MsgTypeName(msg->Type());
    return m ? *m : T{};
  }
  void Send(const proto::Message& msg) { ASSERT_FALSE(viewer->Send(msg)); }
  void Offer(uint32_t id, uint64_t size, std::string_view data, const std::string& name) {
    Send(proto::SyncOffer{id, size, Sum(data), name});
  }
  void Chunk(uint32_t id, uint64_t offset, std::string_view data) {
    Send(proto::SyncChunk{id, offset, proto::Bytes::Copy(data)});
  }
  void ExpectAck(uint32_t id, uint64_t written, uint8_t status) {
    proto::SyncAck ack = Next<proto::SyncAck>();
    EXPECT_EQ(ack, (proto::SyncAck{id, written, status}));
  }
  // The acknowledgement that ends a transfer, then free space.
  void ExpectFinal(uint32_t id, uint64_t written, uint8_t status) {
    ExpectAck(id, written, status);
    EXPECT_EQ(Next<proto::SyncFree>().Bytes, 1234u);
  }
  base::Error Ended() {
    // Index 0 means Done was set before the timeout.
    EXPECT_TRUE(base::Wait(link->Done(), base::After(base::SystemClock(), seconds(10))) == 0);
    return link->Err();
  }

  base::Context ctx;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<transport::Peer> viewer;
  std::shared_ptr<Link> link;
  Finals finals;
  std::mutex mu;
  std::vector<std::string> removed;
  std::atomic<bool> priority{false};
};

TEST_F(ScriptedViewerTest, ReceivesAFileAndIgnoresChunksOfOtherTransfers) {
  Offer(5, 6, "abcdef", "a.txt");
  // A chunk of id 6, sent before any offer 6, is dropped without error.
  Chunk(6, 0, "zzz");
  Chunk(5, 0, "abc");
  ExpectAck(5, 3, kStatusProgress);
  // The last chunk brings only the final acknowledgement, with no progress one before it.
  Chunk(5, 3, "def");
  ExpectFinal(5, 6, kStatusStored);
  EXPECT_EQ(sink->File("a.txt"), "abcdef");
  // Chunks still in flight for a finished transfer are ignored too.
  Chunk(5, 6, "x");
  Offer(6, 1, "x", "b.txt");
  Chunk(6, 0, "x");
  ExpectFinal(6, 1, kStatusStored);
  std::vector<Progress> got = finals.Wait(2);
  EXPECT_EQ(got[0].Stored, "a.txt");
  EXPECT_EQ(got[0].Bytes, 6);
}

TEST_F(ScriptedViewerTest, EmptyFileIsStoredAtOnce) {
  // With size 0 the file is stored at the offer, without any chunk.
  Offer(1, 0, "", "empty.txt");
  ExpectFinal(1, 0, kStatusStored);
  EXPECT_EQ(sink->File("empty.txt"), "");
}

TEST_F(ScriptedViewerTest, SizeLimitAndNameRule) {
  // Exactly 2^31 passes the limit and reaches the sink. The cancel then aborts it with status
  // stopped.
  Offer(1, uint64_t{1} << 31, "", "huge.bin");
  Send(proto::SyncCancel{1});
  ExpectFinal(1, 0, kStatusStopped);
  EXPECT_EQ(sink->sizes, std::vector<int64_t>{int64_t{1} << 31});
  EXPECT_EQ(sink->aborts, 1);
  // One byte more is refused before Begin, as is a name with a path in it.
  Offer(2, (uint64_t{1} << 31) + 1, "", "huger.bin");
  ExpectFinal(2, 0, kStatusTooLarge);
  Offer(3, 1, "x", "../x");
  ExpectFinal(3, 0, kStatusInvalidName);
  // The link goes on.
  Offer(4, 1, "x", "x.txt");
  Chunk(4, 0, "x");
  ExpectFinal(4, 1, kStatusStored);
  // The two begins are huge.bin and x.txt.
  EXPECT_EQ(sink->begins, 2);
}

TEST_F(ScriptedViewerTest, CancelStopsTheTransfer) {
  Offer(1, 10, "0123456789", "c.txt");
  Chunk(1, 0, "01234");
  ExpectAck(1, 5, kStatusProgress);
  // A cancel for another id is ignored.
  Send(proto::SyncCancel{9});
  Send(proto::SyncCancel{1});
  ExpectFinal(1, 5, kStatusStopped);
  // After the cancel, a late chunk and a repeated cancel are ignored.
  Chunk(1, 5, "56789");
  Send(proto::SyncCancel{1});
  Offer(2, 1, "y", "y.txt");
  Chunk(2, 0, "y");
  ExpectFinal(2, 1, kStatusStored);
  // The aborted transfer was never committed.
  EXPECT_EQ(sink->File("c.txt"), "<none>");
}

TEST_F(ScriptedViewerTest, RemovalAndPriorityReachTheirCallbacks) {
  Send(proto::SyncPriority{true});
  Send(proto::SyncRemove{"old.txt"});
  // A message after them shows they were handled.
  Offer(1, 0, "", "e.txt");
  ExpectFinal(1, 0, kStatusStored);
  EXPECT_TRUE(priority);
  // The Remove callback writes removed on the link's receive task, so it is read under mu.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(removed, std::vector<std::string>{"old.txt"});
}

TEST_F(ScriptedViewerTest, ViewerClosingIsNoError) {
  // The viewer's close reaches the link as the end of the connection, which is an orderly end.
  static_cast<void>(viewer->Conn->Close());
  EXPECT_FALSE(Ended());
}

struct EndCase {
  const char* name;
  std::vector<proto::Message> script;
  std::string error;
};

TEST(LinkEndsTest, ProtocolErrors) {
  const Digest sum = Sum("abcdef");
  const std::vector<EndCase> cases = {
      {"wrong offset",
       {proto::SyncOffer{1, 6, sum, "a.txt"}, proto::SyncChunk{1, 3, proto::Bytes::Copy("abc")}},
       "sync chunk out of order"},
      {"past the size",
       {proto::SyncOffer{1, 6, sum, "a.txt"}, proto::SyncChunk{1, 0, proto::Bytes::Copy("abcdefg")}},
       "sync chunk out of order"},
      {"second offer", {proto::SyncOffer{1, 6, sum, "a.txt"}, proto::SyncOffer{2, 6, sum, "b.txt"}},
       "sync offer before the previous transfer ended"},
      {"free space from the viewer", {proto::SyncFree{1}}, "unexpected sync free space"},
      {"removal of an invalid name", {proto::SyncRemove{"a/b"}}, "unexpected sync removal"},
      {"another message", {proto::Ping{1, 2}}, "unexpected message Ping on the sync connection"},
  };
  // Each case gets a fresh pair and link, and ends the link with the expected error.
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, v] = PeerPair();
    LinkConfig cfg;
    cfg.Peer = a;
    cfg.Sink = std::make_shared<MemorySink>();
    cfg.Remove = [](const std::string&) {};
    std::shared_ptr<Link> link = StartLink(base::Context(), cfg);
    // The viewer reads whatever the link says, so the link never blocks.
    std::thread drain([v = v] {
      while (v->Read().ok()) {
      }
    });
    for (const proto::Message& m : c.script) {
      // Stops sending once the link has closed the connection.
      if (v->Send(m)) break;
    }
    ASSERT_EQ(base::Wait(link->Done(), base::After(base::SystemClock(), seconds(10))), 0u);
    EXPECT_EQ(link->Err().Text(), c.error);
    drain.join();
  }
}

TEST(LinkEndsTest, AbsentCallbacksMakeTheirMessagesErrors) {
  const std::vector<std::pair<proto::Message, std::string>> cases = {
      {proto::SyncOffer{1, 1, Sum("x"), "x.txt"}, "unexpected sync offer"},
      {proto::SyncPriority{true}, "unexpected sync priority"},
      {proto::SyncRemove{"x.txt"}, "unexpected sync removal"},
  };
  // With no FreeBytes, and an error before any reply, the link never writes, so no reader is
  // needed here.
  for (const auto& [msg, error] : cases) {
    auto [a, v] = PeerPair();
    LinkConfig cfg;
    cfg.Peer = a;
    std::shared_ptr<Link> link = StartLink(base::Context(), cfg);
    ASSERT_FALSE(v->Send(msg));
    link->Done().WaitSet();
    EXPECT_EQ(link->Err().Text(), error);
  }
}

TEST_F(ScriptedViewerTest, RequeuedNameIsCancelledAndSentAfreshUnderANewID) {
  std::string data(200000, 'q');
  std::atomic<int> opens{0};
  std::atomic<int> reads{0};
  // The data is 200000 bytes, less than one hashing piece. Hashing takes two reads, the second
  // returning 0, so read 3 is the first chunk's. The push during that read makes the next loop
  // turn cancel the transfer.
  OpenFunc open = [&]() -> base::Result<Opened> {
    auto file = std::make_unique<MemoryFile>(data);
    // The first open's first chunk read (after two hashing reads, the second
    // at the end) queues the name again.
    if (++opens == 1) {
      file->onRead = [&] {
        if (++reads == 3) link->push("big.bin", false, 0, OpenMemory(data));
      };
    }
    return Opened{std::move(file), static_cast<int64_t>(data.size())};
  };
  ASSERT_TRUE(link->push("big.bin", false, 0, open));
  proto::SyncOffer first = Next<proto::SyncOffer>();
  EXPECT_EQ(first.ID, 1u);
  // The chunk being read during the push is still sent, because the queue is checked before each
  // read.
  proto::SyncChunk chunk = Next<proto::SyncChunk>();
  EXPECT_EQ(chunk.ID, 1u);
  EXPECT_EQ(Next<proto::SyncCancel>().ID, 1u);
  // The viewer's stopped acknowledgement ends the first transfer. The send loop does not report it
  // and goes on to the queued job.
  Send(proto::SyncAck{1, 0, kStatusStopped});
  proto::SyncOffer second = Next<proto::SyncOffer>();
  EXPECT_EQ(second.ID, 2u);
  EXPECT_EQ(second.Size, data.size());
  uint64_t got = 0;
  while (got < data.size()) {
    proto::SyncChunk c = Next<proto::SyncChunk>();
    ASSERT_EQ(c.ID, 2u);
    ASSERT_EQ(c.Offset, got);
    got += c.Data.size();
    // Progress acknowledgements give the pacer room for further chunks.
    Send(proto::SyncAck{2, got, kStatusProgress});
  }
  Send(proto::SyncAck{2, got, kStatusStored});
  EXPECT_EQ(Next<proto::SyncFree>().Bytes, 1234u);
  // Only one final is reported, because the cancelled first transfer is skipped.
  std::vector<Progress> sent = finals.Wait(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Status, kStatusStored);
  EXPECT_EQ(sent[0].Bytes, static_cast<int64_t>(data.size()));
}

TEST_F(ScriptedViewerTest, JobOverTheSizeLimitIsNotSent) {
  const fs::path sparse = home / "Kiv Sync" / "sparse.bin";
  const int fd = open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // A sparse file one byte over the limit, with no data written.
  ASSERT_EQ(ftruncate(fd, (off_t{1} << 31) + 1), 0);
  close(fd);
  ASSERT_TRUE(link->push("sparse.bin", false, 0, OpenFromFolder("sparse.bin")));
  std::vector<Progress> sent = finals.Wait(1);
  EXPECT_EQ(sent[0].Status, kStatusTooLarge);
  EXPECT_EQ(sent[0].Size, (int64_t{1} << 31) + 1);
  // Nothing but free space reached the viewer.
  EXPECT_EQ(Next<proto::SyncFree>().Bytes, 1234u);
}

// A link that was never started, for its queue alone.
class QueueTest : public ::testing::Test {
 protected:
  // With no tasks running, the queue is driven directly through push, pop, waiting and drop.
  QueueTest() {
    LinkConfig cfg;
    cfg.Peer = PeerPair().first;
    link = std::make_unique<Link>(base::Context(), cfg, base::SystemClock());
  }
  std::unique_ptr<Link> link;
};

TEST_F(QueueTest, OneJobPerNameInAnyCase) {
  ASSERT_TRUE(link->push("a.txt", false, 1, OpenMemory("1")));
  ASSERT_TRUE(link->push("b.txt", false, 2, OpenMemory("2")));
  // Replaces the job of "a.txt" in its place at the front, so it pops first.
  ASSERT_TRUE(link->push("A.TXT", false, 3, OpenMemory("3")));
  EXPECT_TRUE(link->waiting("a.TxT"));
  std::optional<Job> first = link->pop(base::Context());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, "A.TXT");
  EXPECT_EQ(first->Distribution, 3u);
  EXPECT_FALSE(link->waiting("a.txt"));
  // drop ignores case as well.
  link->drop("B.txt");
  EXPECT_FALSE(link->waiting("b.txt"));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // The queue is empty and the context is already cancelled, so pop returns none without waiting.
  EXPECT_FALSE(link->pop(ctx));
}

TEST_F(QueueTest, HoldsAtMost512Names) {
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(link->push("f" + std::to_string(i), false, 0, OpenMemory("")));
  // The 513th new name is refused. Replacing "f7" as "F7" is still accepted, and a pop frees room
  // for one more.
  EXPECT_FALSE(link->push("f512", false, 0, OpenMemory("")));
  EXPECT_TRUE(link->push("F7", false, 0, OpenMemory("")));
  ASSERT_TRUE(link->pop(base::Context()));
  EXPECT_TRUE(link->push("f512", false, 0, OpenMemory("")));
}

// Both ends of a socket pair with small kernel buffers, as on a slow path.
std::pair<std::shared_ptr<transport::Peer>, std::shared_ptr<transport::Peer>> SmallBufferPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  for (int fd : fds) {
    const int size = 16 * 1024;
    // 16 KiB buffers fill at once in both directions. The transfers finish only if neither receive
    // task blocks on writing.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return {std::make_shared<transport::Peer>(std::make_shared<net::TcpConn>(fds[0])),
          std::make_shared<transport::Peer>(std::make_shared<net::TcpConn>(fds[1]))};
}

TEST(LinkFlowTest, BigFilesBothWaysAtOnce) {
  auto [a, b] = SmallBufferPair();
  // 8 MiB, sent in each direction at the same time.
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  Finals finals[2];
  std::shared_ptr<MemorySink> sinks[2] = {std::make_shared<MemorySink>(), std::make_shared<MemorySink>()};
  std::shared_ptr<Link> links[2];
  for (int i = 0; i < 2; ++i) {
    LinkConfig cfg;
    cfg.Peer = i == 0 ? a : b;
    cfg.Sink = sinks[i];
    cfg.Free = [](uint64_t) {};
    cfg.FreeBytes = [] { return uint64_t{1} << 40; };
    cfg.Remove = [](const std::string&) {};
    cfg.Priority = [](bool) {};
    cfg.Progress = finals[i].Callback();
    links[i] = StartLink(base::Context::Background(), cfg);
  }
  ASSERT_TRUE(links[0]->push("a.bin", false, 0, OpenMemory(big)));
  ASSERT_TRUE(links[1]->push("b.bin", false, 0, OpenMemory(big)));
  finals[0].Wait(2);
  finals[1].Wait(2);
  EXPECT_TRUE(sinks[1]->File("a.bin") == big);
  EXPECT_TRUE(sinks[0]->File("b.bin") == big);
  for (auto& l : links) l->Stop();
}

// A viewer that offers and offers but never reads cannot make the link hold
// an ever longer line of answers.
TEST(LinkFlowTest, ViewerThatNeverReadsEndsTheLink) {
  auto [agent, viewer] = SmallBufferPair();
  LinkConfig cfg;
  cfg.Peer = agent;
  cfg.Sink = std::make_shared<MemorySink>();
  cfg.FreeBytes = [] { return uint64_t{1} << 40; };
  std::shared_ptr<Link> link = StartLink(base::Context::Background(), cfg);
  base::Error sent;
  // Each offer has a name with a slash, so each is refused with a final acknowledgement and a
  // free-space report. Neither supersedes the other, so the replies pile up while the viewer reads
  // nothing. The loop stops once a send fails or the link ends.
  for (uint32_t id = 1; id <= 5000 && !sent && !link->Done().IsSet(); ++id) {
    sent = viewer->Send(proto::SyncOffer{id, 1, {}, "no/slashes"});
  }
  ASSERT_EQ(base::Wait(link->Done(), base::After(base::SystemClock(), std::chrono::seconds(10))), 0u);
  // The link ends on the cap of 64 waiting replies.
  EXPECT_EQ(link->Err().Text(), "too many sync replies waiting");
}

}  // namespace
}  // namespace kiv::kivsync
