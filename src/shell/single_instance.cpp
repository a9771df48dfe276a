#include "shell/single_instance.hpp"

#include <chrono>
#include <algorithm>
#include <filesystem>

#include "base/log.hpp"
#include "platform/env.hpp"
#include "platform/thread.hpp"
#include "shell/app.hpp"

namespace korvenhale::shell {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a launch that finds the lock taken keeps trying to reach its holder: long
// enough for a holder that is still starting (its hand-overs wait until its start-up is
// done) or that is just ending (then the lock becomes free).
constexpr auto kHandOverWindow = 10s;
constexpr auto kRetryPause = 20ms;
// How long the running instance gives one connection to deliver its message. Connections
// are served side by side, so a slow or idle one holds up nobody else.
constexpr auto kReadBudget = 5s;
// Connections kept open at once; a further one closes the oldest.
constexpr std::size_t kMaxPending = 256;
// Bytes held at once for all the connections being read, whatever their number: room for
// any one message of the largest size, and a connection that would take more is closed.
constexpr std::size_t kMaxPendingBytes = 2 * kMaxHandOverBytes;
// The hand-over is settled in three steps, so that the instance passes a launch on only
// once the launch knows it was taken: the instance answers a whole message with
// kAcknowledged, the launch answers that with kReceived and ends with 0, and only that
// byte makes the instance pass the launch on. A launch that ends without the
// acknowledgement (it gave up, or was killed) never sends kReceived, so its message is
// dropped however late the instance reads it, and a launch that tries again is handled once.
constexpr std::uint8_t kAcknowledged = 0x05;
constexpr std::uint8_t kReceived = 0x06;
// What instances of earlier versions answer once they have passed the launch on already:
// the launch has nothing more to say to them.
constexpr std::uint8_t kPassedOnAlready = 0x06;
// How long the instance waits for a launch's kReceived once it has acknowledged it.
constexpr auto kReplyBudget = 5s;
constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";

void warn(const std::string& text) { log::error("single instance: " + text); }

// A launch that cannot become the instance and cannot hand over ends here.
[[noreturn]] void give_up(App& app, const std::string& why) {
  warn(why);
  app.exit_now(kCannotHandOver);
}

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

// The ids the desktop gave this launch. The launch hands them over and ends without a
// window of its own, so the running instance is the one that completes them.
StartupIds launch_startup_ids() {
  return StartupIds{platform::env_var("DESKTOP_STARTUP_ID").value_or(""),
                    platform::env_var("XDG_ACTIVATION_TOKEN").value_or("")};
}

std::string octal(std::uint32_t mode) {
  std::string text;
  for (int shift = 9; shift >= 0; shift -= 3) text.push_back(static_cast<char>('0' + ((mode >> shift) & 7)));
  return text;
}

std::chrono::milliseconds until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left < 0ms ? 0ms : left;
}

// The folders a running instance listens in and a launch looks in, in this order: the data
// folder, which every session of the user shares and whose socket only the holder of its
// lock binds, then the private rendezvous folder of this session (when it can be used),
// which an instance of another data folder may hold.
std::vector<platform::PrivateDir> listening_dirs(const std::string& identifier, platform::PrivateDir data_dir,
                                                 std::vector<std::string>& unusable) {
  std::vector<platform::PrivateDir> dirs;
  dirs.push_back(std::move(data_dir));
  if (auto dir = platform::private_runtime_dir(identifier)) {
    dirs.push_back(std::move(*dir));
  } else {
    unusable.push_back("the rendezvous folder cannot be used: " + dir.error().text);
  }
  return dirs;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : "; ") + text;
  return out;
}

// Empty once the instance behind `name` in `dir` has acknowledged the message; otherwise
// why not. Not a byte goes to a listener of another user.
std::string hand_over(const platform::PrivateDir& dir, const std::vector<std::uint8_t>& message,
                      Clock::time_point deadline) {
  const std::string where = (dir.path() / kSocketName).string();
  auto stream = platform::LocalStream::connect(dir, kSocketName);
  if (!stream) return where + ": " + stream.error().text;
  if (!*stream) return where + ": nothing takes connections there";
  auto& connection = **stream;
  auto peer = connection.peer();
  if (!peer) return where + ": " + peer.error().text;
  if (!platform::is_same_user(*peer)) return where + ": the listener runs as another user";
  if (auto sent = connection.write_all(message, until(deadline)); !sent) return where + ": " + sent.error().text;
  std::uint8_t answer = 0;
  if (auto read = connection.read_exact({&answer, 1}, until(deadline)); !read) return where + ": " + read.error().text;
  if (answer == kPassedOnAlready) return {};
  if (answer != kAcknowledged) return where + ": the hand-over was not acknowledged";
  // Once this byte is written the instance takes the launch; when it cannot be written
  // (the instance stopped waiting for it) the launch was not taken and may try again.
  if (auto sent = connection.write_all({&kReceived, 1}, until(deadline)); !sent) {
    return where + ": " + sent.error().text;
  }
  return {};
}

// One connection being read by the running instance.
struct Pending {
  platform::LocalStream stream;
  Clock::time_point deadline;
  std::vector<std::uint8_t> bytes;  // the length prefix, then the body as it arrives
  bool acknowledged = false;        // the whole message is here; the launch's kReceived is not
};

enum class Progress { waiting, complete, refused };

// Takes what `pending` has sent so far, holding at most `room` bytes for it. The buffer
// grows with what arrives, never past the message's own length.
Progress read_more(Pending& pending, std::size_t room) {
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    std::size_t want = 4;
    std::size_t total = 4;
    if (pending.bytes.size() >= 4) {
      std::uint32_t size = get_u32(pending.bytes);
      // An oversized message is refused on its length alone.
      if (size > kMaxHandOverBytes) return Progress::refused;
      total = 4 + std::size_t{size};
      if (pending.bytes.size() == total) return Progress::complete;
      want = std::min(total - pending.bytes.size(), sizeof chunk);
    } else {
      want -= pending.bytes.size();
    }
    auto got = pending.stream.read_some({chunk, want});
    if (!got) return Progress::refused;
    if (*got == 0) return Progress::waiting;
    const std::size_t needed = pending.bytes.size() + *got;
    if (needed > room) return Progress::refused;
    if (needed > pending.bytes.capacity()) {
      pending.bytes.reserve(std::min({std::max(needed, 2 * pending.bytes.capacity()), total, room}));
    }
    pending.bytes.insert(pending.bytes.end(), chunk, chunk + *got);
  }
}

std::size_t held_bytes(const std::vector<Pending>& pending) {
  std::size_t held = 0;
  for (const auto& p : pending) held += p.bytes.capacity();
  return held;
}

// Where the launches the instance takes go: the callback, on the main thread.
class Outlet {
 public:
  Outlet(App& app, SecondInstanceCallback callback) : app_(app), callback_(std::move(callback)) {}

  // Once the loop has ended a launch is better off unacknowledged: it tries again and,
  // once this process is gone, becomes the running instance itself.
  bool open() const { return app_.post([] {}).has_value(); }

  void pass_on(const Pending& p) const {
    auto hand_over = decode_hand_over(std::span(p.bytes).subspan(4));
    if (!hand_over) return;
    App* app = &app_;
    (void)app_.post([app, callback = callback_, hand_over = std::move(*hand_over)] {
      if (callback) callback(*app, hand_over);
    });
  }

 private:
  App& app_;
  SecondInstanceCallback callback_;
};

// Takes what arrived on `p`, holding at most `room` bytes for it; false once the
// connection is done with.
bool serve(Pending& p, std::size_t room, const Outlet& outlet) {
  if (p.acknowledged) {
    std::uint8_t reply = 0;
    auto got = p.stream.read_some({&reply, 1});
    if (got && *got == 0) return true;
    // A launch that closed without the byte gave up before it knew it was taken.
    if (got && reply == kReceived) outlet.pass_on(p);
    return false;
  }
  auto progress = read_more(p, room);
  if (progress == Progress::waiting) return true;
  if (progress == Progress::refused) return false;
  // A garbage message goes unacknowledged, as does one the ended loop cannot take.
  if (!decode_hand_over(std::span(p.bytes).subspan(4)) || !outlet.open()) return false;
  const std::uint8_t ack = kAcknowledged;
  if (!p.stream.write_all({&ack, 1}, 0ms)) return false;
  p.acknowledged = true;
  p.deadline = Clock::now() + kReplyBudget;
  return true;
}

// Closes `p` for good. An acknowledged launch's kReceived may be on its way: from here on
// the launch cannot write it, and what it did write is still read, so the launch and the
// instance agree on whether it was taken.
void let_go(Pending& p, const Outlet& outlet) {
  if (!p.acknowledged || !p.stream.stop_reading()) return;
  std::uint8_t reply = 0;
  auto got = p.stream.read_some({&reply, 1});
  if (got && *got == 1 && reply == kReceived) outlet.pass_on(p);
}

void let_go_oldest(std::vector<Pending>& pending, const Outlet& outlet) {
  let_go(pending.front(), outlet);
  pending.erase(pending.begin());
}

// Takes the connections waiting on `listener`, those of this user only.
void take_waiting(platform::LocalListener& listener, std::vector<Pending>& pending, const Outlet& outlet) {
  for (std::size_t taken = 0; taken < kMaxPending; ++taken) {
    auto next = listener.try_accept();
    if (!next) {
      // Out of descriptors: the oldest connection makes room for the ones waiting; with
      // none to close, pause instead of spinning on the waiting connection.
      if (pending.empty()) std::this_thread::sleep_for(100ms);
      else let_go_oldest(pending, outlet);
      return;
    }
    if (!*next) return;
    auto peer = (*next)->peer();
    // A process of another user gets nothing, not even a read.
    if (!peer || !platform::is_same_user(*peer)) continue;
    if (pending.size() >= kMaxPending) let_go_oldest(pending, outlet);
    pending.push_back(Pending{std::move(**next), Clock::now() + kReadBudget, {}});
  }
}

}  // namespace

std::vector<std::uint8_t> encode_hand_over(const HandOver& hand_over) {
  std::vector<std::uint8_t> body;
  put_u32(body, static_cast<std::uint32_t>(hand_over.args.size()));
  for (const auto& arg : hand_over.args) put_text(body, arg);
  put_text(body, hand_over.cwd);
  if (!hand_over.startup.empty()) {
    put_text(body, hand_over.startup.startup_id);
    put_text(body, hand_over.startup.activation_token);
  }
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
  if (!cwd) return std::nullopt;
  out.cwd = std::move(*cwd);
  if (reader.done()) return out;
  auto startup_id = reader.text();
  auto activation_token = startup_id ? reader.text() : std::nullopt;
  if (!activation_token || !reader.done()) return std::nullopt;
  out.startup = StartupIds{std::move(*startup_id), std::move(*activation_token)};
  return out;
}

SingleInstancePlugin::~SingleInstancePlugin() { release(); }

Status SingleInstancePlugin::initialize(App& app, const Json&) {
  app_ = &app;
  const auto& data_path = app.context().data_dir;
  // Without a data folder the start-up fails on its own before it touches any file.
  if (!data_path) return ok();
  auto data_dir = platform::PrivateDir::open(*data_path);
  if (!data_dir) {
    // The folder is the program's, not only this guard's: the line names the folder.
    log::error("cannot use the data folder " + data_path->string() + ": " + data_dir.error().text);
    app.exit_now(kCannotHandOver);
  }
  if (auto mode = data_dir->tightened_from()) {
    log::warning("the data folder " + data_path->string() + " was open to other users (mode " + octal(*mode) +
                 "); its mode is now 0700");
  }
  std::vector<std::uint8_t> message;
  const auto deadline = Clock::now() + kHandOverWindow;
  std::string why;
  for (;;) {
    auto lock = platform::FileLock::try_lock(*data_dir, kLockName);
    if (!lock) {
      give_up(app, "cannot take the instance lock " + (data_dir->path() / kLockName).string() + ": " +
                       lock.error().text);
    }
    if (*lock) {
      lock_ = std::move(**lock);
      listen(std::move(*data_dir));
      return ok();
    }
    if (message.empty()) {
      auto body = encode_hand_over(HandOver{app.args(), current_dir(), launch_startup_ids()});
      put_u32(message, static_cast<std::uint32_t>(body.size()));
      message.insert(message.end(), body.begin(), body.end());
    }
    std::vector<std::string> failures;
    auto dirs = listening_dirs(app.context().config.identifier, std::move(*data_dir), failures);
    for (const auto& dir : dirs) {
      auto failed = hand_over(dir, message, deadline);
      if (failed.empty()) app.exit_now(0);
      failures.push_back(std::move(failed));
    }
    why = joined(failures);
    data_dir = std::move(dirs.front());
    if (Clock::now() >= deadline) {
      give_up(app, "another instance holds " + (data_dir->path() / kLockName).string() +
                       " and did not take this launch: " + why);
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

void SingleInstancePlugin::listen(platform::PrivateDir data_dir) {
  // Launches look in the data folder and in their own session's rendezvous folder, so
  // listening in both lets a launch from any session of the user hand over: one without
  // XDG_RUNTIME_DIR (su -, cron) or with another one finds the data folder's socket.
  std::vector<std::string> failures;
  auto dirs = listening_dirs(app_->context().config.identifier, std::move(data_dir), failures);
  bool in_data_dir = false;
  for (const auto& dir : dirs) {
    auto listener = platform::LocalListener::bind(dir, kSocketName);
    if (listener) {
      in_data_dir = in_data_dir || &dir == &dirs.front();
      listeners_.push_back(std::move(*listener));
    } else {
      failures.push_back("cannot listen at " + (dir.path() / kSocketName).string() + ": " + listener.error().text);
    }
  }
  if (listeners_.empty()) {
    // The lock still keeps every further launch from becoming an instance.
    warn("further launches cannot reach this instance: " + joined(failures));
    return;
  }
  // Every launch looks in the data folder first; only without a socket there do launches
  // of other sessions miss this instance.
  if (!in_data_dir) warn("launches from other sessions cannot reach this instance: " + joined(failures));
  // Hand-overs wait in the sockets' backlogs until the start-up (windows and setup step)
  // has run: the loop runs tasks in order and start-up is queued when the loop starts,
  // after this task, so the second hop lands behind it. A post fails only once the loop
  // has ended, and then no hand-over is wanted.
  (void)app_->post([this] { (void)app_->post([this] { start_accepting(); }); });
}

void SingleInstancePlugin::start_accepting() {
  if (listeners_.empty() || thread_.joinable()) return;
  thread_ = std::thread([this] {
    platform::set_current_thread_name("single-instance");
    accept_loop();
  });
}

void SingleInstancePlugin::accept_loop() {
  const Outlet outlet(*app_, callback_);
  std::vector<Pending> pending;
  std::vector<const platform::LocalStream*> streams;
  std::vector<const platform::LocalListener*> listening;
  for (const auto& listener : listeners_) listening.push_back(&listener);
  for (;;) {
    auto next_deadline = Clock::now() + kReadBudget;
    streams.clear();
    for (const auto& p : pending) {
      streams.push_back(&p.stream);
      next_deadline = std::min(next_deadline, p.deadline);
    }
    auto ready = platform::LocalListener::wait(listening, streams, until(next_deadline));
    if (!ready) {
      // Out of memory for the wait or similar: let the connections go and wait for the
      // next one alone, so a flood cannot keep the loop spinning.
      for (auto& p : pending) let_go(p, outlet);
      pending.clear();
      ready = platform::LocalListener::wait(listening, {}, 100ms);
      if (!ready) continue;
    }
    if (ready->shut) {
      for (auto& p : pending) let_go(p, outlet);
      return;
    }
    // Served in reverse so that removing one keeps the other indices valid.
    std::size_t held = held_bytes(pending);
    for (auto it = ready->streams.rbegin(); it != ready->streams.rend(); ++it) {
      auto& p = pending[*it];
      held -= p.bytes.capacity();
      if (serve(p, kMaxPendingBytes - held, outlet)) {
        held += p.bytes.capacity();
        continue;
      }
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    const auto now = Clock::now();
    std::erase_if(pending, [&](Pending& p) {
      if (p.deadline > now) return false;
      let_go(p, outlet);
      return true;
    });
    if (!ready->incoming) continue;
    for (auto& listener : listeners_) take_waiting(listener, pending, outlet);
  }
}

void SingleInstancePlugin::release() {
  for (auto& listener : listeners_) listener.shut();
  if (thread_.joinable()) thread_.join();
  listeners_.clear();
  lock_.reset();
}

}  // namespace korvenhale::shell
