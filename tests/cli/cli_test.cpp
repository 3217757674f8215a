// The veriviri command, run as a user runs it: each command's output and exit code on generated
// recordings, the PNG files read back with libpng, the PLY and PCD files checked by small
// parsers, bad arguments, missing files and unknown URIs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run.h"
#include "samplegen.h"
#include "support/test_util.h"

namespace {

using namespace veriviri::test;

// Frames in the suite's shared sample. The full-run counts below follow from it, e.g. "captured 8
// frames", eight sets of exported frame files and 8 + 1 lines of stats.csv.
constexpr uint32_t kFrames = 8;

// ok stays false unless libpng finished reading. format holds libpng's simplified-API format code,
// compared with PNG_FORMAT_* values below.
struct Png {
  bool ok = false;
  uint32_t width = 0, height = 0, format = 0;
  std::vector<uint8_t> pixels;
};

// Uses libpng's simplified API, which needs the struct zeroed and its version set before
// png_image_begin_read_from_file. A file that does not open or parse returns a Png with ok false
// and width 0.
Png read_png(const std::string &path) {
  Png p;
  png_image img;
  std::memset(&img, 0, sizeof(img));
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&img, path.c_str()) == 0) return p;
  p.width = img.width;
  p.height = img.height;
  p.format = img.format;
  // PNG_IMAGE_SIZE gives the bytes of the image in its own format, e.g. 320 × 240 × 3 for RGB. The
  // row stride 0 passed next means rows packed one after another.
  p.pixels.resize(PNG_IMAGE_SIZE(img));
  p.ok = png_image_finish_read(&img, nullptr, p.pixels.data(), 0, nullptr) != 0;
  return p;
}

// A binary PLY as the export writes it: header fields and the vertices.
struct Ply {
  // Set only after every check left error empty.
  bool ok = false;
  std::string error;
  size_t vertices = 0;
  std::vector<std::string> properties;
  std::vector<float> xyz;
};

Ply read_ply(const std::string &path) {
  Ply p;
  const std::string data = read_file(path);
  // The header is everything before the first "end_header\n", and the binary body starts right
  // after it.
  const size_t end = data.find("end_header\n");
  // A file that does not begin with "ply\n", or has no end of header, is rejected before any
  // parsing.
  if (data.rfind("ply\n", 0) != 0 || end == std::string::npos) {
    p.error = "no PLY header";
    return p;
  }
  std::istringstream hdr(data.substr(0, end));
  std::string line;
  bool binary_le = false;
  size_t stride = 0;
  while (std::getline(hdr, line)) {
    std::istringstream ls(line);
    std::string word;
    ls >> word;
    if (word == "format") {
      std::string f;
      ls >> f;
      binary_le = f == "binary_little_endian";
    } else if (word == "element") {
      std::string name;
      ls >> name >> p.vertices;
      // Any element other than vertex sets an error, but parsing goes on and a later check may
      // overwrite that message.
      if (name != "vertex") p.error = "unexpected element " + name;
    } else if (word == "property") {
      std::string type, name;
      ls >> type >> name;
      p.properties.push_back(type + " " + name);
      // Adds each property's byte size: 4 for float, 1 for uchar, 0 for anything else. x, y, z as
      // floats and red, green, blue as uchars give 12 + 3 = 15, the only layout accepted below.
      stride += type == "float" ? 4 : type == "uchar" ? 1 : 0;
    }
  }
  const size_t body = data.size() - end - std::strlen("end_header\n");
  // The checks run in order and each overwrites error, so only the last failing one is reported.
  // Any one of them stops the read before the vertices.
  if (!binary_le) p.error = "not binary little-endian";
  if (stride != 15) p.error = "unexpected vertex layout";
  // The body must be exactly vertices × 15 bytes, e.g. 1000 vertices need 15000 bytes. Extra or
  // missing bytes both fail.
  if (body != p.vertices * stride) p.error = "body holds " + std::to_string(body) + " bytes";
  if (!p.error.empty()) return p;
  const char *v = data.data() + end + std::strlen("end_header\n");
  for (size_t i = 0; i < p.vertices; ++i) {
    float f[3];
    // Copies only the first 12 bytes of each 15-byte vertex, the three floats. memcpy reads them
    // without needing 4-byte alignment, in host byte order.
    std::memcpy(f, v + i * stride, 12);
    p.xyz.insert(p.xyz.end(), f, f + 3);
  }
  p.ok = true;
  return p;
}

// The directory and the sample are created once for the whole suite and shared by every test, so
// each test writes under names of its own.
class CliTest : public ::testing::Test {
 protected:
  // XDG_CACHE_HOME is set in this process and reaches every spawned program through environ, which
  // run() passes on.
  static void SetUpTestSuite() {
    dir_ = new std::string(temp_path("cli"));
    mkdir(dir_->c_str(), 0777);
    // Keep the program's default data directory away from the user's.
    setenv("XDG_CACHE_HOME", (*dir_ + "/cache").c_str(), 1);
    sample_ = new std::string(*dir_ + "/sample.oni");
    samplegen_config_t cfg;
    samplegen_config_init(&cfg);
    cfg.frames = kFrames;
    ASSERT_EQ(samplegen_write(sample_->c_str(), &cfg), SAMPLEGEN_OK);
  }
  // Deletes the whole suite directory, with every file the tests and the program wrote into it.
  static void TearDownTestSuite() {
    const std::string cmd = "rm -rf '" + *dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    delete dir_;
    delete sample_;
  }
  // Builds a path inside the shared suite directory.
  static std::string path(const std::string &name) { return *dir_ + "/" + name; }
  static const std::string &sample() { return *sample_; }

  static std::string *dir_;
  static std::string *sample_;
};

// Null until SetUpTestSuite allocates them. TearDownTestSuite frees them.
std::string *CliTest::dir_ = nullptr;
std::string *CliTest::sample_ = nullptr;

TEST_F(CliTest, HelpAndVersion) {
  Result r = run({"--version"});
  EXPECT_EQ(r.code, 0) << describe(r);
  // rfind at position 0 tests that the output starts with "veriviri ".
  EXPECT_EQ(r.out.rfind("veriviri ", 0), 0u) << r.out;

  r = run({"--help"});
  EXPECT_EQ(r.code, 0) << describe(r);
  // "2  bad arguments" is one row of the help's exit code table, with code and meaning two spaces
  // apart.
  for (const char *word : {"list", "info", "capture", "export", "param", "filter", "calib",
                           "firmware", "--log", "--verbose", "Exit codes", "2  bad arguments"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  // Every command, nested ones too, answers --help.
  for (const std::vector<std::string> &cmd :
       {std::vector<std::string>{"list"}, {"info"}, {"capture"}, {"export"}, {"param"},
        {"param", "get"}, {"param", "set"}, {"filter"}, {"calib"}, {"calib", "download"},
        {"firmware"}}) {
    std::vector<std::string> args = cmd;
    args.push_back("--help");
    r = run(args);
    EXPECT_EQ(r.code, 0) << cmd[0] << "\n" << describe(r);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << cmd[0] << "\n" << r.out;
  }
}

TEST_F(CliTest, BadArgumentsGiveUsageAndExitTwo) {
  const std::string out = path("bad_args_out");
  struct Case {
    std::vector<std::string> args;
    bool usage;  // the parser's own errors print the command's usage
  };
  // Errors found by the argument parser come with the usage, e.g. a missing --out or -n 0. Values
  // refused after parsing give exactly one line, e.g. a range of 5:1, a read-only parameter or hdr
  // without its integration times. Every case must exit with 2.
  const std::vector<Case> cases = {
      {{}, true},
      {{"frobnicate"}, true},
      {{"info"}, true},
      {{"export", sample()}, true},                          // --out missing
      {{"capture", sample(), "-n", "many"}, true},
      {{"capture", sample(), "-n", "0"}, true},
      {{"export", sample(), "--out", out, "--every", "0"}, true},
      {{"param", "get", sample()}, true},
      {{"param", "frob", sample(), "fps"}, true},
      {{"filter", sample(), "toggle", "depth"}, true},
      {{"info", sample(), "--no-such-option"}, true},
      {{"export", sample(), "--out", out, "--range", "5:1"}, false},
      {{"export", sample(), "--out", out, "--range", "far"}, false},
      {{"param", "get", sample(), "no-such-param"}, false},
      {{"param", "set", sample(), "product", "X"}, false},   // read only
      {{"param", "set", sample(), "fps", "fast"}, false},
      {{"param", "set", sample(), "fps", "-1"}, false},
      {{"filter", sample(), "enable", "no-such-filter"}, false},
      {{"filter", sample(), "enable", "hdr"}, false},        // needs INTG1,INTG2
      {{"filter", sample(), "disable", "depth", "50"}, false},
      {{"capture", sample(), "--filter", "depth=500"}, false},
      {{"firmware", "usb://1:2", "300", "1", sample()}, false},
  };
  for (const Case &c : cases) {
    std::string joined;
    for (const std::string &a : c.args) joined += a + " ";
    const Result r = run(c.args);
    EXPECT_EQ(r.code, 2) << joined << "\n" << describe(r);
    // Every refusal begins with the program's name.
    EXPECT_EQ(r.err.rfind("veriviri: ", 0), 0u) << joined << "\n" << r.err;
    if (c.usage) {
      EXPECT_NE(r.err.find("Usage:"), std::string::npos) << joined << "\n" << r.err;
    } else {
      EXPECT_EQ(count_lines(r.err), 1u) << joined << "\n" << r.err;
    }
    // Nothing goes to standard output when arguments are refused.
    EXPECT_TRUE(r.out.empty()) << joined << "\n" << r.out;
  }
  // Several cases name out as their target, so its absence shows that no case got as far as
  // writing.
  EXPECT_FALSE(exists(out));  // nothing was created for refused arguments
  // An unknown parameter comes with the names it could have been.
  const Result r = run({"param", "get", sample(), "no-such-param"});
  // Only the start of the list is matched, so the later names can change without failing this
  // check.
  EXPECT_NE(r.err.find("(known: dev-mode, mod-freq, "), std::string::npos) << r.err;
}

TEST_F(CliTest, MissingFilesAndUnknownUrisGiveOneLine) {
  const std::string text_file = path("not_a_recording.oni");
  write_file(text_file, "this is not a recording\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    const char *needle;
  };
  // Each case fails on its input with exit 3. The firmware cases show the image file is checked
  // before the camera: a missing file reports that, while an existing one reaches "cannot open
  // camera".
  const std::vector<Case> cases = {
      {{"info", path("missing.oni")}, 3, "No such file or directory"},
      {{"info", "file://" + path("missing.oni")}, 3, "No such file or directory"},
      {{"export", path("missing.oni"), "--out", path("x")}, 3, "No such file or directory"},
      {{"capture", "bogus://thing"}, 3, "unknown URI"},
      {{"param", "get", "usb://250:7", "fps"}, 3, "cannot open camera"},
      {{"info", "eth://12@127.0.0.1"}, 3, "cannot open camera"},
      {{"info", text_file}, 3, "cannot open recording"},
      {{"info", *dir_}, 3, "is a directory"},
      {{"firmware", "usb://1:2", "2", "7", path("missing.bin")}, 3, "No such file"},
      {{"calib", "download", "usb://1:2"}, 3, "cannot open camera"},
      {{"firmware", "usb://1:2", "2", "7", sample()}, 3, "cannot open camera"},
  };
  for (const Case &c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args[1] << "\n" << describe(r);
    EXPECT_EQ(count_lines(r.err), 1u) << describe(r);
    EXPECT_NE(r.err.find(c.needle), std::string::npos) << describe(r);
    EXPECT_TRUE(r.out.empty()) << describe(r);
  }
}

TEST_F(CliTest, InfoOfARecording) {
  Result r = run({"info", sample()});
  ASSERT_EQ(r.code, 0) << describe(r);
  // 8 frames recorded at 20 fps: the rate comes from the frame time stamps (the replay's frame
  // rate parameter says 0).
  for (const char *needle :
       {SAMPLEGEN_PRODUCT, "320 x 240", "12.000 MHz", "800 us", "EPC", "Calib file", "found",
        "Lens ", "lens_param.txt", "Lens source      recording", "Vendor           QZ",
        "Frames           8\n", "Duration         0.40 s\n",
        "Recorded rate    20.00 fps (from the frame time stamps)\n",
        "Calibration      mounted for 12.000 MHz\n"}) {
    // The duration is frames over rate, 8 / 20 fps = 0.40 s. The padding inside each needle pins
    // the table's column layout.
    EXPECT_NE(r.out.find(needle), std::string::npos) << needle << "\n" << r.out;
  }
  r = run({"info", "file://" + sample(), "--json"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_EQ(r.out.front(), '{');
  for (const char *needle :
       {"\"product\": \"" SAMPLEGEN_PRODUCT "\"", "\"vendor\": \"QZ\"",
        "\"image\": {\"width\": 320, \"height\": 240}", "\"mod_freq_hz\": 12000000",
        "\"state\": \"found\"", "\"lens_source\": \"recording\"", "\"frames\": 8,",
        "\"duration_s\": 0.400,", "\"recorded_fps\": {\"fps\": 20.0",
        "\"source\": \"frame time stamps\"}",
        "\"calibration\": {\"mounted\": true, \"freq_hz\": [12000000]}"}) {
    EXPECT_NE(r.out.find(needle), std::string::npos) << needle << "\n" << r.out;
  }
  // Without a calibration file, in the recording or in the data directory, the distances are
  // not calibrated.
  const std::string bare = path("no_calib.oni"), empty_data = path("no_calib_data");
  // A one-frame recording made without calibration. empty_data is never created, so the data
  // directory offers no calibration file either.
  samplegen_config_t cfg;
  samplegen_config_init(&cfg);
  cfg.frames = 1;
  cfg.no_calib = 1;
  ASSERT_EQ(samplegen_write(bare.c_str(), &cfg), SAMPLEGEN_OK);
  r = run({"--data-dir", empty_data, "info", bare});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_NE(r.out.find("Calibration      none (distances are not calibrated)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Frames           1\n"), std::string::npos) << r.out;
  r = run({"--data-dir", empty_data, "info", bare, "--json"});
  EXPECT_NE(r.out.find("\"calibration\": {\"mounted\": false, \"freq_hz\": []}"),
            std::string::npos)
      << r.out;
}

// Paths longer than any fixed line buffer (here a data directory of over 600 characters) reach
// the output whole, in the table and in JSON, and the file they name is still found.
TEST_F(CliTest, InfoShowsLongPathsWhole) {
  // Three components of 200 letters each add 603 characters to the suite path, which the assertion
  // below checks is over 600.
  std::string data = path("long");
  for (char c : {'d', 'e', 'f'}) data += "/" + std::string(200, c);
  ASSERT_GT(data.size(), 600u);
  struct Case {
    bool json;
    std::vector<std::string> needles;
  };
  // The calibration file's name is matched in two pieces, around the text after "tovix_param_"
  // that this test does not fix.
  const std::vector<Case> cases = {
      {false,
       {"Calib file       " + data + "/tovix_param_", ".bin (found, ",
        "Lens file        " + data + "/lens_param.txt (not present: driver defaults)\n"}},
      {true,
       {"\"calibration_file\": {\"path\": \"" + data + "/tovix_param_", ".bin\", \"state\": \"found\"",
        "\"lens_file\": {\"path\": \"" + data + "/lens_param.txt\", \"found\": false}",
        "\"lens_source\": \"recording\"\n}\n"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--data-dir", data, "info", sample()};
    if (c.json) args.push_back("--json");
    // The data directory comes before the command and is never created here, so the lens file
    // reads as not present.
    const Result r = run(args);
    ASSERT_EQ(r.code, 0) << describe(r);
    for (const std::string &needle : c.needles) {
      EXPECT_NE(r.out.find(needle), std::string::npos) << needle << "\n" << r.out;
    }
  }
}

TEST_F(CliTest, ParamsAndFiltersOnARecording) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // A parameter can be named by its number: "1" answers as mod-freq. The JSON form gives the id as
  // a number, and the value as a number, an array for the multi-valued "frame", or a string.
  const std::vector<Case> cases = {
      {{"param", "get", sample(), "product"}, "product = " SAMPLEGEN_PRODUCT "\n"},
      {{"param", "get", sample(), "frame"}, "frame = 320 240 2 60 1500\n"},
      {{"param", "get", sample(), "1"}, "mod-freq = 12000000 Hz\n"},
      {{"param", "get", sample(), "intg"}, "intg = 800 us\n"},
      {{"param", "get", sample(), "intg", "--json"},
       "{\"name\": \"intg\", \"id\": 13, \"value\": 800, \"unit\": \"us\"}\n"},
      {{"param", "get", sample(), "frame", "--json"},
       "{\"name\": \"frame\", \"id\": 4, \"value\": [320, 240, 2, 60, 1500], \"unit\": \"\"}\n"},
      {{"param", "get", sample(), "product", "--json"},
       "{\"name\": \"product\", \"id\": 3, \"value\": \"" SAMPLEGEN_PRODUCT "\", \"unit\": \"\"}\n"},
      {{"param", "set", sample(), "fps", "10"}, "set fps to 10\n"},
      {{"filter", sample(), "enable", "depth", "50"}, "enabled depth (50)\n"},
      {{"filter", sample(), "enable", "undistort"}, "enabled undistort\n"},
      {{"filter", sample(), "enable", "offset", "-25"}, "enabled offset (-25)\n"},
      {{"filter", sample(), "disable", "offset"}, "disabled offset\n"},
  };
  // Output must match exactly, line end included.
  for (const Case &c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0] << " " << c.args[1] << " " << c.args.back() << "\n"
                         << describe(r);
    EXPECT_EQ(r.out, c.out) << describe(r);
  }
}

TEST_F(CliTest, CaptureARecordingAndRecordIt) {
  // -n 3 stops after three of the eight frames.
  Result r = run({"capture", sample(), "-n", "3"});
  EXPECT_EQ(r.code, 0) << describe(r);
  EXPECT_NE(r.out.find("captured 3 frames"), std::string::npos) << r.out;

  // To the end of the recording, recorded again with distance images; the copy replays the
  // same number of frames.
  const std::string copy = path("copy.oni");
  // Without -n the capture runs to the end of the recording, kFrames frames, and the copy must
  // then replay the same count.
  r = run({"capture", sample(), "--record", copy, "--dist"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_NE(r.out.find("captured " + std::to_string(kFrames) + " frames"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("recorded to " + copy), std::string::npos) << r.out;
  r = run({"capture", copy});
  EXPECT_EQ(r.code, 0) << describe(r);
  EXPECT_NE(r.out.find("captured " + std::to_string(kFrames) + " frames"), std::string::npos)
      << r.out;
  // Status lines are for terminals only.
  EXPECT_EQ(r.err.find('\r'), std::string::npos);

  // A target in a missing directory is a run-time failure with exit 1, not an argument error, and
  // its message is one line.
  r = run({"capture", sample(), "--record", path("no_such_dir/x.oni")});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(count_lines(r.err), 1u) << r.err;
}

// Records `frames` frames of the sample scene at `fps` into `file`.
void make_recording(const std::string &file, uint32_t frames, uint32_t fps) {
  samplegen_config_t cfg;
  samplegen_config_init(&cfg);
  cfg.frames = frames;
  cfg.fps = fps;
  ASSERT_EQ(samplegen_write(file.c_str(), &cfg), SAMPLEGEN_OK);
}

// Names in `dir` that hold a recording being written.
std::vector<std::string> partial_files(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      // Any name containing ".part" counts, wherever it appears in the name.
      if (std::strstr(e->d_name, ".part") != nullptr) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// The recording being replayed is never recorded onto, by whatever path it is named, and an
// existing file is replaced only with --force, whole.
TEST_F(CliTest, RecordingNeverDestroysItsInputOrAnExistingFile) {
  const std::string dir = path("keep");
  mkdir(dir.c_str(), 0777);
  const std::string input = dir + "/in.oni", other = dir + "/other.oni";
  // A three-frame input, an unrelated file with known contents, and a symbolic link and a hard
  // link to the input.
  make_recording(input, 3, 20);
  const std::string original = read_file(input);
  write_file(other, "precious");
  ASSERT_EQ(symlink(input.c_str(), (dir + "/link.oni").c_str()), 0);
  ASSERT_EQ(link(input.c_str(), (dir + "/hard.oni").c_str()), 0);
  struct Case {
    std::string uri, target;
    bool force;
    const char *needle;
  };
  const std::vector<Case> cases = {
      {input, input, true, "it is the recording being replayed"},
      {input, dir + "/./in.oni", true, "it is the recording being replayed"},
      {input, dir + "/link.oni", true, "it is the recording being replayed"},
      {input, dir + "/hard.oni", true, "it is the recording being replayed"},
      {"file://" + dir + "/link.oni", input, true, "it is the recording being replayed"},
      {input, other, false, "exists: use --force to replace it"},
      {input, dir, true, "is a directory"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"capture", c.uri, "--record", c.target};
    if (c.force) args.push_back("--force");
    const Result r = run(args);
    EXPECT_EQ(r.code, 2) << c.target << "\n" << describe(r);
    EXPECT_EQ(count_lines(r.err), 1u) << describe(r);
    EXPECT_NE(r.err.find(c.needle), std::string::npos) << describe(r);
  }
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print the binary recording.
  EXPECT_TRUE(read_file(input) == original);
  EXPECT_EQ(read_file(other), "precious");

  // --force replaces the file with the whole new recording, with a new file's mode.
  Result r = run({"capture", input, "--record", other, "--force"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_NE(r.out.find("recorded to " + other), std::string::npos) << r.out;
  // The replacement must read back whole, all 3 frames, through info.
  r = run({"info", other});
  EXPECT_NE(r.out.find("Frames           3\n"), std::string::npos) << describe(r);
  struct stat st {};
  ASSERT_EQ(stat(other.c_str(), &st), 0);
  // The replaced file must carry the group read bit.
  EXPECT_NE(st.st_mode & S_IRGRP, 0u);
  // --force belongs to capture. Before the command it is refused, and after it without --record
  // there is nothing to replace; both give exit 2.
  r = run({"--force", "capture", input});
  EXPECT_EQ(r.code, 2) << describe(r);
  r = run({"capture", input, "--force"});
  EXPECT_EQ(r.code, 2) << describe(r);  // nothing to replace
  // None of the runs above leaves a ".part" file in the directory.
  EXPECT_TRUE(partial_files(dir).empty());
}

// A run that delivers no frame fails with one line and leaves no recording behind.
TEST_F(CliTest, ARunWithoutFramesFails) {
  const std::string rec = path("empty_run.oni");
  struct Case {
    std::vector<std::string> args;
    const char *needle;
  };
  // A time limit of 0.000001 s ends each run before its first frame.
  const std::vector<Case> cases = {
      {{"capture", sample(), "--seconds", "0.000001", "--record", rec}, "no frame was captured"},
      {{"export", sample(), "-o", path("empty_export"), "--seconds", "0.000001", "--ply"},
       "no frame could be exported"},
  };
  for (const Case &c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_EQ(count_lines(r.err), 1u) << describe(r);
    EXPECT_NE(r.err.find(c.needle), std::string::npos) << describe(r);
  }
  // The recording target is never created, and no ".part" file is left at the top of the suite
  // directory where it would have been written.
  EXPECT_FALSE(exists(rec));
  EXPECT_TRUE(partial_files(*dir_).empty());
}

// Ctrl-C during a recording keeps the frames recorded so far under the target's name and says
// so; the temporary file is gone.
TEST_F(CliTest, AnInterruptedRecordingKeepsItsFrames) {
  const std::string dir = path("interrupted");
  mkdir(dir.c_str(), 0777);
  const std::string input = path("long.oni"), rec = dir + "/cut.oni";
  make_recording(input, 60, 10);  // 6 s at its recorded pace
  // Interrupt once a few frames are in the temporary file.
  const Result r = run({"capture", input, "--realtime", "--record", rec}, [&dir]() {
    const std::vector<std::string> part = partial_files(dir);
    struct stat st {};
    // run() calls this every 20 ms. It fires once the temporary file exceeds 3 × 320 × 240 × 8 =
    // 1,843,200 bytes, and --realtime paces the 6 s input so there is time to see that.
    return !part.empty() && stat((dir + "/" + part[0]).c_str(), &st) == 0 &&
           st.st_size > 3 * 320 * 240 * 8;
  });
  // An interrupted recording still exits with 0.
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_NE(r.out.find("interrupted: kept the "), std::string::npos) << r.out;
  // The temporary file is gone after the interrupt.
  EXPECT_TRUE(partial_files(dir).empty());
  const Result info = run({"info", rec, "--json"});
  ASSERT_EQ(info.code, 0) << describe(info);
  const size_t at = info.out.find("\"frames\": ");
  ASSERT_NE(at, std::string::npos) << info.out;
  // strtol reads the number after the 10 characters of "\"frames\": ".
  const long frames = std::strtol(info.out.c_str() + at + 10, nullptr, 10);
  // At least 2 frames kept and fewer than all 60 shows that the run was cut partway through.
  EXPECT_GE(frames, 2);
  EXPECT_LT(frames, 60);
  // The count printed on interruption must equal the count the kept file replays.
  EXPECT_NE(r.out.find("kept the " + std::to_string(frames) + " frames"), std::string::npos)
      << r.out;
}

// --realtime hands the frames out at their recorded pace: a 1 s recording takes about 1 s.
TEST_F(CliTest, RealtimeCaptureTakesTheRecordedDuration) {
  const std::string rec = path("one_second.oni");
  make_recording(rec, 20, 20);
  const auto t0 = std::chrono::steady_clock::now();
  const Result r = run({"capture", rec, "--realtime"});
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_NE(r.out.find("captured 20 frames"), std::string::npos) << r.out;
  // 20 frames at 20 fps span 19 intervals, 0.95 s from the first time stamp to the last. 0.8 of
  // that, 0.76 s, leaves room for timing slack, and there is no upper bound.
  EXPECT_GE(took, 0.8 * 19 / 20.0);  // from the first frame's time stamp to the last one's
}

// The final summary of both commands as JSON, with every file written (an export's clouds
// come with the intrinsics of their camera).
TEST_F(CliTest, SummariesAsJson) {
  const std::string rec = path("summary.oni"), out = path("summary_export");
  // The capture summary is a JSON object opening with "command". Its file list is the last member,
  // as the trailing "]\n}\n" shows.
  Result r = run({"capture", sample(), "-n", "3", "--record", rec, "--json"});
  ASSERT_EQ(r.code, 0) << describe(r);
  for (const std::string &needle :
       {std::string("{\n  \"command\": \"capture\",\n"), std::string("\"frames\": 3,"),
        std::string("\"width\": 320,"), std::string("\"dropped\": 0,"),
        std::string("\"errors\": 0,"), std::string("\"error\": null,"),
        std::string("\"interrupted\": false,"), std::string("\"seconds\": "),
        "\"files\": [\"" + rec + "\"]\n}\n"}) {
    EXPECT_NE(r.out.find(needle), std::string::npos) << needle << "\n" << r.out;
  }
  // Files are listed in write order: intrinsics.json first, then one PLY per exported frame, then
  // stats.csv.
  r = run({"export", sample(), "-o", out, "-n", "2", "--ply", "--csv", "--json"});
  ASSERT_EQ(r.code, 0) << describe(r);
  for (const std::string &needle :
       {std::string("\"command\": \"export\","), std::string("\"frames\": 2,"),
        std::string("\"exported\": 2,"), "\"out_dir\": \"" + out + "\"",
        "\"files\": [\"" + out + "/intrinsics.json\", \"" + out + "/frame_000000.ply\", \"" + out +
            "/frame_000001.ply\", \"" + out + "/stats.csv\"]"}) {
    EXPECT_NE(r.out.find(needle), std::string::npos) << needle << "\n" << r.out;
  }
}

// A mistyped command names the nearest one; a word near none lists them all.
TEST_F(CliTest, MistypedCommandsSuggestTheNearest) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // A near miss names the nearest command, nested ones included ("param gte"). "xyzzy" is near
  // none and gets the full list. Options before the command do not change the message.
  const std::vector<Case> cases = {
      {{"lst"}, "veriviri: unknown command \"lst\", did you mean \"list\"?\n"},
      {{"exprot", sample(), "-o", "x"},
       "veriviri: unknown command \"exprot\", did you mean \"export\"?\n"},
      {{"-v", "--log", path("typo.log"), "--data-dir", path("typo"), "inf", sample()},
       "veriviri: unknown command \"inf\", did you mean \"info\"?\n"},
      {{"cap", sample()}, "veriviri: unknown command \"cap\", did you mean \"capture\"?\n"},
      {{"param", "gte", sample(), "fps"},
       "veriviri: unknown command \"param gte\", did you mean \"param get\"?\n"},
      {{"calib", "dowload", "usb://1:2"},
       "veriviri: unknown command \"calib dowload\", did you mean \"calib download\"?\n"},
      {{"xyzzy"},
       "veriviri: unknown command \"xyzzy\" (commands: list, info, capture, export, param, "
       "filter, calib, firmware, view)\n"},
  };
  for (const Case &c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.code, 2) << describe(r);
    // Compares the first line of standard error, newline included. If there is no newline, find
    // gives npos, npos + 1 wraps to 0, and the comparison sees an empty string.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.line) << describe(r);
    EXPECT_NE(r.err.find("Usage: veriviri"), std::string::npos) << describe(r);
    EXPECT_TRUE(r.out.empty()) << describe(r);
  }
  // The --log file given before the mistyped command is never created.
  EXPECT_FALSE(exists(path("typo.log")));
}

TEST_F(CliTest, ExportWritesReadableFiles) {
  const std::string out = path("export_all/nested");  // parents are created
  // Every output format at once, so each of the kFrames frames must produce its full set of files.
  const Result r = run({"export", sample(), "--out", out, "--png", "--ply", "--pcd", "--csv",
                        "--depth16", "--distance16", "--gray16"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_NE(r.out.find("exported " + std::to_string(kFrames) + " of " +
                       std::to_string(kFrames) + " frames (320x240)"),
            std::string::npos)
      << r.out;
  for (uint32_t i = 0; i < kFrames; ++i) {
    char stem[64];
    // File stems are "frame_" plus a six-digit frame number, e.g. frame 7 gives frame_000007.
    std::snprintf(stem, sizeof(stem), "%s/frame_%06u", out.c_str(), i);
    const Png dist = read_png(std::string(stem) + "_dist.png");
    ASSERT_TRUE(dist.ok) << stem;
    EXPECT_EQ(dist.width, 320u);
    EXPECT_EQ(dist.height, 240u);
    // The distance image is 8-bit RGB, and the gray image is one byte per pixel, 320 × 240 = 76800
    // bytes.
    EXPECT_EQ(dist.format, uint32_t(PNG_FORMAT_RGB));
    const Png gray = read_png(std::string(stem) + "_gray.png");
    ASSERT_TRUE(gray.ok) << stem;
    EXPECT_EQ(gray.format, uint32_t(PNG_FORMAT_GRAY));
    EXPECT_EQ(gray.pixels.size(), 320u * 240u);
    // A scene, not a flat image: many colours and gray levels.
    std::vector<bool> seen(256, false);
    for (uint8_t g : gray.pixels) seen[g] = true;
    // More than 20 of the 256 gray levels must occur.
    EXPECT_GT(std::count(seen.begin(), seen.end(), true), 20) << stem;
    size_t coloured = 0;
    // Steps over RGB triples. A pixel counts as coloured when any channel is non-zero, and more
    // than half of the 76800 must be.
    for (size_t p = 0; p + 2 < dist.pixels.size(); p += 3) {
      coloured += (dist.pixels[p] | dist.pixels[p + 1] | dist.pixels[p + 2]) != 0 ? 1 : 0;
    }
    EXPECT_GT(coloured, 320u * 240u / 2) << stem;

    const Ply ply = read_ply(std::string(stem) + ".ply");
    ASSERT_TRUE(ply.ok) << stem << ": " << ply.error;
    EXPECT_EQ(ply.properties, (std::vector<std::string>{"float x", "float y", "float z",
                                                        "uchar red", "uchar green",
                                                        "uchar blue"}));
    // Between half and all of the 76800 pixels become points, so pixels without a distance are
    // left out of the PLY.
    EXPECT_GT(ply.vertices, 320u * 240u / 2);
    EXPECT_LE(ply.vertices, 320u * 240u);
    // The scene lies between about 1 and 3.3 m in front of the camera.
    for (size_t k = 0; k < ply.vertices; ++k) {
      // Every z must lie between 0.3 and 5.0 m, a window wider than the scene's depth.
      ASSERT_GT(ply.xyz[3 * k + 2], 0.3f) << stem << " point " << k;
      ASSERT_LT(ply.xyz[3 * k + 2], 5.0f) << stem << " point " << k;
    }

    // Not organised: the PCD holds the same points as the PLY, as one row.
    const std::string pcd = read_file(std::string(stem) + ".pcd");
    const size_t data_at = pcd.find("DATA binary\n");
    ASSERT_NE(data_at, std::string::npos) << stem;
    const std::string count = std::to_string(ply.vertices);
    // An unorganised PCD has WIDTH equal to the point count and HEIGHT 1. Its binary body is 16
    // bytes per point, e.g. 50000 points give 800000 bytes.
    EXPECT_NE(pcd.find("WIDTH " + count + "\nHEIGHT 1\n"), std::string::npos);
    EXPECT_NE(pcd.find("POINTS " + count + "\n"), std::string::npos);
    EXPECT_EQ(pcd.size() - data_at - std::strlen("DATA binary\n"), ply.vertices * 16u);

    // 16-bit images in millimetres: the depth along the axis is never longer than the
    // distance along the pixel's ray, and the two meet at the image centre.
    const Png depth = read_png(std::string(stem) + "_depth16.png");
    const Png distance = read_png(std::string(stem) + "_distance16.png");
    const Png gray16 = read_png(std::string(stem) + "_gray16.png");
    for (const Png *png : {&depth, &distance, &gray16}) {
      ASSERT_TRUE(png->ok) << stem;
      // PNG_FORMAT_LINEAR_Y is libpng's 16-bit single-channel format at 2 bytes per pixel, so 320
      // × 240 × 2 = 153600 bytes.
      EXPECT_EQ(png->format, uint32_t(PNG_FORMAT_LINEAR_Y)) << stem;
      ASSERT_EQ(png->pixels.size(), 320u * 240u * 2u) << stem;
    }
    // Reads pixel i as one 16-bit value. The simplified API returns 16-bit samples in host byte
    // order.
    auto mm = [](const Png &png, size_t i) {
      uint16_t v;
      std::memcpy(&v, png.pixels.data() + 2 * i, 2);
      return v;
    };
    for (size_t i = 0; i < 320u * 240u; ++i) {
      ASSERT_LE(mm(depth, i), mm(distance, i)) << stem << " pixel " << i;
    }
    // Row 120, column 160: 120 × 320 + 160 = 38560.
    const size_t centre = 120u * 320u + 160u;
    EXPECT_GT(mm(depth, centre), 500);
    // At the centre the depth must exceed 500 mm and match the distance within 1 mm.
    EXPECT_NEAR(mm(depth, centre), mm(distance, centre), 1) << stem;
  }
  EXPECT_NE(read_file(out + "/intrinsics.json").find("\"lens_source\": \"recording\""),
            std::string::npos);
  const std::string csv = read_file(out + "/stats.csv");
  // One header line plus one line per frame: 8 + 1 = 9.
  EXPECT_EQ(count_lines(csv), kFrames + 1) << csv;
  EXPECT_EQ(csv.rfind("frame,frame_idx,", 0), 0u) << csv;
  // No temporary files left behind.
  EXPECT_FALSE(exists(out + "/stats.csv.part"));
  EXPECT_FALSE(exists(out + "/frame_000000.ply.part"));
}

// With the lens the scene was rendered with (from the lens file in the data directory), the
// exported cloud keeps the scene's geometry: the top 90 rows see only the back wall, the plane
// z = 3.2 m, and its points stay on it from one side of the image to the other.
TEST_F(CliTest, ExportedCloudsKeepTheWallFlat) {
  const std::string data = path("lens_data");
  mkdir(data.c_str(), 0777);
  char lens[128];
  // The lens line holds cx, cy, fx, fy, then five zeros, then the image width and height, all
  // written from the sample generator's own constants.
  std::snprintf(lens, sizeof(lens), "%.4f %.4f %.4f %.4f 0 0 0 0 0 %d %d\n", SAMPLEGEN_CX,
                SAMPLEGEN_CY, SAMPLEGEN_FOCAL, SAMPLEGEN_FOCAL, SAMPLEGEN_WIDTH,
                SAMPLEGEN_HEIGHT);
  write_file(data + "/lens_param.txt", lens);
  const std::string out = path("export_wall");
  // --organized keeps one point per pixel, and the range 0.5:5 m keeps the 3.2 m wall.
  const Result r = run({"--data-dir", data, "export", sample(), "--out", out, "-n", "2",
                        "--range", "0.5:5", "--pcd", "--organized"});
  ASSERT_EQ(r.code, 0) << describe(r);
  for (const char *name : {"/frame_000000.pcd", "/frame_000001.pcd"}) {
    const std::string pcd = read_file(out + name);
    const size_t data_at = pcd.find("DATA binary\n") + std::strlen("DATA binary\n");
    // Organised means all 320 × 240 = 76800 points at 16 bytes each, 1228800 bytes after the
    // header.
    ASSERT_EQ(pcd.size(), data_at + 76800u * 16u) << name;
    size_t on_wall = 0;
    // The top 90 rows are points 0 to 28799, and z is the float at byte offset 8 of each 16-byte
    // point.
    for (size_t k = 0; k < 90u * 320u; ++k) {
      float z;
      std::memcpy(&z, pcd.data() + data_at + 16 * k + 8, 4);
      if (std::isnan(z)) continue;  // a pixel the decoder rejected
      // Each point must sit within 12 mm of 3.2 m across the whole width, so a wall bent towards
      // the image edges fails.
      ASSERT_NEAR(z, 3.2f, 0.012f) << name << " pixel " << k;
      ++on_wall;
    }
    // More than 28800 × 99 / 100 = 28512 of those points must be valid.
    EXPECT_GT(on_wall, 90u * 320u * 99 / 100) << name;
  }
}

// intrinsics.json says whether the images still carry the lens distortion: with the driver's
// undistortion none is left; without it they carry the lens's own coefficients (the sample's
// recorded lens has none). Without a format option the depth image is among the files.
TEST_F(CliTest, ExportIntrinsicsFollowUndistortion) {
  struct Case {
    std::vector<std::string> filter;
    const char *distortion;
    const char *undistorted;
  } cases[] = {
      {{}, "\"distortion\": {\"k1\": 0, \"k2\": 0, \"p1\": 0, \"p2\": 0, \"k3\": 0},",
       "\"undistorted\": false,"},
      {{"--filter", "undistort"},
       "\"distortion\": {\"k1\": 0, \"k2\": 0, \"p1\": 0, \"p2\": 0, \"k3\": 0},",
       "\"undistorted\": true,"},
  };
  // Both cases expect zero coefficients because the sample's recorded lens has none. Only
  // "undistorted" tells the two apart.
  int k = 0;
  for (const Case &c : cases) {
    const std::string out = path("export_intrinsics" + std::to_string(k++));
    std::vector<std::string> args = {"export", sample(), "--out", out, "-n", "1"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    const Result r = run(args);
    ASSERT_EQ(r.code, 0) << describe(r);
    // With no format option the depth16 PNG is written.
    EXPECT_TRUE(exists(out + "/frame_000000_depth16.png"));
    const std::string json = read_file(out + "/intrinsics.json");
    EXPECT_NE(json.find(c.distortion), std::string::npos) << json;
    EXPECT_NE(json.find(c.undistorted), std::string::npos) << json;
    // fx is 260, as in the sample's lens.
    EXPECT_NE(json.find("\"fx\": 260,"), std::string::npos) << json;
  }
}

TEST_F(CliTest, ExportEveryNthFrameInARange) {
  const std::string out = path("export_every");
  // --every 3 keeps frames 0, 3 and 6 of the eight, and --range keeps points 1.5 to 2.5 m away.
  // With --ply alone neither distance images nor stats.csv are written.
  Result r = run({"export", "file://" + sample(), "-o", out, "--every", "3", "--range", "1.5:2.5",
               "--ply"});
  ASSERT_EQ(r.code, 0) << describe(r);
  for (uint32_t i = 0; i < kFrames; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "/frame_%06u.ply", i);
    // A PLY exists exactly for the frames with i % 3 == 0.
    EXPECT_EQ(exists(out + name), i % 3 == 0) << name;
    std::snprintf(name, sizeof(name), "/frame_%06u_dist.png", i);
    EXPECT_FALSE(exists(out + name)) << name;
  }
  EXPECT_FALSE(exists(out + "/stats.csv"));
  // Only points whose distance lies in the window.
  const Ply ply = read_ply(out + "/frame_000003.ply");
  ASSERT_TRUE(ply.ok) << ply.error;
  ASSERT_GT(ply.vertices, 0u);
  for (size_t k = 0; k < ply.vertices; ++k) {
    const float x = ply.xyz[3 * k], y = ply.xyz[3 * k + 1], z = ply.xyz[3 * k + 2];
    // The distance from the camera origin is checked against the range, with 1 mm of slack at each
    // end.
    const float d = std::sqrt(x * x + y * y + z * z);
    ASSERT_GT(d, 1.5f - 1e-3f) << k;
    ASSERT_LE(d, 2.5f + 1e-3f) << k;
  }

  // A second export into the same directory with -n 2 --csv gives a header line and two frame
  // lines.
  r = run({"export", sample(), "-o", out, "-n", "2", "--csv"});
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_EQ(count_lines(read_file(out + "/stats.csv")), 3u);
}

TEST_F(CliTest, ExportIntoAFileFails) {
  const std::string file = path("plain_file");
  write_file(file, "x");
  // An --out naming a regular file fails at run time with exit 1.
  const Result r = run({"export", sample(), "--out", file});
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(count_lines(r.err), 1u) << r.err;
}

TEST_F(CliTest, DamagedRecordingsNeverCrash) {
  const std::string bytes = read_file(sample());
  ASSERT_GT(bytes.size(), 4096u);
  // Cut in the header, in the middle of the frames, and with a stretch of frame bytes zeroed.
  std::string zeroed = bytes;
  // Zeroes 4000 bytes starting at the middle of the file.
  std::fill(zeroed.begin() + long(bytes.size() / 2), zeroed.begin() + long(bytes.size() / 2 + 4000),
            '\0');
  // A cut inside the header at 100 bytes, a cut at half the file, and the zeroed copy.
  const std::vector<std::string> damaged = {bytes.substr(0, 100), bytes.substr(0, bytes.size() / 2),
                                            zeroed};
  for (size_t i = 0; i < damaged.size(); ++i) {
    const std::string file = path("damaged" + std::to_string(i) + ".oni");
    write_file(file, damaged[i]);
    const Result r = run({"export", file, "--out", path("damaged_out" + std::to_string(i))});
    // run() gives -1 when a signal ended the program, so a code of 0 or more means it did not
    // crash. Exit 2 would mean the arguments were refused, and here they are valid.
    EXPECT_GE(r.code, 0) << "damaged " << i << "\n" << describe(r);
    EXPECT_NE(r.code, 2) << describe(r);
    if (r.code != 0) {
      // A failure still reports through the usual "veriviri: " line.
      EXPECT_EQ(r.err.rfind("veriviri: ", 0), 0u) << describe(r);
    }
  }
}

TEST_F(CliTest, LogFileAndVerbose) {
  const std::string log = path("lib.log");
  // --log writes the library's messages, tagged [QZ], to the given file.
  Result r = run({"--log", log, "info", sample()});
  EXPECT_EQ(r.code, 0) << describe(r);
  const std::string text = read_file(log);
  EXPECT_NE(text.find("[QZ]"), std::string::npos) << text;
  // Quiet by default; -vvv shows the library's debug messages on standard error, never
  // on standard output.
  r = run({"param", "get", sample(), "fps"});
  // Without -v nothing reaches standard error.
  EXPECT_TRUE(r.err.empty()) << r.err;
  r = run({"-vvv", "param", "get", sample(), "fps"});
  EXPECT_EQ(r.code, 0) << describe(r);
  EXPECT_NE(r.err.find("[QZ]"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("[QZ]"), std::string::npos) << r.out;
  // A log file in a missing directory makes the run fail with exit 1.
  r = run({"--log", path("no_dir/lib.log"), "list"});
  EXPECT_EQ(r.code, 1) << describe(r);
}

}  // namespace
