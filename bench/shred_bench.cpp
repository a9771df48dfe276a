// Shredding an ephemeral file against the alternatives: coreutils' `shred -n 0 -z -u`
// (one pass of zeros, then its own renaming and unlinking), and a plain write and fsync
// of the same size, the least any overwrite that reaches the disk can cost.
//
// Each iteration prepares a file of the given size whose content is already on disk
// (written and fsynced outside the timed region), so every contender pays for its own
// overwrite and flushes only. Times are wall-clock: the work is I/O and child processes.
//
//   build/bench/shred_bench            files go to $KORVENHALE_BENCH_DIR, else the temp folder
//   bench/shred_compare.sh             runs it and prints the ratios
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ephemeral/ephemeral_files.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using korvenhale::Bytes;
namespace platform = korvenhale::platform;

constexpr std::int64_t kMiB = 1024 * 1024;

fs::path bench_dir() {
  static const fs::path dir = [] {
    const char* chosen = std::getenv("KORVENHALE_BENCH_DIR");
    fs::path base = chosen ? fs::path(chosen) : fs::temp_directory_path();
    fs::path dir = base / "korvenhale-shred-bench";
    fs::create_directories(dir);
    return dir;
  }();
  return dir;
}

const Bytes& content(std::size_t size) {
  static Bytes data;
  if (data.size() < size) {
    data.resize(size);
    std::uint32_t x = 0x9E3779B9u;
    for (auto& b : data) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
  }
  return data;
}

void write_and_sync(const fs::path& path, std::size_t size) {
  auto file = platform::File::open(path, platform::OpenMode::create_truncate);
  if (!file) std::abort();
  const Bytes& data = content(size);
  if (!file->write_all(std::span(data.data(), size)) || !file->sync() || !file->close()) std::abort();
}

void BM_ShredAndDelete(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const fs::path path = bench_dir() / "shred-me";
  for (auto _ : state) {
    state.PauseTiming();
    write_and_sync(path, size);
    state.ResumeTiming();
    if (!korvenhale::shred_and_delete(path)) state.SkipWithError("shred_and_delete failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_CoreutilsShred(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const fs::path path = bench_dir() / "shred-me";
  const std::string command = "shred -n 0 -z -u '" + path.string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    write_and_sync(path, size);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("shred failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A sparse file of 50 GiB that holds 1 MiB at its start and 1 MiB half way: the shred
// overwrites the 2 MiB it holds and leaves the holes alone, so it costs about what a dense
// file of 2 MiB does (BM_ShredAndDelete/2097152), whatever the file's length says.
void BM_ShredSparse50GiB(benchmark::State& state) {
  constexpr std::uint64_t kLength = 50ull << 30;
  const fs::path path = bench_dir() / "sparse-me";
  const Bytes& data = content(kMiB);
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto file = platform::File::open(path, platform::OpenMode::create_truncate);
      if (!file || !file->write_all(data) || !file->seek_to(kLength / 2) || !file->write_all(data) ||
          !file->truncate(kLength) || !file->sync() || !file->close()) {
        std::abort();
      }
    }
    state.ResumeTiming();
    if (!korvenhale::shred_and_delete(path)) state.SkipWithError("shred_and_delete failed");
  }
}

// What starting the coreutils program costs by itself, to read its numbers without it.
void BM_ProcessStart(benchmark::State& state) {
  for (auto _ : state) {
    if (std::system("true") != 0) state.SkipWithError("true failed");
  }
}

void BM_WriteFsync(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const fs::path path = bench_dir() / "write-me";
  content(size);
  for (auto _ : state) {
    write_and_sync(path, size);
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 * kMiB)->Arg(25 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ShredAndDelete)->Apply(sizes);
BENCHMARK(BM_CoreutilsShred)->Apply(sizes);
BENCHMARK(BM_WriteFsync)->Apply(sizes);
BENCHMARK(BM_ShredAndDelete)->Arg(2 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShredSparse50GiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessStart)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
