// Commands that capture frames: capture (with recording) and export (images, point clouds,
// statistics).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "cli.h"
#include "export_writers.h"

namespace veriviri::cli {

namespace {

using tool::DistRange;

ErrorTally *g_tally = nullptr;

bool on_capture_error(tovix_dev_t *, int32_t code, int32_t arg) {
  if (g_tally == nullptr) return true;
  if (code == TOVIX_ERR_CAP_FRAME_DISCARD) {
    g_tally->dropped = uint32_t(arg);
    return true;
  }
  if (code == TOVIX_ERR_CAP_EOF) {
    g_tally->fatal = code;
    return g_tally->keep_going;
  }
  ++g_tally->errors;
  g_tally->last = code;
  // A time-out may pass (a cable wiggle, a busy host); anything else ends the capture.
  if (code == TOVIX_ERR_CAP_TIMEOUT) return true;
  g_tally->fatal = code;
  return g_tally->keep_going;
}

// One --filter NAME[=PARAM] option; false after printing a line.
bool parse_filter_option(const std::string &f, FilterRequest *req) {
  const size_t eq = f.find('=');
  const std::string param = eq == std::string::npos ? std::string() : f.substr(eq + 1);
  return parse_filter(f.substr(0, eq), eq == std::string::npos ? nullptr : &param, req);
}

// Applies the --filter options; the exit code (after printing a line when not kExitOk).
int apply_filters(tovix_dev_t *dev, const std::vector<std::string> &filters) {
  for (const std::string &f : filters) {
    FilterRequest req;
    if (!parse_filter_option(f, &req)) return kExitUsage;
    if (!apply_filter(dev, req)) return kExitFailed;
  }
  return kExitOk;
}

bool check_filters(const std::vector<std::string> &filters) {
  for (const std::string &f : filters) {
    FilterRequest req;
    if (!parse_filter_option(f, &req)) return false;
  }
  return true;
}

// The directory part of a path ("." for a bare name).
std::string dir_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool writable_dir_of(const std::string &path) { return ::access(dir_of(path).c_str(), W_OK) == 0; }

double stamp_seconds(const tovix_frame_info_t &info) {
  return double(info.ts_sec) + double(info.ts_usec) * 1e-6;
}

// When a capture or an export stops: after a number of frames (0: no limit), after some seconds
// (0: no limit) or at a recording's last frame (0: not known). The clock starts at construction.
class FrameLimit {
 public:
  FrameLimit(long long frames, double seconds, uint64_t in_file)
      : frames_(frames), seconds_(seconds), in_file_(in_file), t0_(now_seconds()) {}

  // True once `taken` frames end the run.
  bool reached(uint64_t taken) const {
    if (frames_ > 0 && taken >= uint64_t(frames_)) return true;
    if (seconds_ > 0.0 && elapsed() >= seconds_) return true;
    return in_file_ != 0 && taken >= in_file_;
  }
  double elapsed() const { return now_seconds() - t0_; }

 private:
  long long frames_;
  double seconds_;
  uint64_t in_file_;
  double t0_;
};

}  // namespace

Capture::~Capture() {
  stop();
  g_tally = nullptr;
}

bool Capture::start(bool loop, const std::string &record, bool save_dist, bool save_gray) {
  tovix_cap_cfg_t cfg;
  std::memset(&cfg, 0, sizeof(cfg));
  cfg.frame_buffer = 10;
  cfg.on_cap_err = on_capture_error;
  cfg.replay_loop = loop ? 1 : 0;
  if (!record.empty()) {
    cfg.save_replay = 1;
    cfg.save_dist = save_dist ? 1 : 0;
    cfg.save_gray = save_gray ? 1 : 0;
    cfg.replay_file = record.c_str();
  }
  g_tally = tally_;
  tovix_cap_config_set(dev_, &cfg);
  uint32_t w = 0, h = 0;
  frame_size(dev_, &w, &h);
  // Room for the largest raw frames (HDR frames of 16 bytes per pixel) with a margin.
  size_t bytes = size_t(w) * size_t(h) * 32;
  if (bytes < (4u << 20)) bytes = 4u << 20;
  buf_.resize(bytes);
  if (!tovix_cap_start(dev_)) {
    error("cannot start capture");
    return false;
  }
  started_ = true;
  return true;
}

int Capture::take(tovix_frame_info_t *info) {
  const int32_t r = tovix_cap_get_frames(dev_, 1, buf_.data(), uint32_t(buf_.size()), info);
  if (r <= 0) return r;
  if (info->frame_size > buf_.size()) {
    // Taken out of the ring but not copied: count it as dropped and make room.
    buf_.resize(size_t(info->frame_size) * 2);
    ++tally_->dropped;
    return kPassedOver;
  }
  if (info->frame_format == TOVIX_FRAME_FORMAT_CALIB || info->frame_size == 0) return kPassedOver;
  return 1;
}

int Capture::next(tovix_frame_info_t *info) {
  int timeouts = 0;
  while (g_interrupted == 0) {
    const int r = take(info);
    if (r == 1) return 1;
    if (r == kPassedOver) continue;
    if (r == TOVIX_ERR_CAP_EOF) return kEnded;
    if (r < 0) return r;
    if (tally_->fatal != 0) return tally_->fatal == TOVIX_ERR_CAP_EOF ? kEnded : tally_->fatal;
    // Nothing within the retrieval's own deadline (over 2 s): give up after three.
    if (++timeouts >= 3) return TOVIX_ERR_CAP_TIMEOUT;
  }
  return kEnded;
}

void Capture::stop() {
  if (started_) tovix_cap_stop(dev_);
  started_ = false;
}

void Pacer::wait(const tovix_frame_info_t &info) {
  const double stamp = stamp_seconds(info);
  const double step = stamp - last_stamp_;
  last_stamp_ = stamp;
  if (!started_ || step < 0.0 || step > kMaxStep) {
    started_ = true;
    stamp0_ = stamp;
    t0_ = now_seconds();
    return;
  }
  const double due = t0_ + (stamp - stamp0_);
  for (double left = due - now_seconds(); left > 0.0 && g_interrupted == 0;
       left = due - now_seconds()) {
    // Short sleeps, so that Ctrl-C is not held up by a long gap.
    const double slice = left < 0.1 ? left : 0.1;
    timespec ts{0, long(slice * 1e9)};
    nanosleep(&ts, nullptr);
  }
}

uint64_t recording_frames(const Device &dev) {
  if (!dev.is_replay()) return 0;
  const int32_t n = tovix_cap_seek_frame(dev.get(), 0, 2);
  tovix_cap_seek_frame(dev.get(), 0, 0);
  return n > 0 ? uint64_t(n) : 0;
}

bool recording_span(const Device &dev, RecordingSpan *span) {
  *span = RecordingSpan{};
  span->frames = recording_frames(dev);
  if (span->frames == 0) return false;
  ErrorTally tally;
  Capture cap(dev.get(), &tally);
  if (!cap.start(false, "", false, false)) return false;
  tovix_frame_info_t info{};
  if (cap.next(&info) != 1) return false;
  span->first = stamp_seconds(info);
  span->last = span->first;
  if (span->frames > 1) {
    if (tovix_cap_seek_frame(dev.get(), -1, 2) < 0 || cap.next(&info) != 1) return false;
    span->last = stamp_seconds(info);
  }
  // Back to the first frame, so that the settings read afterwards are those it was recorded with.
  tovix_cap_seek_frame(dev.get(), 0, 0);
  return true;
}

// ---- capture ---------------------------------------------------------------------------------

namespace {

// Frames taken and images that could not be decoded.
struct CaptureCounts {
  uint64_t frames = 0;
  uint64_t decode_failures = 0;
  uint32_t width = 0, height = 0;  // of the last frame
};

// Takes frames until a limit, the end or a failure, decoding the images the recording asks for
// (decoding records them: save_dist / save_gray); the last Capture::next result (1 when a limit
// ended the capture).
int capture_frames(const CaptureOptions &o, tovix_dev_t *dev, Capture &cap, const FrameLimit &limit,
                   const ErrorTally &tally, Pacer *pacer, CaptureCounts *counts) {
  StatusLine status;
  std::vector<uint16_t> image;
  int rc = 1;
  tovix_frame_info_t info{};
  while (!limit.reached(counts->frames)) {
    rc = cap.next(&info);
    if (rc != 1) break;
    if (pacer != nullptr) pacer->wait(info);
    const uint64_t frames = ++counts->frames;
    counts->width = info.width;
    counts->height = info.height;
    const int n = int(info.width * info.height);
    if (o.dist || o.gray) image.resize(size_t(n));
    if (o.dist && tovix_frame_get_dist_u16(dev, image.data(), n, cap.buffer(),
                                           int(info.frame_size), &info) != n) {
      ++counts->decode_failures;
    }
    if (o.gray && tovix_frame_get_gray_u16(dev, image.data(), n, cap.buffer(),
                                           int(info.frame_size), &info) != n) {
      ++counts->decode_failures;
    }
    // The latest transport error stays on the line (a camera that stopped answering, a lost
    // stream), so a capture that goes on after it shows what happened.
    const std::string last =
        tally.last != 0 ? fmt(" (last %s)", tovix_error_name(tally.last)) : std::string();
    const std::string recording = o.record.empty() ? std::string() : "  recording " + o.record;
    const std::string line =
        fmt("frames %" PRIu64 "  %s fps  dropped %u  errors %u%s%s", frames,
            rate_text(double(frames), limit.elapsed()).c_str(), tally.dropped, tally.errors,
            last.c_str(), recording.c_str());
    if (o.frames > 0) {
      status.progress(frames, uint64_t(o.frames), line);
    } else {
      status.show(line);
    }
  }
  return rc;
}

// The file a capture records into. The library's recorder writes a temporary file beside the
// target; only a complete recording is renamed into place, so the target never holds half a
// file and an existing one stays as it was until the new one is whole.
class RecordTarget {
 public:
  RecordTarget() = default;
  ~RecordTarget() { discard(); }
  RecordTarget(const RecordTarget &) = delete;
  RecordTarget &operator=(const RecordTarget &) = delete;

  // Refuses the recording being replayed (the same file, whatever path leads to it), a
  // directory, and an existing file without `force`; then creates the temporary file. The exit
  // code, after a line when not kExitOk.
  int prepare(const std::string &target, const std::string &input_uri, bool force) {
    target_ = target;
    struct stat out {};
    if (::stat(target.c_str(), &out) == 0) {
      const std::string input = Device::recording_path(input_uri);
      struct stat in {};
      if (!input.empty() && ::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev &&
          in.st_ino == out.st_ino) {
        error("cannot record to '%s': it is the recording being replayed", target.c_str());
        return kExitUsage;
      }
      if (S_ISDIR(out.st_mode)) {
        error("cannot record to '%s': is a directory", target.c_str());
        return kExitUsage;
      }
      if (!force) {
        error("'%s' exists: use --force to replace it", target.c_str());
        return kExitUsage;
      }
    }
    if (!writable_dir_of(target)) {
      error("cannot write '%s': %s", target.c_str(), std::strerror(errno));
      return kExitFailed;
    }
    const size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string name = dir_of(target) + "/." + base + ".part-XXXXXX";
    const int fd = ::mkstemp(&name[0]);
    if (fd < 0) {
      error("cannot write '%s': %s", target.c_str(), std::strerror(errno));
      return kExitFailed;
    }
    // mkstemp makes the file private; the recording gets the mode any new file would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    temp_ = name;
    return kExitOk;
  }

  const std::string &temp() const { return temp_; }

  // The recorder wrote something.
  bool written() const {
    struct stat st {};
    return !temp_.empty() && ::stat(temp_.c_str(), &st) == 0 && st.st_size > 0;
  }

  // Renames the finished recording into place; false after a line.
  bool commit() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      error("cannot write '%s': %s", target_.c_str(), std::strerror(errno));
      return false;
    }
    temp_.clear();
    return true;
  }

  void discard() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  std::string target_, temp_;
};

}  // namespace

int cmd_capture(const GlobalOptions &g, const CaptureOptions &o) {
  if (!check_filters(o.filters)) return kExitUsage;
  if ((o.dist || o.gray) && o.record.empty()) {
    error("--dist and --gray record decoded images: they need --record FILE");
    return kExitUsage;
  }
  if (o.force && o.record.empty()) {
    error("--force replaces a recording: it needs --record FILE");
    return kExitUsage;
  }
  RecordTarget target;
  if (!o.record.empty()) {
    if (const int rc = target.prepare(o.record, o.uri, o.force); rc != kExitOk) return rc;
  }
  Library lib(g);
  if (!lib.ok()) return kExitFailed;
  Device dev;
  if (const int rc = dev.open(o.uri); rc != kExitOk) return rc;
  if (const int rc = apply_filters(dev.get(), o.filters); rc != kExitOk) return rc;
  if (o.realtime && !dev.is_replay()) {
    warning("--realtime paces recordings; a camera delivers frames as they come");
  }

  // A recording's own length ends the capture at its last frame; the end-of-recording report
  // would only reach a waiting retrieval at its deadline.
  const uint64_t in_file = o.loop ? 0 : recording_frames(dev);

  ErrorTally tally;
  Capture cap(dev.get(), &tally);
  if (!cap.start(o.loop, target.temp(), o.dist, o.gray)) return kExitFailed;
  const FrameLimit limit(o.frames, o.seconds, in_file);
  CaptureCounts counts;
  Pacer pacer;
  const int rc = capture_frames(o, dev.get(), cap, limit, tally,
                                o.realtime && dev.is_replay() ? &pacer : nullptr, &counts);
  RunSummary summary;
  summary.command = "capture";
  summary.frames = counts.frames;
  summary.width = counts.width;
  summary.height = counts.height;
  summary.seconds = limit.elapsed();
  summary.dropped = tally.dropped;
  summary.errors = tally.errors;
  summary.interrupted = g_interrupted != 0;
  if (rc < 0) summary.error = tovix_error_name(rc);
  cap.stop();
  dev.close();  // finishes the recording
  if (counts.decode_failures != 0) {
    warning("%" PRIu64 " images could not be decoded", counts.decode_failures);
  }
  // A failed or empty capture leaves no recording; an interrupted one keeps what it recorded.
  int code = kExitOk;
  if (counts.frames == 0) {
    error("no frame was captured%s", rc < 0 ? fmt(": %s", summary.error.c_str()).c_str()
                                     : summary.interrupted ? " before the interrupt"
                                                           : "");
    code = rc < 0 ? kExitCapture : kExitFailed;
  } else if (rc < 0) {
    error("capture failed: %s%s", summary.error.c_str(),
          o.record.empty() ? "" : " (nothing recorded)");
    code = kExitCapture;
  } else if (!o.record.empty()) {
    if (!target.written()) {
      error("the recording '%s' was not written (see --log)", o.record.c_str());
      code = kExitFailed;
    } else if (!target.commit()) {
      code = kExitFailed;
    } else {
      summary.files.push_back(o.record);
      summary.notes.push_back(summary.interrupted
                                  ? fmt("interrupted: kept the %" PRIu64 " frames recorded in %s",
                                        counts.frames, o.record.c_str())
                                  : "recorded to " + o.record);
    }
  }
  target.discard();
  print_summary(summary, o.json);
  return code;
}

// ---- export ----------------------------------------------------------------------------------

namespace {

// Creates the directory and any missing parents and checks that it takes files; the exit code
// (after printing a line when not kExitOk).
int make_output_dir(const std::string &dir) {
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      error("cannot create '%s': %s", part.c_str(), std::strerror(errno));
      return kExitFailed;
    }
    if (at == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(dir.c_str(), W_OK) != 0) {
    error("cannot write into '%s': not a writable directory", dir.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

// One export: what it writes, the distance window, the decoded images of the current frame,
// the statistics file and the counts for the summary.
struct ExportRun {
  // Formats; without any format option: colour PNGs, depth PNG, PLY and CSV.
  bool png = false, ply = false, pcd = false, csv = false;
  bool depth16 = false, distance16 = false, gray16 = false;
  // PLY, PCD or depth: they need the points, until a frame size without lens parameters turns
  // them off.
  bool geometry = false;
  bool organized = false;
  bool undistorted = false;  // --filter undistort: the images carry no lens distortion
  bool intrinsics_tried = false;  // with the first frame that has points
  DistRange range;
  bool auto_range = false;  // the window comes from the first decoded frame
  bool range_known = false;
  std::string csv_path;
  tool::CsvWriter stats_csv;

  uint32_t width = 0, height = 0;
  std::vector<float> dist, gray, xyz;
  std::vector<uint8_t> rgb, gray8;
  std::vector<uint16_t> u16;

  double decode_s = 0.0;
  uint64_t frames = 0, exported = 0, decode_failures = 0;
  std::vector<std::string> files;  // written so far
  bool write_failed = false;
};

// Formats, window and statistics file from the options; false after a message for a bad
// --range.
bool plan_export(const ExportOptions &o, ExportRun *run) {
  run->auto_range = o.range.empty();
  if (!run->auto_range && !tool::parse_range(o.range, &run->range)) {
    error("bad --range '%s': expected MIN:MAX in metres, 0 <= MIN < MAX < 60", o.range.c_str());
    return false;
  }
  run->range_known = !run->auto_range;
  const bool any = o.png || o.ply || o.pcd || o.csv || o.depth16 || o.distance16 || o.gray16;
  run->png = any ? o.png : true;
  run->depth16 = any ? o.depth16 : true;
  run->distance16 = o.distance16;
  run->gray16 = o.gray16;
  run->ply = any ? o.ply : true;
  run->pcd = o.pcd;
  run->csv = any ? o.csv : true;
  run->geometry = run->ply || run->pcd || run->depth16;
  run->organized = o.organized;
  run->csv_path = o.out_dir + "/stats.csv";
  for (const std::string &f : o.filters) {
    FilterRequest req;
    if (parse_filter_option(f, &req) && req.id == TOVIX_FILTER_UNDISTORT) run->undistorted = true;
  }
  return true;
}

// Decodes distance and gray of the frame in `raw`; false (counted) when either fails.
bool decode_frame(tovix_dev_t *dev, const uint8_t *raw, tovix_frame_info_t *info,
                  ExportRun *run) {
  const int n = int(info->width * info->height);
  run->dist.resize(size_t(n));
  run->gray.resize(size_t(n));
  const double d0 = now_seconds();
  const int dn = tovix_frame_get_distance(dev, run->dist.data(), n, raw, int(info->frame_size), info);
  const int gn = tovix_frame_get_gray(dev, run->gray.data(), n, raw, int(info->frame_size), info);
  run->decode_s += now_seconds() - d0;
  if (n == 0 || dn != n || gn != n) {
    ++run->decode_failures;
    return false;
  }
  run->width = info->width;
  run->height = info->height;
  if (!run->range_known) {
    run->range = tool::auto_range(run->dist.data(), size_t(n));
    run->range_known = true;
  }
  return true;
}

// The distance and gray PNGs of the decoded frame; false after a message.
bool write_pngs(const ExportOptions &o, uint32_t seq, ExportRun *run) {
  std::string err;
  tool::gray_to_u8(run->gray.data(), run->gray.size(), o.brightness, &run->gray8);
  const std::string dist = tool::frame_file_name(o.out_dir, seq, "_dist.png");
  const std::string gray = tool::frame_file_name(o.out_dir, seq, "_gray.png");
  if (!tool::write_png_rgb(dist, run->rgb.data(), int(run->width), int(run->height), &err) ||
      !tool::write_png_gray(gray, run->gray8.data(), int(run->width), int(run->height), &err)) {
    error("%s", err.c_str());
    return false;
  }
  run->files.push_back(dist);
  run->files.push_back(gray);
  return true;
}

// One 16-bit PNG of the decoded frame from run->u16; false after a message.
bool write_png16(const ExportOptions &o, uint32_t seq, const char *suffix, ExportRun *run) {
  std::string err;
  const std::string name = tool::frame_file_name(o.out_dir, seq, suffix);
  if (!tool::write_png_u16(name, run->u16.data(), int(run->width), int(run->height), &err)) {
    error("%s", err.c_str());
    return false;
  }
  run->files.push_back(name);
  return true;
}

// intrinsics.json for the images of the export, from the lens the library uses for the frame
// size (the one its points come from). False after a message.
bool write_intrinsics(const ExportOptions &o, tovix_dev_t *dev, ExportRun *run) {
  run->intrinsics_tried = true;
  tovix_lens_param_t lens{};
  if (tovix_dev_get_lens(dev, &lens, int32_t(run->width), int32_t(run->height)) != 1) {
    warning("the lens parameters for %ux%u cannot be read: intrinsics.json is not written",
            run->width, run->height);
    return true;
  }
  tool::Intrinsics in;
  in.width = int(run->width);
  in.height = int(run->height);
  in.cx = lens.cx;
  in.cy = lens.cy;
  in.fx = lens.fx;
  in.fy = lens.fy;
  // Images the library undistorted carry no distortion any more; the others carry the lens's.
  in.undistorted = run->undistorted;
  in.distortion_known = true;
  if (!run->undistorted) {
    in.k1 = lens.dcoeff[0];
    in.k2 = lens.dcoeff[1];
    in.p1 = lens.dcoeff[2];
    in.p2 = lens.dcoeff[3];
    in.k3 = lens.dcoeff[4];
  }
  in.lens_source = lens_source_name(tovix_dev_get_lens_source(dev));
  std::string err;
  const std::string path = o.out_dir + "/intrinsics.json";
  if (!tool::write_intrinsics(path, in, &err)) {
    error("%s", err.c_str());
    return false;
  }
  run->files.push_back(path);
  return true;
}

// The points of the decoded frame into run->xyz, and intrinsics.json with the first of them;
// false after a message. Without lens parameters for the frame size the exports that need the
// points are turned off with a warning.
bool make_points(const ExportOptions &o, tovix_dev_t *dev, ExportRun *run) {
  const size_t un = run->dist.size();
  const int n = int(un);
  run->xyz.resize(3 * un);
  if (tovix_frame_get_points(dev, run->xyz.data(), int(3 * un), run->dist.data(), n,
                             int(run->width), int(run->height), nullptr) != n) {
    warning("no lens parameters for %ux%u: point clouds and depth images are not written",
            run->width, run->height);
    run->geometry = false;
    return true;
  }
  return run->intrinsics_tried || write_intrinsics(o, dev, run);
}

// The PLY and PCD clouds of the frame whose points are in run->xyz; false after a message.
bool write_clouds(const ExportOptions &o, uint32_t seq, ExportRun *run) {
  tool::Cloud cloud;
  cloud.width = int(run->width);
  cloud.height = int(run->height);
  cloud.xyz = run->xyz.data();
  cloud.rgb = run->rgb.data();
  cloud.dist = run->dist.data();
  cloud.range = run->range;
  cloud.organized = run->organized;
  std::string err;
  const std::string ply = tool::frame_file_name(o.out_dir, seq, ".ply");
  const std::string pcd = tool::frame_file_name(o.out_dir, seq, ".pcd");
  if ((run->ply && !tool::write_ply(ply, cloud, &err)) ||
      (run->pcd && !tool::write_pcd(pcd, cloud, &err))) {
    error("%s", err.c_str());
    return false;
  }
  if (run->ply) run->files.push_back(ply);
  if (run->pcd) run->files.push_back(pcd);
  return true;
}

// Every file of the decoded frame and its statistics row; false after a message.
bool write_frame(const ExportOptions &o, tovix_dev_t *dev, uint32_t seq,
                 const tovix_frame_info_t &info, ExportRun *run) {
  const size_t un = run->dist.size();
  if (run->png || run->ply || run->pcd) {
    tool::colorize_distance(run->dist.data(), un, run->range, &run->rgb);
  }
  if (run->png && !write_pngs(o, seq, run)) return false;
  if (run->distance16) {
    tool::distance_mm(run->dist.data(), un, &run->u16);
    if (!write_png16(o, seq, "_distance16.png", run)) return false;
  }
  if (run->gray16) {
    tool::gray_to_u16(run->gray.data(), un, &run->u16);
    if (!write_png16(o, seq, "_gray16.png", run)) return false;
  }
  if (run->geometry && !make_points(o, dev, run)) return false;
  if (run->geometry && run->depth16) {
    tool::depth_mm(run->xyz.data(), run->dist.data(), un, &run->u16);
    if (!write_png16(o, seq, "_depth16.png", run)) return false;
  }
  if (run->geometry && (run->ply || run->pcd) && !write_clouds(o, seq, run)) return false;
  if (run->csv &&
      !run->stats_csv.row(seq, info,
                          tool::frame_stats(run->dist.data(), run->gray.data(), un, run->range))) {
    error("cannot write '%s': %s", run->csv_path.c_str(), std::strerror(errno));
    return false;
  }
  ++run->exported;
  return true;
}

// Takes, decodes and writes frames until a limit, the end or a failure; the last
// Capture::next result (1 when a limit ended the export).
int export_frames(const ExportOptions &o, tovix_dev_t *dev, Capture &cap, const FrameLimit &limit,
                  uint64_t total, ExportRun *run) {
  StatusLine status;
  int rc = 1;
  tovix_frame_info_t info{};
  while (!limit.reached(run->frames)) {
    rc = cap.next(&info);
    if (rc != 1) break;
    const uint64_t seq = run->frames++;
    if (seq % uint64_t(o.every) != 0) continue;
    if (!decode_frame(dev, cap.buffer(), &info, run)) continue;
    if (!write_frame(o, dev, uint32_t(seq), info, run)) {
      run->write_failed = true;
      break;
    }
    status.progress(run->frames, total,
                    fmt("frame %" PRIu64 "  exported %" PRIu64 "  %s fps", seq, run->exported,
                        rate_text(double(run->frames), limit.elapsed()).c_str()));
  }
  return rc;
}

// What was exported, into which files, with which window; dropped frames and errors.
void print_export_summary(const ExportOptions &o, const ExportRun &run, const ErrorTally &tally,
                          double elapsed, int rc) {
  RunSummary summary;
  summary.command = "export";
  summary.frames = run.frames;
  summary.exported = run.exported;
  summary.width = run.width;
  summary.height = run.height;
  summary.dropped = tally.dropped;
  summary.errors = tally.errors;
  if (rc < 0) summary.error = tovix_error_name(rc);
  summary.interrupted = g_interrupted != 0;
  summary.seconds = elapsed;
  summary.out_dir = o.out_dir;
  summary.files = run.files;
  if (run.csv && run.exported != 0 && !run.write_failed) summary.files.push_back(run.csv_path);
  if (run.exported != 0) {
    summary.notes.push_back(
        fmt("distance range %.1f to %.1f m%s; decode %s frames/s (distance and gray)",
            double(run.range.min_m), double(run.range.max_m),
            run.auto_range ? " (from the first frame)" : "",
            rate_text(double(run.exported), run.decode_s).c_str()));
  }
  print_summary(summary, o.json);
  if (run.decode_failures != 0) {
    warning("%" PRIu64 " frames could not be decoded", run.decode_failures);
  }
}

// The exit code of a finished export whose last Capture::next result was `rc`.
int export_exit_code(const ExportRun &run, int rc) {
  if (run.write_failed) return kExitFailed;
  if (rc < 0) {
    error("capture failed: %s", tovix_error_name(rc));
    return kExitCapture;
  }
  if (run.exported == 0) {
    error("no frame could be exported%s",
          run.decode_failures != 0 ? " (every decode failed)" : "");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

int cmd_export(const GlobalOptions &g, const ExportOptions &o) {
  if (!check_filters(o.filters)) return kExitUsage;
  ExportRun run;
  if (!plan_export(o, &run)) return kExitUsage;
  if (const int rc = make_output_dir(o.out_dir); rc != kExitOk) return rc;
  Library lib(g);
  if (!lib.ok()) return kExitFailed;
  Device dev;
  if (const int rc = dev.open(o.uri); rc != kExitOk) return rc;
  if (const int rc = apply_filters(dev.get(), o.filters); rc != kExitOk) return rc;
  if (!dev.is_replay() && o.frames == 0 && o.seconds <= 0.0) {
    std::fputs("exporting until Ctrl-C (limit with -n FRAMES or --seconds S)\n", stderr);
  }
  // A recording's own length ends the export at its last frame (see cmd_capture) and sizes the
  // progress bar.
  const uint64_t in_file = recording_frames(dev);
  uint64_t total = in_file;
  if (o.frames > 0 && (total == 0 || uint64_t(o.frames) < total)) total = uint64_t(o.frames);
  std::string err;
  if (run.csv && !run.stats_csv.open(run.csv_path, &err)) {
    error("%s", err.c_str());
    return kExitFailed;
  }
  ErrorTally tally;
  Capture cap(dev.get(), &tally);
  if (!cap.start(false, "", false, false)) return kExitFailed;
  const FrameLimit limit(o.frames, o.seconds, in_file);
  const int rc = export_frames(o, dev.get(), cap, limit, total, &run);
  const double elapsed = limit.elapsed();
  cap.stop();
  if (run.csv && !run.write_failed && !run.stats_csv.close(&err)) {
    error("%s", err.c_str());
    run.write_failed = true;
  }
  print_export_summary(o, run, tally, elapsed, rc);
  return export_exit_code(run, rc);
}

}  // namespace veriviri::cli
