#pragma once
// One running instance per user and data folder. A further launch hands its command line
// and working directory to the running instance and ends with exit code 0.
//
// The instance is recognised by its data folder (AppContext::data_dir): the running
// instance holds an exclusive lock on "instance.lock" inside it for its whole life, so two
// instances never share the folder. It listens for further launches on "instance.sock" both
// in the private rendezvous folder named after the identifier (platform::private_runtime_dir,
// which depends on the session's XDG_RUNTIME_DIR) and in the data folder itself, which every
// session of the user shares. A launch that finds the lock taken hands over to a listener of
// its own user only; when no hand-over gets through it says why on standard error and ends
// with a non-zero status, never as a second instance. The running instance passes a launch
// on only once the launch has its acknowledgement, so a launch that ended without one is
// never handled, and one that tries again is handled once.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_socket.hpp"
#include "shell/plugin.hpp"
#include "shell/types.hpp"

namespace korvenhale::shell {

// What a second launch sends: its arguments (program path first), working directory and,
// when the desktop started it, the ids that end the desktop's start-up feedback.
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
  StartupIds startup;
  bool operator==(const HandOver&) const = default;
};

using SecondInstanceCallback = std::function<void(App& app, const HandOver& launch)>;

// The message body: a 32-bit big-endian count of arguments, then each argument and the
// working directory as a 32-bit big-endian byte length followed by the bytes; then, only
// when the launch has one, the start-up id and the activation token in the same form (a
// message without them is the one earlier versions send and take). On the socket the body
// is preceded by its own length (32-bit big-endian); the running instance answers a whole
// message with one acknowledgement byte, and the launch answers that with one byte of its
// own, which is what makes the instance pass the hand-over on to the main thread.
std::vector<std::uint8_t> encode_hand_over(const HandOver& hand_over);
// Nothing for a message that is malformed, has bytes after its end, or exceeds the limits.
std::optional<HandOver> decode_hand_over(std::span<const std::uint8_t> bytes);

inline constexpr std::size_t kMaxHandOverBytes = 16u << 20;

// The exit status of a launch that found an instance running but could not hand over.
inline constexpr int kCannotHandOver = 1;

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  ~SingleInstancePlugin() override;
  std::string_view name() const override { return "single-instance"; }
  // A further launch ends here: with exit code 0 once the running instance has
  // acknowledged its hand-over, with kCannotHandOver when it could not be delivered.
  Status initialize(App& app, const Json& settings) override;

  // Stops taking hand-overs and gives the data folder up, so that a launch from now on becomes
  // the running instance (for a restart that starts the next process before this ends).
  void release();
  bool running_instance() const { return lock_.has_value(); }

 private:
  void listen(platform::PrivateDir data_dir);
  void start_accepting();
  void accept_loop();

  SecondInstanceCallback callback_;
  App* app_ = nullptr;
  // Declared before the listeners: the socket files go before the lock that guards them.
  std::optional<platform::FileLock> lock_;
  std::vector<platform::LocalListener> listeners_;
  std::thread thread_;
};

}  // namespace korvenhale::shell
