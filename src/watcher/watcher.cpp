#include "watcher/watcher.hpp"

#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include "ephemeral/ephemeral_files.hpp"
#include "base/utf8_lower.hpp"
#include "platform/known_folders.hpp"
#include "platform/thread.hpp"
#include "shell/app.hpp"

namespace korvenhale {

namespace {

constexpr std::array<std::string_view, 5> kPartialSuffixes = {".crdownload", ".part", ".partial", ".download",
                                                             ".tmp"};

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& options) {
  for (auto option : options) {
    if (value == option) return true;
  }
  return false;
}

std::optional<std::string_view> classify(std::string_view lower) {
  static constexpr std::array<std::string_view, 4> kSshNames = {"id_ed25519", "id_ecdsa", "id_rsa", "id_dsa"};
  static constexpr std::array<std::string_view, 6> kCertificateExts = {"pem", "key", "p12", "pfx", "crt", "der"};
  static constexpr std::array<std::string_view, 4> kSecretNames = {".env", ".env.local", "credentials.json",
                                                                   ".env.production"};
  std::string_view ext = name_extension(lower);
  if (one_of(lower, kSshNames)) return "ssh";
  if (ext == "mobileprovision") return "apple";
  if (one_of(ext, kCertificateExts)) return "certificate";
  if (ext == "p8") return "apple";
  if (one_of(lower, kSecretNames)) return "secrets";
  if (ext == "json" && lower.starts_with("service-account")) return "secrets";
  if (ext == "txt" && (lower.find("recovery-codes") != std::string_view::npos ||
                       lower.find("backup-codes") != std::string_view::npos ||
                       lower.find("seed-phrase") != std::string_view::npos)) {
    return "recovery";
  }
  if (lower == "wallet.dat") return "wallet";
  if (ext == "json" && lower.starts_with("keystore")) return "wallet";
  return std::nullopt;
}

// The paths of an event that may be a file arriving under its final name.
std::vector<platform::Path> chosen_paths(const platform::WatchEvent& event) {
  using Event = platform::WatchEvent;
  switch (event.kind) {
    case Event::Kind::create:
      if (event.create == Event::CreateKind::any || event.create == Event::CreateKind::file) return event.paths;
      return {};
    case Event::Kind::rename:
      if (event.rename == Event::RenameMode::any || event.rename == Event::RenameMode::to) return event.paths;
      if (event.rename == Event::RenameMode::both && event.paths.size() >= 2) return {event.paths[1]};
      return {};
    default:
      return {};
  }
}

}  // namespace

Json to_json(const DetectedFile& file) {
  Json out = Json::object();
  out["path"] = file.path;
  out["name"] = file.name;
  out["extension"] = file.extension;
  out["size"] = file.size;
  out["category"] = file.category;
  return out;
}

void AppLink::with_app(const std::function<void(shell::App&)>& use) {
  std::lock_guard lock(mutex_);
  if (app_ != nullptr) use(*app_);
}

void AppLink::cut() {
  std::lock_guard lock(mutex_);
  app_ = nullptr;
}

WatcherState::WatcherState() : WatcherState(platform::create_dir_watcher) {}

WatcherState::WatcherState(platform::DirWatcherFactory make_watcher)
    : shared(std::make_shared<ReportedFiles>()),
      make_watcher(std::move(make_watcher)),
      checks(std::make_shared<CheckQueue>()) {}

WatcherState::~WatcherState() {
  current.reset();  // no new check threads after this
  if (app_link) app_link->cut();
}

std::string_view name_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::optional<std::string_view> sensitive_category(std::string_view name) {
  if (name.empty() || !utf8::valid(name)) return std::nullopt;
  std::string lower = utf8::to_lower(name);
  for (auto suffix : kPartialSuffixes) {
    if (lower.ends_with(suffix)) return std::nullopt;
  }
  return classify(lower);
}

// ---- The watch and its checks ----

CheckQueue::~CheckQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  wake_.notify_all();
  // The queue's thread holds no share of it, so this never runs there.
  if (thread_.joinable()) thread_.join();
}

void CheckQueue::schedule(CheckTask task) {
  std::lock_guard lock(mutex_);
  if (stopping_ || waiting_.size() >= kMaxPendingChecks) return;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return;  // no thread to be had now: this check is skipped, the next one tries again
    }
  }
  waiting_.emplace_back(Clock::now() + delay_, std::move(task));
  wake_.notify_one();
}

void CheckQueue::run() {
  platform::set_current_thread_name("sensitive-check");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    // Every check waits the same time, so the first one waiting is the first one due.
    const auto due = waiting_.front().first;
    if (wake_.wait_until(lock, due, [&] { return stopping_; })) return;
    if (Clock::now() < due) continue;
    CheckTask task = std::move(waiting_.front().second);
    waiting_.pop_front();
    lock.unlock();
    check_detected_file(std::move(task));
    lock.lock();
  }
}

void handle_watch_event(const WatchHandlerState& state, const platform::WatchResult& result) {
  if (!result) return;
  for (const auto& path : chosen_paths(*result)) {
    std::string name = path.filename().native();
    auto category = sensitive_category(name);
    if (!category) continue;
    state.checks->schedule(
        CheckTask{path, result->folder, std::move(name), std::string(*category), state.on_detect, state.files});
  }
}

namespace {

// Where `folder` is now, links and "." / ".." resolved.
std::optional<platform::Path> folder_path(const platform::Folder& folder) {
  auto self = platform::File::open_in(folder, ".", platform::OpenMode::identify_nofollow);
  if (!self) return std::nullopt;
  auto resolved = self->resolved_path();
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

// The canonical path of the entry `name` of `folder`: the name stands as it was looked up,
// so a file renamed after its open is never recorded or found under its new name.
std::optional<platform::Path> canonical_in(const platform::Folder& folder, const std::string& name,
                                           const platform::File& entry) {
  if (name == "." || name == "..") {
    auto resolved = entry.resolved_path();
    return resolved ? std::optional(std::move(*resolved)) : std::nullopt;
  }
  auto dir = folder_path(folder);
  if (!dir) return std::nullopt;
  return *dir / name;
}

// The regular file `name` in the watched folder, opened once as itself; nothing when it is
// none, or when the event's path no longer leads to it.
std::optional<std::pair<platform::Path, platform::FileInfo>> open_detected(const CheckTask& task) {
  if (!task.folder) return std::nullopt;
  auto entry = platform::File::open_in(*task.folder, task.name, platform::OpenMode::identify_nofollow);
  if (!entry) return std::nullopt;
  auto info = entry->info();
  if (!info || info->kind != platform::FileKind::regular) return std::nullopt;
  auto canonical = canonical_in(*task.folder, task.name, *entry);
  if (!canonical) return std::nullopt;
  // Only compared, never used: the report carries the event's path, and the front end
  // reads and shreds by it, so it must name the file that was judged.
  auto named = platform::lstat_path(task.path);
  if (!named || !platform::same_file(*named, *info)) return std::nullopt;
  return std::pair{std::move(*canonical), *info};
}

}  // namespace

void check_detected_file(CheckTask task) {
  auto opened = open_detected(task);
  if (!opened) return;
  const auto& [resolved, info] = *opened;
  {
    std::lock_guard lock(task.files->mutex);
    if (!task.files->seen.insert(resolved.native()).second) return;
    task.files->reported.insert_or_assign(resolved.native(), info);
  }
  DetectedFile file{utf8::lossy(task.path.native()), task.name, std::string(name_extension(task.name)), info.size,
                    task.category};
  (*task.on_detect)(file);
}

void emit_detected_file(shell::App& app, const DetectedFile& file) {
  // Fails only once the event loop has ended. No line: it would name the user's file.
  (void)app.emit_to("main", kSensitiveFileEvent, to_json(file));
}

// ---- Commands ----

std::vector<std::string> default_watch_paths() {
  auto downloads = platform::downloads_dir();
  if (!downloads) return {};
  return {utf8::lossy(downloads->native())};
}

Status update_watched_paths(shell::App& app, WatcherState& watcher, const std::vector<std::string>& paths) {
  std::vector<platform::Path> dirs;
  for (const auto& path : paths) {
    auto info = platform::stat_path(path);
    if (info && info->kind == platform::FileKind::directory) dirs.emplace_back(path);
  }

  std::lock_guard lock(watcher.current_mutex);
  if (!watcher.app_link) watcher.app_link = std::make_shared<AppLink>(app);
  auto on_detect = std::make_shared<const OnSensitiveFile>([link = watcher.app_link](const DetectedFile& file) {
    link->with_app([&](shell::App& app) { emit_detected_file(app, file); });
  });
  // The old watch goes first, whatever happens next.
  watcher.current.reset();
  if (dirs.empty()) return ok();

  WatchHandlerState state{std::move(on_detect), watcher.shared, watcher.checks};
  auto created = watcher.make_watcher([state](const platform::WatchResult& result) { handle_watch_event(state, result); });
  if (!created) return fail(created.error().text);
  for (const auto& dir : dirs) {
    // On failure the new watcher is dropped on return: nothing stays watched.
    if (auto watched = (*created)->watch(dir); !watched) {
      return fail(utf8::lossy(dir.native()) + ": " + watched.error().text);
    }
  }
  watcher.current = std::move(*created);
  return ok();
}

namespace {

constexpr const char* kNotReported = "file was not reported by the watcher";

// A path the front end gave, as the system resolves it now.
struct Located {
  platform::File entry;  // the name itself, opened without following a link
  platform::FileInfo info;
  platform::Path resolved;  // its folder's resolved path and the name as given
};

// Nothing when the path cannot be resolved, whatever the system's reason.
std::optional<Located> locate(const std::string& path) {
  if (path.empty()) return std::nullopt;  // names nothing, not the working folder
  const platform::Path given(path);
  const platform::Path parent = given.parent_path();
  auto folder = platform::Folder::open(parent.empty() ? platform::Path(".") : parent, true);
  if (!folder) return std::nullopt;
  // One look-up of the name, which opens a link as itself and never waits: everything
  // after goes through this descriptor.
  const std::string name = given.filename().empty() ? "." : given.filename().native();
  auto entry = platform::File::open_in(*folder, name, platform::OpenMode::identify_nofollow);
  if (!entry) return std::nullopt;
  auto info = entry->info();
  if (!info) return std::nullopt;
  auto resolved = canonical_in(*folder, name, *entry);
  if (!resolved) return std::nullopt;
  return Located{std::move(*entry), *info, std::move(*resolved)};
}

}  // namespace

Result<FoundReported> check_reported(WatcherState& watcher, const std::string& path) {
  // Any failure to resolve the path (a missing name, a name too long, a file where a
  // folder should be, a folder that may not be searched) is the same answer.
  auto located = locate(path);
  if (!located) return fail("file not found");
  auto& [entry, info, resolved] = *located;
  std::lock_guard lock(watcher.shared->mutex);
  auto recorded = watcher.shared->reported.find(resolved.native());
  if (recorded == watcher.shared->reported.end()) return fail(kNotReported);
  if (info.kind != platform::FileKind::regular) return fail(kNotRegularFile);
  if (!platform::same_file(info, recorded->second)) return fail(kNotReported);
  return FoundReported{std::move(resolved), std::move(entry), recorded->second};
}

Result<Bytes> read_detected_file(WatcherState& watcher, const std::string& path) {
  auto found = check_reported(watcher, path);
  if (!found) return fail(found.error());
  auto file = found->entry.reopen(platform::OpenMode::read_existing_nofollow);
  if (!file) return fail(file.error().text);
  auto bytes = file->read_to_end(kDetectedFileReadLimit);
  if (!bytes) return fail(bytes.error().code == EFBIG ? "file too large" : bytes.error().text);
  return std::move(*bytes);
}

Status shred_and_delete_file(WatcherState& watcher, const std::string& path) {
  auto found = check_reported(watcher, path);
  if (!found) return fail(found.error());
  // The shred opens the name once more, to write: it goes on only when that open found
  // the file that was reported.
  auto same = [&](const platform::FileInfo& opened) {
    return platform::same_file(opened, found->identity) ? ok() : fail(kNotReported);
  };
  if (Status shredded = shred_and_delete(found->resolved, same); !shredded) return shredded;
  std::lock_guard lock(watcher.shared->mutex);
  watcher.shared->reported.erase(found->resolved.native());
  return ok();
}

}  // namespace korvenhale
