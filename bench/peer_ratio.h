// Console reporter that also prints, after all runs, how our runs compare with their peer runs
// (OpenCV and the like) measured in the same process. CPU time per iteration is compared: both
// sides run on one thread, and CPU time stays comparable when other work shares the machine.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace veriviri::bench {

struct PeerPair {
  const char *ours;  // benchmark name without the argument suffix
  const char *peer;
  double goal;       // minimum speedup peer/ours; 0 = no goal
};

struct PeerSize {
  const char *suffix;  // e.g. "/0" or "/320"
  const char *label;   // e.g. "320x240"
};

class PeerRatioReporter : public benchmark::ConsoleReporter {
 public:
  // real_time: compare wall-clock time instead, for runs whose work spans several threads.
  PeerRatioReporter(std::vector<PeerPair> pairs, std::vector<PeerSize> sizes,
                    bool real_time = false)
      : pairs_(std::move(pairs)), sizes_(std::move(sizes)), real_time_(real_time) {}

  // With repetitions the median of a run is compared, else its (last) time.
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      const std::string name = r.run_name.str();
      const double t = real_time_ ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = t;
        medians_.insert(name);
      } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && medians_.count(name) == 0) {
        times_[name] = t;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    bool header = false;
    for (const PeerPair &p : pairs_)
      for (const PeerSize &s : sizes_) {
        const auto a = times_.find(std::string(p.ours) + s.suffix);
        const auto b = times_.find(std::string(p.peer) + s.suffix);
        if (a == times_.end() || b == times_.end() || a->second <= 0) continue;
        if (!header) {
          const char *t = real_time_ ? "real" : "cpu";
          std::printf("\n%-28s %-24s %-9s %8s %-4s %8s %-4s %8s %6s\n", "ours", "peer", "size",
                      "ours", t, "peer", t, "speedup", "goal");
          header = true;
        }
        const double speedup = b->second / a->second;
        std::printf("%-28s %-24s %-9s %13.2f %13.2f %8.2f %6s\n", p.ours, p.peer, s.label,
                    a->second, b->second, speedup,
                    p.goal > 0 ? (speedup >= p.goal ? "met" : "MISSED") : "-");
      }
  }

 private:
  std::vector<PeerPair> pairs_;
  std::vector<PeerSize> sizes_;
  bool real_time_;
  std::map<std::string, double> times_;
  std::set<std::string> medians_;  // runs whose median is in times_
};

// main() of a benchmark program with a peer table.
inline int run_with_peer_ratios(int argc, char **argv, std::vector<PeerPair> pairs,
                                std::vector<PeerSize> sizes, bool real_time = false) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PeerRatioReporter reporter(std::move(pairs), std::move(sizes), real_time);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace veriviri::bench
