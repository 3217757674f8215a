// veriviri view: a live viewer in the browser. Captures from a camera or a recording, encodes
// each frame once (distance, gray, points, colour map) and hands it to the web server, which
// streams it to every connected browser. Commands of the browser in control are applied here,
// on the capture thread, between frames.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "cli.h"
#include "export_writers.h"
#include "view_frame.h"
#include "view_server.h"

namespace veriviri::cli {

namespace {

using view::Command;

// A command waiting for the capture thread, with its result once applied.
struct Pending {
  Command cmd;
  bool done = false;
  std::string result;
};

// Hands commands from the server's threads to the capture thread and their results back.
class CommandQueue {
 public:
  // Called by the server: waits until the capture thread applied the command.
  std::string submit(const Command &cmd) {
    auto p = std::make_shared<Pending>();
    p->cmd = cmd;
    std::unique_lock<std::mutex> lk(m_);
    queue_.push_back(p);
    if (!cv_.wait_for(lk, std::chrono::seconds(5), [&] { return p->done; })) {
      return "the capture did not answer in time";
    }
    return p->result;
  }
  // Called by the capture thread.
  template <typename Apply>
  void drain(Apply apply) {
    std::deque<std::shared_ptr<Pending>> todo;
    {
      std::lock_guard<std::mutex> g(m_);
      todo.swap(queue_);
    }
    for (auto &p : todo) {
      std::string r = apply(p->cmd);
      std::lock_guard<std::mutex> g(m_);
      p->result = std::move(r);
      p->done = true;
    }
    if (!todo.empty()) cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Pending>> queue_;
};

bool is_loopback(const std::string &addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr == "localhost";
}

// A new recording file in `dir`, created empty so no other run takes the name; "" when none
// could be created.
std::string reserve_recording(const std::string &dir, std::string *err) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &tm);
  for (int i = 0; i < 100; ++i) {
    const std::string path = (dir == "." ? std::string() : dir + "/") + "view-" + stamp +
                             (i == 0 ? std::string() : "-" + std::to_string(i)) + ".oni";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) {
      *err = "cannot create a recording in '" + dir + "': " + std::strerror(errno);
      return "";
    }
  }
  *err = "no free recording name in '" + dir + "'";
  return "";
}

// Frames per second over the last second.
class RateMeter {
 public:
  void tick(double t) {
    times_.push_back(t);
    while (!times_.empty() && times_.front() < t - 1.0) times_.pop_front();
  }
  float rate(double t) const {
    if (times_.size() < 2 || t - times_.front() > 2.0) return 0.0f;
    return float(double(times_.size() - 1) / (times_.back() - times_.front()));
  }

 private:
  std::deque<double> times_;
};

// The viewer's capture: state changed by commands and the frame pipeline.
class Viewer {
 public:
  Viewer(const ViewOptions &o, Device &dev, view::Server &server)
      : o_(o), dev_(dev), server_(server), cap_(dev.get(), &errors_) {
    errors_.keep_going = true;  // the page shows errors; the viewer goes on
  }

  bool start() {
    replay_ = dev_.is_replay();
    total_ = uint32_t(recording_frames(dev_));
    return start_capture();
  }

  // Captures and streams until Ctrl-C; the exit code.
  int run() {
    tovix_frame_info_t info{};
    while (g_interrupted == 0) {
      queue_.drain([this](const Command &c) { return apply(c); });
      const bool want = !ended_ && (!paused_ || step_ || !replay_);
      if (!want) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (replay_ && total_ != 0 && pos_ >= total_) {
        if (!loop_) {
          ended_ = true;
          continue;
        }
        seek_to(0);
      }
      // Waits for the next frame (a recording hands one out when asked); commands wait
      // meanwhile, at most one frame period.
      const int r = cap_.take(&info);
      if (r < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (r != 1) continue;
      const uint32_t index = replay_ ? pos_++ : taken_;
      ++taken_;
      if (paused_ && !step_) continue;  // a camera keeps running while the page is paused
      step_ = false;
      if (replay_) pacer_.wait(info);
      publish(info, index);
    }
    return kExitOk;
  }

  std::string submit(const Command &c) { return queue_.submit(c); }

  // Finishes a recording in progress; its path or "".
  std::string finish() {
    cap_.stop();
    return recording_;
  }

 private:
  bool start_capture() {
    if (!cap_.start(false, recording_, false, false)) return false;
    // A new capture of a recording starts at its beginning: go back to where the viewer was.
    if (replay_ && pos_ != 0) seek_to(pos_);
    pacer_.reset();
    return true;
  }

  // A recording plays at its recorded times from wherever it is moved to.
  void seek_to(uint32_t frame) {
    const int32_t r = tovix_cap_seek_frame(dev_.get(), int32_t(frame), 0);
    if (r >= 0) pos_ = uint32_t(r);
    ended_ = false;
    pacer_.reset();
  }

  std::string apply(const Command &c) {
    switch (c.kind) {
      case Command::kPause:
        paused_ = true;
        return "";
      case Command::kResume:
        paused_ = false;
        pacer_.reset();
        if (ended_) seek_to(0);
        return "";
      case Command::kSeek:
        if (!replay_) return "seek works on recordings only";
        if (total_ != 0 && c.frame >= int64_t(total_)) {
          return fmt("seek: the recording has frames 0 to %u", total_ - 1);
        }
        seek_to(uint32_t(c.frame));
        step_ = paused_;
        return "";
      case Command::kLoop:
        if (!replay_) return "loop works on recordings only";
        loop_ = c.on;
        if (loop_ && ended_) seek_to(0);
        return "";
      case Command::kRange:
        range_.min_m = float(c.min_m);
        range_.max_m = float(c.max_m);
        auto_range_ = false;
        step_ = paused_ && replay_ && back_one();
        return "";
      case Command::kAutoRange:
        auto_range_ = true;
        step_ = paused_ && replay_ && back_one();
        return "";
      case Command::kFilter:
        return apply_filter_command(c);
      case Command::kRecord:
        return c.on ? start_recording() : stop_recording();
      case Command::kControl:
      case Command::kRelease:
        break;
    }
    return "";
  }

  // Steps back one frame so that a paused recording shows the current frame again.
  bool back_one() {
    if (pos_ == 0) return false;
    seek_to(pos_ - 1);
    return true;
  }

  std::string apply_filter_command(const Command &c) {
    FilterRequest req;
    if (!parse_filter(c.name, c.has_param ? &c.param : nullptr, &req, c.on)) {
      return "filter: unknown name or bad parameter (see 'veriviri filter --help')";
    }
    if (c.on) return apply_filter(dev_.get(), req) ? "" : "filter: refused by the camera's driver";
    return tovix_filter_disable(dev_.get(), req.id) >= 0 ? "" : "filter: refused by the driver";
  }

  std::string start_recording() {
    if (!recording_.empty()) return "already recording to " + recording_;
    std::string err;
    const std::string path = reserve_recording(o_.record_dir, &err);
    if (path.empty()) return err;
    cap_.stop();
    recording_ = path;
    if (!start_capture()) {
      recording_.clear();
      ::unlink(path.c_str());
      start_capture();
      return "cannot start the recording";
    }
    std::fprintf(out(), "recording to %s\n", path.c_str());
    std::fflush(out());
    server_.broadcast("{\"type\":\"recording\",\"file\":" + json_string(path) + "}");
    return "";
  }

  std::string stop_recording() {
    if (recording_.empty()) return "not recording";
    cap_.stop();
    const std::string path = recording_;
    recording_.clear();
    start_capture();
    std::fprintf(out(), "recorded to %s\n", path.c_str());
    std::fflush(out());
    server_.broadcast("{\"type\":\"recording\",\"file\":null}");
    return "";
  }

  // The library's colour map over the window, as 256 entries low to high.
  void update_lut() {
    float ramp[256];
    for (int i = 0; i < 256; ++i) {
      ramp[i] = range_.min_m + (range_.max_m - range_.min_m) * (float(i) + 0.5f) / 256.0f;
    }
    tool::colorize_distance(ramp, 256, range_, &lut_);
  }

  void publish(const tovix_frame_info_t &info, uint32_t index) {
    const int n = int(info.width * info.height);
    dist_.resize(size_t(n));
    gray_.resize(size_t(n));
    if (n == 0 ||
        tovix_frame_get_distance(dev_.get(), dist_.data(), n, cap_.buffer(),
                                 int(info.frame_size), &info) != n ||
        tovix_frame_get_gray(dev_.get(), gray_.data(), n, cap_.buffer(), int(info.frame_size),
                             &info) != n) {
      ++decode_failures_;
      return;
    }
    if (auto_range_) {
      range_ = tool::auto_range(dist_.data(), size_t(n));
      auto_range_ = false;
    }
    if (range_.min_m != lut_min_ || range_.max_m != lut_max_ || lut_.empty()) {
      update_lut();
      lut_min_ = range_.min_m;
      lut_max_ = range_.max_m;
    }
    tool::gray_to_u8(gray_.data(), size_t(n), 640, &gray8_);
    xyz_.resize(size_t(3 * n));
    const bool points = tovix_frame_get_points(dev_.get(), xyz_.data(), 3 * n, dist_.data(), n,
                                               int(info.width), int(info.height), nullptr) == n;
    const double t = now_seconds();
    rate_.tick(t);
    view::FrameMeta m;
    m.width = info.width;
    m.height = info.height;
    m.index = index;
    m.total = total_;
    m.fps = rate_.rate(t);
    m.dropped = errors_.dropped;
    m.errors = errors_.errors;
    m.temp_cb = info.temp_cb;
    m.temp_ib = info.temp_ib;
    m.range_min = range_.min_m;
    m.range_max = range_.max_m;
    m.flags = (paused_ ? view::kPaused : 0u) | (loop_ ? view::kLooping : 0u) |
              (recording_.empty() ? 0u : view::kRecording);
    m.taken = taken_;
    m.send_time = t;
    m.ts_sec = info.ts_sec;
    m.ts_usec = info.ts_usec;
    auto msg = std::make_shared<std::vector<uint8_t>>();
    view::encode_frame(m, lut_.data(), dist_.data(), gray8_.data(), points ? xyz_.data() : nullptr,
                       msg.get());
    server_.publish(std::move(msg));
    const int32_t last = errors_.last;
    if (last != last_error_) {
      last_error_ = last;
      server_.broadcast(
          "{\"type\":\"capture_error\",\"name\":" + json_string(tovix_error_name(last)) + "}");
    }
  }

  const ViewOptions &o_;
  Device &dev_;
  view::Server &server_;
  CommandQueue queue_;
  ErrorTally errors_;
  Capture cap_;
  Pacer pacer_;
  bool replay_ = false;
  uint32_t total_ = 0;
  uint32_t pos_ = 0;       // recordings: the position of the next frame
  uint32_t taken_ = 0;     // frames taken
  bool paused_ = false;
  bool step_ = false;   // show one frame although paused (after a seek)
  bool ended_ = false;  // a recording without loop reached its end
  bool loop_ = false;
  bool auto_range_ = true;
  tool::DistRange range_;
  float lut_min_ = -1.0f, lut_max_ = -1.0f;
  std::string recording_;
  int32_t last_error_ = 0;
  uint64_t decode_failures_ = 0;
  RateMeter rate_;
  std::vector<float> dist_, gray_, xyz_;
  std::vector<uint8_t> gray8_, lut_;
};

}  // namespace

int cmd_view(const GlobalOptions &g, const ViewOptions &o) {
  view::ServerOptions so;
  so.bind = o.bind;
  so.port = o.port;
  so.asset_dir = view::find_asset_dir();
  so.three_dir = view::find_three_dir();
  if (so.asset_dir.empty()) {
    error("the viewer's page (share/veriviri/view) is not installed beside this program");
    return kExitFailed;
  }
  if (so.three_dir.empty()) {
    error("three.js is not installed (three.min.js in %s; Debian package libjs-three)",
          VERIVIRI_THREE_DIR);
    return kExitUnsupported;
  }
  struct stat st {};
  if (::stat(o.record_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::access(o.record_dir.c_str(), W_OK) != 0) {
    error("--record-dir '%s' is not a writable directory", o.record_dir.c_str());
    return kExitUsage;
  }
  Library lib(g);
  if (!lib.ok()) return kExitFailed;
  Device dev;
  if (const int rc = dev.open(o.uri); rc != kExitOk) return rc;

  view::Server server;
  std::string err;
  if (!server.start(so, &err)) {
    error("%s", err.c_str());
    return kExitFailed;
  }
  if (!is_loopback(o.bind)) {
    warning("serving on %s: every machine that reaches this address can watch the camera",
            o.bind.c_str());
  }
  Viewer viewer(o, dev, server);
  if (!viewer.start()) return kExitFailed;
  server.set_command_handler([&viewer](const Command &c) { return viewer.submit(c); });
  std::fprintf(out(), "viewing %s at %s (Ctrl-C to stop)\n", dev.uri().c_str(),
               server.url().c_str());
  std::fflush(out());
  const int rc = viewer.run();
  server.set_command_handler(nullptr);
  server.stop();
  const std::string recording = viewer.finish();
  if (!recording.empty()) std::fprintf(out(), "recorded to %s\n", recording.c_str());
  return rc;
}

}  // namespace veriviri::cli
