/*
 * Tests the frame file functions: opening and closing descriptors, saving raw, distance and gray
 * frames behind a one-line text header, and loading them back. Each save starting an empty file
 * writes the header; later saves and appending saves add only samples, so one header is followed
 * by whole frames. The loader reads the header at the file start and keeps it, so later calls
 * report its sizes and name without reading it again; a bad header makes the load fail and clears
 * what was kept. The fixture gives every test its own frame and log files, and new_log returns
 * only the log text added since its last call.
 */
#include <gtest/gtest.h>

#include "support/test_util.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "veriviri/frame.h"
#include "veriviri/log.h"

namespace {

using veriviri::test::read_file;
using veriviri::test::write_file;

// Copies n bytes in memory order. Since the file stores samples little-endian, comparing these
// bytes with the file's content holds on a little-endian host.
std::string le_bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

// Each test gets a fresh frame file and the library's log in a file of its own, so the
// messages a call leaves can be checked.
class FrameFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name in both paths keeps tests apart; removing leftovers from an earlier run lets
    // file sizes and the log start from nothing.
    const std::string base = ::testing::TempDir() + "frame_file_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = base + ".bin";
    log_path_ = base + ".log";
    std::remove(path_.c_str());
    std::remove(log_path_.c_str());
    // The log must exist before any frame call, because the tests search its file for messages.
    ASSERT_NE(qz_log_init(nullptr, log_path_.c_str(), "QZ"), nullptr);
    qz_log_cfg(nullptr, QZ_LOG_TARGET_CONSOLE, 5, false);
    // Both targets are configured here, so that the messages the tests look for land in log_path_.
    qz_log_cfg(nullptr, QZ_LOG_TARGET_FILE, 0, true);
  }
  void TearDown() override {
    // The descriptor is closed before the file is removed, and the log is shut down before its
    // file is removed.
    close_fd();
    qz_log_uninit(nullptr);
    std::remove(path_.c_str());
    std::remove(log_path_.c_str());
  }

  // Closing first means reopening in another mode never leaves an old descriptor open. The result
  // is negative on failure, which is why callers check it with ASSERT_GE 0.
  int open(const char *mode) {
    close_fd();
    fd_ = tovix_file_open(path_.c_str(), mode);
    return fd_;
  }
  void close_fd() {
    // The guard skips closing -1, which tovix_file_close refuses (it returns -1). Resetting fd_
    // makes a second call do nothing.
    if (fd_ >= 0) tovix_file_close(fd_);
    fd_ = -1;
  }
  // Log text written since the last call.
  std::string new_log() {
    const std::string all = read_file(log_path_);
    // The min keeps substr in range if the log file got shorter: with log_seen_ 120 and a file of
    // 80 bytes, the result is empty instead of a throw.
    std::string fresh = all.substr(std::min(log_seen_, all.size()));
    log_seen_ = all.size();
    return fresh;
  }
  off_t file_size() {
    struct stat st;
    // Gives -1 when the file does not exist yet.
    return ::stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
  }

  std::string path_, log_path_;
  // Count of log bytes already handed out by new_log.
  size_t log_seen_ = 0;
  int fd_ = -1;
};

TEST_F(FrameFileTest, RawU16FramesAppendAfterOneHeaderAndLoadBack) {
  const int w = 320, h = 240, n = 4;
  // 320 x 240 x 4 = 307200 samples; at two bytes each, that is the 614400 bytes per frame used
  // below.
  const size_t frame = static_cast<size_t>(w) * h * n;
  std::vector<uint16_t> a(frame), b(frame);
  for (size_t i = 0; i < frame; ++i) {
    a[i] = static_cast<uint16_t>(i * 7);
    b[i] = static_cast<uint16_t>(65535 - i);
  }
  ASSERT_GE(open("wb"), 0);
  ASSERT_EQ(tovix_frame_save_raw(fd_, TOVIX_FRAME_SAVE_UINT16, a.data(), static_cast<int>(frame),
                                 w, h, n, "cam1"),
            1);
  const std::string header = "QZ_RAW,U16,320,240,4,cam1\n";
  EXPECT_EQ(file_size(), static_cast<off_t>(header.size() + 614400));
  // The second save appends only samples. Its name never reaches the file, as the length check
  // below shows.
  ASSERT_EQ(tovix_frame_save_raw(fd_, TOVIX_FRAME_SAVE_UINT16, b.data(), static_cast<int>(frame),
                                 w, h, n, "ignored"),
            1);
  close_fd();
  const std::string bytes = read_file(path_);
  ASSERT_EQ(bytes.size(), header.size() + 2 * 614400);
  EXPECT_EQ(bytes.substr(0, header.size()), header);
  EXPECT_EQ(bytes.substr(header.size(), 614400), le_bytes(a.data(), 614400));
  EXPECT_EQ(bytes.substr(header.size() + 614400), le_bytes(b.data(), 614400));

  ASSERT_GE(open("rb"), 0);
  std::vector<uint16_t> got(frame);
  int gw = 0, gh = 0, gn = 0;
  char name[40];
  // Filling with 'x' lets EXPECT_STREQ prove that the loader wrote a terminator.
  std::memset(name, 'x', sizeof name);
  // The result counts samples, not bytes: 307200 here.
  ASSERT_EQ(tovix_frame_load_raw(fd_, got.data(), static_cast<int>(frame), &gw, &gh, &gn, name,
                                 sizeof name),
            static_cast<int>(frame));
  EXPECT_EQ(got, a);
  EXPECT_EQ(gw, w);
  EXPECT_EQ(gh, h);
  EXPECT_EQ(gn, n);
  EXPECT_STREQ(name, "cam1");
  // Later calls read no header but still report the file's sizes and name.
  std::memset(name, 0, sizeof name);
  // The size pointers may be null.
  ASSERT_EQ(tovix_frame_load_raw(fd_, got.data(), static_cast<int>(frame), nullptr, nullptr,
                                 nullptr, name, sizeof name),
            static_cast<int>(frame));
  EXPECT_EQ(got, b);
  EXPECT_STREQ(name, "cam1");
  // Discards earlier log text, so the check below sees only what the end-of-file call wrote.
  new_log();
  // The end of the file: 0, silently.
  EXPECT_EQ(tovix_frame_load_raw(fd_, got.data(), static_cast<int>(frame), nullptr, nullptr,
                                 nullptr, nullptr, 0),
            0);
  EXPECT_EQ(new_log(), "");
}

TEST_F(FrameFileTest, ShortDestinationTakesPrefixAndNextCallReadsNextFrame) {
  std::vector<uint16_t> data(2 * 6);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint16_t>(100 + i);
  ASSERT_GE(open("wb"), 0);
  // Twelve samples of a 3 x 2 x 1 frame make two frames of six: 100..105 and 106..111.
  ASSERT_EQ(tovix_frame_save_raw(fd_, TOVIX_FRAME_SAVE_UINT16, data.data(), 12, 3, 2, 1, "x"), 1);
  ASSERT_GE(open("rb"), 0);
  uint16_t dst[4] = {};
  // A destination of 4 takes the first four samples and skips the other two of the frame. The next
  // call therefore starts at 106, not 104.
  EXPECT_EQ(tovix_frame_load_raw(fd_, dst, 4, nullptr, nullptr, nullptr, nullptr, 0), 4);
  EXPECT_EQ(dst[0], 100);
  EXPECT_EQ(dst[3], 103);
  EXPECT_EQ(tovix_frame_load_raw(fd_, dst, 2, nullptr, nullptr, nullptr, nullptr, 0), 2);
  EXPECT_EQ(dst[0], 106);
  EXPECT_EQ(dst[1], 107);
  EXPECT_EQ(tovix_frame_load_raw(fd_, dst, 4, nullptr, nullptr, nullptr, nullptr, 0), 0);
}

// Frames of 2 x 1 x 1 hold two samples, so the four values make two frames.
TEST_F(FrameFileTest, ZeroLengthDestinationStillConsumesFrame) {
  const uint16_t data[4] = {1, 2, 3, 4};
  ASSERT_GE(open("wb"), 0);
  ASSERT_EQ(tovix_frame_save_raw(fd_, TOVIX_FRAME_SAVE_UINT16, data, 4, 2, 1, 1, "z"), 1);
  ASSERT_GE(open("rb"), 0);
  uint16_t dst[2] = {};
  int w = 0;
  // A destination length of 0 still reads the header (w becomes 2) and skips frame one, so the
  // next call gets 3.
  EXPECT_EQ(tovix_frame_load_raw(fd_, dst, 0, &w, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(tovix_frame_load_raw(fd_, dst, 2, nullptr, nullptr, nullptr, nullptr, 0), 2);
  EXPECT_EQ(dst[0], 3);
}

TEST_F(FrameFileTest, RawNameIsOneWordAndCopiedLikeStrncpy) {
  const uint16_t data[1] = {9};
  // A 32-byte name: the 34-byte buffer below holds it plus a terminator.
  const std::string long_name(32, 'n');
  ASSERT_GE(open("wb"), 0);
  ASSERT_EQ(tovix_frame_save_raw(fd_, TOVIX_FRAME_SAVE_UINT16, data, 1, 1, 1, 1,
                                 long_name.c_str()),
            1);
  ASSERT_GE(open("rb"), 0);
  char name[34];
  std::memset(name, '#', sizeof name);
  uint16_t v = 0;
  // A name length of 5 copies exactly five bytes and no terminator, so the sixth byte keeps its
  // '#'.
  ASSERT_EQ(tovix_frame_load_raw(fd_, &v, 1, nullptr, nullptr, nullptr, name, 5), 1);
  EXPECT_EQ(std::string(name, 6), "nnnnn#");  // five bytes, no terminator
  // Rewinding to offset 0 makes the loader read the header, and so the name, again.
  ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
  ASSERT_EQ(tovix_frame_load_raw(fd_, &v, 1, nullptr, nullptr, nullptr, name, sizeof name), 1);
  EXPECT_EQ(std::string(name), long_name);
  EXPECT_EQ(v, 9);
}

TEST_F(FrameFileTest, RawFileWithEmptyNameDoesNotLoad) {
  const uint16_t data[2] = {1, 2};
  ASSERT_GE(open("wb"), 0);
  ASSERT_EQ(tovix_frame_save_raw(fd_, TOVIX_FRAME_SAVE_UINT16, data, 2, 2, 1, 1, ""), 1);
  // Only the first 16 bytes are compared, "QZ_RAW,U16,2,1,1": the kind and sizes that were
  // written.
  EXPECT_EQ(read_file(path_).substr(0, 16), std::string("QZ_RAW,U16,2,1,1,\n", 16));
  ASSERT_GE(open("rb"), 0);
  new_log();
  uint16_t dst[2];
  EXPECT_EQ(tovix_frame_load_raw(fd_, dst, 2, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_NE(new_log().find("[ERR][tovix_frame_load_raw] faile to load QZ file header\n"),
            std::string::npos);
}

// Every refused save logs its reason and leaves the file empty.
TEST_F(FrameFileTest, RefusedSavesWriteNothing) {
  // Sixty-four samples cover every case, so only the arguments decide each refusal.
  std::vector<uint16_t> raw(64, 1);
  std::vector<float> f(64, 1.0f);
  // Each case wraps one save in a captureless lambda, which converts to the plain function pointer
  // save.
  struct Case {
    const char *what;
    int (*save)(int fd, const uint16_t *raw, const float *f);
    const char *message;
  };
  const Case cases[] = {
      {"raw_len not whole frames",
       [](int fd, const uint16_t *r, const float *) {
         return tovix_frame_save_raw(fd, TOVIX_FRAME_SAVE_UINT16, r, 7, 2, 2, 1, "a");
       },
       "[tovix_frame_save_raw] wrong param: raw_len=7, w=2, h=2\n"},
      {"raw frame of size 0",
       [](int fd, const uint16_t *r, const float *) {
         return tovix_frame_save_raw(fd, TOVIX_FRAME_SAVE_UINT16, r, 8, 2, 0, 1, "a");
       },
       "[tovix_frame_save_raw] wrong param: raw_len=8, w=2, h=0\n"},
      {"raw frame beyond the size limit",
       [](int fd, const uint16_t *r, const float *) {
         // 65536 x 65536 x 4 is beyond the size limit, whatever raw_len holds.
         return tovix_frame_save_raw(fd, TOVIX_FRAME_SAVE_UINT16, r, 0, 65536, 65536, 4, "a");
       },
       "[tovix_frame_save_raw] wrong param: raw_len=0, w=65536, h=65536\n"},
      {"raw float format",
       [](int fd, const uint16_t *r, const float *) {
         // The message shows the format's number, 0 for FLOAT32.
         return tovix_frame_save_raw(fd, TOVIX_FRAME_SAVE_FLOAT32, r, 4, 2, 2, 1, "a");
       },
       "[tovix_frame_save_raw] wrong raw save format: 0\n"},
      {"raw name with a line feed",
       [](int fd, const uint16_t *r, const float *) {
         return tovix_frame_save_raw(fd, TOVIX_FRAME_SAVE_UINT16, r, 4, 2, 2, 1, "a\nb");
       },
       "[tovix_frame_save_raw] wrong raw name"},
      {"raw header over 255 bytes",
       [](int fd, const uint16_t *r, const float *) {
         // The header "QZ_RAW,U16,2,2,1," is 17 bytes; adding 240 name bytes and a line feed gives
         // 258, over 255. The name is static, so c_str stays valid after the lambda returns.
         static const std::string name(240, 'n');
         return tovix_frame_save_raw(fd, TOVIX_FRAME_SAVE_UINT16, r, 4, 2, 2, 1, name.c_str());
       },
       "[tovix_frame_save_raw] raw header too long"},
      {"distance u8 format",
       [](int fd, const uint16_t *, const float *d) {
         return tovix_frame_save_distance(fd, TOVIX_FRAME_SAVE_UINT8, d, 4, 2, 2);
       },
       "[tovix_frame_save_distance] wrong distance save format: 3\n"},
      {"distance frame of size 0",
       [](int fd, const uint16_t *, const float *d) {
         return tovix_frame_save_distance(fd, TOVIX_FRAME_SAVE_FLOAT32, d, 4, 0, 2);
       },
       "[tovix_frame_save_distance] wrong param"},
      {"distance shorter than a frame",
       [](int fd, const uint16_t *, const float *d) {
         return tovix_frame_save_distance(fd, TOVIX_FRAME_SAVE_UINT16, d, 3, 2, 2);
       },
       "[tovix_frame_save_distance] wrong param: len=3, w=2, h=2\n"},
      {"distance without data",
       [](int fd, const uint16_t *, const float *) {
         return tovix_frame_save_distance(fd, TOVIX_FRAME_SAVE_FLOAT32, nullptr, 0, 2, 2);
       },
       "[tovix_frame_save_distance] wrong param: len=0, w=2, h=2\n"},
      {"gray f32 format",
       [](int fd, const uint16_t *, const float *d) {
         return tovix_frame_save_gray(fd, TOVIX_FRAME_SAVE_FLOAT32, d, 4, 2, 2);
       },
       "[tovix_frame_save_gray] wrong gray save format: 0\n"},
      {"gray u32 format",
       [](int fd, const uint16_t *, const float *d) {
         return tovix_frame_save_gray(fd, TOVIX_FRAME_SAVE_UINT32, d, 4, 2, 2);
       },
       "[tovix_frame_save_gray] wrong gray save format: 1\n"},
      {"gray partial frame",
       [](int fd, const uint16_t *, const float *d) {
         return tovix_frame_save_gray(fd, TOVIX_FRAME_SAVE_UINT8, d, 3, 2, 2);
       },
       "[tovix_frame_save_gray] wrong param: len=3, w=2, h=2\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Reopening with "wb" empties the file, so a size of 0 reflects this case alone.
    ASSERT_GE(open("wb"), 0);
    new_log();
    EXPECT_EQ(c.save(fd_, raw.data(), f.data()), 0);
    EXPECT_EQ(file_size(), 0);
    EXPECT_NE(new_log().find(c.message), std::string::npos);
  }
}

TEST_F(FrameFileTest, DistanceWritesWholeFramesAndGrayOneFrame) {
  std::vector<float> data(10, 1.0f);  // 2.5 frames of 2 x 2
  ASSERT_GE(open("wb"), 0);
  // Ten floats hold two whole 2 x 2 frames; the half frame left over is dropped. Gray below keeps
  // only one frame.
  ASSERT_EQ(tovix_frame_save_distance(fd_, TOVIX_FRAME_SAVE_UINT16, data.data(), 10, 2, 2), 1);
  EXPECT_EQ(file_size(), static_cast<off_t>(std::strlen("QZ_DIST,U16,2,2\n") + 2 * 4 * 2));
  ASSERT_GE(open("wb"), 0);
  ASSERT_EQ(tovix_frame_save_gray(fd_, TOVIX_FRAME_SAVE_UINT16, data.data(), 10, 2, 2), 1);
  EXPECT_EQ(file_size(), static_cast<off_t>(std::strlen("QZ_GRAY,U16,2,2\n") + 1 * 4 * 2));
}

// Stored and loaded values of every accepted format.
TEST_F(FrameFileTest, SampleConversionsOfEveryFormat) {
  const float dist[4] = {1.2345f, 0.0f, 65.5355f, 70.0f};
  struct DistCase {
    int format;
    std::string header;
    std::vector<uint8_t> stored;  // first two samples, little-endian
    float loaded[4];
  };
  // Distances are stored in millimetres, with the fraction cut off: 1.2345 m gives 1234 = 0x04D2,
  // stored D2 04. 70 m is 70000 mm, and U16 keeps 70000 - 65536 = 4464, which loads as 4.464. For
  // F32 the stored list is empty, so no bytes are compared.
  const DistCase dist_cases[] = {
      {TOVIX_FRAME_SAVE_UINT16, "QZ_DIST,U16,2,2\n", {0xD2, 0x04, 0x00, 0x00},
       {1.234f, 0.0f, 65.535f, 4.464f}},  // 70000 mm keeps its low 16 bits
      {TOVIX_FRAME_SAVE_UINT32, "QZ_DIST,U32,2,2\n", {0xD2, 0x04, 0x00, 0x00, 0, 0, 0, 0},
       {1.234f, 0.0f, 65.535f, 70.0f}},
      {TOVIX_FRAME_SAVE_FLOAT32, "QZ_DIST,F32,2,2\n", {}, {1.2345f, 0.0f, 65.5355f, 70.0f}},
  };
  for (const DistCase &c : dist_cases) {
    SCOPED_TRACE(c.header);
    ASSERT_GE(open("wb"), 0);
    ASSERT_EQ(tovix_frame_save_distance(fd_, c.format, dist, 4, 2, 2), 1);
    const std::string bytes = read_file(path_);
    ASSERT_EQ(bytes.substr(0, c.header.size()), c.header);
    EXPECT_EQ(bytes.substr(c.header.size(), c.stored.size()),
              std::string(c.stored.begin(), c.stored.end()));
    ASSERT_GE(open("rb"), 0);
    float got[4] = {};
    int w = 0, h = 0;
    ASSERT_EQ(tovix_frame_load_distance(fd_, got, 4, &w, &h), 4);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], c.loaded[i]) << i;
  }

  const float gray[4] = {300.7f, -1.0f, 65537.0f, 12.0f};
  struct GrayCase {
    int format;
    float loaded[4];
  };
  // Values are truncated and keep their low bits. 300.7 becomes 300, which as U8 is 300 - 256 =
  // 44; 65537 becomes 1 in both formats. -1 loads as all ones, 255 or 65535.
  const GrayCase gray_cases[] = {
      {TOVIX_FRAME_SAVE_UINT8, {44.0f, 255.0f, 1.0f, 12.0f}},
      {TOVIX_FRAME_SAVE_UINT16, {300.0f, 65535.0f, 1.0f, 12.0f}},
  };
  for (const GrayCase &c : gray_cases) {
    SCOPED_TRACE(c.format);
    ASSERT_GE(open("wb"), 0);
    ASSERT_EQ(tovix_frame_save_gray(fd_, c.format, gray, 4, 2, 2), 1);
    ASSERT_GE(open("rb"), 0);
    float got[4] = {};
    // Null width and height pointers are accepted here, too.
    ASSERT_EQ(tovix_frame_load_gray(fd_, got, 4, nullptr, nullptr), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], c.loaded[i]) << i;
  }

  // Raw U32 widens on save; values beyond 16 bits (from other writers) load as their low bits.
  const uint16_t raw[2] = {0xBEEF, 7};
  ASSERT_GE(open("wb"), 0);
  ASSERT_EQ(tovix_frame_save_raw(fd_, TOVIX_FRAME_SAVE_UINT32, raw, 2, 2, 1, 1, "r"), 1);
  // The 19-byte header plus two 4-byte samples gives 27. 0xBEEF widens to EF BE 00 00.
  EXPECT_EQ(read_file(path_), std::string("QZ_RAW,U32,2,1,1,r\n\xEF\xBE\0\0\x07\0\0\0", 27));
  const uint32_t wide[2] = {0x12345678u, 0x0001FFFFu};
  // The file is rewritten by hand with samples wider than 16 bits, which the save itself cannot
  // produce.
  write_file(path_, "QZ_RAW,U32,2,1,1,r\n" + le_bytes(wide, sizeof wide));
  ASSERT_GE(open("rb"), 0);
  uint16_t got[2] = {};
  ASSERT_EQ(tovix_frame_load_raw(fd_, got, 2, nullptr, nullptr, nullptr, nullptr, 0), 2);
  EXPECT_EQ(got[0], 0x5678);
  EXPECT_EQ(got[1], 0xFFFF);
}

// Damaged and hostile files: each load fails with a message, allocates nothing absurd and
// forgets the previous header of its kind.
TEST_F(FrameFileTest, DamagedFilesAreRefused) {
  struct Case {
    const char *what;
    std::string bytes;
    const char *message;
  };
  // Three hundred bytes without a line feed, so none falls within the first 256.
  const std::string no_lf(300, 'Q');
  // Worked sizes: 16384 x 16384 U32 samples make 1 GiB, over 256 MiB. The truncated frame needs
  // 100 x 100 x 4 x 2 = 80000 bytes, but only 1000 follow the header.
  const Case cases[] = {
      {"empty file", "", "faile to load QZ file header"},
      {"no line feed in 256 bytes", "QZ_RAW,U16,2,1,1,abc" + no_lf,
       "faile to load QZ file header"},
      {"huge sizes", "QZ_RAW,U16,2147483647,2147483647,2147483647,big\n",
       "frame size out of range: w=2147483647, h=2147483647, n=2147483647"},
      {"overflowing digits", "QZ_RAW,U16,99999999999999999999,1,1,big\n", "frame size out of range"},
      {"negative sizes", "QZ_RAW,U16,-2,-3,1,neg\n", "frame size out of range"},
      {"too many sub-frames", "QZ_RAW,U16,2,2,65,many\n", "frame size out of range"},
      {"frame over 256 MiB", "QZ_RAW,U32,16384,16384,1,big\n", "frame size out of range"},
      {"another kind's header", "QZ_DIST,U16,2,1\n\1\0\2\0", "faile to load QZ file header"},
      {"missing field", "QZ_RAW,U16,2,1\n\1\0\2\0", "faile to load QZ file header"},
      {"truncated frame", "QZ_RAW,U16,100,100,4,cut\n" + std::string(1000, '\1'),
       "read 80000 date failed: ret= 1000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Remember a good header first, to see that a bad one clears it.
    const uint16_t good[2] = {5, 6};
    ASSERT_GE(open("wb"), 0);
    ASSERT_EQ(tovix_frame_save_raw(fd_, TOVIX_FRAME_SAVE_UINT16, good, 2, 2, 1, 1, "g"), 1);
    ASSERT_GE(open("rb"), 0);
    uint16_t dst[4] = {};
    // The good frame holds two samples, so the result is 2 even with room for 4.
    ASSERT_EQ(tovix_frame_load_raw(fd_, dst, 4, nullptr, nullptr, nullptr, nullptr, 0), 2);

    write_file(path_, c.bytes);
    ASSERT_GE(open("rb"), 0);
    new_log();
    // A fresh descriptor at offset 0 makes the loader read the damaged header.
    const int got = tovix_frame_load_raw(fd_, dst, 4, nullptr, nullptr, nullptr, nullptr, 0);
    const std::string log = new_log();
    EXPECT_EQ(got, 0);
    EXPECT_NE(log.find(std::string("[tovix_frame_load_raw] ") + c.message), std::string::npos)
        << log;
    // The truncated case's header parsed fine and stays remembered, so the check for a cleared
    // header does not apply.
    if (c.bytes.find("cut") != std::string::npos) continue;  // the header itself was fine
    // The header was forgotten: reading past it finds no sizes.
    ASSERT_GE(::lseek(fd_, 1, SEEK_SET), 0);
    EXPECT_EQ(tovix_frame_load_raw(fd_, dst, 4, nullptr, nullptr, nullptr, nullptr, 0), 0);
  }
}

TEST_F(FrameFileTest, HeaderWithZeroSizeYieldsNoFrames) {
  // A width of 0 gives no frames, and the three bytes after the header are never returned.
  write_file(path_, "QZ_GRAY,U8,0,5\nabc");
  ASSERT_GE(open("rb"), 0);
  float dst[4];
  int w = -1;
  EXPECT_EQ(tovix_frame_load_gray(fd_, dst, 4, &w, nullptr), 0);
  // The width pointer is left untouched when the header is refused.
  EXPECT_EQ(w, -1);
}

TEST_F(FrameFileTest, OpenModes) {
  const uint16_t data[2] = {1, 2};
  ASSERT_GE(open("wb"), 0);
  ASSERT_EQ(tovix_frame_save_raw(fd_, TOVIX_FRAME_SAVE_UINT16, data, 2, 2, 1, 1, "m"), 1);
  // Appending continues the file: no second header.
  ASSERT_GE(open("ab"), 0);
  ASSERT_EQ(tovix_frame_save_raw(fd_, TOVIX_FRAME_SAVE_UINT16, data, 2, 2, 1, 1, "m"), 1);
  EXPECT_EQ(read_file(path_), std::string("QZ_RAW,U16,2,1,1,m\n\1\0\2\0\1\0\2\0", 27));
  // A read-only descriptor refuses the write and says so.
  ASSERT_GE(open("rb"), 0);
  ASSERT_EQ(::lseek(fd_, 0, SEEK_END), 27);
  new_log();
  // The refused write of two U16 samples is logged as 4 bytes.
  EXPECT_EQ(tovix_frame_save_raw(fd_, TOVIX_FRAME_SAVE_UINT16, data, 2, 2, 1, 1, "m"), 0);
  EXPECT_NE(new_log().find("faile to save QZ_RAW U16 data: 4 bytes"), std::string::npos);
  close_fd();

  EXPECT_EQ(tovix_file_open(path_.c_str(), "q"), -1);
  // "wx" refuses a file that already exists.
  EXPECT_EQ(tovix_file_open(path_.c_str(), "wx"), -1);  // exists
  EXPECT_EQ(tovix_file_open((path_ + ".missing/x").c_str(), "rb"), -1);
  EXPECT_NE(new_log().find("[tovix_file_open] open file failed: "), std::string::npos);
  EXPECT_EQ(tovix_file_close(-1), -1);
  uint16_t dst[2];
  // A descriptor of -1 makes both load and save return 0 and log it.
  EXPECT_EQ(tovix_frame_load_raw(-1, dst, 2, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(tovix_frame_save_raw(-1, TOVIX_FRAME_SAVE_UINT16, data, 2, 2, 1, 1, "m"), 0);
  EXPECT_NE(new_log().find("bad file descriptor: -1"), std::string::npos);
}

// Loaders on several threads share the remembered headers; with files of equal sizes every
// thread still reads its own frames (and a race detector sees no unguarded access).
TEST_F(FrameFileTest, ThreadsLoadTheirOwnFiles) {
  // Every frame's first two samples hold the thread and frame index, so a thread that read
  // another's file or header would see wrong values.
  constexpr int kThreads = 3, kFrames = 20;
  std::vector<std::thread> threads;
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own slot of bad, so bad needs no lock.
    threads.emplace_back([this, t, &bad] {
      const std::string path = path_ + std::to_string(t);
      int fd = tovix_file_open(path.c_str(), "wb");
      for (int f = 0; f < kFrames; ++f) {
        const uint16_t frame[4] = {static_cast<uint16_t>(t), static_cast<uint16_t>(f), 7, 8};
        // Any result other than 1 counts as one failure.
        bad[t] += tovix_frame_save_raw(fd, TOVIX_FRAME_SAVE_UINT16, frame, 4, 2, 2, 1, "t") != 1;
      }
      tovix_file_close(fd);
      fd = tovix_file_open(path.c_str(), "rb");
      for (int f = 0; f < kFrames; ++f) {
        uint16_t got[4] = {};
        bad[t] += tovix_frame_load_raw(fd, got, 4, nullptr, nullptr, nullptr, nullptr, 0) != 4 ||
                  got[0] != t || got[1] != f;
      }
      tovix_file_close(fd);
      std::remove(path.c_str());
    });
  }
  for (std::thread &th : threads) th.join();
  // Comparing the whole vector names every thread that failed.
  EXPECT_EQ(bad, std::vector<int>(kThreads, 0));
}

}  // namespace
