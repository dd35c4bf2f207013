// Reading a large remote manifest and writing the JSON of many records.
//   cmake --preset release && cmake --build --preset release --target json_bench
//   ./build/release/files_manager/bench/json_bench
// Targets: reading at 200 MB/s or more; writing 150,000 records in under 0.5 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "file.hpp"
#include "manifest.hpp"

namespace {

constexpr int kRecords = 150'000;

std::vector<fileherd::GameFile> make_records(int count) {
  std::vector<fileherd::GameFile> files;
  files.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    fileherd::GameFile f;
    f.action = i % 7 == 0 ? fileherd::Action::Patch : fileherd::Action::Install;
    f.path = fmt::format("/PackFiles/Data/R{:02}/asset_{:07}.pak.zip", i % 40, i);
    f.destination = fmt::format("/PackFiles/Data/R{:02}/asset_{:07}.pak", i % 40, i);
    f.uncompress = i % 3 != 0;
    f.uncompressed_crc32 = 4'000'000'000LL - i;
    f.uncompressed_size = 1'234'567LL * (i % 100);
    if (i % 5 == 0) f.os = "OSX";
    f.compressed_crc32 = 123'456'789LL + i;
    f.compressed_size = 765'432LL * (i % 50);
    files.push_back(std::move(f));
  }
  return files;
}

const std::string& manifest_text() {
  static const std::string text = [] {
    const std::string files = fileherd::game_files_to_json(make_records(kRecords));
    return "{\n  \"version\": \"2.5.0\",\n  \"platform\": \"osx\",\n  \"files\": " + files +
           ",\n  \"patches\": []\n}";
  }();
  return text;
}

void BM_ReadRemoteManifest(benchmark::State& state) {
  const std::string& text = manifest_text();
  for (auto _ : state) {
    auto manifest = fileherd::RemoteManifest::from_json(text);
    if (!manifest.ok()) state.SkipWithError(manifest.error().message().c_str());
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["document_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReadRemoteManifest)->Unit(benchmark::kMillisecond);

void BM_WriteGameFiles(benchmark::State& state) {
  const auto records = make_records(kRecords);
  for (auto _ : state) {
    std::string text = fileherd::game_files_to_json(records);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_WriteGameFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
