// Local sockets, the private rendezvous directory and the instance lock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "ci.hpp"
#include "platform/local_socket.hpp"
#include "temp_dir.hpp"

namespace korvenhale::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::TempDir;

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The runtime directory comes from the environment: each test sets it before any thread.
class RuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", temp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  TempDir temp_;
  std::optional<std::string> saved_;
};

TEST_F(RuntimeDir, IsCreatedPrivateInsideTheRuntimeDirectory) {
  auto dir = private_runtime_dir("com.korvenhale.desktop");
  ASSERT_TRUE(dir) << dir.error().text;
  EXPECT_EQ(*dir, temp_.path() / "com.korvenhale.desktop");
  EXPECT_EQ(mode_of(*dir), 0700u);
  // An existing one of ours that others could enter is closed again.
  ASSERT_EQ(::chmod(dir->c_str(), 0755), 0);
  ASSERT_TRUE(private_runtime_dir("com.korvenhale.desktop"));
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST_F(RuntimeDir, FallsBackToAPerUserDirectoryUnderTmp) {
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  std::string name = "korvenhale-test-" + std::to_string(::getpid());
  auto dir = private_runtime_dir(name);
  ASSERT_TRUE(dir) << dir.error().text;
  EXPECT_EQ(*dir, fs::path("/tmp") / (name + "-" + std::to_string(::geteuid())));
  EXPECT_EQ(mode_of(*dir), 0700u);
  fs::remove(*dir);
}

TEST_F(RuntimeDir, RefusesALinkAFileAnotherUsersDirectoryAndBadNames) {
  fs::create_directories(temp_.path() / "elsewhere");
  fs::create_directory_symlink(temp_.path() / "elsewhere", temp_.path() / "linked");
  EXPECT_FALSE(private_runtime_dir("linked"));
  std::ofstream(temp_.path() / "file").put('x');
  EXPECT_FALSE(private_runtime_dir("file"));
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(private_runtime_dir(bad)) << bad;
  if (::geteuid() == 0) {
    fs::create_directories(temp_.path() / "theirs");
    ASSERT_EQ(::chown((temp_.path() / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(private_runtime_dir("theirs"));
  }
}

TEST(SameUser, OnlyThePeersUserIdCounts) {
  EXPECT_TRUE(is_same_user(PeerCredentials{1, 1000, 1000}, 1000));
  EXPECT_TRUE(is_same_user(PeerCredentials{1, 1000, 0}, 1000));
  EXPECT_FALSE(is_same_user(PeerCredentials{1, 1001, 1000}, 1000));
  EXPECT_FALSE(is_same_user(PeerCredentials{1, 0, 0}, 1000));
  EXPECT_FALSE(is_same_user(PeerCredentials{1, 1000, 1000}, 0));
}

TEST(LocalSockets, CarryBytesBothWaysAndNameThePeer) {
  TempDir temp;
  auto path = temp.path() / "s";
  auto listener = LocalListener::bind(path);
  ASSERT_TRUE(listener) << listener.error().text;
  EXPECT_EQ(mode_of(path), 0600u);
  auto client = LocalStream::connect(path);
  ASSERT_TRUE(client && *client);
  auto server = listener->accept();
  ASSERT_TRUE(server && *server);
  auto peer = (**server).peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, current_user());
  EXPECT_EQ(peer->pid, ::getpid());
  const std::uint8_t hello[] = {1, 2, 3};
  ASSERT_TRUE((**client).write_all(hello, 1s));
  std::uint8_t got[3] = {};
  ASSERT_TRUE((**server).read_exact(got, 1s));
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + 3), std::vector<std::uint8_t>(hello, hello + 3));
  // Nothing more comes: the wait ends at the timeout; a closed peer ends it at once.
  auto timed_out = (**server).read_exact(got, 50ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, ETIMEDOUT);
  client->reset();
  auto closed = (**server).read_exact(got, 1s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "connection closed");
  // Writing to a closed peer is an error, not SIGPIPE.
  std::vector<std::uint8_t> big(1 << 20, 7);
  EXPECT_FALSE((**server).write_all(big, 1s));
}

TEST(LocalSockets, ShutWakesAWaitingAcceptAndTheSocketFileGoesWithTheListener) {
  TempDir temp;
  auto path = temp.path() / "s";
  {
    auto listener = LocalListener::bind(path);
    ASSERT_TRUE(listener);
    std::thread waiter([&] {
      auto next = listener->accept();
      EXPECT_TRUE(next);
      EXPECT_FALSE(next && *next);
    });
    std::this_thread::sleep_for(20ms);
    listener->shut();
    waiter.join();
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(LocalSockets, AStaleSocketRefusesAndIsRemovedOnlyWhenItIsASocket) {
  TempDir temp;
  auto path = temp.path() / "s";
  // A process that ended without clean-up leaves its socket file behind.
  pid_t child = ::fork();
  if (child == 0) {
    auto listener = LocalListener::bind(path);
    ::_exit(listener ? 0 : 1);  // no destructor: the file stays
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::is_socket(path));
  auto refused = LocalStream::connect(path);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_FALSE(LocalListener::bind(path));
  ASSERT_TRUE(remove_stale_socket(path));
  EXPECT_TRUE(LocalListener::bind(path));
  EXPECT_TRUE(remove_stale_socket(temp.path() / "missing"));
  std::ofstream(temp.path() / "file").put('x');
  EXPECT_FALSE(remove_stale_socket(temp.path() / "file"));
  EXPECT_TRUE(fs::exists(temp.path() / "file"));
}

TEST(LocalSockets, ConnectingWhereNothingListensGivesNothing) {
  TempDir temp;
  auto missing = LocalStream::connect(temp.path() / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto too_long = LocalStream::connect(temp.path() / std::string(120, 'x'));
  EXPECT_FALSE(too_long);
}

TEST(LocalSockets, APeerOfAnotherUserIsSeenAsSuch) {
  if (::geteuid() != 0) KORVENHALE_CANNOT_RUN("switching to another user needs root");
  TempDir temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0777), 0);
  auto path = temp.path() / "s";
  auto listener = LocalListener::bind(path);
  ASSERT_TRUE(listener);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);  // only so that the other user can reach it at all
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto stream = LocalStream::connect(path);
    ::_exit(stream && *stream ? 0 : 1);
  }
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted && *accepted);
  auto peer = (**accepted).peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, 65534u);
  EXPECT_FALSE(is_same_user(*peer));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileLocks, OneHolderAtATimeAndFreeAgainOnceReleased) {
  TempDir temp;
  auto path = temp.path() / "instance.lock";
  auto first = FileLock::try_lock(path);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(mode_of(path), 0600u);
  auto second = FileLock::try_lock(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  first->reset();
  auto third = FileLock::try_lock(path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

TEST(FileLocks, AProcessThatDiesReleasesItsLock) {
  TempDir temp;
  auto path = temp.path() / "instance.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto lock = FileLock::try_lock(path);
    char byte = (lock && *lock) ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  auto held = FileLock::try_lock(path);
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto free_again = FileLock::try_lock(path);
  ASSERT_TRUE(free_again);
  EXPECT_TRUE(*free_again);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace korvenhale::platform
