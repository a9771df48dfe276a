#pragma once
// Export windows: one small window per exported file, and dragging the file out.
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "ephemeral/ephemeral_files.hpp"
#include "shell/types.hpp"

namespace korvenhale::shell {
class App;
class Window;
}  // namespace korvenhale::shell

namespace korvenhale {

inline constexpr const char* kExportLabelPrefix = "export-";
inline constexpr const char* kNoFileForWindow = "no file for this window";
inline constexpr const char* kUnsupportedWindowHandle = "unsupported window handle";
inline constexpr const char* kClosedChannel = "receiving on a closed channel";

struct ExportFileInfo {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
};
// Keys in the order path, name, size.
Json to_json(const ExportFileInfo& info);

// The settings of the export window `label` showing a file named `title`.
shell::WindowSettings export_window_settings(std::string label, std::string title);

// Commands.
Status open_export_window(shell::App& app, EphemeralFiles& files, const std::string& path);
Result<ExportFileInfo> export_window_file(shell::Window& window, EphemeralFiles& files);
// Blocks the calling worker thread until the drag, run on the main thread, has ended.
Status drag_export_file(shell::App& app, shell::Window& window, EphemeralFiles& files);

// Operations.
void release_window_file(EphemeralFiles& files, const std::string& label);
Result<std::string> window_file(EphemeralFiles& files, const std::string& label);
std::vector<std::string> export_window_labels(EphemeralFiles& files);

// Main thread: drags the file at `path` out of `window`. `finish` is called exactly once
// with the drag's outcome (a cancelled drag is a success) unless it is dropped unsent,
// which its receiver sees as a closed channel.
using DragFinish = std::function<void(Status)>;
void start_file_drag(shell::Window& window, const std::string& path, DragFinish finish);

}  // namespace korvenhale
