#include "ephemeral/export_windows.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include "ephemeral/file_names.hpp"
#include "ephemeral/drag_image.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace korvenhale {

namespace {

constexpr const char* kExportPage = "index.html?export";
constexpr shell::Rgba kExportBackground{0x0d, 0x0d, 0x0d, 0xff};

// The sending end of a one-shot channel: the first send counts, later ones are ignored.
// When every copy is gone unsent, the receiver sees a broken promise: a closed channel.
DragFinish one_shot_sender(std::shared_ptr<std::promise<Status>> channel) {
  auto sent = std::make_shared<std::atomic<bool>>(false);
  return [channel = std::move(channel), sent](Status outcome) {
    if (!sent->exchange(true)) channel->set_value(std::move(outcome));
  };
}

}  // namespace

Json to_json(const ExportFileInfo& info) {
  Json out = Json::object();
  out["path"] = info.path;
  out["name"] = info.name;
  out["size"] = info.size;
  return out;
}

shell::WindowSettings export_window_settings(std::string label, std::string title) {
  shell::WindowSettings settings;
  settings.label = std::move(label);
  settings.url = kExportPage;
  settings.title = std::move(title);
  settings.width = 340.0;
  settings.height = 236.0;
  settings.center = true;
  settings.resizable = false;
  settings.maximizable = false;
  settings.minimizable = false;
  settings.always_on_top = true;
  settings.content_protected = true;
  settings.background_color = kExportBackground;
  settings.webview_background_color = kExportBackground;
  return settings;
}

Status open_export_window(shell::App& app, EphemeralFiles& files, const std::string& path) {
  auto registered = check_registered(files, path);
  if (!registered) return fail(registered.error());
  std::string label = kExportLabelPrefix + std::to_string(files.counter.fetch_add(1));
  // Mapped before the window exists, so its page finds its file from the first call.
  {
    std::lock_guard lock(files.windows_mutex);
    files.windows.insert_or_assign(label, registered->native());
  }
  auto window = app.create_window(export_window_settings(label, path_text(registered->filename())));
  if (!window) {
    release_window_file(files, label);
    return fail(window.error());
  }
  return ok();
}

Result<ExportFileInfo> export_window_file(shell::Window& window, EphemeralFiles& files) {
  auto path = window_file(files, window.label());
  if (!path) return fail(path.error());
  // The registration is not consulted: the window may outlive its file's destruction,
  // and then the missing file is what the page hears about.
  auto info = platform::stat_path(*path);
  if (!info) return fail(info.error().text);
  const platform::Path file(*path);
  return ExportFileInfo{path_text(file), path_text(file.filename()), info->size};
}

Status drag_export_file(shell::App& app, shell::Window& window, EphemeralFiles& files) {
  auto path = window_file(files, window.label());
  if (!path) return fail(path.error());
  auto channel = std::make_shared<std::promise<Status>>();
  auto received = channel->get_future();
  // The caller holds `window` until the answer arrives; the reference the app keeps
  // covers the remainder of the posted task after it has sent.
  Status posted = app.post([&window, keep = app.get_window(window.label()), path = *path,
                            finish = one_shot_sender(std::move(channel))] { start_file_drag(window, path, finish); });
  if (!posted) return fail(posted.error());
  try {
    return received.get();
  } catch (const std::future_error&) {
    return fail(kClosedChannel);
  }
}

void start_file_drag(shell::Window& window, const std::string& path, DragFinish finish) {
  const auto png = embedded::drag_image_png();
  const Bytes image(png.begin(), png.end());
  if (!window.has_native_handle()) return finish(fail(kUnsupportedWindowHandle));
  auto canonical = platform::canonical(path);
  if (!canonical) return finish(fail(canonical.error().text));
  // Dropped or cancelled, the drag ended well; nothing is done with which it was.
  Status started = window.start_file_drag(canonical->native(), image, [finish](bool) { finish(ok()); });
  if (!started) finish(fail(started.error()));
}

void release_window_file(EphemeralFiles& files, const std::string& label) {
  std::optional<std::string> path;
  {
    std::lock_guard lock(files.windows_mutex);
    if (auto it = files.windows.find(label); it != files.windows.end()) {
      path = std::move(it->second);
      files.windows.erase(it);
    }
  }
  // Already destroyed elsewhere (another window, the front end) is no failure here, and a
  // shred that failed has said so on standard error itself.
  if (path) (void)destroy_file(files, *path);
}

Result<std::string> window_file(EphemeralFiles& files, const std::string& label) {
  std::lock_guard lock(files.windows_mutex);
  auto it = files.windows.find(label);
  if (it == files.windows.end()) return fail(kNoFileForWindow);
  return it->second;
}

std::vector<std::string> export_window_labels(EphemeralFiles& files) {
  std::lock_guard lock(files.windows_mutex);
  std::vector<std::string> labels;
  labels.reserve(files.windows.size());
  for (const auto& [label, path] : files.windows) labels.push_back(label);
  return labels;
}

}  // namespace korvenhale
