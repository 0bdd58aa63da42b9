#pragma once
// What the benchmark programs share: the small-run switch, timing, the seconds per iteration
// kept by name for a closing comparison, the run itself and a scratch folder.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrova::bench {

// KESTROVA_BENCH_SMALL=1 asks for a small run (the one the test suite makes).
inline bool small_run() {
  const char* v = std::getenv("KESTROVA_BENCH_SMALL");
  return v != nullptr && std::string_view(v) == "1";
}

// How many rounds (iterations, repetitions or runs) a benchmark makes: one in a small run, which
// only has to complete.
inline int rounds_of(int full) { return small_run() ? 1 : full; }

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor seconds the process has used so far, every thread: beside the wall time, a figure
// that other work on a shared machine disturbs less.
inline double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds per iteration of each named benchmark that ran.
inline std::map<std::string, double>& seconds_per_iteration() {
  static std::map<std::string, double> seconds;
  return seconds;
}

inline void record_seconds(benchmark::State& state, const char* name, double seconds) {
  if (state.iterations() > 0) seconds_per_iteration()[name] = seconds / static_cast<double>(state.iterations());
}

// Keeps the fastest of the repetitions: on a shared machine the other runs measure its load.
inline void record_best(benchmark::State& state, const char* name, double seconds) {
  if (state.iterations() == 0) return;
  const double per_iteration = seconds / static_cast<double>(state.iterations());
  auto& kept = seconds_per_iteration();
  const auto it = kept.find(name);
  if (it == kept.end() || per_iteration < it->second) kept[name] = per_iteration;
}

struct Comparison {
  double measured;  // seconds per iteration
  double baseline;
  double ratio() const { return measured / baseline; }
};

// Both timings, when both benchmarks ran and the baseline took any time at all.
inline std::optional<Comparison> compare(const char* measured, const char* baseline) {
  const auto& seconds = seconds_per_iteration();
  const auto m = seconds.find(measured);
  const auto b = seconds.find(baseline);
  if (m == seconds.end() || b == seconds.end() || b->second <= 0) return std::nullopt;
  return Comparison{m->second, b->second};
}

// Runs the benchmarks the command line selects, after `prepare` (kept outside the timings);
// false when the arguments were not understood.
template <class Prepare>
bool run_benchmarks(int& argc, char** argv, Prepare prepare) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  prepare();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

// Removes a tree, its files by eight threads: where the file system discards every freed block
// as it goes, one thread takes minutes over 100,000 small files.
inline void remove_tree(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (!it->is_directory(ec)) files.push_back(it->path());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t)
    threads.emplace_back([&files, t] {
      for (std::size_t i = t; i < files.size(); i += 8) ::unlink(files[i].c_str());
    });
  for (auto& thread : threads) thread.join();
  std::filesystem::remove_all(dir, ec);
}

// A fresh folder under the temporary folder; there is nothing to measure without one. Removed
// when the benchmark ends: a full-size fixture holds gigabytes.
inline std::filesystem::path make_scratch_dir(std::string_view prefix) {
  static struct Scratch {
    std::vector<std::filesystem::path> dirs;
    ~Scratch() {
      for (const auto& dir : dirs) remove_tree(dir);
    }
  } scratch;
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  scratch.dirs.emplace_back(pattern);
  return pattern;
}

// Peak resident memory in KiB of a child process that runs `work`; 0 when it could not start
// or `work` answered false.
template <class Work>
long child_peak_kib(Work work) {
  const pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return usage.ru_maxrss;
}

}  // namespace kestrova::bench
