// Many cameras at once: 1, 2 and 4 replay devices open together, each served by a thread of its
// own that takes and decodes frame after frame, as an application with several cameras does it;
// the frames all threads finish in a slice of time give the rate.
// - BM_MultiDevice: each thread takes the frames of its device with tovix_cap_get_frames (pull
//   mode, looping) and turns every frame into distance in metres and a point cloud
//   (tovix_frame_get_points). A pull reads the frame from the recording on the application's
//   thread, straight into its buffer, so each device keeps one processor busy
//   (`cpu_us_per_frame` against `app_cpu_us_per_frame`).
// - BM_MultiDeviceDecode: the same decode of the recording's frames, taken from each device once
//   and held in memory, so only what the devices share in the decode itself could hold back the
//   scaling.
// - BM_MultiDevicePerCore: BM_MultiDevice with the process confined to as many processors as
//   devices (1 device on 1 processor, 2 on 2), so each device has the same processor time as
//   the single one and whatever the devices share shows as lost scaling.
// - BM_MultiDeviceScaling: one device alone, then two, in turns of equal time within one run
//   (argument 0: the whole path as BM_MultiDevice; 1: frames held in memory), so both rates see
//   the same machine.
// The counter `fps` is the frames per second of all devices together; the table at the end
// shows how it grows with the number of devices against one device (goal: at least 1.8 for 2
// devices on 2 processors). The recording comes from the sample generator, written once into
// the temporary directory, so it is read from the page cache.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "samplegen.h"
#include "veriviri/capture.h"
#include "veriviri/core.h"
#include "veriviri/device.h"
#include "veriviri/frame.h"

namespace {

constexpr uint32_t kRecordedFrames = 16;
constexpr uint32_t kPixels = SAMPLEGEN_WIDTH * SAMPLEGEN_HEIGHT;

std::string temp_path(const char *name) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/veriviri_bench_" + name;
}

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The sample recording, generated on first use; empty when it cannot be written.
const std::string &recording() {
  static const std::string path = [] {
    const std::string p = temp_path("multi_device.oni");
    samplegen_config_t cfg;
    samplegen_config_init(&cfg);
    cfg.frames = kRecordedFrames;
    return samplegen_write(p.c_str(), &cfg) == SAMPLEGEN_OK ? p : std::string();
  }();
  return path;
}

// One open replay device with the buffers of its thread: the raw frame, distance in metres and
// the point cloud. Each device's buffers are its own allocations, so no two threads write to
// the same cache line.
struct Device {
  tovix_dev_t *dev = nullptr;
  std::vector<uint8_t> raw = std::vector<uint8_t>(SAMPLEGEN_FRAME_BYTES);
  std::vector<float> dist = std::vector<float>(kPixels);
  std::vector<float> pcl = std::vector<float>(size_t{kPixels} * 3);
  tovix_lens_param_f32_t lens{float(SAMPLEGEN_CX),
                              float(SAMPLEGEN_CY),
                              float(SAMPLEGEN_FOCAL),
                              float(SAMPLEGEN_FOCAL),
                              {0, 0, 0, 0, 0}};

  double thread_cpu = 0;  // processor seconds of the application thread that served it

  // Frames taken once and held in memory (decode-only runs), with their information.
  std::vector<std::vector<uint8_t>> held;
  std::vector<tovix_frame_info_t> held_info;
  size_t next_held = 0;

  bool hold_frames() {
    held.assign(kRecordedFrames, std::vector<uint8_t>(SAMPLEGEN_FRAME_BYTES));
    held_info.assign(kRecordedFrames, tovix_frame_info_t{});
    for (uint32_t f = 0; f < kRecordedFrames; ++f) {
      if (tovix_cap_get_frames(dev, 1, held[f].data(), SAMPLEGEN_FRAME_BYTES, &held_info[f]) != 1) {
        return false;
      }
    }
    return tovix_cap_stop(dev);
  }

  // Takes and decodes one frame; false when it is missing or does not decode.
  bool take_and_decode() {
    tovix_frame_info_t info{};
    const uint8_t *src = raw.data();
    if (!held.empty()) {
      src = held[next_held].data();
      info = held_info[next_held];
      next_held = (next_held + 1) % held.size();
    } else if (tovix_cap_get_frames(dev, 1, raw.data(), uint32_t(raw.size()), &info) != 1) {
      return false;
    }
    if (tovix_frame_get_distance(dev, dist.data(), int(dist.size()), src, int(raw.size()), &info) !=
        int(kPixels)) {
      return false;
    }
    if (tovix_frame_get_points(dev, pcl.data(), int(pcl.size()), dist.data(), int(dist.size()),
                               SAMPLEGEN_WIDTH, SAMPLEGEN_HEIGHT, &lens) != int(kPixels)) {
      return false;
    }
    benchmark::DoNotOptimize(pcl.data());
    return true;
  }
};

// Opens `n` replay devices of the recording, each in pull mode and looping, and starts them.
bool open_devices(std::vector<std::unique_ptr<Device>> *devices, int n) {
  for (int i = 0; i < n; ++i) {
    auto d = std::make_unique<Device>();
    d->dev = tovix_dev_open_by_uri(("file://" + recording()).c_str());
    if (d->dev == nullptr) return false;
    tovix_cap_cfg_t cfg{};
    tovix_cap_config_get(d->dev, &cfg);
    cfg.replay_loop = 1;
    tovix_cap_config_set(d->dev, &cfg);
    devices->push_back(std::move(d));
    if (!tovix_cap_start(devices->back()->dev)) return false;
  }
  return true;
}

// The library started as an application starts it (default log levels, a log file) with `n`
// replay devices of the recording open and started, and, with `held`, their frames taken once
// and held in memory; all closed again at the end. An error is reported to `state`.
struct DeviceSet {
  std::vector<std::unique_ptr<Device>> devices;

  DeviceSet(benchmark::State &state, int n, bool held) {
    if (recording().empty()) {
      state.SkipWithError("cannot write the sample recording");
      return;
    }
    tovix_init(temp_path("mdev.log").c_str());
    started_ = true;
    // Short: the EPC driver refuses calibration file names of 64 characters or more.
    tovix_path_cfg(temp_path("mdev/").c_str());
    if (!open_devices(&devices, n)) state.SkipWithError("cannot open and start the devices");
    for (auto &d : devices) {
      if (held && !d->hold_frames()) state.SkipWithError("cannot take the frames to hold");
    }
  }
  ~DeviceSet() {
    for (auto &d : devices) {
      if (d->dev == nullptr) continue;
      tovix_cap_stop(d->dev);
      tovix_dev_close(d->dev);
    }
    if (started_) tovix_uninit();
  }
  DeviceSet(const DeviceSet &) = delete;
  DeviceSet &operator=(const DeviceSet &) = delete;

 private:
  bool started_ = false;
};

// One thread per device, each taking and decoding frames for as long as its device may run, as
// an application serves its cameras: no thread waits for another between frames. The devices
// allowed to run are the first `active` ones; the others wait until they may run again.
class DeviceThreads {
 public:
  explicit DeviceThreads(const std::vector<std::unique_ptr<Device>> &devices)
      : counts_(devices.size()) {
    for (size_t i = 0; i < devices.size(); ++i) {
      threads_.emplace_back([this, i, d = devices[i].get()] { serve(i, d); });
    }
  }
  ~DeviceThreads() { stop(); }
  DeviceThreads(const DeviceThreads &) = delete;
  DeviceThreads &operator=(const DeviceThreads &) = delete;

  // Ends every thread and waits for it; frames() is then the total of the run.
  void stop() {
    set_active(-1);
    for (auto &t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Lets the first `n` devices run for `seconds`; the frames all devices finished in that time
  // and the seconds it really took.
  std::pair<int64_t, double> run_for(int n, double seconds) {
    set_active(n);
    const int64_t f0 = frames();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const int64_t f1 = frames();
    const auto t1 = std::chrono::steady_clock::now();
    return {f1 - f0, std::chrono::duration<double>(t1 - t0).count()};
  }
  bool failed() const { return failed_; }
  // The frames all threads have taken and decoded so far.
  int64_t frames() const {
    int64_t f = 0;
    for (const Count &c : counts_) f += c.n.load(std::memory_order_relaxed);
    return f;
  }

 private:
  // A frame count of its own cache line per thread.
  struct alignas(64) Count {
    std::atomic<int64_t> n{0};
  };

  // Serves device `i`; the processor time the thread spent goes to the device.
  void serve(size_t i, Device *d) {
    const double t0 = thread_cpu_seconds();
    serve_frames(i, d);
    d->thread_cpu += thread_cpu_seconds() - t0;
  }
  void serve_frames(size_t i, Device *d) {
    for (;;) {
      const int a = active_.load(std::memory_order_acquire);
      if (a < 0) return;
      if (i >= size_t(a)) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] {
          const int x = active_.load();
          return x < 0 || i < size_t(x);
        });
        continue;
      }
      if (!d->take_and_decode()) {
        failed_ = true;
        return;
      }
      counts_[i].n.fetch_add(1, std::memory_order_relaxed);
    }
  }
  void set_active(int n) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      active_.store(n, std::memory_order_release);
    }
    wake_.notify_all();
  }
  std::vector<Count> counts_;
  std::atomic<int> active_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::thread> threads_;
};

// The time the devices run between two looks at the frame counts.
constexpr double kSliceSeconds = 0.1;

// Runs `n` devices on their threads; `held`: decode frames held in memory only.
void run_devices(benchmark::State &state, bool held) {
  const int n = int(state.range(0));
  DeviceSet set(state, n, held);
  if (set.devices.size() != size_t(n)) return;
  auto &devices = set.devices;
  int64_t frames = 0;
  double seconds = 0;
  const double cpu0 = process_cpu_seconds();
  DeviceThreads threads(devices);
  for (auto _ : state) {
    const auto [f, s] = threads.run_for(n, kSliceSeconds);
    frames += f;
    seconds += s;
    if (threads.failed()) break;
  }
  threads.stop();
  const bool failed = threads.failed();
  const int64_t taken = threads.frames();
  const double cpu = process_cpu_seconds() - cpu0;
  if (failed) state.SkipWithError("a frame was missing or did not decode");
  // Processor time of the whole process (the library's threads included) per frame: when one
  // device keeps more than one processor busy, two cannot double its rate on two. The
  // application threads' share of it (capture and decode) is nearly all of it: a pull reads
  // its frame on the application's thread. Both count every frame the threads took.
  double app_cpu = 0;
  for (auto &d : devices) app_cpu += d->thread_cpu;
  state.counters["cpu_us_per_frame"] = taken > 0 ? cpu * 1e6 / double(taken) : 0;
  state.counters["app_cpu_us_per_frame"] = taken > 0 ? app_cpu * 1e6 / double(taken) : 0;
  state.counters["fps"] = seconds > 0 ? double(frames) / seconds : 0;
  state.counters["fps_per_device"] = seconds > 0 ? double(frames) / seconds / n : 0;
}
void BM_MultiDevice(benchmark::State &state) { run_devices(state, false); }

// Confines the process (every thread, the library's included) to the first `n` processors it
// may use, and restores the set when it ends.
class ProcessorLimit {
 public:
  explicit ProcessorLimit(int n) {
    ok_ = sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < n; ++c) {
      if (ok_ && CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &set);
        ++taken;
      }
    }
    ok_ = ok_ && taken == n && set_all(&set);
  }
  ~ProcessorLimit() {
    if (ok_) set_all(&saved_);
  }
  bool ok() const { return ok_; }

 private:
  // Every thread of the process: the affinity of a thread is its own.
  static bool set_all(const cpu_set_t *set) {
    bool all = true;
    if (DIR *d = opendir("/proc/self/task")) {
      while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        all = sched_setaffinity(pid_t(std::atoi(e->d_name)), sizeof(*set), set) == 0 && all;
      }
      closedir(d);
    }
    return all;
  }
  cpu_set_t saved_;
  bool ok_ = false;
};

void BM_MultiDevicePerCore(benchmark::State &state) {
  ProcessorLimit limit(int(state.range(0)));
  if (!limit.ok()) {
    state.SkipWithError("fewer processors than devices");
    return;
  }
  run_devices(state, false);
}
void BM_MultiDeviceDecode(benchmark::State &state) { run_devices(state, true); }

// The scaling from one device to two measured in one run: every iteration lets one device run
// alone, then both together, for the same time, so both rates see the same machine (on a shared
// virtual machine the rate of separate runs drifts by tens of percent from one to the next).
void BM_MultiDeviceScaling(benchmark::State &state) {
  DeviceSet set(state, 2, state.range(0) == 1);
  if (set.devices.size() != 2) return;
  int64_t frames_one = 0, frames_two = 0;
  double one = 0, two = 0;
  DeviceThreads threads(set.devices);
  for (auto _ : state) {
    const auto [fa, sa] = threads.run_for(1, kSliceSeconds);
    const auto [fb, sb] = threads.run_for(2, kSliceSeconds);
    frames_one += fa;
    one += sa;
    frames_two += fb;
    two += sb;
    if (threads.failed()) break;
  }
  threads.stop();
  if (threads.failed()) {
    state.SkipWithError("a frame was missing or did not decode");
    return;
  }
  if (one > 0 && two > 0 && frames_one > 0) {
    const double fps_one = double(frames_one) / one;
    const double fps_two = double(frames_two) / two;
    state.counters["fps_one"] = fps_one;
    state.counters["fps_two"] = fps_two;
    state.counters["scaling"] = fps_two / fps_one;
  }
}
BENCHMARK(BM_MultiDevice)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MultiDeviceDecode)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MultiDevicePerCore)->Arg(1)->Arg(2)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MultiDeviceScaling)->Arg(0)->Arg(1)->UseRealTime()->MinTime(4.0);

// Console output plus, at the end, the aggregate rate of each device count against one device,
// per benchmark.
class ScalingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      const auto scaling = r.counters.find("scaling");
      if (scaling != r.counters.end() && !r.error_occurred &&
          (r.run_type != Run::RT_Aggregate || r.aggregate_name == "median")) {
        const std::string name = r.run_name.str();
        interleaved_[name.substr(0, name.find("/min_time"))] = scaling->second.value;
      }
      const auto fps = r.counters.find("fps");
      if (fps == r.counters.end() || r.error_occurred) continue;
      // With repetitions the median stands for the run.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const std::string name = r.run_name.str();
      const size_t slash = name.find('/');
      const Key key{name.substr(0, slash), std::atoi(name.c_str() + slash + 1)};
      if (r.run_type == Run::RT_Aggregate || medians_.count(key) == 0) {
        fps_[key] = fps->second.value;
      }
      if (r.run_type == Run::RT_Aggregate) medians_[key] = true;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-22s %-8s %12s %9s %6s\n", "benchmark", "devices", "frames/s", "scaling",
                "goal");
    for (const auto &[key, fps] : fps_) {
      const auto one = fps_.find(Key{key.first, 1});
      if (one == fps_.end() || one->second <= 0) continue;
      const double scaling = fps / one->second;
      std::printf("%-22s %-8d %12.1f %9.2f", key.first.c_str(), key.second, fps, scaling);
      if (key.second == 2) std::printf(" %6.2f %s", 1.8, scaling >= 1.8 ? "met" : "MISSED");
      std::printf("\n");
    }
    for (const auto &[name, scaling] : interleaved_) {
      std::printf("%-22s %-8d %12s %9.2f %6.2f %s\n", name.c_str(), 2, "-", scaling, 1.8,
                  scaling >= 1.8 ? "met" : "MISSED");
    }
    std::printf("processors: %u\n", std::thread::hardware_concurrency());
  }

 private:
  using Key = std::pair<std::string, int>;  // benchmark, devices
  std::map<Key, double> fps_;
  std::map<Key, bool> medians_;
  std::map<std::string, double> interleaved_;  // BM_MultiDeviceScaling runs
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ScalingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
