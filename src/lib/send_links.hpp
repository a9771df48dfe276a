#pragma once
// Send links from deep links, queued for the front end.
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace korvenhale::shell {
class App;
}

namespace korvenhale {

class SendLinkQueue {
 public:
  static constexpr std::size_t kCapacity = 4;
  std::mutex mutex;
  std::deque<std::string> links;  // oldest first
};

bool is_send_link(std::string_view text);
void queue_send_links(shell::App& app, const std::vector<std::string>& texts);
std::vector<std::string> take_send_links(SendLinkQueue& state);
void on_deep_link(shell::App& app, const Json& payload);
void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);
// Emits `event` with the payload null to every window and native listener.
void emit_to_all(shell::App& app, std::string_view event);

}  // namespace korvenhale
