#include "ephemeral/export_windows.hpp"

namespace korvenhale {

namespace {
constexpr const char* kNotYet = "export windows are not available yet";
}

Json to_json(const ExportFileInfo& info) {
  Json out;
  out["path"] = info.path;
  out["name"] = info.name;
  out["size"] = info.size;
  return out;
}

Status open_export_window(shell::App&, EphemeralFiles&, const std::string&) { return fail(kNotYet); }
Result<ExportFileInfo> export_window_file(shell::Window&, EphemeralFiles&) {
  return fail("no file for this window");
}
Status drag_export_file(shell::App&, shell::Window&, EphemeralFiles&) { return fail(kNotYet); }
void release_window_file(EphemeralFiles&, const std::string&) {}
Result<std::string> window_file(EphemeralFiles&, const std::string&) { return fail("no file for this window"); }
std::vector<std::string> export_window_labels(EphemeralFiles&) { return {}; }

}  // namespace korvenhale
