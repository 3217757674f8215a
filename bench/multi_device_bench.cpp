// Many cameras at once: 1, 2 and 4 replay devices open together, each served by a thread of its
// own, as an application with several cameras does it.
// - BM_MultiDevice: each thread takes the frames of its device with tovix_cap_get_frames (pull
//   mode, looping) and turns every frame into distance in metres and a point cloud. A pull reads
//   the frame from the recording on the application's thread, straight into its buffer, so each
//   device keeps one processor busy (`cpu_us_per_frame` against `app_cpu_us_per_frame`).
// - BM_MultiDeviceDecode: the same decode of the recording's frames, taken from each device once
//   and held in memory, so only what the devices share in the decode itself could hold back the
//   scaling.
// - BM_MultiDevicePerCore: BM_MultiDevice with the process confined to as many processors as
//   devices (1 device on 1 processor, 2 on 2), so each device has the same processor time as
//   the single one and whatever the devices share shows as lost scaling.
// - BM_MultiDeviceScaling: one device, then two, in turns within one run (argument 0: the whole
//   path as BM_MultiDevice; 1: frames held in memory), so both rates see the same machine.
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
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "samplegen.h"
#include "veriviri/capture.h"
#include "veriviri/core.h"
#include "veriviri/device.h"
#include "veriviri/frame.h"

namespace {

// Frames each device takes and decodes per benchmark iteration.
constexpr int kFramesPerRound = 32;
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
  tovix_lens_param_f32_t lens{float(SAMPLEGEN_CX), float(SAMPLEGEN_CY), float(SAMPLEGEN_FOCAL),
                              float(SAMPLEGEN_FOCAL), {0, 0, 0, 0, 0}};

  double thread_cpu = 0;  // processor seconds of this device's application thread

  // Takes and decodes `n` frames; false when a frame is missing or does not decode.
  bool run(int n) {
    const double t0 = thread_cpu_seconds();
    const bool ok = take_and_decode(n);
    thread_cpu += thread_cpu_seconds() - t0;
    return ok;
  }

  // Frames taken once and held in memory (decode-only runs), with their information.
  std::vector<std::vector<uint8_t>> held;
  std::vector<tovix_frame_info_t> held_info;
  size_t next_held = 0;

  bool hold_frames() {
    held.assign(kRecordedFrames, std::vector<uint8_t>(SAMPLEGEN_FRAME_BYTES));
    held_info.assign(kRecordedFrames, tovix_frame_info_t{});
    for (uint32_t f = 0; f < kRecordedFrames; ++f) {
      if (tovix_cap_get_frames(dev, 1, held[f].data(), SAMPLEGEN_FRAME_BYTES, &held_info[f]) !=
          1) {
        return false;
      }
    }
    return tovix_cap_stop(dev);
  }

  bool take_and_decode(int n) {
    for (int i = 0; i < n; ++i) {
      tovix_frame_info_t info{};
      const uint8_t *src = raw.data();
      if (!held.empty()) {
        src = held[next_held].data();
        info = held_info[next_held];
        next_held = (next_held + 1) % held.size();
      } else if (tovix_cap_get_frames(dev, 1, raw.data(), uint32_t(raw.size()), &info) != 1) {
        return false;
      }
      if (tovix_frame_get_distance(dev, dist.data(), int(dist.size()), src, int(raw.size()),
                                   &info) != int(kPixels)) {
        return false;
      }
      if (tovix_frame_get_pcl(dev, pcl.data(), int(pcl.size()), dist.data(), int(dist.size()),
                              SAMPLEGEN_WIDTH, SAMPLEGEN_HEIGHT, &lens) != int(kPixels)) {
        return false;
      }
      benchmark::DoNotOptimize(pcl.data());
    }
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

// Runs `n` devices on their threads; `held`: decode frames held in memory only.
void run_devices(benchmark::State &state, bool held) {
  const int n = int(state.range(0));
  DeviceSet set(state, n, held);
  if (set.devices.size() != size_t(n)) return;
  auto &devices = set.devices;
  std::atomic<bool> failed{false};
  int64_t frames = 0;
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    if (failed) break;
    std::vector<std::thread> threads;
    threads.reserve(size_t(n));
    for (auto &d : devices) {
      threads.emplace_back([&failed, dev = d.get()] {
        if (!dev->run(kFramesPerRound)) failed = true;
      });
    }
    for (auto &t : threads) t.join();
    frames += int64_t{kFramesPerRound} * n;
  }
  const double cpu = process_cpu_seconds() - cpu0;
  if (failed) state.SkipWithError("a frame was missing or did not decode");
  // Processor time of the whole process (the library's threads included) per frame: when one
  // device keeps more than one processor busy, two cannot double its rate on two. The
  // application threads' share of it (capture and decode) is nearly all of it: a pull reads
  // its frame on the application's thread.
  double app_cpu = 0;
  for (auto &d : devices) app_cpu += d->thread_cpu;
  state.counters["cpu_us_per_frame"] = frames > 0 ? cpu * 1e6 / double(frames) : 0;
  state.counters["app_cpu_us_per_frame"] = frames > 0 ? app_cpu * 1e6 / double(frames) : 0;
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.counters["fps_per_device"] =
      benchmark::Counter(double(frames) / n, benchmark::Counter::kIsRate);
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

// Takes and decodes kFramesPerRound frames on each of the given devices, each on its own thread;
// the wall-clock seconds it took, or a negative value when a frame was missing.
double timed_round(const std::vector<Device *> &devices) {
  std::atomic<bool> failed{false};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (Device *d : devices) {
    threads.emplace_back([&failed, d] {
      if (!d->run(kFramesPerRound)) failed = true;
    });
  }
  for (auto &t : threads) t.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return failed ? -1 : s;
}

// The scaling from one device to two measured in one run: every iteration takes a round of one
// device alone, then a round of two devices together, so both see the same machine (on a shared
// virtual machine the rate of separate runs drifts by tens of percent from one to the next).
void BM_MultiDeviceScaling(benchmark::State &state) {
  DeviceSet set(state, 2, state.range(0) == 1);
  if (set.devices.size() != 2) return;
  auto &devices = set.devices;
  double one = 0, two = 0;
  for (auto _ : state) {
    const double a = timed_round({devices[0].get()});
    const double b = timed_round({devices[0].get(), devices[1].get()});
    if (a < 0 || b < 0) {
      state.SkipWithError("a frame was missing or did not decode");
      break;
    }
    one += a;
    two += b;
  }
  if (one > 0 && two > 0) {
    const double fps_one = double(state.iterations()) * kFramesPerRound / one;
    const double fps_two = double(state.iterations()) * kFramesPerRound * 2 / two;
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
