#include "shell/single_instance.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/thread.hpp"
#include "shell/app.hpp"

namespace korvenhale::shell {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a launch that finds the name taken keeps trying to reach its holder: long
// enough for a holder that is still starting (its hand-overs wait until its start-up is
// done) or that is just ending (then the name becomes free).
constexpr auto kHandOverWindow = 10s;
constexpr auto kRetryPause = 20ms;
// How long the running instance gives one connection to deliver its message.
constexpr platform::Timeout kReadTimeout = 5s;
constexpr std::uint8_t kAcknowledged = 0x06;

void warn(const std::string& text) { std::fprintf(stderr, "korvenhale: single instance: %s\n", text.c_str()); }

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t get_u32(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

void put_text(std::vector<std::uint8_t>& out, const std::string& text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint32_t> u32() {
    if (bytes_.size() < 4) return std::nullopt;
    auto value = get_u32(bytes_);
    bytes_ = bytes_.subspan(4);
    return value;
  }
  std::optional<std::string> text() {
    auto size = u32();
    if (!size || *size > bytes_.size()) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(bytes_.data()), *size);
    bytes_ = bytes_.subspan(*size);
    return out;
  }
  bool done() const { return bytes_.empty(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

std::string current_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

std::chrono::milliseconds until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left < 0ms ? 0ms : left;
}

// True once the instance listening at `path` has acknowledged the message.
bool hand_over(const platform::Path& path, const std::vector<std::uint8_t>& message, Clock::time_point deadline) {
  auto stream = platform::LocalStream::connect(path);
  if (!stream || !*stream) return false;
  auto& connection = **stream;
  if (!connection.write_all(message, until(deadline))) return false;
  std::uint8_t answer = 0;
  if (!connection.read_exact({&answer, 1}, until(deadline))) return false;
  return answer == kAcknowledged;
}

std::optional<HandOver> receive(platform::LocalStream& stream) {
  auto deadline = Clock::now() + kReadTimeout;
  std::uint8_t prefix[4];
  if (!stream.read_exact(prefix, until(deadline))) return std::nullopt;
  std::uint32_t size = get_u32(prefix);
  if (size > kMaxHandOverBytes) return std::nullopt;
  std::vector<std::uint8_t> body(size);
  if (!stream.read_exact(body, until(deadline))) return std::nullopt;
  return decode_hand_over(body);
}

}  // namespace

std::vector<std::uint8_t> encode_hand_over(const HandOver& hand_over) {
  std::vector<std::uint8_t> body;
  put_u32(body, static_cast<std::uint32_t>(hand_over.args.size()));
  for (const auto& arg : hand_over.args) put_text(body, arg);
  put_text(body, hand_over.cwd);
  return body;
}

std::optional<HandOver> decode_hand_over(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxHandOverBytes) return std::nullopt;
  Reader reader(bytes);
  auto count = reader.u32();
  if (!count) return std::nullopt;
  HandOver out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // Each argument takes at least its length field, so a count that the bytes cannot
    // hold ends here rather than in a huge reservation.
    auto arg = reader.text();
    if (!arg) return std::nullopt;
    out.args.push_back(std::move(*arg));
  }
  auto cwd = reader.text();
  if (!cwd || !reader.done()) return std::nullopt;
  out.cwd = std::move(*cwd);
  return out;
}

SingleInstancePlugin::~SingleInstancePlugin() { release(); }

Status SingleInstancePlugin::initialize(App& app, const Json&) {
  app_ = &app;
  auto dir = platform::private_runtime_dir(app.context().config.identifier);
  if (!dir) {
    warn("no private directory for the instance socket: " + dir.error().text);
    return ok();
  }
  const auto lock_path = *dir / "instance.lock";
  const auto socket_path = *dir / "instance.sock";
  std::vector<std::uint8_t> message;
  const auto deadline = Clock::now() + kHandOverWindow;
  for (;;) {
    auto lock = platform::FileLock::try_lock(lock_path);
    if (!lock) {
      warn("cannot take the instance lock: " + lock.error().text);
      return ok();
    }
    if (*lock) {
      // We hold the name: whatever socket is there was left by an instance that ended.
      if (auto removed = platform::remove_stale_socket(socket_path); !removed) {
        warn("cannot remove the old instance socket: " + removed.error().text);
        return ok();
      }
      auto listener = platform::LocalListener::bind(socket_path);
      if (!listener) {
        warn("cannot listen for further launches: " + listener.error().text);
        return ok();
      }
      lock_ = std::move(**lock);
      listener_ = std::move(*listener);
      // Hand-overs wait in the socket's backlog until the start-up (windows and setup step)
      // has run: the loop runs tasks in order and start-up is queued when the loop starts,
      // after this task, so the second hop lands behind it.
      (void)app.post([this] { (void)app_->post([this] { start_accepting(); }); });
      return ok();
    }
    if (message.empty()) {
      auto body = encode_hand_over(HandOver{app.args(), current_dir()});
      put_u32(message, static_cast<std::uint32_t>(body.size()));
      message.insert(message.end(), body.begin(), body.end());
    }
    if (hand_over(socket_path, message, deadline)) app.exit_now(0);
    if (Clock::now() >= deadline) {
      warn("the running instance did not take this launch; starting on its own");
      return ok();
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

void SingleInstancePlugin::start_accepting() {
  if (!listener_ || thread_.joinable()) return;
  thread_ = std::thread([this] {
    platform::set_current_thread_name("single-instance");
    accept_loop();
  });
}

void SingleInstancePlugin::accept_loop() {
  for (;;) {
    auto next = listener_->accept();
    if (!next) {
      // Out of descriptors or similar: pause instead of spinning, then try again.
      std::this_thread::sleep_for(100ms);
      continue;
    }
    if (!*next) return;
    serve(std::move(**next));
  }
}

void SingleInstancePlugin::serve(platform::LocalStream stream) {
  auto peer = stream.peer();
  // A process of another user gets nothing, not even a read.
  if (!peer || !platform::is_same_user(*peer)) return;
  auto received = receive(stream);
  if (!received) return;
  App* app = app_;
  auto posted = app->post([app, callback = callback_, hand_over = std::move(*received)] {
    if (callback) callback(*app, hand_over.args, hand_over.cwd);
  });
  // The loop has ended: no acknowledgement, so the launch tries again and, once this
  // process is gone, becomes the running instance itself.
  if (!posted) return;
  const std::uint8_t ack = kAcknowledged;
  (void)stream.write_all({&ack, 1}, kReadTimeout);
}

void SingleInstancePlugin::release() {
  if (listener_) listener_->shut();
  if (thread_.joinable()) thread_.join();
  listener_.reset();
  lock_.reset();
}

}  // namespace korvenhale::shell
