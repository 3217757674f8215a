// The veriviri command: shared pieces of its commands (exit codes, output streams, the library
// session, opening a device by URI, small parsers). Built on the library's public interface only.
#pragma once

#include <veriviri/veriviri.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace veriviri::cli {

// Exit codes, listed in `veriviri --help`.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,       // the camera or the library refused or failed, a file could not be written
  kExitUsage = 2,        // bad arguments or options
  kExitOpen = 3,         // the URI names no camera or recording that could be opened
  kExitCapture = 4,      // capture failed (the error name is printed)
  kExitUnsupported = 5,  // not supported by this build of the library or by this camera
};

// Options every command takes.
struct GlobalOptions {
  std::string log_file;  // --log FILE: the library's log file ("" = none)
  int verbose = 0;       // --verbose, repeatable: library messages on standard error
  std::string data_dir;  // --data-dir DIR: calibration and lens files ("" = the default)
};

// The command's own output: standard output as it was when the program started. The library
// writes its console messages and a recording reader's diagnostics to standard output; while a
// Library is alive those go to standard error (with --verbose) or nowhere, so that what the
// command prints (tables, JSON, values) stays clean for scripts.
std::FILE *out();

// Prints "veriviri: <message>" as one line on standard error.
void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Set by SIGINT and SIGTERM once a Library is alive; long-running commands stop cleanly.
extern volatile std::sig_atomic_t g_interrupted;

// Starts the library for one command (logger, levels, path prefix) and stops it again.
class Library {
 public:
  explicit Library(const GlobalOptions &opts);
  ~Library();
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// An open device, closed on destruction.
class Device {
 public:
  Device() = default;
  ~Device() { close(); }
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  // The recording a URI names: the path of "file://PATH" or of a plain path, "" for a camera
  // URI (usb, eth) or another scheme.
  static std::string recording_path(const std::string &uri);
  // Opens a URI ("usb://...", "eth://...", "file://PATH" or a recording path). On failure
  // prints one line and returns kExitOpen (or kExitUsage for an empty URI).
  int open(const std::string &uri);
  // Opens a handle filled by tovix_dev_list (closed by close()).
  bool open_listed(tovix_dev_t *listed);
  void close();

  tovix_dev_t *get() const { return dev_; }
  bool is_replay() const { return dev_ != nullptr && dev_->type == TOVIX_LL_TYPE_FILE; }
  // The URI of the open device, or the text it was opened with.
  std::string uri() const;

 private:
  tovix_dev_t *dev_ = nullptr;
  std::string text_;
};

// Frames in a replayed recording, when its seek table tells; 0 otherwise or for cameras.
uint64_t recording_frames(const Device &dev);
// What a recording's frames tell: how many, and the time stamps (seconds) of the first and the
// last. Filled by reading those two frames; false for a camera or when they cannot be read.
struct RecordingSpan {
  uint64_t frames = 0;
  double first = 0.0, last = 0.0;
};
bool recording_span(const Device &dev, RecordingSpan *span);

// One parameter read; false when the transport refused it.
bool param_get(tovix_dev_t *dev, uint32_t id, tovix_param_item_t *item);
// Geometry read at open (PARAM_INFO_FRAME); 0 x 0 when unknown.
void frame_size(tovix_dev_t *dev, uint32_t *width, uint32_t *height);

// The name of a TOVIX_LENS_SOURCE_* value, as `info` and intrinsics.json show it.
const char *lens_source_name(int source);

// Number parsers for arguments: the whole text must be a number within [lo, hi].
bool parse_int(const std::string &text, long long lo, long long hi, long long *out);
bool parse_double(const std::string &text, double *out);
std::vector<std::string> split(const std::string &text, char sep);

// printf into a string of whatever length the text needs.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

// The text a library call prints into a caller's buffer (a URI, a file name), whole: the buffer
// grows until the text leaves room to spare. False when the call fails or the text does not end
// within 1 MiB; never a cut text.
bool printed_text(const std::function<char *(char *buf, uint32_t size)> &print,
                  std::string *text);

// JSON string literal of `s`, quotes included.
std::string json_string(const std::string &s);

// Firmware words "hw.sw.boot.x" as a readable text.
std::string version_text(const uint16_t version[4]);

// Filters that the capture and export commands apply with --filter NAME[=PARAM], and the
// filter command itself. On a usage error prints a line and returns false.
struct FilterRequest {
  uint32_t id = 0;
  bool has_param = false;
  tovix_filter_param_t param{};
  std::string name;
};
// With `for_enable` false only the name is looked up (a disable takes no parameter).
bool parse_filter(const std::string &name, const std::string *param, FilterRequest *out,
                  bool for_enable = true);
// Names of the filters, for help texts.
std::string filter_names();
// Applies one enable; prints a line and returns false when refused.
bool apply_filter(tovix_dev_t *dev, const FilterRequest &req);

// Terminal status line and progress bar on standard error; silent when that is not a terminal.
class StatusLine {
 public:
  StatusLine();
  ~StatusLine() { finish(); }
  StatusLine(const StatusLine &) = delete;
  StatusLine &operator=(const StatusLine &) = delete;

  bool active() const { return tty_; }
  // Redraws at most every 100 ms unless `force`.
  void show(const std::string &text, bool force = false);
  // "[#####     ]  40%  text" for done of total (total 0: no bar).
  void progress(uint64_t done, uint64_t total, const std::string &text, bool force = false);
  // Clears the line.
  void finish();

 private:
  bool tty_ = false;
  bool drawn_ = false;
  double last_ = 0.0;
};

// Seconds on a monotonic clock.
double now_seconds();
// "12.3": frames per second of `frames` over `seconds` (0 without time).
std::string rate_text(double frames, double seconds);

// What the capture error callback saw during one capture. The callback runs on the thread that
// retrieves frames, inside tovix_cap_get_frames, so plain fields do.
struct ErrorTally {
  uint32_t dropped = 0;     // frames the stream assembler discarded (running total)
  uint32_t errors = 0;      // transport errors reported
  int32_t last = 0;         // the latest of them, or 0
  int32_t fatal = 0;        // the error that ended the capture, or 0
  bool keep_going = false;  // count errors but never let them end the capture (the viewer)
};

// One capture on an open device: configuration, start, frame by frame retrieval, stop.
class Capture {
 public:
  static constexpr int kEnded = 0;       // next: the recording ended or the user stopped
  static constexpr int kPassedOver = 2;  // take: a frame that is not an image was passed over

  Capture(tovix_dev_t *dev, ErrorTally *tally) : dev_(dev), tally_(tally) {}
  ~Capture();
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

  // Configures (recording into `record` unless empty) and starts; prints a line and returns
  // false on failure.
  bool start(bool loop, const std::string &record, bool save_dist, bool save_gray);
  // One retrieval into buffer(): 1 with a frame, 0 when none came within the retrieval's own
  // deadline, kPassedOver, or the retrieval's negative capture error.
  int take(tovix_frame_info_t *info);
  // Takes the next frame into buffer(): 1, kEnded, or a negative capture error.
  int next(tovix_frame_info_t *info);
  const uint8_t *buffer() const { return buf_.data(); }
  void stop();

 private:
  tovix_dev_t *dev_;
  ErrorTally *tally_;
  std::vector<uint8_t> buf_;
  bool started_ = false;
};

// Hands out replayed frames at their recorded times: the first at once, each later one when as
// much time has passed as between its time stamp and the first's. A stamp that goes back (a
// loop starting over) or jumps ahead by more than kMaxStep starts the reference again, so a
// damaged stamp never stalls the capture; reset() starts it again on purpose (after a seek or a
// pause).
class Pacer {
 public:
  static constexpr double kMaxStep = 10.0;
  void wait(const tovix_frame_info_t &info);
  void reset() { started_ = false; }

 private:
  bool started_ = false;
  double stamp0_ = 0.0, t0_ = 0.0, last_stamp_ = 0.0;
};

// The final summary of a capture or an export, printed by print_summary as text or as one JSON
// object.
struct RunSummary {
  std::string command;             // "capture" or "export"
  uint64_t frames = 0;             // frames taken from the camera or recording
  uint64_t exported = 0;           // export: frames whose files were written
  uint32_t width = 0, height = 0;  // image size of the last decoded frame (0: none)
  uint32_t dropped = 0;            // frames dropped on the way (stream assembler, buffer)
  uint32_t errors = 0;             // transport errors reported during the run
  std::string error;               // name of the capture error that ended the run, "" = none
  bool interrupted = false;        // the user stopped the run (Ctrl-C)
  double seconds = 0.0;            // from capture start to stop
  std::string out_dir;             // export: the output directory
  std::vector<std::string> files;  // every file written, in the order they were written
  std::vector<std::string> notes;  // further lines of the text form (export: window, decode)
};
void print_summary(const RunSummary &s, bool json);

// The name among `names` nearest to a mistyped `word` (edit distance with swaps, or the only
// name `word` begins), or "" when none is near enough.
std::string nearest_name(const std::string &word, const std::vector<std::string> &names);

// Commands; each returns its exit code.
struct ListOptions {
  bool json = false;
};
int cmd_list(const GlobalOptions &g, const ListOptions &o);

struct InfoOptions {
  std::string uri;
  bool json = false;
};
int cmd_info(const GlobalOptions &g, const InfoOptions &o);

struct ParamOptions {
  bool set = false;
  bool json = false;  // get: the value as JSON
  std::string uri;
  std::string id;
  std::string value;
};
int cmd_param(const GlobalOptions &g, const ParamOptions &o);
// Table of known parameter names, for help texts.
std::string param_names();

struct FilterOptions {
  std::string uri;
  std::string action;  // "enable" or "disable"
  std::string name;
  std::string param;
  bool has_param = false;
};
int cmd_filter(const GlobalOptions &g, const FilterOptions &o);

struct CalibOptions {
  std::string uri;
};
int cmd_calib_download(const GlobalOptions &g, const CalibOptions &o);

struct FirmwareOptions {
  std::string uri;
  std::string type;
  std::string version;
  std::string file;
  bool yes = false;
};
int cmd_firmware(const GlobalOptions &g, const FirmwareOptions &o);

struct CaptureOptions {
  std::string uri;
  long long frames = 0;  // 0: no limit
  double seconds = 0.0;  // 0: no limit
  std::string record;    // recording file, "" = none
  bool dist = false;
  bool gray = false;
  bool loop = false;      // recordings: play in a loop
  bool force = false;     // replace an existing recording file
  bool realtime = false;  // recordings: deliver frames at their recorded times
  bool json = false;      // the final summary as JSON
  std::vector<std::string> filters;
};
int cmd_capture(const GlobalOptions &g, const CaptureOptions &o);

struct ExportOptions {
  std::string uri;
  std::string out_dir;
  bool png = false;
  bool ply = false;
  bool pcd = false;
  bool csv = false;
  bool depth16 = false;     // z in millimetres, 16-bit PNG
  bool distance16 = false;  // radial distance in millimetres, 16-bit PNG
  bool gray16 = false;      // gray, 16-bit PNG
  bool organized = false;   // PLY and PCD keep every pixel
  long long every = 1;
  std::string range;  // "MIN:MAX" metres, "" = automatic from the first frame
  long long frames = 0;
  double seconds = 0.0;
  int brightness = 640;
  bool json = false;  // the final summary as JSON
  std::vector<std::string> filters;
};
int cmd_export(const GlobalOptions &g, const ExportOptions &o);

struct ViewOptions {
  std::string uri;
  int port = 8765;                // 0: a free port (printed)
  std::string bind = "127.0.0.1";
  std::string record_dir = ".";   // where "record start" from the page creates its files
};
// The live viewer in the browser; kExitUnsupported when this build has no web server.
int cmd_view(const GlobalOptions &g, const ViewOptions &o);

}  // namespace veriviri::cli
