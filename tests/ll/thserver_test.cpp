// The topic server over real loopback sockets: hand-off to several workers, ids, topics,
// forwarding across workers, eviction of a duplicate id, disconnects, statistics, stop.
// The test application speaks lines: "ID x", "SUB t", "PUB t data", "TO id data", "BC data",
// "CLOSE id"; the server answers "R <result>" to PUB and TO.
#include "ll/thserver/thserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_util.h"
#include "veriviri/log.h"

namespace veriviri {
namespace {

// Per-client line buffer of the test application.
std::mutex g_buf_lock;
// The map is shared by every client's callbacks, so each access holds g_buf_lock.
std::map<thserver_client_t *, std::string> g_bufs;

// A null id with length 0 sends the text back to `c` itself.
void reply(thserver_client_t *c, const std::string &s) {
  thserver_client_send(c, nullptr, 0, s.data(), s.size());
}

// Splits a line into command, argument and data; for example, "PUB news hello" gives cmd "PUB",
// arg "news" and data "hello\n". The newline is re-added so receivers see whole lines, and it is
// left off when there is no third word.
void on_line(thserver_client_t *c, const std::string &line) {
  const size_t sp = line.find(' ');
  const std::string cmd = line.substr(0, sp);
  const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
  const size_t sp2 = rest.find(' ');
  const std::string arg = rest.substr(0, sp2);
  const std::string data = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1) + "\n";
  if (cmd == "ID") {
    _ht_cli_detach(c, arg.data(), arg.size());
  } else if (cmd == "SUB") {
    reply(c, "R " + std::to_string(thserver_subscribe(c, arg.data(), arg.size(), false)) + "\n");
  } else if (cmd == "PUB") {
    const int r = thserver_publish(c, arg.data(), arg.size(), data.data(), data.size());
    reply(c, "R " + std::to_string(r) + "\n");
  } else if (cmd == "TO") {
    const int r = thserver_client_send(c, arg.data(), arg.size(), data.data(), data.size());
    reply(c, "R " + std::to_string(r) + "\n");
  } else if (cmd == "BC") {
    // BC sends everything after the command, so its text may contain spaces.
    const std::string d = rest + "\n";
    thserver_broadcast(c, kThserverAllGroups, d.data(), d.size());
  } else if (cmd == "CLOSE") {
    thserver_client_close(c, arg.data(), arg.size());
  }
}

// Collects bytes until a newline arrives; everything up to the last newline is cut out under the
// lock, and the rest stays buffered for the next call.
void on_data(thserver_client_t *c, const uint8_t *p, size_t n) {
  std::string lines;
  {
    std::lock_guard<std::mutex> lk(g_buf_lock);
    std::string &b = g_bufs[c];
    b.append(reinterpret_cast<const char *>(p), n);
    const size_t end = b.rfind('\n');
    if (end == std::string::npos) return;
    lines = b.substr(0, end + 1);
    b.erase(0, end + 1);
  }
  size_t pos = 0;
  // The lines are handled after the lock is released, so the calls back into the server run
  // without g_buf_lock held.
  for (size_t nl; (nl = lines.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    on_line(c, lines.substr(pos, nl - pos));
  }
}

// Drops the client's partial line so that a later client given the same pointer starts with an
// empty buffer.
void on_gone(thserver_client_t *c, const char *, uint16_t) {
  std::lock_guard<std::mutex> lk(g_buf_lock);
  g_bufs.erase(c);
}

// A blocking loopback client.
class Peer {
 public:
  explicit Peer(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is recorded as a test failure, but the Peer is still built.
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
  }
  ~Peer() { close(fd_); }
  void say(const std::string &s) { ASSERT_EQ(write(fd_, s.data(), s.size()), ssize_t(s.size())); }
  // The next line, or "" after `ms` without one; "<closed>" when the server closed us.
  std::string line(int ms = 3000) {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{fd_, POLLIN, 0};
      // A timeout or poll error returns ""; a read of 0 or less means the server closed the
      // socket.
      if (poll(&p, 1, ms) <= 0) return "";
      char b[512];
      const ssize_t n = read(fd_, b, sizeof(b));
      if (n <= 0) return "<closed>";
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

class ThserverTest : public ::testing::Test {
 protected:
  // Messages go to a file at trace level, set before any worker starts: the levels are read
  // without a lock.
  static void SetUpTestSuite() {
    log_path() = test::temp_path("thserver_test.log");
    // The old file is removed so that the offsets taken by logged() refer only to this run.
    std::remove(log_path().c_str());
    qz_log_init(nullptr, log_path().c_str(), "QZ");
    qz_log_cfg(nullptr, QZ_LOG_TARGET_FILE, 0, true);
  }
  static void TearDownTestSuite() { qz_log_uninit(nullptr); }
  static std::string &log_path() {
    static std::string path;
    return path;
  }
  // What was logged while `fn` ran.
  static std::string logged(const std::function<void()> &fn) {
    // Compares the file size before and after `fn`, because messages go to the file rather than to
    // the stream that test::logged captures.
    const size_t mark = test::read_file(log_path()).size();
    fn();
    return test::read_file(log_path()).substr(mark);
  }

  void start(uint16_t workers, uint8_t policy = THSERVER_RR) {
    thserver_cfg_t cfg{};
    cfg.name = "test";
    cfg.workers = workers;
    cfg.addr = "127.0.0.1";
    cfg.policy = policy;
    cfg.on_data = on_data;
    cfg.on_disconnected = on_gone;
    server_ = thserver_init(&cfg);
    ASSERT_NE(server_, nullptr);
    // The server runs on its own thread and is destroyed there when thserver_run returns; the
    // callback passed to run records the bound port and wakes start(), which waits up to 5 seconds
    // for it.
    thread_ = std::thread([this] {
      thserver_run(server_, [](thserver_t *s, void *arg) {
        auto *self = static_cast<ThserverTest *>(arg);
        std::lock_guard<std::mutex> lk(self->lock_);
        self->port_ = thserver_port(s);
        self->cond_.notify_all();
      }, this);
      thserver_destroy(server_);
    });
    std::unique_lock<std::mutex> lk(lock_);
    ASSERT_TRUE(cond_.wait_for(lk, std::chrono::seconds(5), [this] { return port_ != 0; }));
  }
  void TearDown() override {
    // Only stops and joins if the test has not already done so itself, as
    // StopsWithClientsConnected does.
    if (thread_.joinable()) {
      thserver_stop(server_);
      thread_.join();
    }
  }
  // Waits until the statistics show `clients` registered ids and `topics` topics.
  bool counts_become(int clients, int topics) {
    // Polls up to 300 times at 10 ms intervals, so about 3 seconds in all.
    for (int i = 0; i < 300; ++i) {
      int c = 0, t = 0;
      thserver_counts(server_, &c, nullptr, &t);
      if (c == clients && t == topics) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  thserver_t *server_ = nullptr;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable cond_;
  uint16_t port_ = 0;
};

TEST_F(ThserverTest, ForwardsAcrossWorkers) {
  start(3);
  Peer a(port_), b(port_), c(port_), d(port_);
  a.say("ID a\n");
  b.say("ID b\nSUB news\n");
  c.say("ID c\nSUB news\n");
  EXPECT_EQ(b.line(), "R 0");
  EXPECT_EQ(c.line(), "R 0");
  d.say("ID d\n");
  // The ID lines get no reply, so the test waits for the counts to show that all four ids and the
  // one topic are registered before publishing.
  ASSERT_TRUE(counts_become(4, 1));
  a.say("PUB news hello\n");
  EXPECT_EQ(a.line(), "R 0");
  EXPECT_EQ(b.line(), "hello");
  EXPECT_EQ(c.line(), "hello");
  // Directly to one id; the earlier publication did not reach d.
  a.say("TO d direct\n");
  EXPECT_EQ(a.line(), "R 0");
  EXPECT_EQ(d.line(), "direct");
  // Broadcast reaches every other client, not the sender.
  d.say("BC all\n");
  for (Peer *p : {&a, &b, &c}) EXPECT_EQ(p->line(), "all");
  // d sent the broadcast, so nothing comes back to it within 200 ms.
  EXPECT_EQ(d.line(200), "");
}

TEST_F(ThserverTest, UnknownIdsAndEmptyTopics) {
  start(2);
  Peer a(port_);
  a.say("ID a\n");
  std::string log = logged([&] {
    a.say("TO nobody x\nPUB empty x\n");
    // TO an unknown id returns -1 and logs a warning; PUB to a topic with no subscribers still
    // returns 0.
    EXPECT_EQ(a.line(), "R -1");
    EXPECT_EQ(a.line(), "R 0");
  });
  EXPECT_NE(log.find("WARN: cannot find ccb of client: cid ["), std::string::npos) << log;
  EXPECT_NE(log.find("\"nobody\"]"), std::string::npos) << log;
}

TEST_F(ThserverTest, DuplicateIdEvictsTheOlderClientAndKeepsItsTopics) {
  start(2);
  Peer old(port_), pub(port_);
  old.say("ID x\nSUB t\n");
  EXPECT_EQ(old.line(), "R 0");
  std::string log = logged([&] {
    Peer fresh(port_);
    fresh.say("ID x\n");
    // Registering the same id from a new connection closes the older socket.
    EXPECT_EQ(old.line(), "<closed>");
    pub.say("PUB t moved\n");
    EXPECT_EQ(pub.line(), "R 0");
    // The subscription to t stays with id x, so the new client receives the publication without
    // subscribing.
    EXPECT_EQ(fresh.line(), "moved");
    ASSERT_TRUE(counts_become(2, 1));
  });
  EXPECT_NE(log.find("is not unique: disable old one"), std::string::npos) << log;
}

TEST_F(ThserverTest, DisconnectLeavesEveryTopic) {
  // A single worker with the THSERVER_LB policy.
  start(1, THSERVER_LB);
  {
    Peer a(port_);
    a.say("ID a\nSUB t1\n");
    EXPECT_EQ(a.line(), "R 0");
    Peer b(port_);
    b.say("ID b\nSUB t1\n");
    EXPECT_EQ(b.line(), "R 0");
    ASSERT_TRUE(counts_become(2, 1));
  }
  // Leaving the block closes both sockets; the topic goes once its last subscriber disconnects.
  EXPECT_TRUE(counts_become(0, 0));
  // A client closed by another one disappears the same way.
  Peer c(port_), d(port_);
  c.say("ID c\nSUB t2\n");
  EXPECT_EQ(c.line(), "R 0");
  // CLOSE from d disconnects c, and with it c's only topic t2.
  d.say("ID d\nCLOSE c\n");
  EXPECT_EQ(c.line(), "<closed>");
  EXPECT_TRUE(counts_become(1, 0));
}

TEST_F(ThserverTest, StatisticsLinesOfFourWorkers) {
  start(6);
  Peer a(port_);
  a.say("ID a\nSUB t\n");
  EXPECT_EQ(a.line(), "R 0");
  const std::string s = thserver_stats_text(server_);
  EXPECT_NE(s.find(" Workers: 6, clients(act/con): 1/1, topics: 1\n"), std::string::npos) << s;
  // With 6 workers the statistics lines cover workers 0 to 3 and then 4 to 5, and the text ends
  // with a blank line.
  EXPECT_NE(s.find("  W[  0:  3]:"), std::string::npos) << s;
  EXPECT_NE(s.find("  W[  4:  5]:"), std::string::npos) << s;
  EXPECT_EQ(s.substr(s.size() - 2), "\n\n");
}

TEST_F(ThserverTest, StopsWithClientsConnected) {
  start(2);
  Peer a(port_), b(port_);
  a.say("ID a\n");
  b.say("ID b\n");
  ASSERT_TRUE(counts_become(2, 0));
  // Stopped here rather than in TearDown, so the test can check that both open connections are
  // closed.
  thserver_stop(server_);
  thread_.join();
  EXPECT_EQ(a.line(), "<closed>");
  EXPECT_EQ(b.line(), "<closed>");
}

TEST(ThserverInit, DestroyWithoutRunning) {
  // Only the name and worker count are set, since the server is created and destroyed without ever
  // running.
  thserver_cfg_t cfg{};
  cfg.name = "idle";
  cfg.workers = 2;
  thserver_t *s = thserver_init(&cfg);
  ASSERT_NE(s, nullptr);
  thserver_destroy(s);
}

}  // namespace
}  // namespace veriviri
