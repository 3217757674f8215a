// The C example programs run on a generated recording: capture_points writes the valid points
// of the frame it took (checked against the library's own decode of that frame), list_params
// prints the recording's parameters.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <veriviri/veriviri.h>

#include "cli_run.h"
#include "samplegen.h"
#include "support/test_util.h"

namespace {

using namespace veriviri::test;

// The directory the examples run in, which takes the calibration files they extract.
std::string work_dir() { return temp_path("examples"); }

// Runs an example program in work_dir(); its exit code and its output.
Result run_example(const std::string &program, const std::vector<std::string> &args) {
  // Standard error goes into the same file as standard output (2>&1), so r.out holds both streams
  // in the order written, and the error messages checked below are searched there.
  const std::string out = temp_path("example.out");
  // The program and each argument go inside single quotes so that a path with spaces stays one
  // word. The command first changes into work_dir(), where the example leaves the files it
  // extracts.
  std::string command = "cd '" + work_dir() + "' && '" + program + "'";
  for (const std::string &a : args) command += " '" + a + "'";
  Result r;
  // std::system returns the shell's wait status. A program ended by a signal gives -1, as run()
  // does.
  const int status = std::system((command + " >'" + out + "' 2>&1").c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(out);
  std::remove(out.c_str());
  return r;
}

// The points of frame `index` of a recording, as the library gives them: x, y, z of every
// pixel with a distance.
std::vector<float> library_points(const std::string &rec, uint32_t index) {
  std::vector<float> valid;
  // If the open fails, the expectation fails and an empty vector comes back, which the caller's
  // size assertion then rejects.
  tovix_dev_t *dev = tovix_dev_open_by_uri(rec.c_str());
  EXPECT_NE(dev, nullptr);
  if (dev == nullptr) return valid;
  std::vector<uint8_t> raw(SAMPLEGEN_FRAME_BYTES * 2);
  tovix_frame_info_t info{};
  EXPECT_TRUE(tovix_cap_start(dev));
  // Reads frames 0 to index one at a time into the same buffer, so raw and info end up holding
  // only frame `index`. For index 2 that is three reads.
  for (uint32_t i = 0; i <= index; ++i) {
    EXPECT_EQ(tovix_cap_get_frames(dev, 1, raw.data(), uint32_t(raw.size()), &info), 1);
  }
  tovix_cap_stop(dev);
  // The pixel count comes from the last frame's info, e.g. 320 × 240 = 76800, and both decode
  // steps must return exactly that count.
  const int n = int(info.width * info.height);
  std::vector<float> dist(static_cast<size_t>(n)), xyz(3 * static_cast<size_t>(n));
  EXPECT_EQ(tovix_frame_get_distance(dev, dist.data(), n, raw.data(), int(info.frame_size), &info),
            n);
  EXPECT_EQ(tovix_frame_get_points(dev, xyz.data(), 3 * n, dist.data(), n, int(info.width),
                                   int(info.height), nullptr),
            n);
  tovix_dev_close(dev);
  // Keeps the x, y, z of each pixel whose z is above zero, in pixel order, and the example's
  // vertices are compared in that same order.
  for (int i = 0; i < n; ++i) {
    if (xyz[3 * size_t(i) + 2] > 0.0f) valid.insert(valid.end(), &xyz[3 * i], &xyz[3 * i] + 3);
  }
  return valid;
}

class ExamplesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh 4-frame recording. The library is initialised in this process too,
  // because library_points() calls it directly.
  void SetUp() override {
    mkdir(work_dir().c_str(), 0777);
    rec_ = work_dir() + "/sample.oni";
    samplegen_config_t cfg;
    samplegen_config_init(&cfg);
    cfg.frames = 4;
    ASSERT_EQ(samplegen_write(rec_.c_str(), &cfg), SAMPLEGEN_OK);
    tovix_init("");
    tovix_log_cfg(5, 5, 5);
    ASSERT_EQ(tovix_path_cfg((work_dir() + "/").c_str()), 0);
  }
  // Removing work_dir() also removes whatever the examples extracted into it.
  void TearDown() override {
    tovix_uninit();
    EXPECT_EQ(std::system(("rm -rf '" + work_dir() + "'").c_str()), 0);
  }
  std::string rec_;
};

TEST_F(ExamplesTest, CapturePointsWritesTheValidPointsOfTheLastFrame) {
  const std::string ply = temp_path("examples_points.ply");
  // Asked for 3 frames, the example reports frame 2, the last of frames 0, 1 and 2.
  // library_points(rec_, 2) decodes that same frame.
  const Result r = run_example(EXAMPLE_CAPTURE_POINTS, {rec_, "3", ply});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("of frame 2 to " + ply), std::string::npos) << r.out;

  std::istringstream in(read_file(ply));
  std::string line;
  size_t vertices = 0;
  std::vector<std::string> header;
  while (std::getline(in, line) && line != "end_header") {
    header.push_back(line);
    // The vertex count is taken from the header here, so the header comparison checks only the
    // layout. The count itself is checked against the library's points further down (vertices *
    // 3).
    if (line.rfind("element vertex ", 0) == 0) vertices = std::stoul(line.substr(15));
  }
  EXPECT_EQ(header, (std::vector<std::string>{"ply", "format ascii 1.0",
                                              "element vertex " + std::to_string(vertices),
                                              "property float x", "property float y",
                                              "property float z"}));
  std::vector<float> got;
  for (float v; in >> v;) got.push_back(v);
  // eof() shows that reading stopped at the end of the file and not at something that is not a
  // number.
  EXPECT_TRUE(in.eof());  // numbers to the end

  const std::vector<float> want = library_points(rec_, 2);
  // 3 × 320 × 240 / 2 = 115200 floats, so more than half of the 76800 pixels must give a point.
  ASSERT_GT(want.size(), 3u * 320u * 240u / 2);  // most pixels of the scene have a distance
  EXPECT_EQ(vertices * 3, want.size());
  ASSERT_EQ(got.size(), want.size());
  // The ASCII file prints floats in decimal, so values are compared within 1e-5 rather than
  // exactly.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f) << i;
  std::remove(ply.c_str());
}

TEST_F(ExamplesTest, ProgramsRefuseBadArgumentsAndUnopenableUris) {
  struct Case {
    const char *program;
    std::vector<std::string> args;
    int code;
    const char *needle;
  };
  // A wrong argument count or a frame count of 0 gives exit 2 with the usage. A recording that
  // cannot be opened gives exit 1 with a message naming it.
  const std::vector<Case> cases = {
      {EXAMPLE_CAPTURE_POINTS, {}, 2, "usage: "},
      {EXAMPLE_CAPTURE_POINTS, {"x.oni", "0", "x.ply"}, 2, "usage: "},
      {EXAMPLE_CAPTURE_POINTS, {"/no/such.oni", "1", "x.ply"}, 1, "cannot open /no/such.oni"},
      {EXAMPLE_LIST_PARAMS, {"a", "b"}, 2, "usage: "},
      {EXAMPLE_LIST_PARAMS, {"/no/such.oni"}, 1, "cannot open /no/such.oni"},
  };
  for (const Case &c : cases) {
    const Result r = run_example(c.program, c.args);
    EXPECT_EQ(r.code, c.code) << c.program << "\n" << r.out;
    EXPECT_NE(r.out.find(c.needle), std::string::npos) << r.out;
  }
}

TEST_F(ExamplesTest, ListParamsPrintsARecordingsParameters) {
  const Result r = run_example(EXAMPLE_LIST_PARAMS, {rec_});
  ASSERT_EQ(r.code, 0) << r.out;
  // Each needle includes the column spacing and the line end, so a change of layout or number
  // format fails the test.
  for (const std::string &needle :
       {rec_ + "\n", std::string("  product                " SAMPLEGEN_PRODUCT "\n"),
        std::string("  frame width, height    320 240\n"),
        std::string("  modulation (Hz)        12000000\n"),
        std::string("  integration (us)       800\n"),
        std::string("  lens cx, cy, fx, fy    159.50 119.50 260.00 260.00\n")}) {
    EXPECT_NE(r.out.find(needle), std::string::npos) << needle << "\n" << r.out;
  }
}

}  // namespace
