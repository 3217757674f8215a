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

// What the error callback saw during one capture. The callback runs on this thread, inside
// tovix_cap_get_frames, so plain fields do.
struct ErrorTally {
  uint32_t dropped = 0;   // frames the stream assembler discarded (running total)
  uint32_t errors = 0;    // transport errors reported
  int32_t fatal = 0;      // the error that ended the capture, or 0
};
ErrorTally *g_tally = nullptr;

bool on_capture_error(tovix_dev_t *, int32_t code, int32_t arg) {
  if (g_tally == nullptr) return true;
  if (code == TOVIX_ERR_CAP_FRAME_DISCARD) {
    g_tally->dropped = uint32_t(arg);
    return true;
  }
  if (code == TOVIX_ERR_CAP_EOF) {
    g_tally->fatal = code;
    return false;
  }
  ++g_tally->errors;
  // A time-out may pass (a cable wiggle, a busy host); anything else ends the capture.
  if (code == TOVIX_ERR_CAP_TIMEOUT) return true;
  g_tally->fatal = code;
  return false;
}

constexpr int kEnded = 0;  // Capture::next: the recording ended or the user stopped

// One capture on an open device: configuration, start, frame by frame retrieval, stop.
class Capture {
 public:
  Capture(tovix_dev_t *dev, ErrorTally *tally) : dev_(dev), tally_(tally) {}
  ~Capture() {
    stop();
    g_tally = nullptr;
  }

  // Configures and starts; prints a line and returns false on failure.
  bool start(bool loop, const std::string &record, bool save_dist, bool save_gray) {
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

  // Takes the next frame into buffer(): 1, kEnded, or a negative capture error.
  int next(tovix_frame_info_t *info) {
    int timeouts = 0;
    while (g_interrupted == 0) {
      const int32_t r =
          tovix_cap_get_frames(dev_, 1, buf_.data(), uint32_t(buf_.size()), info);
      if (r > 0) {
        if (info->frame_size > buf_.size()) {
          // Taken out of the ring but not copied: count it as dropped and make room.
          buf_.resize(size_t(info->frame_size) * 2);
          ++tally_->dropped;
          continue;
        }
        if (info->frame_format == TOVIX_FRAME_FORMAT_CALIB || info->frame_size == 0) continue;
        return 1;
      }
      if (r == TOVIX_ERR_CAP_EOF) return kEnded;
      if (r < 0) return r;
      if (tally_->fatal != 0) return tally_->fatal == TOVIX_ERR_CAP_EOF ? kEnded : tally_->fatal;
      // Nothing within the retrieval's own deadline (over 2 s): give up after three.
      if (++timeouts >= 3) return TOVIX_ERR_CAP_TIMEOUT;
    }
    return kEnded;
  }

  const uint8_t *buffer() const { return buf_.data(); }

  void stop() {
    if (started_) tovix_cap_stop(dev_);
    started_ = false;
  }

 private:
  tovix_dev_t *dev_;
  ErrorTally *tally_;
  std::vector<uint8_t> buf_;
  bool started_ = false;
};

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

// Frames in a recording, when its seek table tells; 0 otherwise or for cameras.
uint64_t recording_frames(const Device &dev) {
  if (!dev.is_replay()) return 0;
  const int32_t n = tovix_cap_seek_frame(dev.get(), 0, 2);
  tovix_cap_seek_frame(dev.get(), 0, 0);
  return n > 0 ? uint64_t(n) : 0;
}

bool writable_dir_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return ::access(dir.c_str(), W_OK) == 0;
}

std::string rate_text(double frames, double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1f", seconds > 0.0 ? frames / seconds : 0.0);
  return buf;
}

}  // namespace

// ---- capture ---------------------------------------------------------------------------------

int cmd_capture(const GlobalOptions &g, const CaptureOptions &o) {
  if (!check_filters(o.filters)) return kExitUsage;
  if ((o.dist || o.gray) && o.record.empty()) {
    error("--dist and --gray record decoded images: they need --record FILE");
    return kExitUsage;
  }
  if (!o.record.empty() && !writable_dir_of(o.record)) {
    error("cannot write '%s': %s", o.record.c_str(), std::strerror(errno));
    return kExitFailed;
  }
  Library lib(g);
  if (!lib.ok()) return kExitFailed;
  Device dev;
  if (const int rc = dev.open(o.uri); rc != kExitOk) return rc;
  if (const int rc = apply_filters(dev.get(), o.filters); rc != kExitOk) return rc;

  // A recording's own length ends the capture at its last frame; the end-of-recording report
  // would only reach a waiting retrieval at its deadline.
  const uint64_t in_file = o.loop ? 0 : recording_frames(dev);

  ErrorTally tally;
  Capture cap(dev.get(), &tally);
  if (!cap.start(o.loop, o.record, o.dist, o.gray)) return kExitFailed;

  StatusLine status;
  const double t0 = now_seconds();
  uint64_t frames = 0;
  uint64_t decode_failures = 0;
  std::vector<uint16_t> image;
  int rc = 1;
  tovix_frame_info_t info{};
  while (o.frames == 0 || frames < uint64_t(o.frames)) {
    if (o.seconds > 0.0 && now_seconds() - t0 >= o.seconds) break;
    if (in_file != 0 && frames >= in_file) break;
    rc = cap.next(&info);
    if (rc != 1) break;
    ++frames;
    const int n = int(info.width * info.height);
    if (o.dist || o.gray) image.resize(size_t(n));
    // Decoding records the image into the recording (save_dist / save_gray).
    if (o.dist && tovix_frame_get_dist_u16(dev.get(), image.data(), n, cap.buffer(),
                                           int(info.frame_size), &info) != n) {
      ++decode_failures;
    }
    if (o.gray && tovix_frame_get_gray_u16(dev.get(), image.data(), n, cap.buffer(),
                                           int(info.frame_size), &info) != n) {
      ++decode_failures;
    }
    const double t = now_seconds() - t0;
    char line[200];
    std::snprintf(line, sizeof(line), "frames %" PRIu64 "  %s fps  dropped %u  errors %u%s%s",
                  frames, rate_text(double(frames), t).c_str(), tally.dropped, tally.errors,
                  o.record.empty() ? "" : "  recording ", o.record.c_str());
    if (o.frames > 0) {
      status.progress(frames, uint64_t(o.frames), line);
    } else {
      status.show(line);
    }
  }
  const double elapsed = now_seconds() - t0;
  cap.stop();
  status.finish();
  std::fprintf(out(), "captured %" PRIu64 " frames in %.1f s (%s fps), %u dropped, %u errors\n",
               frames, elapsed, rate_text(double(frames), elapsed).c_str(), tally.dropped,
               tally.errors);
  if (decode_failures != 0) warning("%" PRIu64 " images could not be decoded", decode_failures);
  if (rc < 0) {
    error("capture failed: %s", tovix_error_name(rc));
    return kExitCapture;
  }
  if (!o.record.empty()) {
    dev.close();  // finishes the recording
    struct stat st {};
    if (::stat(o.record.c_str(), &st) != 0 || st.st_size == 0) {
      error("the recording '%s' was not written (see --log)", o.record.c_str());
      return kExitFailed;
    }
    std::fprintf(out(), "recorded to %s\n", o.record.c_str());
  }
  return kExitOk;
}

// ---- export ----------------------------------------------------------------------------------

int cmd_export(const GlobalOptions &g, const ExportOptions &o) {
  if (!check_filters(o.filters)) return kExitUsage;
  DistRange range;
  const bool auto_range = o.range.empty();
  if (!auto_range && !tool::parse_range(o.range, &range)) {
    error("bad --range '%s': expected MIN:MAX in metres, 0 <= MIN < MAX < 60", o.range.c_str());
    return kExitUsage;
  }
  const bool any = o.png || o.ply || o.pcd || o.csv;
  const bool png = any ? o.png : true;
  const bool ply = any ? o.ply : true;
  const bool pcd = o.pcd;
  const bool csv = any ? o.csv : true;

  // Create the directory and any missing parents.
  for (size_t at = o.out_dir.find('/', 1);; at = o.out_dir.find('/', at + 1)) {
    const std::string part = o.out_dir.substr(0, at);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      error("cannot create '%s': %s", part.c_str(), std::strerror(errno));
      return kExitFailed;
    }
    if (at == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(o.out_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::access(o.out_dir.c_str(), W_OK) != 0) {
    error("cannot write into '%s': not a writable directory", o.out_dir.c_str());
    return kExitFailed;
  }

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

  tool::CsvWriter stats_csv;
  std::string err;
  const std::string csv_path = o.out_dir + "/stats.csv";
  if (csv && !stats_csv.open(csv_path, &err)) {
    error("%s", err.c_str());
    return kExitFailed;
  }

  ErrorTally tally;
  Capture cap(dev.get(), &tally);
  if (!cap.start(false, "", false, false)) return kExitFailed;

  StatusLine status;
  const double t0 = now_seconds();
  double decode_s = 0.0;
  uint64_t frames = 0, exported = 0, decode_failures = 0, png_files = 0, ply_files = 0,
           pcd_files = 0;
  bool clouds = ply || pcd;
  bool range_known = !auto_range;
  uint32_t width = 0, height = 0;
  std::vector<float> dist, gray, xyz;
  std::vector<uint8_t> rgb, gray8;
  int rc = 1;
  bool write_failed = false;
  tovix_frame_info_t info{};
  while (!write_failed && (o.frames == 0 || frames < uint64_t(o.frames))) {
    if (o.seconds > 0.0 && now_seconds() - t0 >= o.seconds) break;
    if (in_file != 0 && frames >= in_file) break;
    rc = cap.next(&info);
    if (rc != 1) break;
    const uint64_t seq = frames++;
    if (seq % uint64_t(o.every) != 0) continue;
    const int n = int(info.width * info.height);
    const size_t un = size_t(n);
    dist.resize(un);
    gray.resize(un);
    const double d0 = now_seconds();
    const int dn = tovix_frame_get_distance(dev.get(), dist.data(), n, cap.buffer(),
                                            int(info.frame_size), &info);
    const int gn = tovix_frame_get_gray(dev.get(), gray.data(), n, cap.buffer(),
                                        int(info.frame_size), &info);
    decode_s += now_seconds() - d0;
    if (n == 0 || dn != n || gn != n) {
      ++decode_failures;
      continue;
    }
    width = info.width;
    height = info.height;
    if (!range_known) {
      range = tool::auto_range(dist.data(), un);
      range_known = true;
    }
    const uint32_t fseq = uint32_t(seq);
    if (png || clouds) tool::colorize_distance(dist.data(), un, range, &rgb);
    if (png) {
      tool::gray_to_u8(gray.data(), un, o.brightness, &gray8);
      if (!tool::write_png_rgb(tool::frame_file_name(o.out_dir, fseq, "_dist.png"), rgb.data(),
                               int(width), int(height), &err) ||
          !tool::write_png_gray(tool::frame_file_name(o.out_dir, fseq, "_gray.png"),
                                gray8.data(), int(width), int(height), &err)) {
        error("%s", err.c_str());
        write_failed = true;
        break;
      }
      png_files += 2;
    }
    if (clouds) {
      xyz.resize(3 * un);
      if (tovix_frame_get_points(dev.get(), xyz.data(), int(3 * un), dist.data(), n,
                                 int(width), int(height), nullptr) != n) {
        warning("no lens parameters for %ux%u: point clouds are not written", width, height);
        clouds = false;
      } else {
        tool::Cloud cloud;
        cloud.width = int(width);
        cloud.height = int(height);
        cloud.xyz = xyz.data();
        cloud.rgb = rgb.data();
        cloud.dist = dist.data();
        cloud.range = range;
        if (ply && !tool::write_ply(tool::frame_file_name(o.out_dir, fseq, ".ply"), cloud, &err)) {
          error("%s", err.c_str());
          write_failed = true;
          break;
        }
        if (pcd && !tool::write_pcd(tool::frame_file_name(o.out_dir, fseq, ".pcd"), cloud, &err)) {
          error("%s", err.c_str());
          write_failed = true;
          break;
        }
        ply_files += ply ? 1 : 0;
        pcd_files += pcd ? 1 : 0;
      }
    }
    if (csv && !stats_csv.row(fseq, info, tool::frame_stats(dist.data(), gray.data(), un, range))) {
      error("cannot write '%s': %s", csv_path.c_str(), std::strerror(errno));
      write_failed = true;
      break;
    }
    ++exported;
    char line[160];
    std::snprintf(line, sizeof(line), "frame %" PRIu64 "  exported %" PRIu64 "  %s fps", seq,
                  exported, rate_text(double(frames), now_seconds() - t0).c_str());
    status.progress(frames, total, line);
  }
  const double elapsed = now_seconds() - t0;
  cap.stop();
  status.finish();
  if (csv && !write_failed && !stats_csv.close(&err)) {
    error("%s", err.c_str());
    write_failed = true;
  }

  std::fprintf(out(), "exported %" PRIu64 " of %" PRIu64 " frames", exported, frames);
  if (width != 0) std::fprintf(out(), " (%ux%u)", width, height);
  std::fprintf(out(), " to %s in %.1f s\n", o.out_dir.c_str(), elapsed);
  if (exported != 0) {
    std::string files;
    auto list = [&files](uint64_t n, const char *what) {
      if (n == 0) return;
      files += (files.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    list(png_files, "PNG");
    list(ply_files, "PLY");
    list(pcd_files, "PCD");
    if (csv) files += files.empty() ? "stats.csv" : ", stats.csv";
    std::fprintf(out(), "  files: %s\n", files.c_str());
    std::fprintf(out(), "  distance range %.1f to %.1f m%s; decode %s frames/s (distance and gray)\n",
                 double(range.min_m), double(range.max_m), auto_range ? " (from the first frame)" : "",
                 rate_text(double(exported), decode_s).c_str());
  }
  if (tally.dropped != 0 || tally.errors != 0) {
    std::fprintf(out(), "  %u frames dropped, %u transport errors\n", tally.dropped, tally.errors);
  }
  if (decode_failures != 0) warning("%" PRIu64 " frames could not be decoded", decode_failures);
  if (write_failed) return kExitFailed;
  if (rc < 0) {
    error("capture failed: %s", tovix_error_name(rc));
    return kExitCapture;
  }
  if (exported == 0) {
    error("no frame could be exported%s", decode_failures != 0 ? " (every decode failed)" : "");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace veriviri::cli
