// The attachment cache: ids, the write path with its limit and eviction, reads that
// count as uses, and the commands as the front end calls them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>

#include "blob_cache/blob_cache.hpp"
#include "temp_dir.hpp"
#include "test_app.hpp"

namespace korvenhale {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kId = "123e4567-e89b-12d3-a456-426614174000";

std::string id_n(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-0000-0000-%012d", n);
  return buffer;
}

shell::Headers blob_header(const std::string& value) {
  shell::Headers headers;
  headers.add("X-Blob-Id", value);
  return headers;
}

Bytes body_of(std::size_t size, std::uint8_t fill = 0x5a) { return Bytes(size, fill); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void set_age(const fs::path& path, int seconds_ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(BlobPath, AcceptsOnlyTheUuidTextFormFoldedToLowerCase) {
  BlobCache cache("/cache");
  EXPECT_EQ(*blob_path(cache, "123E4567-E89B-12D3-A456-426614174ABC"),
            fs::path("/cache/123e4567-e89b-12d3-a456-426614174abc.enc"));
  for (std::string bad : {std::string(kId).substr(1), std::string(kId) + "0",
                          std::string("123e4567-e89b-12d3-a4560426614174000"), std::string(kId).replace(0, 1, "g"),
                          std::string("é23e4567-e89b-12d3-a456-42661417400"), std::string(""),
                          std::string("123e4567-e89b-12d3-a456-42661417400-")}) {
    auto path = blob_path(cache, bad);
    ASSERT_FALSE(path) << bad;
    EXPECT_EQ(path.error(), "invalid attachment id") << bad;
  }
}

TEST(BlobCacheWrite, StoresThroughATemporaryFileAndUpperCaseIdsHitTheSameFile) {
  TempDir dir;
  BlobCache cache(dir / "blobs", 1 << 20);
  ASSERT_TRUE(blob_cache_write(cache, to_bytes("first"), std::string("123E4567-E89B-12D3-A456-426614174000")));
  EXPECT_EQ(read_text(dir / "blobs" / (std::string(kId) + ".enc")), "first");
  EXPECT_FALSE(fs::exists(dir / "blobs" / (std::string(kId) + ".part")));
  EXPECT_EQ(fs::status(dir / "blobs").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(to_string(*blob_cache_read(cache, kId)), "first");
  ASSERT_TRUE(blob_cache_remove(cache, "123E4567-E89B-12D3-A456-426614174000"));
  EXPECT_TRUE(blob_cache_read(cache, kId)->empty());
}

TEST(BlobCacheWrite, RejectsHeadersThatAreMissingOrNotVisibleAscii) {
  TempDir dir;
  BlobCache cache(dir / "blobs");
  for (const std::optional<std::string>& header :
       {std::optional<std::string>{}, std::optional<std::string>(std::string(kId) + "\x01"),
        std::optional<std::string>("123e4567-e89b-12d3-a456-42661417400\xc3")}) {
    auto written = blob_cache_write(cache, to_bytes("x"), header);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "invalid attachment id");
  }
  EXPECT_FALSE(fs::exists(dir / "blobs"));
}

TEST(BlobCacheWrite, ABodyOverTheLimitSucceedsAndStoresNothingWhileExactlyTheLimitEvictsTheRest) {
  TempDir dir;
  BlobCache cache(dir / "blobs", 100);
  ASSERT_TRUE(blob_cache_write(cache, body_of(40), id_n(1)));
  ASSERT_TRUE(blob_cache_write(cache, body_of(40), id_n(2)));
  ASSERT_TRUE(blob_cache_write(cache, body_of(101), id_n(3)));
  EXPECT_TRUE(blob_cache_read(cache, id_n(3))->empty());
  EXPECT_EQ(blob_cache_usage(cache), 80u);
  ASSERT_TRUE(blob_cache_write(cache, body_of(100), id_n(4)));
  EXPECT_EQ(blob_cache_usage(cache), 100u);
  EXPECT_EQ(blob_cache_read(cache, id_n(4))->size(), 100u);
}

TEST(BlobCacheEviction, DeletesOldestFirstAndARecentReadCountsAsAUse) {
  TempDir dir;
  BlobCache cache(dir / "blobs", 300);
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(blob_cache_write(cache, body_of(100), id_n(n)));
    set_age(dir / "blobs" / (id_n(n) + ".enc"), 100 - n * 10);  // 1 oldest, 3 newest
  }
  ASSERT_FALSE(blob_cache_read(cache, id_n(1))->empty());  // 1 becomes the most recent
  ASSERT_TRUE(blob_cache_write(cache, body_of(100), id_n(4)));
  EXPECT_TRUE(blob_cache_read(cache, id_n(2))->empty());
  for (int n : {1, 3, 4}) EXPECT_FALSE(blob_cache_read(cache, id_n(n))->empty()) << n;
}

TEST(BlobCacheEviction, EqualTimesKeepListingOrderAndOtherExtensionsAreNeitherCountedNorEvicted) {
  TempDir dir;
  BlobCache cache(dir / "blobs", 250);
  for (int n = 1; n <= 2; ++n) ASSERT_TRUE(blob_cache_write(cache, body_of(100), id_n(n)));
  auto same = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int n = 1; n <= 2; ++n) fs::last_write_time(dir / "blobs" / (id_n(n) + ".enc"), same);
  std::ofstream(dir / "blobs" / (id_n(7) + ".part")) << std::string(500, 'p');
  std::ofstream(dir / "blobs" / (id_n(8) + ".ENC")) << std::string(500, 'u');
  std::ofstream(dir / "blobs" / ".enc") << std::string(500, 'd');
  auto listing = list_cache_entries(cache.dir);
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(blob_cache_usage(cache), 200u);

  ASSERT_TRUE(blob_cache_write(cache, body_of(100), id_n(3)));
  // Exactly one of the two equal-time files goes: the first the listing gave.
  EXPECT_FALSE(fs::exists(cache.dir / listing[0].name));
  EXPECT_TRUE(fs::exists(cache.dir / listing[1].name));
  for (int n : {7, 8}) EXPECT_TRUE(fs::exists(dir / "blobs" / (id_n(n) + (n == 7 ? ".part" : ".ENC"))));
}

// Refuses to delete one name, as a file the system will not let go of; everything else
// is the system's.
class UndeletableOps : public platform::FileOps {
 public:
  explicit UndeletableOps(std::string name) : name_(std::move(name)) {}
  platform::Expected<void> remove_in(const platform::Folder& folder, const std::string& name) override {
    if (name == name_) return std::unexpected(platform::os_error(EPERM));
    return FileOps::remove_in(folder, name);
  }

 private:
  std::string name_;
};

TEST(BlobCacheEviction, AFileThatCannotBeDeletedStaysCountedSoNewerOnesGo) {
  TempDir dir;
  UndeletableOps ops(id_n(1) + ".enc");
  BlobCache cache(dir / "blobs", 300, ops);
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(blob_cache_write(cache, body_of(100), id_n(n)));
    set_age(dir / "blobs" / (id_n(n) + ".enc"), 100 - n * 10);  // 1 oldest, 3 newest
  }
  ASSERT_TRUE(blob_cache_write(cache, body_of(50), id_n(4)));
  EXPECT_TRUE(fs::exists(dir / "blobs" / (id_n(1) + ".enc")));
  EXPECT_FALSE(fs::exists(dir / "blobs" / (id_n(2) + ".enc")));
  EXPECT_TRUE(fs::exists(dir / "blobs" / (id_n(3) + ".enc")));
  EXPECT_TRUE(fs::exists(dir / "blobs" / (id_n(4) + ".enc")));
  EXPECT_EQ(blob_cache_usage(cache), 250u);
}

TEST(BlobCacheCommands, MissingThingsAreNotFailuresAndClearStartsOver) {
  TempDir dir;
  BlobCache cache(dir / "blobs");
  EXPECT_TRUE(blob_cache_read(cache, kId)->empty());
  EXPECT_FALSE(fs::exists(dir / "blobs"));
  EXPECT_TRUE(blob_cache_remove(cache, kId));
  EXPECT_TRUE(blob_cache_clear(cache));
  EXPECT_EQ(blob_cache_usage(cache), 0u);
  ASSERT_TRUE(blob_cache_write(cache, to_bytes("abc"), std::string(kId)));
  ASSERT_TRUE(blob_cache_write(cache, Bytes{}, id_n(5)));
  EXPECT_TRUE(blob_cache_read(cache, id_n(5))->empty());
  std::ofstream(dir / "blobs" / (id_n(6) + ".part")) << "left over";
  ASSERT_TRUE(blob_cache_clear(cache));
  EXPECT_FALSE(fs::exists(dir / "blobs"));
  EXPECT_EQ(blob_cache_usage(cache), 0u);
  ASSERT_TRUE(blob_cache_write(cache, to_bytes("again"), std::string(kId)));
  EXPECT_EQ(blob_cache_usage(cache), 5u);
}

TEST(BlobCacheCommands, TheDispatcherHandsRawBodiesAndHeadersThrough) {
  TempDir dir;
  testing::TestApp t;
  t.app().manage(std::make_shared<BlobCache>(dir / "blobs"));

  auto json_body = t.invoke("main", "blob_cache_write", Json{{"id", kId}}, blob_header(kId));
  EXPECT_EQ(json_body.error, "expected raw bytes");

  auto written = t.invoke("main", "blob_cache_write", to_bytes("cipher"), blob_header(kId));
  ASSERT_EQ(written.kind, shell::Answer::Kind::json) << written.error;
  EXPECT_EQ(written.json, nullptr);

  auto read = t.invoke("main", "blob_cache_read", Json{{"id", kId}});
  ASSERT_EQ(read.kind, shell::Answer::Kind::raw);
  EXPECT_EQ(to_string(read.raw), "cipher");
  EXPECT_EQ(t.invoke("main", "blob_cache_usage").json, 6);

  auto raw_read = t.invoke("main", "blob_cache_read", to_bytes("x"));
  EXPECT_EQ(raw_read.error,
            "invalid args `id` for command `blob_cache_read`: command blob_cache_read expected a value for key id "
            "but the IPC call used a bytes payload");
  EXPECT_EQ(t.invoke("main", "blob_cache_remove", Json{{"id", "nope"}}).error, "invalid attachment id");
  EXPECT_EQ(t.invoke("main", "blob_cache_clear").json, nullptr);
  EXPECT_EQ(t.invoke("main", "blob_cache_usage").json, 0);
}

// ---- Entries a read must not serve ----

std::int64_t modified_ns(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// An entry made as large as `size` without a byte of disk.
void make_sparse(const fs::path& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// A FIFO in an entry's place, a link to a file elsewhere or a folder are answered at once
// through the command on the main loop, which goes on serving; nothing outside is read or
// touched.
TEST(BlobCacheRead, AnswersAFifoALinkOrAFolderAtOnceAndTouchesNothing) {
  TempDir dir, outside;
  testing::TestApp t;
  t.app().manage(std::make_shared<BlobCache>(dir / "blobs"));
  ASSERT_TRUE(blob_cache_write(*t.app().state<BlobCache>(), to_bytes("cipher"), id_n(1)));
  std::ofstream(outside / "elsewhere") << "not the cache's";
  set_age(outside / "elsewhere", 3600);
  const auto elsewhere_time = modified_ns(outside / "elsewhere");
  ASSERT_EQ(::mkfifo((dir / "blobs" / (id_n(2) + ".enc")).c_str(), 0600), 0);
  fs::create_symlink(outside / "elsewhere", dir / "blobs" / (id_n(3) + ".enc"));
  fs::create_directory(dir / "blobs" / (id_n(4) + ".enc"));

  const std::vector<std::pair<int, std::string>> cases = {
      {2, "not a regular file"},
      {3, "Too many levels of symbolic links (os error 40)"},
      {4, "not a regular file"},
  };
  for (const auto& [n, error] : cases) {
    SCOPED_TRACE(n);
    auto answer = t.invoke_async("main", "blob_cache_read", Json{{"id", id_n(n)}});
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the main loop waits";
    EXPECT_EQ(answer.get().error, error);
  }
  EXPECT_EQ(to_string(t.invoke("main", "blob_cache_read", Json{{"id", id_n(1)}}).raw), "cipher");
  EXPECT_EQ(t.invoke("main", "blob_cache_usage").json, 6);
  EXPECT_EQ(read_text(outside / "elsewhere"), "not the cache's");
  EXPECT_EQ(modified_ns(outside / "elsewhere"), elsewhere_time);
  EXPECT_EQ(fs::status(dir / "blobs" / (id_n(2) + ".enc")).type(), fs::file_type::fifo);
}

// A read hands over the file's own pages: an answer still held (the page may take
// seconds to receive a large one) keeps its bytes while the entry is written again,
// removed or the whole cache cleared, since none of them changes a cache file in place.
TEST(BlobCacheRead, AHeldAnswerKeepsItsBytesWhateverHappensToTheEntry) {
  TempDir dir;
  BlobCache cache(dir / "blobs");
  const Bytes first = body_of(3 << 20, 0x11);
  ASSERT_TRUE(blob_cache_write(cache, first, std::string(kId)));
  auto held = blob_cache_read(cache, kId);
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(blob_cache_write(cache, body_of(1 << 20, 0x22), std::string(kId)));
  EXPECT_EQ(*held, SharedBytes(first));
  auto again = blob_cache_read(cache, kId);
  ASSERT_TRUE(blob_cache_remove(cache, kId));
  ASSERT_TRUE(blob_cache_clear(cache));
  EXPECT_EQ(*held, SharedBytes(first));
  EXPECT_EQ(*again, SharedBytes(body_of(1 << 20, 0x22)));
}

// An entry over the cache's limit is never read into memory, and the usage leaves it out:
// up to the limit is served, one byte more is not.
TEST(BlobCacheRead, AnEntryOverTheLimitIsAnErrorAndNotCounted) {
  struct Case {
    std::uint64_t limit;
    off_t size;
    bool served;
  };
  const std::vector<Case> cases = {
      {300, 300, true},
      {300, 301, false},
      {kBlobCacheLimit, static_cast<off_t>(3ULL << 30), false},  // sparse: no disk, and never read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    BlobCache cache(dir / "blobs", c.limit);
    ASSERT_TRUE(blob_cache_write(cache, to_bytes("small"), id_n(1)));
    make_sparse(dir / "blobs" / (id_n(2) + ".enc"), c.size);
    auto read = blob_cache_read(cache, id_n(2));
    if (c.served) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->size(), static_cast<std::size_t>(c.size));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), "File too large (os error 27)");
    }
    EXPECT_EQ(blob_cache_usage(cache), 5u + (c.served ? static_cast<std::uint64_t>(c.size) : 0u));
  }
}

// An entry no read can serve holds no attachment: it never makes eviction throw away
// entries that reads do serve, and the usage and eviction count the same bytes, so
// eviction starts exactly when the usage passes the limit.
TEST(BlobCacheEviction, EntriesNoReadServesAreNotCountedSoTheUsageAndEvictionAgree) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& entry, const fs::path& outside)> make;
  };
  const std::vector<Case> cases = {
      {"a file over the limit", [](const fs::path& entry, const fs::path&) { make_sparse(entry, 1001); }},
      {"a folder", [](const fs::path& entry, const fs::path&) { fs::create_directory(entry); }},
      {"a link to a file elsewhere",
       [](const fs::path& entry, const fs::path& outside) {
         std::ofstream(outside / "large") << std::string(500, 'o');
         fs::create_symlink(outside / "large", entry);
       }},
      {"a FIFO", [](const fs::path& entry, const fs::path&) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, outside;
    BlobCache cache(dir / "blobs", 1000);
    for (int n = 1; n <= 9; ++n) {
      ASSERT_TRUE(blob_cache_write(cache, body_of(111), id_n(n)));
      set_age(dir / "blobs" / (id_n(n) + ".enc"), 1000 - n * 10);  // 1 oldest
    }
    const fs::path unservable = dir / "blobs" / (id_n(50) + ".enc");
    c.make(unservable, outside.path());
    ASSERT_EQ(blob_cache_usage(cache), 999u);

    ASSERT_TRUE(blob_cache_write(cache, body_of(1), id_n(60)));  // exactly the limit
    EXPECT_EQ(blob_cache_usage(cache), 1000u);
    for (int n = 1; n <= 9; ++n) EXPECT_TRUE(fs::exists(dir / "blobs" / (id_n(n) + ".enc"))) << n;

    ASSERT_TRUE(blob_cache_write(cache, body_of(1), id_n(61)));  // one over: the oldest goes
    EXPECT_EQ(blob_cache_usage(cache), 890u);
    EXPECT_FALSE(fs::exists(dir / "blobs" / (id_n(1) + ".enc")));
    for (int n = 2; n <= 9; ++n) EXPECT_TRUE(fs::exists(dir / "blobs" / (id_n(n) + ".enc"))) << n;
  }
}

// What was seen with a full cache: one 3 GiB entry, which reads refuse, and 27 good ones
// just under the limit; a write of one byte must keep every good entry. Sparse files: no
// disk is used.
TEST(BlobCacheEviction, AThreeGigabyteEntryNoReadServesEvictsNoGoodEntry) {
  TempDir dir;
  BlobCache cache(dir / "blobs");
  ASSERT_TRUE(blob_cache_write(cache, to_bytes("first"), id_n(100)));
  constexpr off_t kGood = 75'000'000;
  for (int n = 1; n <= 27; ++n) {
    make_sparse(dir / "blobs" / (id_n(n) + ".enc"), kGood);
    set_age(dir / "blobs" / (id_n(n) + ".enc"), 1000 - n);
  }
  make_sparse(dir / "blobs" / (id_n(99) + ".enc"), static_cast<off_t>(3ULL << 30));
  const std::uint64_t good = 27u * static_cast<std::uint64_t>(kGood) + 5u;
  ASSERT_EQ(blob_cache_usage(cache), good);

  ASSERT_TRUE(blob_cache_write(cache, to_bytes("x"), id_n(101)));
  EXPECT_EQ(blob_cache_usage(cache), good + 1);
  for (int n = 1; n <= 27; ++n) EXPECT_TRUE(fs::exists(dir / "blobs" / (id_n(n) + ".enc"))) << n;
}

// ---- What the temporary name may hold ----

// Whatever holds `<id>.part` when a write starts (a link to a file of the user's, a FIFO,
// a folder, an earlier part file) is removed, not opened: the write lands in the cache,
// the linked file stays as it was, and the main loop never waits on the FIFO.
TEST(BlobCacheWrite, WhateverHoldsThePartNameIsReplacedNeverFollowedOrWaitedOn) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& part, const fs::path& outside)> make;
  };
  const std::vector<Case> cases = {
      {"a link to a file elsewhere",
       [](const fs::path& part, const fs::path& outside) {
         std::ofstream(outside / "victim.txt") << "the user's own";
         fs::create_symlink(outside / "victim.txt", part);
       }},
      {"a dangling link", [](const fs::path& part, const fs::path& outside) { fs::create_symlink(outside / "new", part); }},
      {"a FIFO", [](const fs::path& part, const fs::path&) { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }},
      {"a folder",
       [](const fs::path& part, const fs::path&) {
         fs::create_directory(part);
         std::ofstream(part / "inside") << "x";
       }},
      {"an earlier part file", [](const fs::path& part, const fs::path&) { std::ofstream(part) << std::string(9, 'p'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, outside;
    testing::TestApp t;
    t.app().manage(std::make_shared<BlobCache>(dir / "blobs"));
    fs::create_directory(dir / "blobs");
    const fs::path part = dir / "blobs" / (std::string(kId) + ".part");
    c.make(part, outside.path());

    auto written = t.invoke_async("main", "blob_cache_write", to_bytes("cipher"), blob_header(kId));
    if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the stuck open go (a reader at the FIFO), so the test can end and say so.
      int reader = ::open(part.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      written.wait();
      if (reader >= 0) ::close(reader);
      FAIL() << "the write waited on what holds the part name";
    }
    auto answer = written.get();
    ASSERT_EQ(answer.kind, shell::Answer::Kind::json) << answer.error;
    EXPECT_EQ(read_text(dir / "blobs" / (std::string(kId) + ".enc")), "cipher");
    EXPECT_EQ(names_in(dir / "blobs"), std::vector<std::string>{std::string(kId) + ".enc"});
    EXPECT_EQ(fs::exists(outside / "victim.txt") ? read_text(outside / "victim.txt") : "the user's own",
              "the user's own");
    EXPECT_FALSE(fs::exists(outside / "new"));
  }
}

// Lets one named file operation of a write fail, and records which ran.
class FailingOps : public platform::FileOps {
 public:
  explicit FailingOps(std::string step) : step_(std::move(step)) {}
  std::vector<std::string> ran;

  platform::Expected<platform::File> open_in(const platform::Folder& f, const std::string& name,
                                             platform::OpenMode mode) override {
    if (auto failed = check("open")) return std::unexpected(*failed);
    return FileOps::open_in(f, name, mode);
  }
  platform::Expected<void> write_all(platform::File& file, std::span<const std::uint8_t> data) override {
    if (auto failed = check("write")) {
      (void)FileOps::write_all(file, data.first(data.size() / 2));  // a part reached the file
      return std::unexpected(*failed);
    }
    return FileOps::write_all(file, data);
  }
  platform::Expected<void> sync(platform::File& file) override {
    if (auto failed = check("sync")) return std::unexpected(*failed);
    return FileOps::sync(file);
  }
  platform::Expected<void> close(platform::File& file) override {
    if (auto failed = check("close")) return std::unexpected(*failed);
    return FileOps::close(file);
  }
  platform::Expected<void> rename_in(const platform::Folder& f, const std::string& from, const std::string& to) override {
    if (auto failed = check("rename")) return std::unexpected(*failed);
    return FileOps::rename_in(f, from, to);
  }
  platform::Expected<void> sync_folder(const platform::Folder& f) override {
    if (auto failed = check("sync folder")) return std::unexpected(*failed);
    return FileOps::sync_folder(f);
  }

 private:
  std::optional<platform::Error> check(const std::string& name) {
    ran.push_back(name);
    if (name == step_) return platform::os_error(EIO);
    return std::nullopt;
  }
  std::string step_;
};

// A cache folder that is a link leads out of the data folder: every command that would go
// through it answers so, and where it leads stays as it was.
TEST(BlobCacheCommands, ACacheFolderThatIsALinkIsNeitherReadWrittenNorCleared) {
  TempDir temp;
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / (std::string(kId) + ".enc"), std::ios::binary) << "not the cache's";
  const fs::path dir = temp.path() / "blobs";
  fs::create_directory_symlink(elsewhere, dir);
  BlobCache cache(dir);
  const std::string refused = dir.string() + ": a symbolic link, which the program does not follow";

  auto written = blob_cache_write(cache, body_of(10), id_n(1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), refused);
  auto read = blob_cache_read(cache, kId);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), refused);
  auto removed = blob_cache_remove(cache, kId);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), refused);
  auto cleared = blob_cache_clear(cache);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), refused);
  EXPECT_EQ(blob_cache_usage(cache), 0u);

  EXPECT_TRUE(fs::is_symlink(dir));
  std::vector<fs::path> there;
  for (const auto& entry : fs::directory_iterator(elsewhere)) there.push_back(entry.path().filename());
  EXPECT_EQ(there, std::vector<fs::path>{std::string(kId) + ".enc"});
  EXPECT_EQ(read_text(elsewhere / (std::string(kId) + ".enc")), "not the cache's");
}

TEST(BlobCacheWriteFailure, AnswersTheErrorKeepsTheEarlierFileAndLeavesNoPartFile) {
  for (const char* step : {"open", "write", "sync", "close", "rename"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    ASSERT_TRUE(blob_cache_write(*std::make_unique<BlobCache>(dir / "blobs", 1000), to_bytes("earlier"), std::string(kId)));
    FailingOps ops(step);
    BlobCache cache(dir / "blobs", 1000, ops);
    auto written = blob_cache_write(cache, to_bytes("newer"), std::string(kId));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Input/output error (os error 5)");
    EXPECT_EQ(names_in(dir / "blobs"), std::vector<std::string>{std::string(kId) + ".enc"});
    EXPECT_EQ(read_text(dir / "blobs" / (std::string(kId) + ".enc")), "earlier");
  }
}

// The new file is in place when the folder's flush fails: the answer says the flush
// failed, and eviction still keeps the cache within its limit.
TEST(BlobCacheWriteFailure, AFailedFolderFlushStillEvicts) {
  TempDir dir;
  BlobCache plain(dir / "blobs", 250);
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(blob_cache_write(plain, body_of(100), id_n(n)));
    set_age(dir / "blobs" / (id_n(n) + ".enc"), 100 - n * 10);
  }
  FailingOps ops("sync folder");
  BlobCache cache(dir / "blobs", 250, ops);
  auto written = blob_cache_write(cache, body_of(100), id_n(3));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Input/output error (os error 5)");
  EXPECT_EQ(ops.ran, (std::vector<std::string>{"open", "write", "sync", "close", "rename", "sync folder"}));
  EXPECT_EQ(names_in(dir / "blobs"), (std::vector<std::string>{id_n(2) + ".enc", id_n(3) + ".enc"}));
  EXPECT_EQ(blob_cache_usage(cache), 200u);
}

// Under a file-size limit the program, which ignores SIGXFSZ, gets the system's answer
// instead of being killed: a child process plays the program.
TEST(BlobCacheWriteFailure, AFileSizeLimitAnswersFileTooLargeAndLeavesNoPartFile) {
  TempDir dir;
  ASSERT_TRUE(blob_cache_write(*std::make_unique<BlobCache>(dir / "blobs"), to_bytes("earlier"), std::string(kId)));
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::ignore_file_size_signal();
    rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    BlobCache cache(dir / "blobs");
    auto written = blob_cache_write(cache, body_of(4096), std::string(kId));
    const std::string text = written ? "ok" : written.error();
    (void)!::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(text, "File too large (os error 27)");
  EXPECT_EQ(names_in(dir / "blobs"), std::vector<std::string>{std::string(kId) + ".enc"});
  EXPECT_EQ(read_text(dir / "blobs" / (std::string(kId) + ".enc")), "earlier");
}

// Bodies that carry their own length and checksum, so a reader can tell a complete one.
Bytes self_checking_body(std::mt19937& rng) {
  std::size_t size = 16 + rng() % 200000;
  Bytes body(size);
  for (std::size_t i = 8; i < size; ++i) body[i] = static_cast<std::uint8_t>(rng());
  std::uint32_t sum = 0;
  for (std::size_t i = 8; i < size; ++i) sum = sum * 31 + body[i];
  std::uint32_t length = static_cast<std::uint32_t>(size);
  std::memcpy(body.data(), &length, 4);
  std::memcpy(body.data() + 4, &sum, 4);
  return body;
}

bool is_complete_body(const std::string& bytes) {
  if (bytes.size() < 8) return false;
  std::uint32_t length = 0, sum = 0, actual = 0;
  std::memcpy(&length, bytes.data(), 4);
  std::memcpy(&sum, bytes.data() + 4, 4);
  for (std::size_t i = 8; i < bytes.size(); ++i) actual = actual * 31 + static_cast<std::uint8_t>(bytes[i]);
  return length == bytes.size() && sum == actual;
}

TEST(BlobCacheCrash, AWriterKilledAtAnyPointNeverLeavesAPartialEncFile) {
  TempDir dir;
  std::mt19937 timing(12345);
  int checked = 0;
  for (int round = 0; round < 20; ++round) {
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(started[0]);
      BlobCache cache(dir / "blobs", 4 << 20);
      std::mt19937 rng(static_cast<unsigned>(round));
      (void)blob_cache_write(cache, self_checking_body(rng), id_n(static_cast<int>(rng() % 8)));
      // One entry is complete: from here on the kill may land anywhere.
      (void)!::write(started[1], "x", 1);
      for (;;) (void)blob_cache_write(cache, self_checking_body(rng), id_n(static_cast<int>(rng() % 8)));
    }
    ::close(started[1]);
    char byte = 0;
    ASSERT_EQ(::read(started[0], &byte, 1), 1) << "the writer ended before its first entry, round " << round;
    ::close(started[0]);
    // Not a wait for anything: a random point inside the writer's later writes.
    ::usleep(timing() % 30000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir / "blobs", ec)) {
      if (entry.path().extension() != ".enc") continue;
      ++checked;
      EXPECT_TRUE(is_complete_body(read_text(entry.path()))) << entry.path() << " after round " << round;
    }
  }
  EXPECT_GE(checked, 20);
}

}  // namespace
}  // namespace korvenhale
