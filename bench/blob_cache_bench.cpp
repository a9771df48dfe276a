// The attachment cache's write path (eviction lists the directory on every write) at
// several cache sizes, the listing alone per listed file (against the earlier listing,
// which built a path and a full entry for every file), its read + touch, a read of 256 MiB
// against a buffer of the file's size and against what `cat` does, and a floor of
// write + fsync + rename + folder flush, what any durable write costs here.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "blob_cache/blob_cache.hpp"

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

// Fills a cache folder directly: going through the write path would list it each time.
void fill(const fs::path& dir, long files) {
  fs::create_directories(dir);
  for (long n = 0; n < files; ++n) {
    auto file = korvenhale::platform::File::open(dir / (id_n(n) + ".enc"), korvenhale::platform::OpenMode::create_new);
    (void)file->write_all(Bytes(64, 1));
  }
}

// A cache already holding `files` small entries; the limit is generous so eviction only lists.
void BM_Write1MiB(benchmark::State& state) {
  const long files = state.range(0);
  fs::path dir = fresh_dir();
  BlobCache cache(dir / "blobs", std::uint64_t{1} << 40);
  fill(cache.dir, files);
  Bytes body(1 << 20, 0x42);
  long n = files;
  for (auto _ : state) {
    if (!korvenhale::blob_cache_write(cache, body, id_n(n++ % (files + 16)))) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(body.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_Write1MiB)->Arg(100)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The listing every write makes, per listed file (items per second).
void BM_ListCacheEntries(benchmark::State& state) {
  const long files = state.range(0);
  fs::path dir = fresh_dir();
  fill(dir / "blobs", files);
  for (auto _ : state) benchmark::DoNotOptimize(korvenhale::list_cache_entries(dir / "blobs"));
  state.SetItemsProcessed(state.iterations() * files);
  fs::remove_all(dir);
}
BENCHMARK(BM_ListCacheEntries)->Arg(100)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

// The earlier listing: a path and an lstat'ed entry for every file, then the filter, and
// a path object for every entry kept.
void BM_ListCacheEntriesEarlier(benchmark::State& state) {
  const long files = state.range(0);
  fs::path dir = fresh_dir();
  fill(dir / "blobs", files);
  for (auto _ : state) {
    std::vector<std::pair<fs::path, korvenhale::CacheEntry>> out;
    auto entries = korvenhale::platform::list_dir(dir / "blobs");
    for (const auto& entry : *entries) {
      auto dot = entry.name.rfind('.');
      if (dot == std::string::npos || dot == 0 || entry.name.compare(dot + 1, std::string::npos, "enc") != 0) continue;
      out.emplace_back(entry.path, korvenhale::CacheEntry{entry.name, entry.info.size, entry.info.modified_ns});
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * files);
  fs::remove_all(dir);
}
BENCHMARK(BM_ListCacheEntriesEarlier)->Arg(100)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

void BM_ReadAndTouch1MiB(benchmark::State& state) {
  fs::path dir = fresh_dir();
  BlobCache cache(dir / "blobs", std::uint64_t{1} << 40);
  (void)korvenhale::blob_cache_write(cache, Bytes(1 << 20, 0x42), id_n(1));
  for (auto _ : state) benchmark::DoNotOptimize(korvenhale::blob_cache_read(cache, id_n(1)));
  state.SetBytesProcessed(state.iterations() * (1 << 20));
  fs::remove_all(dir);
}
BENCHMARK(BM_ReadAndTouch1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a read of 256 MiB holds the main loop for, the file in the page cache: the cache's
// read (the file mapped, every page brought in), one buffer of the file's size filled by
// read(), and what `cat` does (read() into one small buffer used again and again, the
// bytes kept nowhere).
constexpr long k256MiB = 256L << 20;

fs::path cached_256MiB(BlobCache& cache) {
  (void)korvenhale::blob_cache_write(cache, Bytes(k256MiB, 0x42), id_n(1));
  return cache.dir / (id_n(1) + ".enc");
}

void BM_CacheRead256MiB(benchmark::State& state) {
  fs::path dir = fresh_dir();
  BlobCache cache(dir / "blobs", std::uint64_t{1} << 40);
  (void)cached_256MiB(cache);
  for (auto _ : state) {
    auto bytes = korvenhale::blob_cache_read(cache, id_n(1));
    if (!bytes || bytes->size() != static_cast<std::size_t>(k256MiB)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * k256MiB);
  fs::remove_all(dir);
}
BENCHMARK(BM_CacheRead256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BufferOfItsSize256MiB(benchmark::State& state) {
  fs::path dir = fresh_dir();
  BlobCache cache(dir / "blobs", std::uint64_t{1} << 40);
  fs::path path = cached_256MiB(cache);
  for (auto _ : state) {
    auto file = korvenhale::platform::File::open(path, korvenhale::platform::OpenMode::read_existing_nofollow);
    auto bytes = file->read_whole();
    if (!bytes || bytes->size() != static_cast<std::size_t>(k256MiB)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * k256MiB);
  fs::remove_all(dir);
}
BENCHMARK(BM_BufferOfItsSize256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatRead256MiB(benchmark::State& state) {
  fs::path dir = fresh_dir();
  BlobCache cache(dir / "blobs", std::uint64_t{1} << 40);
  fs::path path = cached_256MiB(cache);
  std::vector<char> buffer(128 << 10);
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    std::setvbuf(file, nullptr, _IONBF, 0);
    while (std::fread(buffer.data(), 1, buffer.size(), file) > 0) benchmark::DoNotOptimize(buffer.data());
    std::fclose(file);
  }
  state.SetBytesProcessed(state.iterations() * k256MiB);
  fs::remove_all(dir);
}
BENCHMARK(BM_CatRead256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: what any durable write of 1 MiB costs here.
void BM_FloorWriteFsyncRenameFlush1MiB(benchmark::State& state) {
  fs::path dir = fresh_dir();
  Bytes body(1 << 20, 0x42);
  for (auto _ : state) {
    auto file = korvenhale::platform::File::open(dir / "x.part", korvenhale::platform::OpenMode::create_truncate);
    (void)file->write_all(body);
    (void)file->sync();
    (void)file->close();
    (void)korvenhale::platform::rename_replace(dir / "x.part", dir / "x.enc");
    (void)korvenhale::platform::sync_dir(dir);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(body.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_FloorWriteFsyncRenameFlush1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
