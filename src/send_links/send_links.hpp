#pragma once
// Send links: share links of the program's own scheme that a launch carried, queued until
// the front end takes them.
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvenhale::shell {
class App;
struct HandOver;
}

namespace korvenhale {

inline constexpr std::string_view kSendLinkPrefix = "korvenhale://send/";
inline constexpr std::size_t kMaxSendLinkBytes = 512;

class SendLinkQueue {
 public:
  static constexpr std::size_t kCapacity = 4;
  std::mutex mutex;
  std::deque<std::string> links;  // oldest first
};

// At least the prefix and at most 512 bytes, the prefix compared without regard to ASCII
// case. The rest is the front end's to judge.
bool is_send_link(std::string_view text);
// Queues the send links among `texts` (at most the last 4 stay), tells every window and
// raises `main`. Nothing at all happens when no text is a send link.
void queue_send_links(shell::App& app, const std::vector<std::string>& texts);
std::vector<std::string> take_send_links(SendLinkQueue& state);
// The listener of "deep-link://new-url": a payload that is not an array of URL texts is
// ignored as a whole.
void on_deep_link(shell::App& app, const Json& payload);
// A second launch handed over: its link (if any) goes through the deep-link facility, and
// `main` is raised in any case, ending the launch's start-up notification.
void on_second_instance(shell::App& app, const shell::HandOver& launch);

}  // namespace korvenhale
