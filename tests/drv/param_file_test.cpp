/*
 * Builds parameter files byte by byte, writes them to a temporary path and checks what
 * tovix_param_open_file makes of them. A FileLayout describes the header fields and blocks; build
 * turns it into a 1202-byte header followed by the block body, with Fletcher-16 sums over both;
 * the tests then damage single fields and reseal the header where a later check should be reached.
 * The fixture's open raises the log configuration and captures stdout, so each refusal can be
 * matched to its message, and the handle h_ is closed in TearDown whatever happened. Also covered:
 * the checksum routine on its own, and the path-length limit.
 */
#include <gtest/gtest.h>

#include "support/test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "drv/param_file.h"
#include "veriviri/calib.h"
#include "veriviri/core.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian store at byte offset at; the vector must already reach at + 4.
void put_u32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(Bytes &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

struct Block {
  uint8_t type;
  Bytes payload;
};

// A parameter file built byte by byte, independent of the library's records.
struct FileLayout {
  uint8_t version = 150;
  std::string name;
  double cx = 160.0, cy = 120.0;
  std::vector<Block> blocks;
  int total_delta = 0;  // added to the declared total size
};

// The header sum covers bytes 20 to 1187 and is stored at 18; any header field changed after build
// must be followed by this call, or the checksum refusal fires before the check the test aims at.
void seal_header(Bytes &f) {
  put_u16(f, 18, veriviri::fletcher16(f.data() + 20, 1168));
}

// Header layout: version at 0, a time at 1, the magic at 5, the name at 20 (up to 64 bytes), cx
// and cy as doubles at 84 and 92, a second time at 1188, block count at 1192, declared block total
// at 1196 and body sum at 1200. Version 140 and later use a 5-byte block header (type, u32 size);
// older versions use a 42-byte unit header with the type at 0 and the size at 22.
Bytes build(const FileLayout &s) {
  Bytes f(1202, 0);
  f[0] = s.version;
  put_u32(f, 1, 1700000000u);
  put_u32(f, 5, s.version < 140 ? 1000u : 0x31505A51u);
  // A name of exactly 64 bytes fills the field and leaves no terminator.
  std::memcpy(&f[20], s.name.data(), std::min<size_t>(s.name.size(), 64));
  // The doubles are copied in host byte order.
  std::memcpy(&f[84], &s.cx, 8);
  std::memcpy(&f[92], &s.cy, 8);
  put_u32(f, 1188, 1700000100u);
  put_u32(f, 1192, static_cast<uint32_t>(s.blocks.size()));
  Bytes body;
  for (const Block &b : s.blocks) {
    if (s.version >= 140) {
      Bytes h(5);
      h[0] = b.type;
      put_u32(h, 1, static_cast<uint32_t>(b.payload.size()));
      body.insert(body.end(), h.begin(), h.end());
    } else {
      Bytes h(42, 0);
      h[0] = b.type;
      put_u32(h, 22, static_cast<uint32_t>(b.payload.size()));
      body.insert(body.end(), h.begin(), h.end());
    }
    body.insert(body.end(), b.payload.begin(), b.payload.end());
  }
  if (s.version >= 140) {
    // total_delta lets a test declare a body size that does not match the blocks; the total and
    // the body sum exist only from version 140 on.
    put_u32(f, 1196, static_cast<uint32_t>(static_cast<int64_t>(body.size()) + s.total_delta));
    put_u16(f, 1200, veriviri::fletcher16(body.data(), body.size()));
  }
  // Sealed after the name and lens fields are placed; bytes 1188 and later lie outside the header
  // sum, so the count and totals written above do not change it.
  seal_header(f);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Deterministic bytes (seed + 7i, modulo 256), so blocks with different seeds differ and any
// single flipped byte changes the body sum.
Bytes payload(size_t n, uint8_t seed) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

class ParamFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tovix_init(""); }
  static void TearDownTestSuite() { tovix_uninit(); }
  void SetUp() override { path_ = veriviri::test::temp_path("tovix_param_test.bin"); }
  void TearDown() override {
    // Closing here also releases a handle left open by a failed assertion, and the file is removed
    // so cases do not see each other's data.
    tovix_param_close(&h_);
    std::remove(path_.c_str());
  }
  void write(const Bytes &b) {
    FILE *fp = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), fp), b.size());
    std::fclose(fp);
  }
  // Opens the file and captures what the library logged to the console.
  bool open(std::string *log = nullptr) {
    // Switches the log configuration so the open's messages reach stdout while it is captured,
    // then restores the setting the rest of the suite uses.
    tovix_log_cfg(0, 5, 0);
    ::testing::internal::CaptureStdout();
    const bool ok = tovix_param_open_file(&h_, path_.c_str());
    const std::string out = ::testing::internal::GetCapturedStdout();
    tovix_log_cfg(3, 5, 0);
    if (log != nullptr) *log = out;
    return ok;
  }
  tovix_param_handle_t h_{};
  std::string path_;
};

// Checks known values for three bytes and for empty input, then compares the incremental
// Fletcher16 with a direct byte-by-byte loop of the two modulo-255 sums, where the high byte is b
// and the low byte is a.
TEST(Fletcher16Test, KnownValuesAndPieces) {
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  EXPECT_EQ(veriviri::fletcher16(abc, 3), 0x4C27);
  EXPECT_EQ(veriviri::fletcher16(nullptr, 0), 0);
  // Long input fed in odd pieces equals the byte-by-byte definition.
  Bytes big = payload(100003, 3);
  uint32_t a = 0, b = 0;
  for (uint8_t x : big) {
    a = (a + x) % 255;
    b = (b + a) % 255;
  }
  veriviri::Fletcher16 f;
  // 100003 bytes in steps of 4999 give 20 full pieces and a last piece of 23 bytes, so feed must
  // carry its sums across uneven calls.
  for (size_t at = 0; at < big.size(); at += 4999)
    f.feed(big.data() + at, std::min<size_t>(4999, big.size() - at));
  EXPECT_EQ(f.value(), static_cast<uint16_t>((b << 8) | a));
}

TEST_F(ParamFileTest, ValidFileFillsTableAndOffsets) {
  FileLayout s;
  s.name = "factory";
  s.blocks = {{1, payload(100, 1)}, {3, payload(0, 0)}, {7, payload(33, 9)}};
  write(build(s));
  ASSERT_TRUE(open());
  EXPECT_EQ(h_.opened, 1);
  ASSERT_NE(h_.file, nullptr);
  EXPECT_EQ(h_.header.version, 150);
  EXPECT_EQ(h_.header.blk_cnt, 3u);
  const uint32_t sizes[] = {100, 0, 33};
  // Offsets point at each payload, past its 5-byte block header: 1202 + 5 = 1207, then 1207 + 100
  // + 5 = 1312, and the empty block adds only its header, giving 1317.
  const uint32_t offs[] = {1207, 1312, 1317};
  const uint8_t types[] = {1, 3, 7};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h_.blocks[i].type, types[i]) << i;
    EXPECT_EQ(h_.blocks[i].size, sizes[i]) << i;
    EXPECT_EQ(h_.blk_offset[i], offs[i]) << i;
  }
  tovix_param_close(&h_);
  EXPECT_EQ(h_.opened, 0);
  EXPECT_EQ(h_.file, nullptr);
  // Closing an already closed handle, or a null one, must not fail or touch memory.
  tovix_param_close(&h_);  // closed handle: ignored
  tovix_param_close(nullptr);
}

// With no blocks the declared total is 0, and the body sum of empty input is 0.
TEST_F(ParamFileTest, ZeroBlocksPass) {
  FileLayout s;
  write(build(s));
  ASSERT_TRUE(open());
  EXPECT_EQ(h_.header.blk_total_size, 0u);
  EXPECT_EQ(h_.header.blk_cksum, 0);
}

// For old unit headers the recorded size is the payload plus 41, and the offset is one byte into
// the unit header, so everything after the type byte counts as block. Second block: 1202 + 42 + 50
// + 1 = 1295.
TEST_F(ParamFileTest, OldFormatRecordsBlocksFromUnitHeaders) {
  FileLayout s;
  s.version = 139;
  s.blocks = {{1, payload(50, 2)}, {1, payload(10, 4)}};
  write(build(s));
  ASSERT_TRUE(open());
  EXPECT_EQ(h_.blocks[0].type, 1);
  EXPECT_EQ(h_.blocks[0].size, 50u + 41u);
  EXPECT_EQ(h_.blk_offset[0], 1202u + 1u);
  EXPECT_EQ(h_.blocks[1].size, 10u + 41u);
  EXPECT_EQ(h_.blk_offset[1], 1202u + 42u + 50u + 1u);
}

// Each row damages an otherwise valid file; every one must fail with its message and leave
// the handle closed.
TEST_F(ParamFileTest, DamagedFilesFailWithTheirCause) {
  struct Case {
    const char *what;
    std::function<Bytes()> make;
    const char *message;
  };
  // The reference file: blocks of 64 and 16 bytes, so the body is 5 + 64 + 5 + 16 = 90 bytes.
  auto good = [] {
    FileLayout s;
    s.name = "cam";
    s.blocks = {{1, payload(64, 5)}, {3, payload(16, 6)}};
    return s;
  };
  const std::vector<Case> cases = {
      {"1201 bytes",
       [] {
         // One byte short of the 1202-byte header.
         Bytes b = build(FileLayout{});
         b.resize(1201);
         return b;
       },
       "read tovix_param_t failed"},
      {"version 140 with magic 1000",
       [] {
         FileLayout s;
         s.version = 140;
         Bytes b = build(s);
         // Version 140 must carry the new magic; the log prints the wrong value in hex.
         put_u32(b, 5, 1000);
         return b;
       },
       "wrong magic id (ver=140): 0x3e8"},
      {"header checksum",
       [&] {
         Bytes b = build(good());
         // Byte 500 lies inside the header sum's range and the header is not resealed.
         b[500] ^= 1;
         return b;
       },
       "wrong cksum (ver=150)"},
      {"named with cx 12.5",
       [] {
         // The lens centre is range-checked only for a named file; the log shows both values.
         FileLayout s;
         s.name = "x";
         s.cx = 12.5;
         return build(s);
       },
       "wrong range for lens param: cx/cy=12.5/120.0"},
      {"eight blocks",
       [] {
         // Resealed, so the block-count check is reached rather than the checksum one; seven
         // blocks are the most the reader takes.
         Bytes b = build(FileLayout{});
         put_u32(b, 1192, 8);
         seal_header(b);
         return b;
       },
       "too much param blks: 8"},
      {"total below 5 per block",
       [] {
         Bytes b = build(FileLayout{});
         put_u32(b, 1192, 2);
         // Two blocks need at least 2 × 5 = 10 bytes of headers, so a total of 9 is refused.
         put_u32(b, 1196, 9);
         seal_header(b);
         return b;
       },
       "wrong blk total size: 9"},
      {"total above the limit",
       [] {
         Bytes b = build(FileLayout{});
         put_u32(b, 1196, 0x10240001u);
         seal_header(b);
         return b;
       },
       "wrong blk total size"},
      {"total one more than the blocks",
       [&] {
         // The declared total is 91 while the blocks take 90; the message gives the actual size
         // first.
         FileLayout s = good();
         s.total_delta = 1;
         return build(s);
       },
       "param blks size wrong: size=90 (expect 91)"},
      {"block checksum",
       [&] {
         Bytes b = build(good());
         // The last byte belongs to the body, which the header sum does not cover, so only the
         // body sum fails.
         b.back() ^= 0x40;
         return b;
       },
       "param blks cksum failed"},
      {"truncated block header",
       [&] {
         Bytes b = build(good());
         // Only 3 of the first block's 5 header bytes remain.
         b.resize(1202 + 3);
         return b;
       },
       "read par_dev_hdr failed"},
      {"block size beyond the file",
       [&] {
         Bytes b = build(good());
         // Byte 1203 is the size field of the first block header, just after its type byte at
         // 1202.
         put_u32(b, 1203, 0xFFFFFFF0u);  // first block claims nearly 4 GiB
         return b;
       },
       "read blk#0 data failed"},
      {"old unit type 2",
       [] {
         // Only unit type 1 is taken in the old format.
         FileLayout s;
         s.version = 139;
         s.blocks = {{2, payload(4, 1)}};
         return build(s);
       },
       "wrong blk unit type: 2"},
      {"old unit header cut",
       [] {
         FileLayout s;
         s.version = 139;
         s.blocks = {{1, payload(4, 1)}};
         Bytes b = build(s);
         // The file ends 20 bytes into the 42-byte unit header.
         b.resize(1202 + 20);
         return b;
       },
       "read blk_unit_hdr failed"},
      {"old payload beyond the file",
       [] {
         FileLayout s;
         s.version = 139;
         s.blocks = {{1, payload(40, 1)}};
         Bytes b = build(s);
         b.resize(b.size() - 1);
         return b;
       },
       "read blk#0 data failed"},
  };
  // All cases share one path; after each refusal the handle must be closed again with no file
  // attached.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write(c.make());
    std::string log;
    EXPECT_FALSE(open(&log));
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(h_.opened, 0);
    EXPECT_EQ(h_.file, nullptr);
  }
}

// Version 139 passes with magic 1000; an unnamed file skips the lens check even with cx 0; a
// full-length name with cy 2000 is refused, and the log must print exactly the 64 name bytes
// followed by a newline.
TEST_F(ParamFileTest, MagicAndLensChecksFollowVersionAndName) {
  FileLayout old_ok;
  old_ok.version = 139;
  write(build(old_ok));
  EXPECT_TRUE(open());
  tovix_param_close(&h_);

  FileLayout unnamed;  // no lens record: cx is not checked
  unnamed.cx = 0.0;
  write(build(unnamed));
  EXPECT_TRUE(open());
  tovix_param_close(&h_);

  // A 64-character name fills the field without a terminator.
  FileLayout full_name;
  full_name.name = std::string(64, 'n');
  full_name.cy = 2000.0;
  write(build(full_name));
  std::string log;
  EXPECT_FALSE(open(&log));
  EXPECT_NE(log.find("name=" + std::string(64, 'n') + "\n"), std::string::npos) << log;
}

// Paths up to the platform's limit open (a data directory may be deep); the folders are nested
// since one name may not exceed 255 characters.
TEST_F(ParamFileTest, PathLengthLimitAndMissingFile) {
  // Directories of 200-character names are nested until the path exceeds 3846 characters, leaving
  // room for a file name that reaches each target length.
  FileLayout s;
  const Bytes file = build(s);
  const std::string dir = ::testing::TempDir();
  const std::string top = dir + "deep_" + std::to_string(getpid());
  std::string deep = top;
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  while (deep.size() < 4096 - 250) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  // deep + "/" + n characters + ".bin" has length deep.size() + n + 5, so n = len − deep.size() −
  // 5.
  const auto path_of_len = [&](size_t len) {
    return deep + "/" + std::string(len - deep.size() - 5, 'p') + ".bin";
  };
  // Lengths 127 and 128 sit directly in the temp directory; 4095 must open, while 4096 cannot even
  // be written, so only the refusal is checked.
  for (size_t len : {127u, 128u, 4095u, 4096u}) {
    path_ = len < 300 ? dir + std::string(len - dir.size() - 4, 'p') + ".bin" : path_of_len(len);
    ASSERT_EQ(path_.size(), len);
    if (len < 4096) write(file);  // the system itself names no longer path
    std::string log;
    const bool ok = open(&log);
    EXPECT_EQ(ok, len < 4096) << len;
    tovix_param_close(&h_);
    std::remove(path_.c_str());
  }
  ASSERT_EQ(std::system(("rm -rf '" + top + "'").c_str()), 0);
  // Afterwards a missing file, a null handle and a null path must each return false.
  path_ = dir + "no_such_param_file.bin";
  EXPECT_FALSE(open());
  EXPECT_FALSE(tovix_param_open_file(nullptr, path_.c_str()));
  EXPECT_FALSE(tovix_param_open_file(&h_, nullptr));
}

}  // namespace
