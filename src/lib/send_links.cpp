/*
 * Handles send links, but detection, queuing and the deep-link and second-instance hooks are all
 * empty. Only take_send_links does work: it drains whatever the queue holds.
 */
#include "lib/send_links.hpp"

#include "shell/app.hpp"

namespace korvenhale {

bool is_send_link(std::string_view) { return false; }
void queue_send_links(shell::App&, const std::vector<std::string>&) {}

// Hands over all queued links, oldest first, and empties the queue under its mutex, so each link
// is taken only once.
std::vector<std::string> take_send_links(SendLinkQueue& state) {
  std::lock_guard lock(state.mutex);
  std::vector<std::string> out(state.links.begin(), state.links.end());
  state.links.clear();
  return out;
}

void on_deep_link(shell::App&, const Json&) {}
void on_second_instance(shell::App&, const std::vector<std::string>&, const std::string&) {}

void emit_to_all(shell::App& app, std::string_view event) { (void)app.emit(event, nullptr); }

}  // namespace korvenhale
