#pragma once
// Export windows: one small window per exported file, and dragging the file out.
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "ephemeral/ephemeral_files.hpp"

namespace korvenhale::shell {
class App;
class Window;
}  // namespace korvenhale::shell

namespace korvenhale {

struct ExportFileInfo {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
};
Json to_json(const ExportFileInfo& info);

Status open_export_window(shell::App& app, EphemeralFiles& files, const std::string& path);
Result<ExportFileInfo> export_window_file(shell::Window& window, EphemeralFiles& files);
Status drag_export_file(shell::App& app, shell::Window& window, EphemeralFiles& files);

void release_window_file(EphemeralFiles& files, const std::string& label);
Result<std::string> window_file(EphemeralFiles& files, const std::string& label);
std::vector<std::string> export_window_labels(EphemeralFiles& files);

}  // namespace korvenhale
