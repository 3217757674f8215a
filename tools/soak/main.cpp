// veriviri_soak: runs a camera (any device URI; a recording replays as a camera) through many
// open -> start -> capture -> stop -> close cycles and one long capture, and checks that no frame
// is lost, no error occurs and resident memory does not grow once warmed up. It uses the public
// interface only, as an application would.
//
// Lost frames are the larger of two counts per capture: the gaps in the frames' stream indices
// (16-bit, so they wrap; with a looping replay the jump back to the capture's first index is
// the rewind, not a gap) and the frames the frame ring discarded (reported to the error
// callback as TOVIX_ERR_CAP_FRAME_DISCARD with the running total). Resident memory is read
// from /proc/self/statm.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "veriviri/veriviri.h"

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_ASAN 1
#endif
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Largest raw frame the capture may hand over (the frame dispatch's own limit).
constexpr uint32_t kFrameBufferBytes = 4194304;

struct Options {
  std::string uri;
  uint64_t cycles = 100;
  uint32_t frames = 10;      // frames per cycle
  double seconds = 0;        // long capture; 0 = none
  uint32_t fps = 0;          // frame rate to set; 0 = leave the device's (replay: pull mode)
  double report_sec = 10;    // seconds between two progress lines
  int64_t warmup = -1;       // cycles before the memory baseline; -1 = a tenth, at most 100
  int64_t max_growth_kb = 4096;
  bool decode = false;       // also decode every frame into distance
  std::string log;           // library log file; empty = console only (warnings and errors)
};

// What went wrong, summed over the whole run.
struct Totals {
  uint64_t cycles = 0;
  uint64_t frames = 0;
  uint64_t lost = 0;
  uint64_t errors = 0;
};

// The capture in progress: index continuity and what the error callback reported.
struct Session {
  bool have_prev = false;
  uint16_t first = 0;
  uint16_t prev = 0;
  uint64_t gaps = 0;
  uint64_t discarded = 0;  // the ring's running total from the error callback
  uint64_t errors = 0;
};

// The error callback gets the device only; the tool runs one capture at a time.
Session *g_session = nullptr;

bool on_error(tovix_dev_t *, int32_t code, int32_t arg) {
  if (g_session == nullptr) return true;
  if (code == TOVIX_ERR_CAP_FRAME_DISCARD) {
    g_session->discarded = std::max<uint64_t>(g_session->discarded, uint64_t(arg > 0 ? arg : 0));
  } else {
    ++g_session->errors;
    std::printf("soak: capture error %d (%s)\n", code, tovix_error_name(code));
  }
  return true;
}

void note_frame(Session *s, uint16_t idx) {
  if (!s->have_prev) {
    s->have_prev = true;
    s->first = idx;
  } else {
    const uint16_t expected = uint16_t(s->prev + 1);
    if (idx != expected && idx != s->first) s->gaps += uint16_t(idx - expected);
  }
  s->prev = idx;
}

long rss_kb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return -1;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One open device capturing, with its buffers; everything is released by finish().
class Capture {
 public:
  Capture(const Options &opt, Totals *totals) : opt_(opt), totals_(totals) {}
  ~Capture() { finish(); }
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

  bool begin() {
    g_session = &session_;
    dev_ = tovix_dev_open_by_uri(opt_.uri.c_str());
    if (dev_ == nullptr) return fail("cannot open the device");
    tovix_cap_cfg_t cfg{};
    tovix_cap_config_get(dev_, &cfg);
    cfg.replay_loop = 1;  // a recording shorter than the capture starts over
    cfg.on_cap_err = on_error;
    tovix_cap_config_set(dev_, &cfg);
    if (opt_.fps != 0) {
      tovix_param_item_t item{};
      item.item_id = PARAM_FRAME_RATE;
      item.val_len = 4;
      std::memcpy(item.val, &opt_.fps, sizeof(opt_.fps));
      if (!tovix_param_batch_set(dev_, &item, 1)) return fail("cannot set the frame rate");
    }
    if (!tovix_cap_start(dev_)) return fail("cannot start capture");
    return true;
  }

  // Takes one frame (and decodes it when asked); false on an error or no frame in time.
  bool take() {
    tovix_frame_info_t info{};
    const int32_t r = tovix_cap_get_frames(dev_, 1, buf_.data(), uint32_t(buf_.size()), &info);
    if (r == 0) return fail("no frame within the time limit");
    if (r < 0) {
      std::printf("soak: retrieval failed: %d (%s)\n", r, tovix_error_name(r));
      ++session_.errors;
      return false;
    }
    ++totals_->frames;
    note_frame(&session_, info.frame_idx);
    if (opt_.decode) {
      const size_t pixels = size_t{info.width} * info.height;
      if (dist_.size() < pixels) dist_.resize(pixels);
      if (pixels == 0 ||
          tovix_frame_get_distance(dev_, dist_.data(), int(pixels), buf_.data(),
                                   int(info.frame_size), &info) != int(pixels)) {
        return fail("a frame did not decode");
      }
    }
    return true;
  }

  // Stops and closes the device and adds the capture's losses and errors to the totals.
  void finish() {
    if (dev_ != nullptr) {
      tovix_cap_stop(dev_);
      tovix_dev_close(dev_);
      dev_ = nullptr;
    }
    if (g_session == &session_) {
      g_session = nullptr;
      const uint64_t lost = std::max(session_.gaps, session_.discarded);
      if (lost > 0) std::printf("soak: %" PRIu64 " frames lost in one capture\n", lost);
      totals_->lost += lost;
      totals_->errors += session_.errors;
    }
  }

 private:
  bool fail(const char *what) {
    std::printf("soak: %s\n", what);
    ++session_.errors;
    return false;
  }

  const Options &opt_;
  Totals *totals_;
  Session session_;
  tovix_dev_t *dev_ = nullptr;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(kFrameBufferBytes);
  std::vector<float> dist_;
};

// Memory after warm-up and progress lines at the report interval.
class Monitor {
 public:
  Monitor(const char *phase, const Options &opt, const Totals &totals)
      : phase_(phase), opt_(opt), totals_(totals), start_(Clock::now()), next_(start_) {}

  double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  void mark_warm() {
    if (baseline_ < 0) baseline_ = rss_kb();
  }

  void maybe_report(const char *progress) {
    if (Clock::now() < next_) return;
    next_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt_.report_sec));
    line(progress);
  }

  void line(const char *progress) const {
    std::printf("[%8.1f s] %s %s: frames %" PRIu64 ", lost %" PRIu64 ", errors %" PRIu64
                ", rss %ld kB\n",
                elapsed(), phase_, progress, totals_.frames, totals_.lost, totals_.errors,
                rss_kb());
    std::fflush(stdout);
  }

  // Growth since the baseline in kB; 0 without a baseline.
  long growth_kb() const { return baseline_ < 0 ? 0 : rss_kb() - baseline_; }
  long baseline_kb() const { return baseline_; }

 private:
  const char *phase_;
  const Options &opt_;
  const Totals &totals_;
  Clock::time_point start_, next_;
  long baseline_ = -1;
};

// Checks the growth of one phase; false when it is over the limit.
bool memory_ok(const char *phase, const Monitor &mon, const Options &opt) {
  if (mon.baseline_kb() < 0) return true;
  const long growth = mon.growth_kb();
#ifdef SOAK_ASAN
  // AddressSanitizer keeps freed memory in quarantine, so the resident size grows by design.
  std::printf("soak: %s memory growth after warm-up: %ld kB (not checked under "
              "AddressSanitizer)\n", phase, growth);
  (void)opt;
  return true;
#else
  std::printf("soak: %s memory growth after warm-up: %ld kB (limit %" PRId64 " kB)\n", phase,
              growth, opt.max_growth_kb);
  return growth <= opt.max_growth_kb;
#endif
}

bool run_cycles(const Options &opt, Totals *totals) {
  Monitor mon("cycles", opt, *totals);
  const uint64_t warmup =
      opt.warmup >= 0 ? uint64_t(opt.warmup) : std::min<uint64_t>(100, opt.cycles / 10);
  char progress[64];
  for (uint64_t c = 0; c < opt.cycles; ++c) {
    if (c == warmup) mon.mark_warm();
    {
      Capture cap(opt, totals);
      if (cap.begin()) {
        for (uint32_t f = 0; f < opt.frames && cap.take(); ++f) {
        }
      }
    }
    ++totals->cycles;
    std::snprintf(progress, sizeof progress, "%" PRIu64 "/%" PRIu64, c + 1, opt.cycles);
    mon.maybe_report(progress);
  }
  mon.line("done");
  return memory_ok("cycles", mon, opt);
}

bool run_long(const Options &opt, Totals *totals) {
  Monitor mon("capture", opt, *totals);
  const double warm_at = std::max(1.0, opt.seconds / 10);
  Capture cap(opt, totals);
  bool ok = cap.begin();
  char progress[64];
  while (ok && mon.elapsed() < opt.seconds) {
    ok = cap.take();
    if (mon.elapsed() >= warm_at) mon.mark_warm();
    std::snprintf(progress, sizeof progress, "%.0f/%.0f s", mon.elapsed(), opt.seconds);
    mon.maybe_report(progress);
  }
  mon.line("done");
  const bool mem = memory_ok("capture", mon, opt);
  cap.finish();
  return mem;
}

int usage() {
  std::fprintf(stderr,
               "usage: veriviri_soak URI [--cycles N] [--frames N] [--seconds S] [--fps N]\n"
               "                     [--decode] [--report S] [--warmup N] [--max-growth-kb N]\n"
               "                     [--log FILE]\n"
               "  URI: usb://..., eth://..., file://REC.oni or a recording's path\n"
               "  --cycles N        open, start, capture, stop, close N times (default 100)\n"
               "  --frames N        frames captured per cycle (default 10)\n"
               "  --seconds S       then capture for S seconds on one open device (default 0)\n"
               "  --fps N           set the frame rate first (a replay then paces; else pull)\n"
               "  --decode          decode every frame into distance\n"
               "  --report S        seconds between progress lines (default 10)\n"
               "  --warmup N        cycles before the memory baseline (default a tenth, <= 100);\n"
               "                    the long capture takes its baseline after a tenth of S\n"
               "  --max-growth-kb N resident memory growth allowed after warm-up (default 4096)\n"
               "  --log FILE        library log file (default: console, warnings and errors)\n"
               "exit status: 0 passed, 1 frames lost, errors or memory growth, 2 usage\n");
  return 2;
}

// A non-negative number: integer (`whole`) or decimal.
bool parse_number(const char *text, bool whole, double *out) {
  char *end = nullptr;
  const double v = whole ? double(std::strtoull(text, &end, 10)) : std::strtod(text, &end);
  if (end == text || *end != '\0' || text[0] == '-' || !(v >= 0)) return false;
  *out = v;
  return true;
}

bool parse(int argc, char **argv, Options *opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--decode") {
      opt->decode = true;
      continue;
    }
    if (a.rfind("--", 0) != 0) {
      if (!opt->uri.empty()) return false;
      opt->uri = a;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char *v = argv[++i];
    if (a == "--log") {
      opt->log = v;
      continue;
    }
    double n = 0;
    const bool whole = a != "--seconds" && a != "--report";
    if (!parse_number(v, whole, &n)) {
      std::fprintf(stderr, "veriviri_soak: %s needs a non-negative number, not '%s'\n", a.c_str(),
                   v);
      return false;
    }
    if (a == "--cycles") opt->cycles = uint64_t(n);
    else if (a == "--frames") opt->frames = uint32_t(std::min(n, 1e9));
    else if (a == "--seconds") opt->seconds = n;
    else if (a == "--fps") opt->fps = uint32_t(std::min(n, 1e6));
    else if (a == "--report") opt->report_sec = std::max(n, 0.1);
    else if (a == "--warmup") opt->warmup = int64_t(std::min(n, 1e15));
    else if (a == "--max-growth-kb") opt->max_growth_kb = int64_t(std::min(n, 1e15));
    else return false;
  }
  return !opt->uri.empty() && opt->frames > 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  if (!parse(argc, argv, &opt)) return usage();
  tovix_init(opt.log.c_str());
  std::printf("soak: %s, %" PRIu64 " cycles of %u frames, then %.1f s of capture%s\n",
              opt.uri.c_str(), opt.cycles, opt.frames, opt.seconds,
              opt.decode ? ", decoding" : "");
  Totals totals;
  bool memory = true;
  if (opt.cycles > 0) memory = run_cycles(opt, &totals) && memory;
  if (opt.seconds > 0) memory = run_long(opt, &totals) && memory;
  tovix_uninit();
  const bool ok = memory && totals.lost == 0 && totals.errors == 0;
  std::printf("soak: %s: %" PRIu64 " cycles, %" PRIu64 " frames, %" PRIu64 " lost, %" PRIu64
              " errors, rss %ld kB\n",
              ok ? "PASSED" : "FAILED", totals.cycles, totals.frames, totals.lost, totals.errors,
              rss_kb());
  return ok ? 0 : 1;
}
