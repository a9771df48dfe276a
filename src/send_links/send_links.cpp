/*
 * Filters launch texts down to send links and appends them to the app's SendLinkQueue under its
 * mutex. It then emits "send-link" so the front end drains the queue with take_send_links.
 * on_deep_link turns a deep-link payload into serialized URLs before queueing, and
 * on_second_instance hands a later launch's arguments to the deep-link plugin and raises `main`.
 */
#include "send_links/send_links.hpp"

#include "base/ascii.hpp"
#include "tray/tray.hpp"
#include "shell/app.hpp"
#include "shell/deep_link.hpp"
#include "shell/single_instance.hpp"
#include "shell/url.hpp"

namespace korvenhale {

bool is_send_link(std::string_view text) {
  return text.size() <= kMaxSendLinkBytes && ascii::starts_with_ignoring_case(text, kSendLinkPrefix);
}

void queue_send_links(shell::App& app, const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  for (const auto& text : texts) {
    if (is_send_link(text)) kept.push_back(text);
  }
  if (kept.empty()) return;
  auto queue = app.state<SendLinkQueue>();
  // When the app holds no queue state, the kept links are dropped.
  if (!queue) return;
  {
    std::lock_guard lock(queue->mutex);
    // Only the newest kCapacity links survive: 3 queued plus 3 new make 6, and the 2 oldest are
    // popped.
    for (auto& link : kept) queue->links.push_back(std::move(link));
    while (queue->links.size() > SendLinkQueue::kCapacity) queue->links.pop_front();
  }
  // An emit fails only once the event loop has ended; the links stay queued.
  (void)emit_to_all(app, "send-link");
  raise_main_window(app, MainWindowRaise::unminimize_first);
}

std::vector<std::string> take_send_links(SendLinkQueue& state) {
  std::lock_guard lock(state.mutex);
  // Copying and clearing happen under one lock, so a link queued at the same moment lands in this
  // batch or the next, never in neither.
  std::vector<std::string> out(state.links.begin(), state.links.end());
  state.links.clear();
  return out;
}

void on_deep_link(shell::App& app, const Json& payload) {
  if (!payload.is_array()) return;
  std::vector<std::string> links;
  for (const auto& item : payload) {
    // One non-string or unparsable item discards the whole payload, including items already
    // converted.
    if (!item.is_string()) return;
    auto url = shell::parse_url(item.get_ref<const std::string&>());
    if (!url) return;
    // The parsed URL's serialized form is queued, not the raw text.
    links.push_back(url->serialize());
  }
  queue_send_links(app, links);
}

void on_second_instance(shell::App& app, const shell::HandOver& launch) {
  if (auto* deep_link = app.plugin<shell::DeepLinkPlugin>()) deep_link->handle_args(app, launch.args);
  shell::raise_window(app, "main", MainWindowRaise::unminimize_first, launch.startup);
}

}  // namespace korvenhale
