// Cross-checks of the recording format with the reference implementation of the container
// (OpenNI2's file player and recorder), used as an independent judge.
//
// Known limits of the packaged OpenNI2 that shape these tests: readFrame() never signals the
// end of a file, so exactly the node's frame count is read in manual mode (speed -1);
// PlaybackControl::seek() crashes, so it is not used; one device exposes only the first node
// of each sensor type, so the depth image node is checked in a recording where it comes first.
// Its file player also crashes now and then while a device closes (a race in its player
// thread, seen with its own recordings too), so every use of it runs in a child process that
// hands its results over before closing the device.
#include <OpenNI.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "rec/oni.h"

using namespace veriviri;

namespace {

using Frames = std::vector<std::vector<uint16_t>>;

struct StreamRead {
  int count = -1;  // frames the file device reports
  int width = 0, height = 0;
  Frames frames;
};

// Reads every frame of the depth and IR streams of a recording through OpenNI2.
// Optionally records both streams again with its recorder, asking for compression.
void save(std::ofstream &out, const StreamRead &s) {
  const int32_t head[4] = {s.count, s.width, s.height, static_cast<int32_t>(s.frames.size())};
  out.write(reinterpret_cast<const char *>(head), sizeof head);
  for (const auto &f : s.frames) {
    const uint32_t n = static_cast<uint32_t>(f.size());
    out.write(reinterpret_cast<const char *>(&n), 4);
    out.write(reinterpret_cast<const char *>(f.data()), static_cast<std::streamsize>(2 * n));
  }
}

bool load(std::ifstream &in, StreamRead *s) {
  int32_t head[4];
  if (!in.read(reinterpret_cast<char *>(head), sizeof head)) return false;
  s->count = head[0];
  s->width = head[1];
  s->height = head[2];
  for (int32_t k = 0; k < head[3]; ++k) {
    uint32_t n;
    if (!in.read(reinterpret_cast<char *>(&n), 4) || n > (1u << 24)) return false;
    std::vector<uint16_t> f(n);
    if (!in.read(reinterpret_cast<char *>(f.data()), static_cast<std::streamsize>(2 * n)))
      return false;
    s->frames.push_back(std::move(f));
  }
  return true;
}

// The child's side: results go to `result` before the device closes.
bool peer_read_here(const std::string &path, StreamRead *depth, StreamRead *ir,
                    const std::string &rerecord, const std::string &result) {
  if (openni::OpenNI::initialize() != openni::STATUS_OK) {
    std::fprintf(stderr, "OpenNI2 initialize: %s\n", openni::OpenNI::getExtendedError());
    return false;
  }
  openni::Device dev;
  if (dev.open(path.c_str()) != openni::STATUS_OK) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), openni::OpenNI::getExtendedError());
    return false;
  }
  openni::PlaybackControl *pc = dev.getPlaybackControl();
  pc->setRepeatEnabled(false);
  pc->setSpeed(-1.0f);
  openni::VideoStream streams[2];
  StreamRead *out[2] = {depth, ir};
  const openni::SensorType types[2] = {openni::SENSOR_DEPTH, openni::SENSOR_IR};
  openni::Recorder rec;
  if (!rerecord.empty() && rec.create(rerecord.c_str()) != openni::STATUS_OK) return false;
  for (int s = 0; s < 2; ++s) {
    if (!out[s]) continue;
    if (streams[s].create(dev, types[s]) != openni::STATUS_OK) return false;
    if (!rerecord.empty() && rec.attach(streams[s], true) != openni::STATUS_OK) return false;
  }
  if (!rerecord.empty() && rec.start() != openni::STATUS_OK) return false;
  // Likewise, frames that pass before its thread is ready are not recorded.
  if (!rerecord.empty()) usleep(300 * 1000);
  for (int s = 0; s < 2; ++s) {
    if (!out[s]) continue;
    if (streams[s].start() != openni::STATUS_OK) return false;
    out[s]->count = pc->getNumberOfFrames(streams[s]);
    const openni::VideoMode m = streams[s].getVideoMode();
    out[s]->width = m.getResolutionX();
    out[s]->height = m.getResolutionY();
  }
  // Frames are read in the file's order: one of each stream per round.
  for (int k = 0;; ++k) {
    bool more = false;
    for (int s = 0; s < 2; ++s) {
      if (!out[s] || k >= out[s]->count) continue;
      more = true;
      openni::VideoFrameRef f;
      if (streams[s].readFrame(&f) != openni::STATUS_OK) return false;
      const auto *px = static_cast<const uint16_t *>(f.getData());
      out[s]->frames.emplace_back(px, px + f.getDataSize() / 2);
    }
    if (!more) break;
  }
  if (!rerecord.empty()) {
    // The recorder writes from its own thread and drops what it has not written at stop().
    usleep(300 * 1000);
    rec.stop();
    rec.destroy();  // the recording is complete only after this
  }
  {
    std::ofstream out(result, std::ios::binary | std::ios::trunc);
    if (depth) save(out, *depth);
    if (ir) save(out, *ir);
    out.write("DONE", 4);
  }
  for (auto &s : streams) {
    s.stop();
    s.destroy();
  }
  dev.close();
  return true;
}

// Runs the peer in a child process and takes over its results. A crash of the child after it
// handed them over (while closing the device) does not matter.
bool peer_read(const std::string &path, StreamRead *depth, StreamRead *ir,
               const std::string &rerecord = "") {
  const std::string result = path + ".peer-result";
  std::remove(result.c_str());
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    StreamRead d, i;
    const bool ok = peer_read_here(path, depth ? &d : nullptr, ir ? &i : nullptr, rerecord, result);
    std::fflush(nullptr);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(result, std::ios::binary);
  const bool ok = (!depth || load(in, depth)) && (!ir || load(in, ir));
  char done[4] = {};
  in.read(done, 4);
  in.close();
  std::remove(result.c_str());
  if (!ok || std::memcmp(done, "DONE", 4) != 0) {
    ADD_FAILURE() << "OpenNI2 run on " << path << " gave no result (status " << status << ")";
    return false;
  }
  if (WIFSIGNALED(status))
    std::printf("note: OpenNI2 crashed with signal %d after reading %s\n", WTERMSIG(status),
                path.c_str());
  return true;
}

std::vector<uint16_t> image(int w, int h, int seed) {
  std::vector<uint16_t> v(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      v[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>((x * 7 + y * 13 + seed * 101) % 4000);
  return v;
}

struct Written {
  Frames raw, depth, gray;
};

constexpr int kW = 32, kH = 24, kFrames = 5;
constexpr int kRawW = 64, kRawBytes = kRawW * 2 * 40;  // raw frames: 64 x 40 two-byte units

// A recording as capture writes it: the device node, then the raw, depth and gray nodes.
Written write_recording(const std::string &path, bool depth_first) {
  Written w;
  oni_rec_t *rec = oni_rec_create(path.c_str());
  EXPECT_NE(rec, nullptr);
  const oni_node_desc_t dev_desc = {ONI_NODE_DEVICE, nullptr, 0, 0, 0, 0, 0, 0};
  oni_rec_node_t *dev = oni_rec_node_add(rec, &dev_desc);
  const double ver = 1.0;
  oni_rec_prop_write(dev, ONI_PROP_REAL, "QZ_REP_VER", &ver, 8);
  oni_rec_prop_write(dev, ONI_PROP_STRING, "QZ_PRODUCT", "EPC660-TEST", 0);
  oni_rec_node_remove(dev);
  const oni_node_desc_t raw_desc = {ONI_NODE_DEPTH, "QZ_REPLAY", 101, 4096, kRawW,
                                    kRawBytes / kRawW / 2, 2, 30};
  const oni_node_desc_t depth_desc = {ONI_NODE_DEPTH, "QZ_DEPTH", 100, 4096, kW, kH, 2, 30};
  const oni_node_desc_t gray_desc = {ONI_NODE_IR, "QZ_IR", 203, 16384, kW, kH, 2, 30};
  oni_rec_node_t *depth = nullptr, *raw = nullptr;
  if (depth_first) depth = oni_rec_node_add(rec, &depth_desc);
  raw = oni_rec_node_add(rec, &raw_desc);
  if (!depth_first) depth = oni_rec_node_add(rec, &depth_desc);
  oni_rec_node_t *gray = oni_rec_node_add(rec, &gray_desc);
  for (int k = 0; k < kFrames; ++k) {
    const uint64_t ts = 1700000000000000ull + 33333ull * k;
    w.raw.push_back(image(kRawW, kRawBytes / kRawW / 2, k));
    w.depth.push_back(image(kW, kH, 10 + k));
    w.gray.push_back(image(kW, kH, 20 + k));
    const int64_t fmt = 1;
    oni_rec_prop_write(raw, ONI_PROP_INT, "QZ_FRAME_FMT", &fmt, 8);
    oni_rec_frame_write(raw, w.raw.back().data(), kRawBytes, ts);
    oni_rec_frame_write(depth, w.depth.back().data(), kW * kH * 2, ts);
    oni_rec_frame_write(gray, w.gray.back().data(), kW * kH * 2, ts);
  }
  oni_rec_close(rec);
  return w;
}

// Every frame of one node through our reader.
Frames our_read(const std::string &path, uint32_t node_type, std::string *codec) {
  Frames out;
  ::testing::internal::CaptureStdout();
  oni_play_t *p = oni_play_open(path.c_str(), nullptr, nullptr);
  const std::string msg = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(p, nullptr) << msg;
  if (!p) return out;
  oni_play_node_t *n = nullptr;
  for (uint32_t id = 1; id <= oni_play_max_node_id(p) && !n; ++id) {
    oni_play_node_t *c = oni_play_node_by_id(p, id);
    if (c && c->node_type == node_type) n = c;
  }
  EXPECT_NE(n, nullptr);
  if (n) {
    *codec = std::string(n->codec, 4);
    std::vector<uint16_t> buf(1 << 16);
    int r;
    while ((r = oni_play_node_read_frame(n, buf.data(), static_cast<uint32_t>(buf.size() * 2),
                                         nullptr, nullptr)) > 0) {
      out.emplace_back(buf.begin(), buf.begin() + r / 2);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out.size(), n->num_frames);
  }
  oni_play_close(p);
  return out;
}

class OniPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = ::testing::TempDir() + "oni_peer_" + info->name();
  }
  void TearDown() override {
    for (const char *s : {".oni", "_peer.oni"}) std::remove((base_ + s).c_str());
  }
  std::string base_;
};

TEST_F(OniPeerTest, PeerPlaysOurRecordings) {
  // The peer's depth stream is the first depth node of the file: the raw stream as capture
  // writes it, or the depth image node when that comes first.
  for (const bool depth_first : {false, true}) {
    const std::string path = base_ + ".oni";
    const Written w = write_recording(path, depth_first);
    StreamRead depth, gray;
    ASSERT_TRUE(peer_read(path, &depth, &gray));
    const Frames &want = depth_first ? w.depth : w.raw;
    EXPECT_EQ(depth.count, kFrames) << depth_first;
    EXPECT_EQ(depth.width, depth_first ? kW : kRawW);
    EXPECT_EQ(depth.height, depth_first ? kH : kRawBytes / kRawW / 2);
    EXPECT_EQ(depth.frames, want) << depth_first;
    EXPECT_EQ(gray.count, kFrames);
    EXPECT_EQ(gray.width, kW);
    EXPECT_EQ(gray.height, kH);
    EXPECT_EQ(gray.frames, w.gray);
  }
}

TEST_F(OniPeerTest, WeReadThePeersCompressedRecording) {
  const std::string ours = base_ + ".oni", theirs = base_ + "_peer.oni";
  const Written w = write_recording(ours, /*depth_first=*/true);
  StreamRead depth, gray;
  ASSERT_TRUE(peer_read(ours, &depth, &gray, theirs));
  ASSERT_EQ(depth.frames.size(), static_cast<size_t>(kFrames));

  // What the peer reads back from its own file is the judge.
  StreamRead depth2, gray2;
  ASSERT_TRUE(peer_read(theirs, &depth2, &gray2));
  EXPECT_EQ(depth2.count, kFrames);
  EXPECT_EQ(gray2.count, kFrames);
  EXPECT_EQ(depth2.frames, w.depth);
  EXPECT_EQ(gray2.frames, w.gray);

  std::string codec;
  EXPECT_EQ(our_read(theirs, ONI_NODE_DEPTH, &codec), depth2.frames);
  EXPECT_EQ(codec, "16zT");
  EXPECT_EQ(our_read(theirs, ONI_NODE_IR, &codec), gray2.frames);
}

}  // namespace
