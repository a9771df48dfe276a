#pragma once
// One running instance per user session. A second launch hands its command line and
// working directory to the running instance and ends with exit code 0.
//
// The instance is recognised by the application's identifier: in a private directory
// named after it (platform::private_runtime_dir) the running instance holds an exclusive
// lock on "instance.lock" for its whole life and listens on the socket "instance.sock".
// A launch that takes the lock is the running instance; a socket left by a crashed one is
// then removed, as the lock proves nobody owns it. A launch that finds the lock taken
// connects, sends its hand-over and waits for the acknowledgement.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_socket.hpp"
#include "shell/plugin.hpp"

namespace korvenhale::shell {

using SecondInstanceCallback =
    std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>;

// What a second launch sends: its arguments (program path first) and working directory.
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const HandOver&) const = default;
};

// The message body: a 32-bit big-endian count of arguments, then each argument and finally
// the working directory as a 32-bit big-endian byte length followed by the bytes. On the
// socket the body is preceded by its own length (32-bit big-endian); the running instance
// answers one acknowledgement byte once the hand-over is on its way to the main thread.
std::vector<std::uint8_t> encode_hand_over(const HandOver& hand_over);
// Nothing for a message that is malformed, has bytes after its end, or exceeds the limits.
std::optional<HandOver> decode_hand_over(std::span<const std::uint8_t> bytes);

inline constexpr std::size_t kMaxHandOverBytes = 16u << 20;

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  ~SingleInstancePlugin() override;
  std::string_view name() const override { return "single-instance"; }
  // A second launch ends here (exit code 0) once the running instance has acknowledged
  // its hand-over. When the facility cannot be set up at all, the launch goes on as an
  // instance of its own and says so on standard error.
  Status initialize(App& app, const Json& settings) override;

  // Stops taking hand-overs and gives the name up, so that a launch from now on becomes
  // the running instance (for a restart that starts the next process before this ends).
  void release();
  bool running_instance() const { return lock_.has_value(); }

 private:
  void start_accepting();
  void accept_loop();
  void serve(platform::LocalStream stream);

  SecondInstanceCallback callback_;
  App* app_ = nullptr;
  // Declared before the listener: the socket file goes before the lock that guards it.
  std::optional<platform::FileLock> lock_;
  std::optional<platform::LocalListener> listener_;
  std::thread thread_;
};

}  // namespace korvenhale::shell
