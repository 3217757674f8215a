// The Ethernet transport through the transport dispatch, against emulated cameras on real
// loopback sockets: discovery and login, open, commands through the router, capture over the
// dedicated stream, disconnects, late replies and hostile peers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ethcam.h"
#include "ll/eth/eth_ll.h"
#include "core/wire.h"
#include "ll/eth/qzif.h"
#include "ll/uri.h"
#include "support/test_util.h"
#include "veriviri/core.h"
#include "veriviri/ll.h"
#include "veriviri/stream.h"

namespace veriviri {
namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A raw TCP client bound to `from`.
int tcp_connect(const char *from, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in me{}, to{};
  me.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, from, &me.sin_addr);
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof(me)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer closes `fd` within `ms`.
bool closed_by_peer(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (const auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
    if (poll(&p, 1, 50) > 0) {
      char b[256];
      const ssize_t n = read(fd, b, sizeof(b));
      if (n <= 0) return true;
    }
  }
  return false;
}

std::vector<uint8_t> packet(uint8_t msg, std::vector<uint8_t> payload) {
  std::vector<uint8_t> out(payload.size() + kQzifOverhead);
  qzif_packet_build(out.data(), out.size(), 0, msg, payload.data(),
                    static_cast<uint32_t>(payload.size()), nullptr, 0);
  return out;
}

class EthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ethcam::only_loopback()) {
      GTEST_SKIP() << "needs a private network namespace with only loopback "
                      "(run: unshare -rn sh -c 'ip link set lo up && ctest ...')";
    }
    // Tests run side by side in one namespace: each process its own discovery port.
    port_ = static_cast<uint16_t>(20000 + getpid() % 30000);
    setenv("VERIVIRI_ETH_DISCOVERY_PORT", std::to_string(port_).c_str(), 1);
    setenv("VERIVIRI_ETH_INTERFACES", "lo", 1);
    // The library logs to a file of the test's own (debug and above). Its levels stay as they
    // are while the transport's threads run: they are read without a lock.
    log_ = test::temp_path("eth_test.log");
    std::remove(log_.c_str());
    tovix_init(log_.c_str());
    ASSERT_NE(eth_ll_router_port(), 0);
  }
  void TearDown() override {
    for (auto &d : open_) tovix_ll_dev_close(d.get());
    open_.clear();
    cams_.clear();
    if (!IsSkipped()) tovix_uninit();
  }

  // What the library logged while `fn` ran.
  std::string logged(const std::function<void()> &fn) {
    const size_t mark = test::read_file(log_).size();
    fn();
    return test::read_file(log_).substr(mark);
  }

  ethcam::Camera &camera(const char *ip, uint32_t id, bool refuse = false) {
    ethcam::Config cfg;
    cfg.ip = ip;
    cfg.discovery_port = port_;
    cfg.device_id = id;
    cfg.refuse_login = refuse;
    cams_.push_back(std::make_unique<ethcam::Camera>(cfg));
    EXPECT_TRUE(cams_.back()->start());
    return *cams_.back();
  }

  // Lists and opens the camera at `ip`.
  tovix_dev_info_t *open_at(const char *ip) {
    tovix_dev_info_t recs[8] = {};
    const int n = tovix_ll_dev_list(recs, 8);
    for (int i = 0; i < n; ++i) {
      if (std::string(recs[i].addr.ip) != ip) continue;
      open_.push_back(std::make_unique<tovix_dev_info_t>(recs[i]));
      return tovix_ll_dev_open(open_.back().get());
    }
    ADD_FAILURE() << "no camera at " << ip;
    return nullptr;
  }

  uint16_t port_ = 0;
  std::string log_;
  std::vector<std::unique_ptr<ethcam::Camera>> cams_;
  std::vector<std::unique_ptr<tovix_dev_info_t>> open_;
};

TEST_F(EthTest, DiscoveryListsEachCameraOnce) {
  camera("127.0.0.2", 0x1001);
  camera("127.0.0.3", 0x1002);
  camera("127.0.0.4", 0x1003);
  camera("127.0.0.5", 0x1004, /*refuse=*/true);
  camera("127.0.0.6", 0x1001);  // the first camera answering on a second address
  tovix_dev_info_t recs[8] = {};
  int n = 0;
  const std::string log = logged([&] { n = tovix_ll_dev_list(recs, 8); });
  ASSERT_EQ(n, 3) << log;
  std::vector<uint32_t> ids;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(recs[i].type, uint32_t(TOVIX_LL_TYPE_ETH));
    EXPECT_EQ(recs[i].located, 1);
    EXPECT_NE(recs[i].ops, nullptr);
    EXPECT_EQ(recs[i].token, recs[i].id ^ (eth_token_from_id(0)));
    ids.push_back(recs[i].id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x1001, 0x1002, 0x1003}));
  EXPECT_NE(log.find("Login to dev failed: id=0x1004 (ip=127.0.0.5)"), std::string::npos) << log;
  EXPECT_NE(log.find("skipped (same with"), std::string::npos) << log;

  // max 1: the first login reply ends the scan, well before its 800 ms.
  tovix_dev_info_t one[2] = {};
  const auto t0 = Clock::now();
  EXPECT_EQ(tovix_ll_dev_list(one, 1), 1);
  EXPECT_LT(ms_since(t0), 600);
  EXPECT_EQ(one[1].ops, nullptr);
}

TEST_F(EthTest, OpenLocatedAndUnlocated) {
  camera("127.0.0.2", 0x2001);
  tovix_dev_info_t *dev = open_at("127.0.0.2");
  ASSERT_NE(dev, nullptr);
  EXPECT_NE(dev->priv, nullptr);
  EXPECT_NE(eth_ll_cap_port(dev), 0);
  EXPECT_EQ(tovix_ll_cap_seek(dev, 0, 0), -1);
  EXPECT_EQ(tovix_ll_tx_data(dev, nullptr, 0), 0);
  EXPECT_EQ(tovix_ll_exe_cmd(dev, 0, 0, 0, nullptr, 0, 0), 1);
  tovix_ll_dev_close(dev);
  EXPECT_EQ(dev->priv, nullptr);

  // An unlocated record of any transport opens the first camera found.
  open_.push_back(std::make_unique<tovix_dev_info_t>());
  tovix_dev_info_t *any = open_.back().get();
  any->type = TOVIX_LL_TYPE_ANY;
  ASSERT_EQ(tovix_ll_dev_open(any), any);
  EXPECT_EQ(any->id, 0x2001u);
  EXPECT_STREQ(any->addr.ip, "127.0.0.2");
}

TEST_F(EthTest, OpenFailsWithinItsBudget) {
  // No camera at all: the unlocated open fails after one scan.
  tovix_dev_info_t any{};
  any.type = TOVIX_LL_TYPE_ANY;
  EXPECT_EQ(tovix_ll_dev_open(&any), nullptr);
  // A located record whose camera never joins: null after the 6 s budget.
  tovix_dev_info_t ghost{};
  ghost.type = TOVIX_LL_TYPE_ETH;
  ghost.located = 1;
  ghost.id = 0x7777;
  std::snprintf(ghost.addr.ip, sizeof(ghost.addr.ip), "127.0.0.9");
  const auto t0 = Clock::now();
  EXPECT_EQ(tovix_ll_dev_open(&ghost), nullptr);
  EXPECT_GE(ms_since(t0), 5900);
  EXPECT_LT(ms_since(t0), 9000);
  EXPECT_EQ(ghost.priv, nullptr);
}

TEST_F(EthTest, CommandsThroughTheRouter) {
  ethcam::Camera &cam = camera("127.0.0.2", 0x3001);
  tovix_dev_info_t *dev = open_at("127.0.0.2");
  ASSERT_NE(dev, nullptr);

  // Parameters: write a few, read 120 items back in requests of 51, 51 and 18.
  tovix_ll_param_item_t w[2] = {};
  w[0].id = 12, w[0].len = 4, w[0].val[0] = 25;
  w[1].id = 13, w[1].len = 2, w[1].val[0] = 0x2C, w[1].val[1] = 0x01;
  ASSERT_TRUE(tovix_ll_param_set(dev, w, 2));
  std::vector<tovix_ll_param_item_t> items(120);
  for (size_t i = 0; i < items.size(); ++i) items[i].id = i % 2 ? 12 : 3;
  items[119].id = 13;
  ASSERT_TRUE(tovix_ll_param_get(dev, items.data(), 120));
  EXPECT_EQ(cam.requests(QZIF_RDP_REQ), 3u);
  EXPECT_EQ(items[1].len, 4);
  EXPECT_EQ(items[1].val[0], 25);
  EXPECT_STREQ(reinterpret_cast<const char *>(items[0].val), "QZ-E2-SIM");
  EXPECT_EQ(items[119].val[0], 0x2C);
  EXPECT_EQ(items[119].val[1], 0x01);

  // Registers.
  const uint32_t vals[3] = {0xDEADBEEF, 1, 0x80000000};
  ASSERT_TRUE(tovix_ll_reg_write(dev, 2, 0x40, vals, 3));
  uint32_t back[3] = {};
  ASSERT_TRUE(tovix_ll_reg_read(dev, 2, 0x40, back, 3));
  EXPECT_EQ(std::vector<uint32_t>(back, back + 3), std::vector<uint32_t>(vals, vals + 3));
  EXPECT_EQ(cam.model().reg(2, 0x41), 1u);

  // Reset, start and stop.
  ASSERT_TRUE(tovix_ll_dev_reset(dev, 5));
  EXPECT_EQ(cam.model().resets(), std::vector<uint32_t>{5});
  ASSERT_TRUE(tovix_ll_cap_stop(dev));

  // A command the camera refuses fails with the camera's text.
  cam.model().fail_command(camsim::kCmdParam, camsim::kValParamSet, "no such mode");
  std::string log = logged([&] { EXPECT_FALSE(tovix_ll_param_set(dev, w, 1)); });
  EXPECT_NE(log.find("device cmd ret failed: no such mode"), std::string::npos) << log;

  // Requests that cannot be framed are refused before they are sent.
  std::vector<tovix_ll_param_item_t> many(256);
  EXPECT_FALSE(tovix_ll_param_set(dev, many.data(), 256));
  EXPECT_FALSE(tovix_ll_reg_read(dev, 0, 0, back, 0x4000));
}

TEST_F(EthTest, ConcurrentCommandsTakeTurns) {
  camera("127.0.0.2", 0x3101);
  tovix_dev_info_t *dev = open_at("127.0.0.2");
  ASSERT_NE(dev, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const uint32_t v = static_cast<uint32_t>(t * 100 + i);
        uint32_t back = 0;
        if (tovix_ll_reg_write(dev, 1, static_cast<uint32_t>(t), &v, 1) &&
            tovix_ll_reg_read(dev, 1, static_cast<uint32_t>(t), &back, 1) && back == v) {
          ++ok;
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
}

// Feeds the capture callback's bytes to a stream assembler, as capture control does.
struct Sink {
  explicit Sink(uint32_t max_ready) {
    const qz_stream_cfg_t cfg{max_ready};
    stream = qz_stream_create(&cfg);
  }
  // The device is closed first: its thread calls back into this sink until then.
  ~Sink() {
    if (dev) tovix_ll_dev_close(dev);
    qz_stream_destroy(stream);
  }
  // Starts capture (without waiting, or until the first bytes arrive).
  bool start(tovix_dev_info_t *d, bool wait = true);
  tovix_dev_info_t *dev = nullptr;
  qz_stream_t *stream;
  std::atomic<uint64_t> bytes{0};
};

int feed(tovix_dev_info_t *, int32_t status, const uint8_t *data, uint32_t len, void *arg) {
  auto *s = static_cast<Sink *>(arg);
  if (status == 0) {
    qz_stream_feed_input(s->stream, data, static_cast<int32_t>(len));
    s->bytes += len;
  }
  return 0;
}

bool Sink::start(tovix_dev_info_t *d, bool wait) {
  dev = d;
  if (!tovix_ll_cap_start(dev, 0, feed, this)) return false;
  if (!wait) return true;
  const auto t0 = Clock::now();
  while (bytes.load() == 0 && ms_since(t0) < 3000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return bytes.load() != 0;
}

TEST_F(EthTest, CaptureLosesNoFrame) {
  ethcam::Camera &cam = camera("127.0.0.2", 0x4001);
  tovix_dev_info_t *dev = open_at("127.0.0.2");
  ASSERT_NE(dev, nullptr);
  Sink sink(1000);
  // The camera renders every frame; under ThreadSanitizer it manages about ten a second.
#if defined(__SANITIZE_THREAD__)
  constexpr uint32_t kFrames = 100;
#else
  constexpr uint32_t kFrames = 300;
#endif
  cam.model().set_frame_budget(kFrames);
  ASSERT_TRUE(sink.start(dev, false));
  const auto t0 = Clock::now();
  qz_stream_state_t st{};
  while (ms_since(t0) < 60000) {
    qz_stream_get_state(sink.stream, &st);
    if (st.frames_done >= kFrames) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(st.frames_done, kFrames);
  EXPECT_EQ(st.discarded, 0u);
  EXPECT_EQ(st.dropped_full, 0u);
  EXPECT_EQ(cam.model().frames_sent(), kFrames);
  // At the default 30 fps the camera paces the stream; the transport keeps up.
  EXPECT_GT(ms_since(t0), kFrames * 1000 / 30 - 1000);
  EXPECT_TRUE(tovix_ll_cap_stop(dev));
}

TEST_F(EthTest, CameraLeavingMidCaptureFailsTheNextCommandAtOnce) {
  ethcam::Camera &cam = camera("127.0.0.2", 0x5001);
  tovix_dev_info_t *dev = open_at("127.0.0.2");
  ASSERT_NE(dev, nullptr);
  Sink sink(16);
  ASSERT_TRUE(sink.start(dev));
  std::string log = logged([&] {
    cam.drop_router();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  EXPECT_NE(log.find("Device disconnected.."), std::string::npos) << log;
  const auto t0 = Clock::now();
  uint32_t v = 0;
  EXPECT_FALSE(tovix_ll_reg_read(dev, 0, 0, &v, 1));
  EXPECT_LT(ms_since(t0), 100);
}

TEST_F(EthTest, LateReplyIsDroppedAsOrphan) {
  ethcam::Camera &cam = camera("127.0.0.2", 0x6001);
  tovix_dev_info_t *dev = open_at("127.0.0.2");
  ASSERT_NE(dev, nullptr);
  cam.set_reply_delay_ms(3400);
  tovix_ll_param_item_t it{};
  it.id = 3;
  const auto t0 = Clock::now();
  std::string log = logged([&] {
    EXPECT_FALSE(tovix_ll_param_get(dev, &it, 1));
    EXPECT_GE(ms_since(t0), 2900);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  });
  EXPECT_NE(log.find("qzif sync cmd failed: 0x44"), std::string::npos) << log;
  EXPECT_NE(log.find("Orphan RDP_RPL: host not issuing RDP_REQ"), std::string::npos) << log;
  // The device goes on working.
  cam.set_reply_delay_ms(0);
  EXPECT_TRUE(tovix_ll_param_get(dev, &it, 1));
  EXPECT_STREQ(reinterpret_cast<const char *>(it.val), "QZ-E2-SIM");
}

TEST_F(EthTest, CaptureListenerTakesOnlyTheCamerasOneStream) {
  camera("127.0.0.2", 0x7001);
  tovix_dev_info_t *dev = open_at("127.0.0.2");
  ASSERT_NE(dev, nullptr);
  const uint16_t cap = eth_ll_cap_port(dev);
  // A stranger is refused before any capture.
  std::string log = logged([&] {
    const int fd = tcp_connect("127.0.0.7", cap);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closed_by_peer(fd, 2000));
    close(fd);
  });
  EXPECT_NE(log.find("capture stream from 127.0.0.7 refused"), std::string::npos) << log;
  // While the camera streams, a second connection from its own address is refused too.
  Sink sink(16);
  ASSERT_TRUE(sink.start(dev));
  log = logged([&] {
    const int fd = tcp_connect("127.0.0.2", cap);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closed_by_peer(fd, 2000));
    close(fd);
  });
  EXPECT_NE(log.find("cap sock already setup!"), std::string::npos) << log;
  const uint64_t before = sink.bytes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(sink.bytes.load(), before);
  EXPECT_TRUE(tovix_ll_cap_stop(dev));
}

TEST_F(EthTest, RouterRefusesHostilePeers) {
  ethcam::Camera &cam = camera("127.0.0.2", 0x8001);
  tovix_dev_info_t *dev = open_at("127.0.0.2");
  ASSERT_NE(dev, nullptr);
  const uint16_t router = eth_ll_router_port();
  // Garbage, a bad checksum and an oversized length cost the sender nothing but bytes; a
  // DEV_HTB for a camera the library has not asked for closes the connection.
  std::vector<uint8_t> bad_sum = packet(QZIF_DEV_HTB, std::vector<uint8_t>(20, 1));
  bad_sum.back() ^= 0xFF;
  std::vector<uint8_t> huge = packet(QZIF_UPL_DAT, {0, 0, 0, 0, 0, 0, 0, 0});
  huge[4] = 0xFF, huge[5] = 0xFF, huge[6] = 0xFF, huge[7] = 0x7F;
  struct Case {
    const char *name;
    const char *from;
    std::vector<uint8_t> bytes;
    bool closes;
  };
  std::vector<uint8_t> foreign(20, 0);
  foreign[0] = 0x99;
  std::vector<uint8_t> impostor(20, 0);
  wire::store_le32(impostor.data(), 0x8001);
  const Case cases[] = {
      {"garbage", "127.0.0.1", std::vector<uint8_t>(300, 0xBE), false},
      {"bad checksum", "127.0.0.1", bad_sum, false},
      {"oversized", "127.0.0.1", huge, false},
      {"foreign id", "127.0.0.2", packet(QZIF_DEV_HTB, foreign), true},
      {"open id from elsewhere", "127.0.0.3", packet(QZIF_DEV_HTB, impostor), true},
  };
  for (const Case &c : cases) {
    const int fd = tcp_connect(c.from, router);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
    EXPECT_EQ(closed_by_peer(fd, c.closes ? 3000 : 500), c.closes) << c.name;
    close(fd);
  }
  // The real camera still answers.
  uint32_t v = 0;
  EXPECT_TRUE(tovix_ll_reg_read(dev, 0, 0, &v, 1));
  EXPECT_TRUE(cam.joined());
}

TEST_F(EthTest, RouterTakesSubscriptionsOnlyFromLoopback) {
  // An address outside 127/8 on this namespace's loopback stands for another host.
  if (std::system("ip addr add 198.18.0.1/32 dev lo 2>/dev/null") != 0 &&
      std::system("ip addr show dev lo | grep -q 198.18.0.1") != 0) {
    GTEST_SKIP() << "cannot add an address to lo";
  }
  std::vector<uint8_t> sub(20, 0);
  sub[0] = 1;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in me{}, to{};
  me.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, "198.18.0.1", &me.sin_addr);
  inet_pton(AF_INET, "198.18.0.1", &to.sin_addr);
  to.sin_port = htons(eth_ll_router_port());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof(me)), 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
  const std::vector<uint8_t> p = packet(QZIF_SUB_REQ, sub);
  std::string log = logged([&] {
    ASSERT_EQ(write(fd, p.data(), p.size()), ssize_t(p.size()));
    EXPECT_TRUE(closed_by_peer(fd, 2000));
  });
  close(fd);
  EXPECT_NE(log.find("refused SUB_REQ from 198.18.0.1"), std::string::npos) << log;
}

TEST(EthSettings, PortAndInterfaces) {
  EthSettings s = eth_settings_from(nullptr, nullptr);
  EXPECT_EQ(s.discovery_port, 10000);
  EXPECT_TRUE(s.interfaces.empty());
  s = eth_settings_from("12345", " lo , veth0,,");
  EXPECT_EQ(s.discovery_port, 12345);
  EXPECT_EQ(s.interfaces, (std::vector<std::string>{"lo", "veth0"}));
  for (const char *bad : {"0", "65536", "12x", "-5"}) {
    EXPECT_EQ(eth_settings_from(bad, "").discovery_port, 10000) << bad;
  }
}

TEST(EthRouter, StepsForBytesOfANewClient) {
  // No camera is being opened: every DEV_HTB is refused; SUB_REQ only over loopback; nothing is
  // taken from a client after it was refused.
  std::vector<uint8_t> sub(20, 0), htb(20, 0);
  wire::store_le32(sub.data(), 0x42);
  wire::store_le32(htb.data(), 0x42);
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  using S = RouterStep;
  struct Case {
    const char *name;
    uint8_t state;
    const char *peer;
    std::vector<uint8_t> bytes;
    std::vector<S> steps;
  };
  const std::vector<uint8_t> s = packet(QZIF_SUB_REQ, sub), h = packet(QZIF_DEV_HTB, htb);
  const Case cases[] = {
      {"sub over loopback", 0, "127.0.0.1", join({s, s}), {S::kSubscribe, S::kSubscribe}},
      {"sub from elsewhere", 0, "192.0.2.4", join({s, s}), {S::kRefuseSub}},
      {"unknown camera", 0, "127.0.0.2", join({h, s}), {S::kRefuseHtb}},
      {"host turning camera", 3, "127.0.0.1", h, {S::kRefuseHtb}},
      {"linked host", 2, "127.0.0.1", join({h, s}), {}},
      {"other messages", 0, "127.0.0.1", packet(QZIF_STP_REQ, std::vector<uint8_t>(20)),
       {S::kIgnore}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(eth_router_steps(c.state, c.peer, c.bytes.data(), c.bytes.size()), c.steps)
        << c.name;
  }
}

TEST(EthScan, RepliesNeverOverrunTheRecords) {
  // A login reply fills a record; replies beyond `max` and repeated ids are ignored.
  tovix_dev_info_t recs[1] = {};
  EthScan scan;
  scan.records = recs;
  scan.max = 1;
  auto lin = [](uint32_t id, uint8_t ok) {
    std::vector<uint8_t> p(25, 0);
    p[0] = ok;
    wire::store_le32(p.data() + 1, id ^ 0x55);
    wire::store_le32(p.data() + 5, id);
    return packet(QZIF_LIN_RPL, p);
  };
  auto a = lin(1, 1), b = lin(2, 1), refused = lin(3, 0);
  EXPECT_TRUE(eth_scan_datagram(&scan, "10.0.0.1", refused.data(), refused.size()));
  EXPECT_TRUE(eth_scan_datagram(&scan, "10.0.0.1", a.data(), a.size()));
  EXPECT_TRUE(eth_scan_datagram(&scan, "10.0.0.2", b.data(), b.size()));
  EXPECT_EQ(scan.filled, 1);
  EXPECT_EQ(recs[0].id, 1u);
  EXPECT_EQ(recs[0].token, 1u ^ 0x55);
  EXPECT_STREQ(recs[0].addr.ip, "10.0.0.1");
  // A scan reply asks for a login at the port it names, echoing its value.
  std::vector<uint8_t> scn(28, 0);
  wire::store_le32(scn.data(), 9);
  wire::store_le16(scn.data() + 6, 4321);
  wire::store_le32(scn.data() + 8, 0xABCD);
  auto s = packet(QZIF_SCN_RPL, scn);
  EXPECT_TRUE(eth_scan_datagram(&scan, "10.0.0.3", s.data(), s.size()));
  ASSERT_EQ(scan.logins.size(), 1u);
  EXPECT_EQ(scan.logins[0].port, 4321);
  EXPECT_EQ(wire::load_le32(scan.logins[0].payload + 4), 0xABCDu);
  const uint8_t junk[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(eth_scan_datagram(&scan, "10.0.0.3", junk, sizeof(junk)));
}

}  // namespace
}  // namespace veriviri
