// Recording writer and reader on real files: the bytes the writer produces, round trips,
// seeking, the old 1.0.0 layout, the "16zT" decoder and damaged or hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rec/oni.h"

using namespace veriviri;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector, because the
// stream iterator then starts at its end.
Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates first, so a shorter image replaces a longer one left by an earlier case of the same
// test.
void write_file(const std::string &path, const Bytes &b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Copies four bytes at `at` in host byte order, and `at + 4` must lie within `b`. The
// little-endian fields that FileBuilder writes read back as written only on a little-endian host.
uint32_t u32_at(const Bytes &b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
// Same as u32_at for eight bytes, and `at + 8` must lie within `b`.
uint64_t u64_at(const Bytes &b, size_t at) {
  uint64_t v;
  std::memcpy(&v, &b[at], 8);
  return v;
}

// One record as the test's own walker sees it.
struct Rec {
  // Offset of the record's "NIR" magic in the file.
  size_t pos;
  // `fields` counts the 28-byte header plus the fields, so `fields + payload` is the record's full
  // length.
  uint32_t type, node, fields, payload;
  // Offset of the previous record in the same undo chain, or 0 when this record starts one.
  uint64_t undo;
  std::string name;  // first string field, when the record has one
};

// Walks the records of a file with 28-byte headers.
std::vector<Rec> walk(const Bytes &b) {
  std::vector<Rec> out;
  // Records start right after the 24-byte file header: magic, version bytes, layout word, a zero
  // word, a 64-bit field and the max node id.
  size_t at = 24;
  // The four-byte compare includes the NUL after "NIR". The walk stops at the first spot without a
  // record magic or with fewer than 28 bytes left, so a torn tail ends the list quietly.
  while (at + 28 <= b.size() && std::memcmp(&b[at], "NIR", 4) == 0) {
    Rec r{at, u32_at(b, at + 4), u32_at(b, at + 8), u32_at(b, at + 12), u32_at(b, at + 16),
          u64_at(b, at + 20), {}};
    // Types 3 to 6 (properties) and 13 (node added) start their fields with a length-prefixed
    // string. Its text begins after the 4-byte length, at offset 28 + 4 = 32.
    const bool named = (r.type >= 3 && r.type <= 6) || r.type == 13;
    if (named) r.name = reinterpret_cast<const char *>(&b[at + 32]);
    out.push_back(r);
    // Advances by the record's full length, since `fields` already includes the header.
    at += r.fields + r.payload;
  }
  return out;
}

// Builds recordings byte by byte, for layouts the writer never produces.
class FileBuilder {
 public:
  // Writes the 24-byte file header: magic, version bytes 1 and 0, a 16-bit word of 1 for the new
  // layout or 0 for the old one, a zero word, UINT64_MAX and the max node id. The writer's files
  // start with the same 12 bytes (see WriterProducesTheContainerLayout).
  explicit FileBuilder(uint32_t max_node_id, bool old = false) : old_(old) {
    put("NI10", 4);
    b_.push_back(1);
    b_.push_back(0);
    u16(old ? 0 : 1);
    u32(0);
    u64(UINT64_MAX);
    u32(max_node_id);
  }
  size_t rec(uint32_t type, uint32_t node, const Bytes &fields, const Bytes &payload = {},
             uint64_t undo = 0) {
    // Returns the record's start offset. Old-layout headers are 24 bytes with a 32-bit undo and
    // new ones are 28 bytes with a 64-bit undo. The fields-size word counts the header, as walk
    // expects.
    const size_t at = b_.size();
    const uint32_t hs = old_ ? 24 : 28;
    put("NIR", 4);
    u32(type);
    u32(node);
    u32(hs + static_cast<uint32_t>(fields.size()));
    u32(static_cast<uint32_t>(payload.size()));
    if (old_) u32(static_cast<uint32_t>(undo)); else u64(undo);
    b_.insert(b_.end(), fields.begin(), fields.end());
    b_.insert(b_.end(), payload.begin(), payload.end());
    return at;
  }
  // A node-added record; returns the offset of its seek table position field (new layout).
  size_t node_added(uint32_t node, const char *name, uint32_t type, const char *codec,
                    uint32_t frames, uint64_t seek_pos = 0) {
    // The fields are the name string, node type, 4-byte codec, frame count and two 64-bit zeros.
    // Only the new layout adds the seek table position after them.
    Bytes f = str(name);
    app32(f, type);
    f.insert(f.end(), codec, codec + 4);
    app32(f, frames);
    app64(f, 0);
    app64(f, 0);
    if (!old_) app64(f, seek_pos);
    const size_t at = rec(13, node, f);
    // Points at the last 8 bytes of the fields. That is the seek position in the new layout and
    // the second zero word in the old one. For "Depth": 28 + (10 + 4 + 4 + 4 + 8 + 8 + 8) − 8 = 66
    // bytes past the record start.
    return at + (old_ ? 24 : 28) + f.size() - 8;
  }
  // A frame record (type 10) with an 8-byte timestamp and a 4-byte frame number as fields and
  // `data` as payload.
  size_t frame(uint32_t node, uint64_t ts, uint32_t no, const Bytes &data) {
    Bytes f;
    app64(f, ts);
    app32(f, no);
    return rec(10, node, f, data);
  }
  // Overwrites eight bytes in place, so an offset known only later, such as a seek table's, can
  // fill a field written earlier.
  void patch64(size_t at, uint64_t v) { std::memcpy(&b_[at], &v, 8); }

  // The length counts the trailing NUL, so "EPC" becomes 4, 'E', 'P', 'C', 0.
  static Bytes str(const std::string &s) {
    Bytes f;
    app32(f, static_cast<uint32_t>(s.size() + 1));
    f.insert(f.end(), s.begin(), s.end());
    f.push_back(0);
    return f;
  }
  // Little-endian on any host, unlike u32_at, which reads in host order.
  static void app32(Bytes &f, uint32_t v) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  static void app64(Bytes &f, uint64_t v) {
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // Returns the buffer itself, so edits made through it change the bytes later records are
  // appended to.
  Bytes &bytes() { return b_; }

 private:
  void put(const char *s, size_t n) { b_.insert(b_.end(), s, s + n); }
  void u16(uint16_t v) { b_.push_back(static_cast<uint8_t>(v)); b_.push_back(static_cast<uint8_t>(v >> 8)); }
  void u32(uint32_t v) { app32(b_, v); }
  void u64(uint64_t v) { app64(b_, v); }
  // Picks the header size and undo width for every record added.
  bool old_;
  Bytes b_;
};

// One property as the reader's callback reported it, tagged with the name of the node current at
// that moment.
struct Prop {
  int type;
  std::string node;
  std::string name;
  Bytes value;
};

// Callback for oni_play_open, where `arg` is the vector to append to. The node comes from
// oni_play_cur_node, or "?" when there is none. The value's `len` bytes are copied into the Prop.
void collect(oni_play_t *p, int type, const char *name, const void *value, uint32_t len,
             void *arg) {
  oni_play_node_t *n = oni_play_cur_node(p);
  const auto *v = static_cast<const uint8_t *>(value);
  static_cast<std::vector<Prop> *>(arg)->push_back(
      {type, n ? n->name : "?", name, Bytes(v, v + len)});
}

// Deterministic xorshift bytes for a seed, so a test can regenerate what it wrote. Each byte is
// the low 8 bits of the state after one step.
Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<uint8_t>(x);
  }
  return b;
}

class OniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // One file per test, named after the test in gtest's temporary directory, so tests never share
    // a file.
    path_ = ::testing::TempDir() + "oni_" + info->name() + ".oni";
  }
  // Tests that build several images in a loop reuse this one path, so a single removal covers
  // them.
  void TearDown() override { std::remove(path_.c_str()); }

  // Opens path_ and returns the reader; stdout captured in out_.
  oni_play_t *open(std::vector<Prop> *props = nullptr) {
    ::testing::internal::CaptureStdout();
    // With `props`, collect gathers every property delivered during open. The reader reports
    // problems on stdout, which is captured into out_ for tests to match.
    oni_play_t *p = oni_play_open(path_.c_str(), props ? collect : nullptr, props);
    out_ = ::testing::internal::GetCapturedStdout();
    return p;
  }

  std::string path_;
  std::string out_;
  // Scratch destination for reads whose contents are not checked.
  uint8_t buf_[16] = {};
};

// A device node: no name and no image size.
constexpr oni_node_desc_t kDeviceDesc = {ONI_NODE_DEVICE, nullptr, 0, 0, 0, 0, 0, 0};
// The depth node most tests use, named "QZ_DEPTH", with width 8 and height 4.
constexpr oni_node_desc_t kDepthDesc = {ONI_NODE_DEPTH, "QZ_DEPTH", 100, 4096, 8, 4, 2, 30};

TEST_F(OniTest, WriterProducesTheContainerLayout) {
  oni_rec_t *rec = oni_rec_create(path_.c_str());
  ASSERT_NE(rec, nullptr);
  oni_rec_node_t *dev = oni_rec_node_add(rec, &kDeviceDesc);
  oni_rec_node_t *depth = oni_rec_node_add(rec, &kDepthDesc);
  ASSERT_NE(dev, nullptr);
  ASSERT_NE(depth, nullptr);

  const std::string long_text(300, 'x');
  // The 300-character value is cut to 255 characters and a NUL. The size is header 28 + name
  // "QZ_SERIAL\0" with its length (4 + 10) + value with its length (4 + 256).
  EXPECT_EQ(oni_rec_prop_write(dev, ONI_PROP_STRING, "QZ_SERIAL", long_text.c_str(), 0),
            28 + (4 + 10) + (4 + 256));
  const int64_t a = 1, b = 2;
  // An integer property is a 4-byte name length and "QZ_FRAME_FPS\0" (13), then a 4-byte value
  // length and the 8-byte value (12). The return is the record's full size.
  EXPECT_EQ(oni_rec_prop_write(depth, ONI_PROP_INT, "QZ_FRAME_FPS", &a, 8), 28 + (4 + 13) + 12);
  EXPECT_EQ(oni_rec_prop_write(dev, ONI_PROP_INT, "QZ_FRAME_FPS", &a, 8), 28 + (4 + 13) + 12);
  EXPECT_EQ(oni_rec_prop_write(depth, ONI_PROP_INT, "QZ_FRAME_FPS", &b, 8), 28 + (4 + 13) + 12);
  // An unknown property type or a null node writes nothing and returns 0.
  EXPECT_EQ(oni_rec_prop_write(depth, 7, "bad type", &b, 8), 0);
  EXPECT_EQ(oni_rec_prop_write(nullptr, ONI_PROP_INT, "x", &b, 8), 0);

  const Bytes f1 = pattern(64, 1), f2 = pattern(64, 2), f3 = pattern(64, 3);
  oni_rec_frame_write(depth, f1.data(), 64, 1000);
  oni_rec_frame_write(depth, f2.data(), 64, 2000);
  oni_rec_frame_write(depth, f3.data(), 64, 3000);
  oni_rec_frame_write(depth, nullptr, 64, 4000);  // ignored
  oni_rec_close(rec);

  const Bytes file = read_file(path_);
  ASSERT_GE(file.size(), 24u);
  // Magic, version bytes and the layout word 1 of the new format, matching FileBuilder's
  // constructor.
  EXPECT_EQ(std::memcmp(file.data(), "NI10\x01\x00\x01\x00\x00\x00\x00\x00", 12), 0);
  EXPECT_EQ(u64_at(file, 12), UINT64_MAX);
  // The max node id equals the number of nodes added, two here.
  EXPECT_EQ(u32_at(file, 20), 2u);

  const auto recs = walk(file);
  ASSERT_FALSE(recs.empty());
  // The end record (type 11) comes last and has no fields or payload, so it ends exactly at the
  // file's end.
  EXPECT_EQ(recs.back().type, 11u);
  EXPECT_EQ(recs.back().pos + 28, file.size());

  // Standard properties of the depth node, in order, ending with xnCropping.
  std::vector<std::string> depth_props;
  // Keeps each node's last node-added record, because later entries overwrite earlier ones. The
  // final record is the one that carries the counts checked below.
  std::map<uint32_t, size_t> added_at;
  std::vector<const Rec *> fps_chain, frames, seek_tables;
  size_t data_begin = 0;
  for (const auto &r : recs) {
    if (r.type == 13) added_at[r.node] = r.pos;
    // Node 2 is the depth node, since ids follow the order of adding. Properties without the "QZ_"
    // prefix are those the writer adds on its own.
    if (r.type >= 3 && r.type <= 6 && r.node == 2 && r.name.rfind("QZ_", 0) != 0)
      depth_props.push_back(r.name);
    if (r.name == "QZ_FRAME_FPS") fps_chain.push_back(&r);
    // Record type 8 opens the data, and exactly one is expected in this file.
    if (r.type == 8) ++data_begin;
    if (r.type == 10) frames.push_back(&r);
    if (r.type == 14) seek_tables.push_back(&r);
    if (r.name == "QZ_SERIAL") {
      EXPECT_EQ(u32_at(file, r.pos + 28 + 14), 256u);
      EXPECT_EQ(file[r.pos + 28 + 14 + 4 + 255], 0);
    }
  }
  const std::vector<std::string> expected_props = {
      "oniRequiredFrameSize", "xnIsGenerating", "xnDeviceMaxDepth",
      "xnSupportedMapOutputModesCount", "xnSupportedMapOutputModes", "xnMapOutputMode",
      "xnSupportedPixelFormats", "xnPixelFormat", "oniPixelFormat", "xnCropping"};
  EXPECT_EQ(depth_props, expected_props);
  EXPECT_EQ(recs[1].type, 9u);  // the device node has no standard properties

  // Undo chains run per node and property name.
  ASSERT_EQ(fps_chain.size(), 3u);
  // The first depth entry and the device entry each start a chain (undo 0). The second depth entry
  // points back to the first depth entry, skipping the device's entry between them.
  EXPECT_EQ(fps_chain[0]->undo, 0u);
  EXPECT_EQ(fps_chain[1]->undo, 0u);  // the device node's chain starts on its own
  EXPECT_EQ(fps_chain[2]->undo, fps_chain[0]->pos);

  EXPECT_EQ(data_begin, 1u);
  ASSERT_EQ(frames.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    // 28 header + 8 timestamp + 4 frame number = 40.
    EXPECT_EQ(frames[k]->fields, 40u);
    EXPECT_EQ(frames[k]->payload, 64u);
    EXPECT_EQ(u64_at(file, frames[k]->pos + 28), 1000u * (k + 1));
    EXPECT_EQ(u32_at(file, frames[k]->pos + 36), k + 1);
    // Frames of one node form their own undo chain, each pointing at the previous frame.
    EXPECT_EQ(frames[k]->undo, k ? frames[k - 1]->pos : 0u);
  }
  EXPECT_EQ(std::memcmp(&file[frames[1]->pos + 40], f2.data(), 64), 0);

  // The final node-added record: frame count, timestamps and the seek table.
  ASSERT_EQ(seek_tables.size(), 2u);
  const size_t na = added_at.at(2);
  // After header 28, name length 4 and "QZ_DEPTH\0" 9 come these fields in order. Node type is at
  // +0, codec +4, frame count +8, two 64-bit words +12 and +20, and the seek table offset +28.
  const size_t words = na + 28 + 4 + 9;  // after "QZ_DEPTH\0"
  EXPECT_EQ(u32_at(file, words), 2u);
  EXPECT_EQ(std::memcmp(&file[words + 4], "NONE", 4), 0);
  EXPECT_EQ(u32_at(file, words + 8), 3u);
  EXPECT_EQ(u64_at(file, words + 12), 0u);
  // The second word holds 3000, the last frame's timestamp, while the first stays 0.
  EXPECT_EQ(u64_at(file, words + 20), 3000u);
  const Rec *table = seek_tables[1];
  // The depth node's table is the second type-14 record.
  EXPECT_EQ(u64_at(file, words + 28), table->pos);
  // Three frames give four 20-byte entries: a leading all-zero entry, then one entry per frame.
  ASSERT_EQ(table->payload, 4u * 20);
  const size_t e = table->pos + 28;
  EXPECT_EQ(Bytes(file.begin() + e, file.begin() + e + 20), Bytes(20, 0));
  for (size_t k = 0; k < 3; ++k) {
    // Entry k + 1 holds the timestamp at +0, a zero 32-bit word at +8 and the frame record's
    // offset at +12.
    EXPECT_EQ(u64_at(file, e + 20 * (k + 1)), 1000u * (k + 1));
    EXPECT_EQ(u32_at(file, e + 20 * (k + 1) + 8), 0u);
    EXPECT_EQ(u64_at(file, e + 20 * (k + 1) + 12), frames[k]->pos);
  }
  // The removal record points back at the node-added record.
  for (const auto &r : recs)
    if (r.type == 7 && r.node == 2) {
      // The removal record (type 7) of node 2 undoes back to the node's final node-added record.
      EXPECT_EQ(r.undo, na);
    }
  // The device node's added record comes first and carries the name "Device".
  EXPECT_EQ(recs[0].name, "Device");
}

TEST_F(OniTest, SlotsAreNotReusedAndRemovedNodesRefuseWrites) {
  oni_rec_t *rec = oni_rec_create(path_.c_str());
  ASSERT_NE(rec, nullptr);
  std::vector<oni_rec_node_t *> nodes;
  // Eight nodes are added. Because a removed slot is not given out again, a ninth add fails after
  // the removal below.
  for (int k = 0; k < 8; ++k) nodes.push_back(oni_rec_node_add(rec, &kDepthDesc));
  for (auto *n : nodes) ASSERT_NE(n, nullptr);
  oni_rec_node_remove(nodes[0]);
  // A second removal of the same node adds no record, and the walk below finds only one.
  oni_rec_node_remove(nodes[0]);
  EXPECT_EQ(oni_rec_node_add(rec, &kDepthDesc), nullptr);
  const int64_t v = 1;
  // Property and frame writes to a removed node are refused, and the walk finds no frame records.
  EXPECT_EQ(oni_rec_prop_write(nodes[0], ONI_PROP_INT, "x", &v, 8), 0);
  oni_rec_frame_write(nodes[0], &v, 8, 1);
  oni_rec_close(rec);

  size_t removed = 0, frames = 0;
  for (const auto &r : walk(read_file(path_))) {
    removed += r.type == 7 && r.node == 1;
    frames += r.type == 10;
  }
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(oni_rec_create(nullptr), nullptr);
  // A path whose directory does not exist fails at create.
  EXPECT_EQ(oni_rec_create("/nonexistent-dir/x.oni"), nullptr);
}

TEST_F(OniTest, RoundTripOfPropertiesAndFrames) {
  oni_rec_t *rec = oni_rec_create(path_.c_str());
  ASSERT_NE(rec, nullptr);
  oni_rec_node_t *dev = oni_rec_node_add(rec, &kDeviceDesc);
  const double ver = 1.0;
  // A length of 0 still works for a real: the value reads back as 8 bytes below.
  oni_rec_prop_write(dev, ONI_PROP_REAL, "QZ_REP_VER", &ver, 0);
  // For strings, length 0 takes the text up to its NUL, so it reads back as 11 bytes, NUL
  // included.
  oni_rec_prop_write(dev, ONI_PROP_STRING, "QZ_PRODUCT", "EPC660 cam", 0);
  const int64_t id = -5;
  oni_rec_prop_write(dev, ONI_PROP_INT, "QZ_DEV_ID", &id, 8);
  const Bytes calib = pattern(600000, 9);  // larger than the build buffer's share
  oni_rec_prop_write(dev, ONI_PROP_GENERAL, "QZ_FILEDATA_CALIB", calib.data(),
                     static_cast<uint32_t>(calib.size()));
  // The device node is removed before the stream nodes are added. Its properties stay in the file
  // and are delivered at open.
  oni_rec_node_remove(dev);

  const oni_node_desc_t raw_desc = {ONI_NODE_DEPTH, "QZ_REPLAY", 101, 4096, 16, 8, 2, 10};
  const oni_node_desc_t ir_desc = {ONI_NODE_IR, "QZ_IR", 203, 16384, 8, 4, 2, 10};
  oni_rec_node_t *raw = oni_rec_node_add(rec, &raw_desc);
  oni_rec_node_t *ir = oni_rec_node_add(rec, &ir_desc);
  std::vector<Bytes> raws, irs;
  for (uint32_t k = 0; k < 5; ++k) {
    raws.push_back(pattern(256, k));
    irs.push_back(pattern(64, 100 + k));
    const Bytes info = pattern(32, 200 + k);
    // A frame-info property precedes each raw frame, so properties fall between frames as reading
    // goes on.
    oni_rec_prop_write(raw, ONI_PROP_GENERAL, "QZ_FRAME_INFO", info.data(), 32);
    oni_rec_frame_write(raw, raws[k].data(), 256, 5000000ull * (k + 1));
    // The IR frames get timestamp 0, and reading them back gives the current time (checked below).
    oni_rec_frame_write(ir, irs[k].data(), 64, 0);
  }
  oni_rec_close(rec);

  std::vector<Prop> props;
  oni_play_t *p = open(&props);
  ASSERT_NE(p, nullptr) << out_;
  // A well-formed file leaves nothing on stdout.
  EXPECT_EQ(out_, "");
  ASSERT_GE(props.size(), 4u);
  // Properties arrive in file order, attributed to the node current when each was read.
  EXPECT_EQ(props[0].type, ONI_PROP_REAL);
  EXPECT_EQ(props[0].node, "Device");
  double got_ver;
  std::memcpy(&got_ver, props[0].value.data(), 8);
  EXPECT_EQ(got_ver, 1.0);
  EXPECT_EQ(props[1].type, ONI_PROP_STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(props[1].value.data())), "EPC660 cam");
  EXPECT_EQ(props[1].value.size(), 11u);
  EXPECT_EQ(props[2].type, ONI_PROP_INT);
  EXPECT_EQ(props[3].type, ONI_PROP_GENERAL);
  EXPECT_EQ(props[3].value, calib);

  oni_play_node_t *rn = oni_play_node_by_name(p, "QZ_REPLAY");
  oni_play_node_t *in = oni_play_node_by_name(p, "QZ_IR");
  ASSERT_NE(rn, nullptr);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(rn->num_frames, 5u);
  EXPECT_EQ(in->node_type, uint32_t{ONI_NODE_IR});
  EXPECT_TRUE(rn->has_seek);

  // Reading one node passes over the other's frames and delivers the properties in between.
  props.clear();
  Bytes buf(1024);
  uint64_t ts = 0;
  uint32_t no = 0;
  for (uint32_t k = 0; k < 5; ++k) {
    ASSERT_EQ(oni_play_node_read_frame(rn, buf.data(), 1024, &ts, &no), 256);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 256), raws[k]);
    // The reader divides stored timestamps by 1000, so 5000000 × (k + 1) comes back as 5000 × (k +
    // 1).
    EXPECT_EQ(ts, 5000ull * (k + 1));
    EXPECT_EQ(no, k + 1);
  }
  // After the fifth frame a read returns 0.
  EXPECT_EQ(oni_play_node_read_frame(rn, buf.data(), 1024, &ts, &no), 0);
  size_t infos = 0;
  for (const auto &pr : props) infos += pr.name == "QZ_FRAME_INFO" && pr.node == "QZ_REPLAY";
  EXPECT_EQ(infos, 4u);  // the first came before the frame data and was delivered at open

  ASSERT_EQ(oni_play_rewind(p), 0);
  // Rewind also resets each node's count of frames read.
  EXPECT_EQ(rn->frames_read, 0u);
  // A short destination takes the first bytes.
  ASSERT_EQ(oni_play_node_read_frame(in, buf.data(), 10, nullptr, nullptr), 10);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 10), Bytes(irs[0].begin(), irs[0].begin() + 10));
  // The short read consumed the whole first IR frame, so this read gets the second.
  ASSERT_EQ(oni_play_node_read_frame(in, buf.data(), 1024, &ts, nullptr), 64);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 64), irs[1]);
  EXPECT_GT(ts, 1000000000000ull);  // now, in ms since 1970

  // Walking every record ends with the end record and then end of file.
  int last = 0, r;
  while ((r = oni_play_read_record(p)) > 0) last = r;
  EXPECT_EQ(r, 0);
  EXPECT_EQ(last, RECORD_END);
  oni_play_close(p);
}

TEST_F(OniTest, DeviceOnlyRecordingOpensAtEndOfFile) {
  oni_rec_t *rec = oni_rec_create(path_.c_str());
  oni_rec_node_t *dev = oni_rec_node_add(rec, &kDeviceDesc);
  oni_rec_prop_write(dev, ONI_PROP_STRING, "QZ_VENDOR", "v", 0);
  oni_rec_close(rec);
  std::vector<Prop> props;
  oni_play_t *p = open(&props);
  ASSERT_NE(p, nullptr) << out_;
  // The vendor string is the only property, and open succeeds although the file holds no frames.
  EXPECT_EQ(props.size(), 1u);
  oni_play_node_t *d = oni_play_node_by_id(p, 1);
  ASSERT_NE(d, nullptr);
  Bytes buf(16);
  // A node without frames reads 0 at once.
  EXPECT_EQ(oni_play_node_read_frame(d, buf.data(), 16, nullptr, nullptr), 0);
  oni_play_close(p);
}

TEST_F(OniTest, SeekFollowsTheSeekTable) {
  oni_rec_t *rec = oni_rec_create(path_.c_str());
  oni_rec_node_t *a = oni_rec_node_add(rec, &kDepthDesc);
  oni_rec_node_t *b = oni_rec_node_add(rec, &kDepthDesc);
  // Both nodes get payload k with timestamp k × 1000 in turn, so moving along node 1 passes over
  // node 2's records.
  for (uint32_t k = 1; k <= 10; ++k) {
    oni_rec_frame_write(a, &k, 4, k * 1000);
    oni_rec_frame_write(b, &k, 4, k * 1000);
  }
  oni_rec_close(rec);
  oni_play_t *p = open();
  ASSERT_NE(p, nullptr) << out_;
  oni_play_node_t *n = oni_play_node_by_id(p, 1);
  ASSERT_NE(n, nullptr);
  uint32_t v = 0, no = 0;
  // Yields the frame number when a 4-byte frame was read and its payload equals its number, and 0
  // otherwise.
  auto next = [&]() {
    return oni_play_node_read_frame(n, &v, 4, nullptr, &no) == 4 && v == no ? no : 0u;
  };
  // Origin 0 counts from the start. The return is the number of frames now behind, so the next
  // read gives that number + 1.
  EXPECT_EQ(oni_play_node_seek(n, 5, 0), 5);
  EXPECT_EQ(n->frames_read, 5u);
  EXPECT_EQ(next(), 6u);
  EXPECT_EQ(oni_play_node_seek(n, 1, 1), 7);  // from 6: frame 7 is passed over
  EXPECT_EQ(next(), 8u);
  EXPECT_EQ(oni_play_node_seek(n, 0, 1), 8);
  EXPECT_EQ(next(), 9u);
  // Origin 2 counts from the end: 10 − 3 = 7, so the next frame is 8.
  EXPECT_EQ(oni_play_node_seek(n, -3, 2), 7);
  EXPECT_EQ(next(), 8u);
  EXPECT_EQ(oni_play_node_seek(n, 99, 0), 10);  // clamped
  EXPECT_EQ(next(), 0u);
  // A position below 0 clamps to 0.
  EXPECT_EQ(oni_play_node_seek(n, -4, 0), 0);
  EXPECT_EQ(next(), 1u);
  EXPECT_EQ(oni_play_node_seek(n, 3, 7), 1);  // unknown origin keeps the position
  EXPECT_EQ(next(), 2u);
  oni_play_close(p);
}

TEST_F(OniTest, OldFormatFilesAreRead) {
  // The old layout has 24-byte headers, a 32-bit undo and no seek position in the node-added
  // record.
  FileBuilder fb(1, /*old=*/true);
  fb.node_added(1, "Depth", ONI_NODE_DEPTH, "NONE", 2);
  Bytes f = FileBuilder::str("xnIsGenerating");
  FileBuilder::app32(f, 8);
  FileBuilder::app64(f, 1);
  // Integer property (type 3): name, value length 8, then the 8-byte value.
  fb.rec(3, 1, f);
  Bytes begin;
  FileBuilder::app32(begin, 2);
  FileBuilder::app64(begin, 0);
  // Data-begin record with a 32-bit 2 and a 64-bit 0.
  fb.rec(8, 1, begin);
  fb.frame(1, 33000, 1, {1, 2, 3, 4});
  fb.frame(1, 66000, 2, {5, 6, 7, 8});
  // End record with no fields.
  fb.rec(11, 0, {});
  write_file(path_, fb.bytes());

  std::vector<Prop> props;
  oni_play_t *p = open(&props);
  ASSERT_NE(p, nullptr) << out_;
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].name, "xnIsGenerating");
  oni_play_node_t *n = oni_play_node_by_id(p, 1);
  ASSERT_NE(n, nullptr);
  // An old file has no seek table for the node.
  EXPECT_FALSE(n->has_seek);
  uint8_t buf[8];
  uint64_t ts;
  ASSERT_EQ(oni_play_node_read_frame(n, buf, 8, &ts, nullptr), 4);
  // 33000 is stored and 33 read, divided by 1000 as in the new layout.
  EXPECT_EQ(ts, 33u);
  ASSERT_EQ(oni_play_node_read_frame(n, buf, 8, &ts, nullptr), 4);
  EXPECT_EQ(buf[3], 8);
  // Without a seek table a node can go back to the start, and stay, but not jump.
  EXPECT_EQ(oni_play_node_seek(n, 1, 0), -1);
  EXPECT_EQ(oni_play_node_seek(n, 0, 1), 2);
  EXPECT_EQ(oni_play_node_seek(n, 0, 0), 0);
  ASSERT_EQ(oni_play_node_read_frame(n, buf, 8, &ts, nullptr), 4);
  // After going back to the start, the first frame, payload 1 to 4, reads again.
  EXPECT_EQ(buf[0], 1);
  oni_play_close(p);
}

// Frames and seek tables beyond the old 3 MB build buffer are kept whole.
TEST_F(OniTest, LargeFramesAndSeekTablesAreKept) {
  oni_rec_t *rec = oni_rec_create(path_.c_str());
  // Raw node of 640 × 3840 units. The frame below is 640 × 480 × 16 + 11 = 4,915,211 bytes.
  const oni_node_desc_t hdr = {ONI_NODE_DEPTH, "QZ_REPLAY", 101, 4096, 640, 3840, 2, 30};
  oni_rec_node_t *raw = oni_rec_node_add(rec, &hdr);
  oni_rec_node_t *small = oni_rec_node_add(rec, &kDepthDesc);
  const Bytes big = pattern(640 * 480 * 16 + 11, 5);  // a 4.9 MB HDR raw frame and change
  oni_rec_frame_write(raw, big.data(), static_cast<uint32_t>(big.size()), 1);
  // (n + 1) * 20 bytes outgrow the old buffer from n = 157300 on.
  const uint32_t n = 160000;
  // Each small frame's payload and timestamp are both its number k.
  for (uint32_t k = 1; k <= n; ++k) oni_rec_frame_write(small, &k, 4, k);
  oni_rec_close(rec);

  oni_play_t *p = open();
  ASSERT_NE(p, nullptr) << out_;
  oni_play_node_t *r = oni_play_node_by_name(p, "QZ_REPLAY");
  oni_play_node_t *s = oni_play_node_by_name(p, "QZ_DEPTH");
  ASSERT_NE(r, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->has_seek);
  // The file's table has n + 1 entries, but the reader keeps n, one per frame, without the leading
  // zero entry.
  EXPECT_EQ(s->seek.size(), n);
  Bytes buf(big.size() + 100);
  ASSERT_EQ(oni_play_node_read_frame(r, buf.data(), static_cast<uint32_t>(buf.size()), nullptr,
                                     nullptr),
            static_cast<int>(big.size()));
  EXPECT_TRUE(std::equal(big.begin(), big.end(), buf.begin()));
  // Seeking to n − 1 frames behind makes the next read the last frame, whose payload is n.
  EXPECT_EQ(oni_play_node_seek(s, n - 1, 0), n - 1);
  uint32_t v = 0;
  ASSERT_EQ(oni_play_node_read_frame(s, &v, 4, nullptr, nullptr), 4);
  EXPECT_EQ(v, n);

  // The whole frame also comes through the generic record reader.
  ASSERT_EQ(oni_play_rewind(p), 0);
  int t;
  // Skips records up to the first frame. The big raw frame was written before any small one, so it
  // comes first.
  while ((t = oni_play_read_record(p)) > 0 && t != RECORD_NEW_DATA) {
  }
  EXPECT_EQ(t, RECORD_NEW_DATA);
  oni_play_close(p);
}

// "16zT": table count, table, start index, codes.
Bytes zt(std::vector<uint16_t> table, uint16_t start, Bytes codes) {
  Bytes b;
  auto u16 = [&](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  // All words are little-endian: count, the table entries, then the start index, and the code
  // bytes follow unchanged. zt(t, 0, {}) with nine entries is 2 + 18 + 2 = 22 bytes.
  u16(static_cast<uint16_t>(table.size()));
  for (auto v : table) u16(v);
  u16(start);
  b.insert(b.end(), codes.begin(), codes.end());
  return b;
}

TEST(Oni16zT, DecodesEveryCodeForm) {
  // Nine values, so valid indices are 0 to 8.
  const std::vector<uint16_t> t = {100, 200, 300, 400, 500, 600, 700, 800, 900};
  struct Case {
    const char *what;
    Bytes in;
    std::vector<uint16_t> out;  // empty: decoding fails
    // Destination size in bytes, handed to the decoder.
    size_t cap = 64;
  };
  // The start value is the first output of every case that succeeds. In these cases the high
  // nibble acts before the low one, and nibbles 4 to 7 move the index by 6 − nibble. 0x57 from
  // index 2 goes to 3 (400) and back to 2 (300), while 0x7D from 0 would go to −1 and fails.
  const std::vector<Case> cases = {
      {"start value only", zt(t, 2, {}), {300}},
      {"0xE3 repeats six times", zt(t, 2, {0xE3}), {300, 300, 300, 300, 300, 300, 300}},
      {"0xE0 repeats nothing", zt(t, 2, {0xE0}), {300}},
      {"0x66 keeps the index twice", zt(t, 2, {0x66}), {300, 300, 300}},
      {"nibble steps", zt(t, 2, {0x57}), {300, 400, 300}},
      {"low 0xD gives one value", zt(t, 2, {0x4D}), {300, 500}},
      {"low 0xF escapes relative", zt(t, 0, {0x6F, 0xBE}), {100, 100, 300}},
      {"0xFF escapes absolute", zt(t, 0, {0xFF, 0x00, 0x08}), {100, 900}},
      {"0xFF escapes relative back", zt(t, 8, {0xFF, 0xC3}), {900, 600}},
      {"index past the table", zt(t, 8, {0x5D}), {}},
      {"index wraps below zero", zt(t, 0, {0x7D}), {}},
      {"start index past the table", zt(t, 9, {}), {}},
      {"escape cut off", zt(t, 0, {0xFF}), {}},
      {"absolute escape cut off", zt(t, 0, {0xFF, 0x00}), {}},
      {"empty table", zt({}, 0, {}), {}},
      {"table longer than the input", Bytes{5, 0, 1, 0}, {}},
      {"one byte", Bytes{1}, {}},
      {"output does not fit", zt(t, 2, {0xE3}), {}, 6},
      {"odd destination size rounds down", zt(t, 2, {0x66}), {}, 5},
  };
  for (const auto &c : cases) {
    // One slot more than the capacity allows, prefilled with 0xFFFF, so values written past the
    // expected end show up.
    std::vector<uint16_t> out(c.cap / 2 + 1, 0xFFFF);
    // Bytes available going in, and bytes written coming out, which is twice the number of values.
    size_t size = c.cap;
    const bool ok = oni_16zt_decode(c.in.data(), c.in.size(), out.data(), &size);
    // Failure is expected exactly when the case lists no output. A capacity of 6 cannot take seven
    // values, and 5 rounds down to two values where three are needed.
    ASSERT_EQ(ok, !c.out.empty()) << c.what;
    if (!ok) continue;
    ASSERT_EQ(size, 2 * c.out.size()) << c.what;
    out.resize(c.out.size());
    EXPECT_EQ(out, c.out) << c.what;
  }
  size_t size = 8;
  uint16_t out[4];
  // A null input or a null output fails. 22 is the full size of zt(t, 0, {}).
  EXPECT_FALSE(oni_16zt_decode(nullptr, 4, out, &size));
  EXPECT_FALSE(oni_16zt_decode(zt(t, 0, {}).data(), 22, nullptr, &size));
}

// A recording made by the peer's own recorder: 3 frames of 160 x 120, "16zT", pixel (x, y) of
// frame i = x + y + 100 i.
TEST(Oni16zT, ReadsThePeersRecording) {
  // The file lies in the directory named by VERIVIRI_ONI_TEST_DATA.
  const std::string path = std::string(VERIVIRI_ONI_TEST_DATA) + "/peer_16zT.oni";
  ::testing::internal::CaptureStdout();
  oni_play_t *p = oni_play_open(path.c_str(), nullptr, nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(p, nullptr) << out;
  oni_play_node_t *n = oni_play_node_by_id(p, 1);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(std::string(n->codec, 4), "16zT");
  std::vector<uint16_t> px(160 * 120);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(oni_play_node_read_frame(n, px.data(), 160 * 120 * 2, nullptr, nullptr),
              160 * 120 * 2);
    int bad = 0;
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 160; ++x) bad += px[y * 160 + x] != x + y + 100 * i;
    EXPECT_EQ(bad, 0) << "frame " << i;
  }
  // The peer pads its files with zeros after the end record.
  EXPECT_EQ(oni_play_node_read_frame(n, px.data(), 160 * 120 * 2, nullptr, nullptr), 0);
  // Two frames behind lands on the third frame, where pixel (0, 0) is 0 + 0 + 100 × 2 = 200.
  EXPECT_EQ(oni_play_node_seek(n, 2, 0), 2);
  ASSERT_EQ(oni_play_node_read_frame(n, px.data(), 160 * 120 * 2, nullptr, nullptr),
            160 * 120 * 2);
  EXPECT_EQ(px[0], 200);
  // A destination too small for the decoded frame is a decoding failure.
  ASSERT_EQ(oni_play_node_seek(n, 0, 0), 0);
  ::testing::internal::CaptureStdout();
  // 1000 bytes is less than 160 × 120 × 2 = 38400, so the read returns 0 and prints the decoder's
  // message.
  EXPECT_EQ(oni_play_node_read_frame(n, px.data(), 1000, nullptr, nullptr), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "oni decompress data failed\n");
  oni_play_close(p);
}

// A valid two-frame recording built by hand, for the damage cases below.
struct Sample {
  // Max node id 1, so the file holds one node.
  FileBuilder fb{1};
  // Offsets of the seek position field, both frame records and the seek table record, for cases
  // that patch or cut the image.
  size_t seek_field = 0, frame1 = 0, frame2 = 0, table = 0;
  explicit Sample(const char *codec = "NONE", Bytes payload = {1, 2, 3, 4}) {
    // The seek position is 0 until the table's offset is known, and is patched below.
    seek_field = fb.node_added(1, "Depth", ONI_NODE_DEPTH, codec, 2);
    Bytes f = FileBuilder::str("QZ_PRODUCT");
    const Bytes v = FileBuilder::str("EPC");
    f.insert(f.end(), v.begin(), v.end());
    // String property (type 5) QZ_PRODUCT = "EPC" on node 1.
    fb.rec(5, 1, f);
    Bytes begin;
    // Data-begin record with all-ones words.
    FileBuilder::app32(begin, UINT32_MAX);
    FileBuilder::app64(begin, UINT64_MAX);
    fb.rec(8, 1, begin);
    frame1 = fb.frame(1, 1000, 1, payload);
    frame2 = fb.frame(1, 2000, 2, payload);
    // A leading 20-byte zero entry, then per frame a zero timestamp, a zero word and the frame's
    // offset, giving 3 × 20 = 60 bytes.
    Bytes t(20, 0);
    for (size_t at : {frame1, frame2}) {
      FileBuilder::app64(t, 0);
      FileBuilder::app32(t, 0);
      FileBuilder::app64(t, at);
    }
    // Node 1 is removed before its table is written.
    fb.rec(7, 1, {});
    table = fb.rec(14, 1, {}, t);
    // The node-added record now points at the table.
    fb.patch64(seek_field, table);
    fb.rec(11, 0, {});
  }
  Bytes &bytes() { return fb.bytes(); }
};

// Writes in host byte order, like u32_at.
void put32(Bytes &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

TEST_F(OniTest, DamagedFilesAreRefusedAtOpen) {
  struct Case {
    const char *what;
    std::function<Bytes()> make;
    const char *message;
  };
  // Most cases edit a valid Sample. Offsets 24 + 4, + 8, + 12, + 16 and + 28 are the first
  // record's type, node, fields size, payload size and name length.
  const std::vector<Case> cases = {
      {"missing file", [] { return Bytes(); }, "open file failed"},
      {"short header", [] { Bytes b = Sample().bytes(); b.resize(23); return b; },
       "parse file header failed: fpos=23\n"},
      {"wrong magic", [] { Bytes b = Sample().bytes(); b[3] = '1'; return b; }, "wrong oni file: id="},
      {"max node id 9", [] { Bytes b = Sample().bytes(); put32(b, 20, 9); return b; },
       "max node id too large: 9\n"},
      {"max node id 0", [] { Bytes b = Sample().bytes(); put32(b, 20, 0); return b; },
       "max node id 0"},
      {"node-added for node 0",
       [] { Bytes b = Sample().bytes(); put32(b, 24 + 8, 0); return b; },
       "node id out of range in node-added record: 0\nCannot find string with max node id 1"},
      {"name without NUL length past the record",
       [] { Bytes b = Sample().bytes(); put32(b, 24 + 28, 5000); return b; },
       "wrong string (size outrange): nsize=5000\n"},
      {"seek table position at a frame",
       [] { Sample s; s.fb.patch64(s.seek_field, s.frame1); return s.bytes(); },
       "expect RECORD_SEEK_TABLE but get 0xa\n"},
      {"record type 2", [] { Bytes b = Sample().bytes(); put32(b, 24 + 4, 2); return b; },
       "rec type not support: 0x2\n"},
      {"record type 15", [] { Bytes b = Sample().bytes(); put32(b, 24 + 4, 15); return b; },
       "unsupported record type: 0xf\n"},
      {"fields size below the header",
       [] { Bytes b = Sample().bytes(); put32(b, 24 + 12, 10); return b; }, "parse record failed"},
      {"record longer than the file",
       [] { Bytes b = Sample().bytes(); put32(b, 24 + 16, 0x7FFFFFF0); return b; },
       "No more space in rdbuf"},
      {"fields longer than the file",
       [] { Bytes b = Sample().bytes(); put32(b, 24 + 12, 0x00FFFFF0); return b; },
       "parse record failed: fpos=24\n"},
      {"nothing but garbage", [] { Bytes b = Sample().bytes(); b.resize(24); b.resize(4000, 'N'); return b; },
       "Cannot find string with max node id 1"},
      // Strings longer than 256 bytes (NUL included) that lie inside their record: no reader
      // buffer holds them, so the record is refused.
      {"node name of 3000 bytes",
       [] {
         // A 3001-byte name (NUL included) that still fits inside its own record.
         FileBuilder fb{1};
         fb.node_added(1, std::string(3000, 'A').c_str(), ONI_NODE_DEPTH, "NONE", 0);
         return fb.bytes();
       },
       "wrong string (size outrange): nsize=3001\n"},
      {"property name of 3000 bytes",
       [] {
         FileBuilder fb{1};
         fb.node_added(1, "Depth", ONI_NODE_DEPTH, "NONE", 0);
         // A property name of 3001 bytes with its NUL.
         Bytes f = FileBuilder::str(std::string(3000, 'B'));
         FileBuilder::app32(f, 8);
         FileBuilder::app64(f, 5);
         fb.rec(3, 1, f);
         return fb.bytes();
       },
       "wrong string (size outrange): nsize=3001\n"},
      {"string value of 257 bytes",
       [] {
         FileBuilder fb{1};
         fb.node_added(1, "Depth", ONI_NODE_DEPTH, "NONE", 0);
         Bytes f = FileBuilder::str("QZ_PRODUCT");
         // 256 characters plus the NUL make 257 bytes, one over the 256 the reader takes.
         const Bytes v = FileBuilder::str(std::string(256, 'C'));
         f.insert(f.end(), v.begin(), v.end());
         fb.rec(5, 1, f);
         return fb.bytes();
       },
       "wrong string (size outrange): nsize=257\n"},
  };
  for (const auto &c : cases) {
    const Bytes b = c.make();
    // An empty image means the file is removed, for the missing-file case.
    if (b.empty()) std::remove(path_.c_str()); else write_file(path_, b);
    oni_play_t *p = open();
    EXPECT_EQ(p, nullptr) << c.what;
    // Messages are matched as substrings of the reader's stdout.
    EXPECT_NE(out_.find(c.message), std::string::npos) << c.what << ": " << out_;
    // close also receives the null result of the failed open.
    oni_play_close(p);
  }
}

TEST_F(OniTest, DamagedRecordsAfterOpen) {
  uint8_t buf[16];
  struct Case {
    const char *what;
    std::function<Bytes()> make;
    std::vector<int> reads;  // results of successive frame reads
    const char *message;
  };
  // A read returns the payload size, 0 when no frame comes (also after a 16zT decoding failure),
  // and −1 on a record it cannot parse.
  const std::vector<Case> cases = {
      {"garbage before a frame is skipped",
       [] {
         Sample s;
         Bytes b = s.bytes();
         // Puts 9, 9, 9, 'N', 'I' before the second frame. The reader passes over those 5 bytes to
         // the next record and reports them.
         b.insert(b.begin() + static_cast<long>(s.frame2), {9, 9, 9, 'N', 'I'});
         return b;
       },
       {4, 4, 0}, "ONI: unknown 5 data before: fpos=0x"},
      {"file cut inside the second record header",
       [] { Sample s; Bytes b = s.bytes(); b.resize(s.frame2 + 10); return b; }, {4, 0}, ""},
      {"file cut inside the second frame's payload",
       [] { Sample s; Bytes b = s.bytes(); b.resize(s.frame2 + 42); return b; },
       {4, -1}, "parse record failed: fpos="},
      {"frame fields of the wrong size",
       [] { Sample s; Bytes b = s.bytes(); put32(b, s.frame2 + 12, 36); return b; },
       {4, -1}, "parse record failed: type=0xa"},
      {"16zT index outside the table", [] { return Sample("16zT", zt({7}, 0, {0x5D})).bytes(); },
       {0, 0, 0}, "oni decompress data failed\n"},
      {"16zT frames decode", [] { return Sample("16zT", zt({7, 8}, 1, {0x7D})).bytes(); },
       {4, 4, 0}, ""},
  };
  // Cutting at frame2 + 10 leaves part of a header, which ends quietly with 4, 0. At frame2 + 42
  // the 28-byte header and 12 bytes of fields are there but only 2 of 4 payload bytes, which gives
  // −1. A fields size of 36 instead of 40 also gives −1.
  for (const auto &c : cases) {
    write_file(path_, c.make());
    oni_play_t *p = open();
    ASSERT_NE(p, nullptr) << c.what << ": " << out_;
    oni_play_node_t *n = oni_play_node_by_id(p, 1);
    ::testing::internal::CaptureStdout();
    std::vector<int> got;
    for (size_t k = 0; k < c.reads.size(); ++k)
      got.push_back(oni_play_node_read_frame(n, buf, sizeof buf, nullptr, nullptr));
    // Only the reads' output is captured here, because open's output already went to out_.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.reads) << c.what;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
    oni_play_close(p);
  }
}

// The replay reads frames into its caller's buffer, a larger frame into a spill buffer that grows
// for it, up to its limit; a frame above the limit is passed over, never cut.
TEST_F(OniTest, ReadsIntoABufferSpillLargerFramesWholeAndPassOverThoseAboveTheLimit) {
  // Frames of 100, 300 and 200 bytes, against a 128-byte buffer and a spill limit of 256.
  const std::vector<Bytes> frames = {pattern(100, 1), pattern(300, 2), pattern(200, 3)};
  oni_rec_t *rec = oni_rec_create(path_.c_str());
  ASSERT_NE(rec, nullptr);
  oni_rec_node_t *node = oni_rec_node_add(rec, &kDepthDesc);
  for (const Bytes &f : frames) oni_rec_frame_write(node, f.data(), uint32_t(f.size()), 1);
  oni_rec_close(rec);
  oni_play_t *p = open();
  ASSERT_NE(p, nullptr) << out_;
  oni_play_node_t *n = oni_play_node_by_id(p, 1);
  std::vector<uint8_t> buf(128), spill;
  uint32_t no = 0;
  // Starts true so the first read is seen to clear it.
  bool spilled = true;
  auto read = [&] {
    return oni_play_node_read_frame_into(n, buf.data(), uint32_t(buf.size()), &spill, 256,
                                         nullptr, &no, &spilled);
  };
  // 100 bytes fit the 128-byte buffer, and spill stays untouched.
  EXPECT_EQ(read(), 100);
  EXPECT_FALSE(spilled);
  EXPECT_TRUE(std::equal(frames[0].begin(), frames[0].end(), buf.begin()));
  EXPECT_TRUE(spill.empty());
  // 300 > 256, so the frame is passed over with −2, yet its number 2 is still reported.
  EXPECT_EQ(read(), -2);
  EXPECT_EQ(no, 2u);
  // 128 < 200 ≤ 256, so the frame goes whole into spill, which ends up exactly 200 bytes long.
  EXPECT_EQ(read(), 200);
  EXPECT_TRUE(spilled);
  EXPECT_EQ(no, 3u);
  EXPECT_EQ(Bytes(spill.begin(), spill.end()), frames[2]);
  EXPECT_EQ(read(), 0);
  // The passed-over frame counts as read.
  EXPECT_EQ(n->frames_read, 3u);
  oni_play_close(p);
}

TEST_F(OniTest, BadStringsAndSeekTablesAreTolerated) {
  {
    // A string value whose last byte is not a NUL reads as the empty text.
    Sample s;
    Bytes b = s.bytes();
    // seek_field is the last 8 bytes of the node-added record, so the property record starts right
    // after it.
    const size_t prop = s.seek_field + 8;  // the string property follows the node-added record
    // Header 28, name length 4, "QZ_PRODUCT\0" 11 and value length 4 bring us to the text "EPC\0",
    // and +3 is its NUL.
    const size_t value_text = prop + 28 + 4 + 11 + 4;
    b[value_text + 3] = 'X';
    write_file(path_, b);
    std::vector<Prop> props;
    oni_play_t *p = open(&props);
    ASSERT_NE(p, nullptr) << out_;
    ASSERT_EQ(props.size(), 1u);
    // The value comes through as a single NUL byte, with a message giving its 4-byte size.
    EXPECT_EQ(props[0].value, Bytes{0});
    EXPECT_EQ(out_, "wrong string (not terminated): nsize=4\n");
    oni_play_close(p);
  }
  // Seek tables without payload or of the wrong length are ignored: frames read forward.
  for (uint32_t payload : {0u, 20u, 50u, 80u}) {
    // Two frames need three entries, 60 bytes, and none of 0, 20, 50 or 80 matches that.
    Sample s;
    Bytes b = s.bytes();
    // Cuts the file after the table's header, which drops the table and the end record. It then
    // sets a zero-filled payload of the given size.
    b.resize(s.table + 28);
    put32(b, s.table + 16, payload);
    b.resize(b.size() + payload, 0);
    write_file(path_, b);
    oni_play_t *p = open();
    ASSERT_NE(p, nullptr) << payload << ": " << out_;
    EXPECT_NE(out_.find("seek table of node 1 does not match its 2 frames, ignored"),
              std::string::npos) << out_;
    oni_play_node_t *n = oni_play_node_by_id(p, 1);
    // Without the table the node cannot jump, but it still reads forward.
    EXPECT_FALSE(n->has_seek);
    EXPECT_EQ(oni_play_node_seek(n, 1, 0), -1);
    EXPECT_EQ(oni_play_node_read_frame(n, buf_, sizeof buf_, nullptr, nullptr), 4);
    oni_play_close(p);
  }
}

}  // namespace
