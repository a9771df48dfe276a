// The attachment cache's write path (eviction lists the directory on every write) at
// several cache sizes, its read + touch, and a plain write + fsync + rename floor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "lib/blob_cache.hpp"

namespace {

namespace fs = std::filesystem;
using korvenhale::BlobCache;
using korvenhale::Bytes;

std::string id_n(long n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-0000-0000-%012ld", n);
  return buffer;
}

fs::path fresh_dir() {
  std::string pattern = (fs::temp_directory_path() / "korvenhale-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// A cache already holding `files` small entries; the limit is generous so eviction only lists.
void BM_Write1MiB(benchmark::State& state) {
  const long files = state.range(0);
  fs::path dir = fresh_dir();
  BlobCache cache(dir / "blobs", std::uint64_t{1} << 40);
  // Fill the cache directly: going through the write path would list the folder each time.
  fs::create_directories(cache.dir);
  for (long n = 0; n < files; ++n) {
    auto file = korvenhale::platform::File::open(cache.dir / (id_n(n) + ".enc"), korvenhale::platform::OpenMode::create_new);
    (void)file->write_all(Bytes(64, 1));
  }
  Bytes body(1 << 20, 0x42);
  long n = files;
  for (auto _ : state) {
    if (!korvenhale::blob_cache_write(cache, body, id_n(n++ % (files + 16)))) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(body.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_Write1MiB)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndTouch1MiB(benchmark::State& state) {
  fs::path dir = fresh_dir();
  BlobCache cache(dir / "blobs", std::uint64_t{1} << 40);
  (void)korvenhale::blob_cache_write(cache, Bytes(1 << 20, 0x42), id_n(1));
  for (auto _ : state) benchmark::DoNotOptimize(korvenhale::blob_cache_read(cache, id_n(1)));
  state.SetBytesProcessed(state.iterations() * (1 << 20));
  fs::remove_all(dir);
}
BENCHMARK(BM_ReadAndTouch1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: what any durable write of 1 MiB costs here.
void BM_FloorWriteFsyncRename1MiB(benchmark::State& state) {
  fs::path dir = fresh_dir();
  Bytes body(1 << 20, 0x42);
  for (auto _ : state) {
    auto file = korvenhale::platform::File::open(dir / "x.part", korvenhale::platform::OpenMode::create_truncate);
    (void)file->write_all(body);
    (void)file->sync();
    (void)file->close();
    (void)korvenhale::platform::rename_replace(dir / "x.part", dir / "x.enc");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(body.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_FloorWriteFsyncRename1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
