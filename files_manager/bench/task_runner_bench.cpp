// Per-item overhead of the task runner: 100,000 items whose operation does nothing, limit 10.
// Target: under 3 µs per item (shown as the per_item counter, in seconds).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "task_runner.hpp"

namespace {

using namespace fileherd;

constexpr int kItems = 100'000;
constexpr std::size_t kLimit = 10;

std::vector<GameFile> batch() {
  std::vector<GameFile> items;
  items.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    GameFile f;
    f.path = "/PackFiles/data/file" + std::to_string(i) + ".bin.zip";
    f.destination = "/PackFiles/data/file" + std::to_string(i) + ".bin";
    f.uncompressed_size = 1000 + i;
    items.push_back(std::move(f));
  }
  return items;
}

// Reads its item as the verification pass does, without copies of its own.
Result<std::optional<GameFile>> trivial(const GameFile& item, const ProgressCallback& progress,
                                        platform::runtime::StopToken) {
  progress(item.destination, 1.0);
  return std::optional<GameFile>();
}

void BM_Run(benchmark::State& state) {
  const auto items = batch();
  for (auto _ : state) {
    state.PauseTiming();
    TaskRunner runner(items, RunnerType::Prepare);
    state.ResumeTiming();
    auto result = runner.run(kLimit, trivial);
    if (!result.ok() || result->size() != items.size()) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(result);
  }
  state.counters["per_item"] = benchmark::Counter(
      kItems, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["workers"] = static_cast<double>(platform::runtime::worker_count());
}
BENCHMARK(BM_Run)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the runner's construction (progress map and weights) included.
void BM_NewAndRun(benchmark::State& state) {
  const auto items = batch();
  for (auto _ : state) {
    TaskRunner runner(items, RunnerType::Prepare);
    auto result = runner.run(kLimit, trivial);
    if (!result.ok()) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(result);
  }
  state.counters["per_item"] = benchmark::Counter(
      kItems, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["workers"] = static_cast<double>(platform::runtime::worker_count());
}
BENCHMARK(BM_NewAndRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
