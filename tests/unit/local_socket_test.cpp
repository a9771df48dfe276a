// Local sockets, the private rendezvous directory and the instance lock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

// lstat reports a link itself, not its target. The 07777 mask drops the file-type bits and keeps
// the permission, setuid, setgid and sticky bits, so a socket made 0600 compares equal to 0600u.
// If lstat fails, the zeroed stat gives 0 after the failed expectation.
unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The runtime directory comes from the environment: each test sets it before any thread.
class RuntimeDir : public ::testing::Test {
 protected:
  // The old value is saved so that TearDown can restore it, or unset the variable if it was unset.
  // This also covers tests that change the variable again during the test.
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", temp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  // temp_ is a member, so the runtime folder exists from before SetUp until after TearDown.
  TempDir temp_;
  std::optional<std::string> saved_;
};

TEST_F(RuntimeDir, IsCreatedPrivateInsideTheRuntimeDirectory) {
  auto dir = private_runtime_dir("com.korvenhale.desktop");
  ASSERT_TRUE(dir) << dir.error().text;
  // The folder is made directly inside the runtime directory under the given name, with mode 0700.
  EXPECT_EQ(dir->path(), temp_.path() / "com.korvenhale.desktop");
  EXPECT_EQ(mode_of(dir->path()), 0700u);
  // An existing one of ours that others could enter is closed again.
  ASSERT_EQ(::chmod(dir->path().c_str(), 0755), 0);
  ASSERT_TRUE(private_runtime_dir("com.korvenhale.desktop"));
  EXPECT_EQ(mode_of(dir->path()), 0700u);
}

TEST_F(RuntimeDir, FallsBackToAPerUserDirectoryUnderTmp) {
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  std::string name = "korvenhale-test-" + std::to_string(::getpid());
  auto dir = private_runtime_dir(name);
  ASSERT_TRUE(dir) << dir.error().text;
  EXPECT_EQ(dir->path(), fs::path("/tmp") / (name + "-" + std::to_string(::geteuid())));
  EXPECT_EQ(mode_of(dir->path()), 0700u);
  fs::remove(dir->path());
}

TEST_F(RuntimeDir, RefusesALinkAFileAnotherUsersDirectoryAndBadNames) {
  fs::create_directories(temp_.path() / "elsewhere");
  // A link is refused even when it points at a directory we own.
  fs::create_directory_symlink(temp_.path() / "elsewhere", temp_.path() / "linked");
  EXPECT_FALSE(private_runtime_dir("linked"));
  std::ofstream(temp_.path() / "file").put('x');
  EXPECT_FALSE(private_runtime_dir("file"));
  // Each of these names fails to name a single plain entry inside the runtime directory, so each
  // one is refused.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(private_runtime_dir(bad)) << bad;
  // Making a folder belong to another user needs root, so this part runs only as root. The refusal
  // leaves the folder's mode at 0755, untouched.
  if (::geteuid() == 0) {
    fs::create_directories(temp_.path() / "theirs");
    ASSERT_EQ(::chown((temp_.path() / "theirs").c_str(), 65534, 65534), 0);
    auto refused = private_runtime_dir("theirs");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "owned by another user");
    EXPECT_EQ(mode_of(temp_.path() / "theirs") & 0777, 0755u);  // left as it was
  }
}

// A runtime folder that is not ours, or that others may write to without the sticky bit,
// is not used at all (nothing is made in it): another user could rename the rendezvous
// folder away or put one of theirs in its place.
TEST_F(RuntimeDir, IsNotUsedInsideARuntimeFolderOthersControl) {
  struct Case {
    unsigned mode;
    bool foreign_owner;
    std::optional<std::string> error;  // nothing: used
  };
  // The rule these cases trace: write access for group or others is allowed only with the sticky
  // bit. So 01770 and 01777 are used, while 0770, 0777 and 0702 are refused. A foreign owner is
  // refused even with 01777.
  const std::vector<Case> cases = {
      {0700, false, std::nullopt},
      {0755, false, std::nullopt},
      {01777, false, std::nullopt},  // sticky: nobody renames or removes another user's entries
      {01770, false, std::nullopt},
      {0777, false, "writable by other users"},
      {0770, false, "writable by other users"},
      {0702, false, "writable by other users"},
      {0700, true, "owned by another user"},
      {01777, true, "owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.foreign_owner ? " theirs" : " ours"));
    // Foreign-owner cases are skipped without root, because chown to another user would fail.
    if (c.foreign_owner && ::geteuid() != 0) continue;  // making a folder theirs needs root
    TempDir runtime;
    ASSERT_EQ(::chmod(runtime.path().c_str(), c.mode), 0);
    if (c.foreign_owner) {
      ASSERT_EQ(::chown(runtime.path().c_str(), 65534, 65534), 0);
    }
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auto dir = private_runtime_dir("com.korvenhale.desktop");
    if (!c.error) {
      ASSERT_TRUE(dir) << dir.error().text;
      EXPECT_EQ(dir->path(), runtime.path() / "com.korvenhale.desktop");
      EXPECT_EQ(mode_of(dir->path()), 0700u);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().text, *c.error);
      // A refusal must leave no trace: nothing is created inside the refused runtime folder.
      EXPECT_FALSE(fs::exists(runtime.path() / "com.korvenhale.desktop"));
    }
    if (c.foreign_owner) {
      ASSERT_EQ(::chown(runtime.path().c_str(), 0, 0), 0);
    }
  }
}

TEST(PrivateDirs, AreCreatedWithTheirParentsPrivateAndRefusedWhenNotOurs) {
  TempDir temp;
  auto deep = temp.path() / "a" / "b";
  // Missing parents are created along the way, and each one is 0700. A freshly made folder had
  // nothing to tighten, so tightened_from is empty.
  auto dir = PrivateDir::open(deep);
  ASSERT_TRUE(dir) << dir.error().text;
  EXPECT_EQ(dir->path(), deep);
  EXPECT_EQ(mode_of(temp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_FALSE(dir->tightened_from());
  // A link the user made is followed to a folder of theirs, which is then made private.
  fs::create_directory_symlink(deep, temp.path() / "link");
  // The target is opened to 0755 so that opening it through the link has something to tighten.
  fs::permissions(deep, fs::perms(0755));
  auto linked = PrivateDir::open(temp.path() / "link");
  ASSERT_TRUE(linked) << linked.error().text;
  EXPECT_EQ(linked->path(), temp.path() / "link");
  // path() keeps the link as given, while tightened_from reports the mode the target had before it
  // was made private.
  EXPECT_EQ(linked->tightened_from(), 0755u);
  EXPECT_EQ(mode_of(deep), 0700u);
  std::ofstream(temp.path() / "file").put('x');
  EXPECT_FALSE(PrivateDir::open(temp.path() / "file"));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(deep.c_str(), 65534, 65534), 0);
    // The folder is refused whether it is reached directly or through the link.
    for (const auto& path : {deep, temp.path() / "link"}) {
      auto refused = PrivateDir::open(path);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text, "owned by another user");
    }
  }
}

// Waits until the thread whose id lands in `tid` sits in poll: the event a wake must end.
bool wait_until_polling(const std::atomic<pid_t>& tid) {
  // The file /proc/self/task/<tid>/syscall starts with the number of the system call the thread is
  // blocked in. SYS_poll does not exist on every architecture, hence the #ifdef. A tid of 0 means
  // the thread has not published its id yet. The function returns false once the 15-second
  // deadline passes.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pid_t id = tid.load(); id != 0) {
      std::ifstream file("/proc/self/task/" + std::to_string(id) + "/syscall");
      long number = -1;
      file >> number;
#ifdef SYS_poll
      if (number == SYS_poll) return true;
#endif
      if (number == SYS_ppoll) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// Only the second value decides the result. Changing the third value from 1000 to 0 keeps true,
// and changing the second value makes it false. In the last case the peer's 1000 is compared with
// 0, and the result is false.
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
  // bind leaves the socket file at mode 0600.
  EXPECT_EQ(mode_of(path), 0600u);
  auto client = LocalStream::connect(path);
  // The outer result carries errors, and the inner value is empty when nothing is listening, so
  // both must hold for a live connection.
  ASSERT_TRUE(client && *client);
  auto server = listener->accept();
  ASSERT_TRUE(server && *server);
  auto peer = (**server).peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, current_user());
  // Client and server live in this same process, so the peer pid is our own.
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
  // Resetting the client closes its end, so the next read ends at once with "connection closed"
  // instead of waiting out the 1 s.
  client->reset();
  auto closed = (**server).read_exact(got, 1s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "connection closed");
  // Writing to a closed peer is an error, not SIGPIPE.
  std::vector<std::uint8_t> big(1 << 20, 7);
  // If writing raised SIGPIPE, this test process would die instead of getting a failed result.
  EXPECT_FALSE((**server).write_all(big, 1s));
}

// Once a side stops reading, the peer's writes fail, while what the peer wrote before is
// still read there: the two sides agree on which bytes got through.
TEST(LocalSockets, AfterStopReadingThePeersWritesFailAndEarlierBytesAreStillRead) {
  TempDir temp;
  auto listener = LocalListener::bind(temp.path() / "s");
  ASSERT_TRUE(listener);
  auto client = LocalStream::connect(temp.path() / "s");
  ASSERT_TRUE(client && *client);
  auto server = listener->accept();
  ASSERT_TRUE(server && *server);
  const std::uint8_t before = 6;
  ASSERT_TRUE((**client).write_all({&before, 1}, 1s));
  // After stop_reading, the client's next write fails with EPIPE. The byte sent before it is still
  // delivered to the server.
  ASSERT_TRUE((**server).stop_reading());
  const std::uint8_t after = 7;
  auto refused = (**client).write_all({&after, 1}, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EPIPE);
  std::uint8_t got[2] = {};
  auto read = (**server).read_some(got);
  ASSERT_TRUE(read);
  ASSERT_EQ(*read, 1u);
  EXPECT_EQ(got[0], before);
  auto end = (**server).read_some(got);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text, "connection closed");
}

TEST(LocalSockets, ShutWakesAWaitingAcceptAndTheSocketFileGoesWithTheListener) {
  TempDir temp;
  auto path = temp.path() / "s";
  {
    auto listener = LocalListener::bind(path);
    ASSERT_TRUE(listener);
    std::atomic<pid_t> waiting{0};
    std::thread waiter([&] {
      // The thread publishes its id before blocking, so wait_until_polling can watch this exact
      // thread reach poll.
      waiting = ::gettid();
      auto next = listener->accept();
      EXPECT_TRUE(next);
      // A shut accept succeeds with an empty value: no connection, and no error.
      EXPECT_FALSE(next && *next);
    });
    ASSERT_TRUE(wait_until_polling(waiting));
    listener->shut();
    waiter.join();
    // Once shut, every later wait answers at once.
    auto later = listener->accept();
    ASSERT_TRUE(later);
    EXPECT_FALSE(*later);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(LocalSockets, AStaleSocketRefusesAndIsRemovedOnlyWhenItIsASocket) {
  TempDir temp;
  auto path = temp.path() / "s";
  // A process that ended without clean-up leaves its socket file behind.
  pid_t child = ::fork();
  // The child's _exit skips destructors, so the socket file stays. The child's socket closes with
  // the process, so later connects are refused.
  if (child == 0) {
    auto listener = LocalListener::bind(path);
    ::_exit(listener ? 0 : 1);  // no destructor: the file stays
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::is_socket(path));
  auto refused = LocalStream::connect(path);
  // A refused connection is not an error here: the result is present but empty.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  // bind does not take over a leftover file at a plain path. remove_stale_socket must delete it
  // first, and it counts a missing path as success.
  EXPECT_FALSE(LocalListener::bind(path));
  ASSERT_TRUE(remove_stale_socket(path));
  EXPECT_TRUE(LocalListener::bind(path));
  EXPECT_TRUE(remove_stale_socket(temp.path() / "missing"));
  std::ofstream(temp.path() / "file").put('x');
  // A regular file is not a socket, so it is refused and left in place.
  EXPECT_FALSE(remove_stale_socket(temp.path() / "file"));
  EXPECT_TRUE(fs::exists(temp.path() / "file"));
}

TEST(LocalSockets, ConnectingWhereNothingListensGivesNothing) {
  TempDir temp;
  auto missing = LocalStream::connect(temp.path() / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // 120 characters alone exceed the 108-byte sun_path of a Linux socket address, so connecting by
  // path fails with an error instead of an empty result.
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

TEST(LocalSockets, AFolderSocketReplacesOnlyItsOwnLeftoverAndFitsAnyFolderPath) {
  TempDir temp;
  // A folder path far longer than a socket address holds.
  auto long_dir = temp.path() / std::string(100, 'd') / std::string(100, 'e');
  auto dir = PrivateDir::open(long_dir);
  ASSERT_TRUE(dir) << dir.error().text;
  auto listener = LocalListener::bind(*dir, "s");
  ASSERT_TRUE(listener) << listener.error().text;
  EXPECT_TRUE(fs::is_socket(long_dir / "s"));
  EXPECT_EQ(mode_of(long_dir / "s"), 0600u);
  auto client = LocalStream::connect(*dir, "s");
  ASSERT_TRUE(client && *client) << (client ? "nothing" : client.error().text);
  // try_accept does not wait. The connection is already queued, so it comes back at once.
  auto server = listener->try_accept();
  ASSERT_TRUE(server && *server);
  const std::uint8_t hello[] = {4, 5};
  ASSERT_TRUE((**client).write_all(hello, 1s));
  std::uint8_t got[8] = {};
  std::size_t have = 0;
  // read_some may return fewer bytes than were sent, so the loop waits and reads until both bytes
  // are in. ready->streams lists indices into the array passed in, so {0} means the one server
  // stream.
  while (have < 2) {
    const LocalStream* streams[] = {&**server};
    auto ready = listener->wait(streams, 5s);
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->streams, std::vector<std::size_t>{0});
    auto read = (**server).read_some({got + have, sizeof got - have});
    ASSERT_TRUE(read);
    have += *read;
  }
  EXPECT_EQ(got[0], 4);
  EXPECT_EQ(got[1], 5);
  // With no data, read_some returns 0 instead of blocking. A closed peer is the error "connection
  // closed" instead.
  auto nothing_yet = (**server).read_some(got);
  ASSERT_TRUE(nothing_yet);
  EXPECT_EQ(*nothing_yet, 0u);
  client->reset();
  auto closed = (**server).read_some(got);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "connection closed");
  // With no connection queued, try_accept returns an empty value rather than an error.
  auto none = listener->try_accept();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // One that takes connections is in use: not replaced.
  auto taken = LocalListener::bind(*dir, "s");
  ASSERT_FALSE(taken);
  // A socket that still accepts connections is in use, so bind fails with EADDRINUSE and the file
  // stays.
  EXPECT_EQ(taken.error().code, EADDRINUSE);
  EXPECT_TRUE(fs::is_socket(long_dir / "s"));

  // A leftover of ours that refuses connections is replaced; the file goes with the listener.
  pid_t child = ::fork();
  if (child == 0) {
    auto left = LocalListener::bind(*dir, "left");
    ::_exit(left ? 0 : 1);  // no destructor: the file stays
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  {
    // The leftover refuses connections, so bind removes it and listens in its place. The connect
    // shows that the new listener is the one reached.
    auto replaced = LocalListener::bind(*dir, "left");
    ASSERT_TRUE(replaced) << replaced.error().text;
    auto reached = LocalStream::connect(*dir, "left");
    ASSERT_TRUE(reached && *reached);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(long_dir / "left")));
  // Anything else under the name stays.
  std::ofstream(long_dir / "file").put('x');
  auto not_a_socket = LocalListener::bind(*dir, "file");
  ASSERT_FALSE(not_a_socket);
  // A non-socket under the name makes bind fail with EEXIST, and the regular file is kept.
  EXPECT_EQ(not_a_socket.error().code, EEXIST);
  EXPECT_TRUE(fs::is_regular_file(long_dir / "file"));
  auto missing = LocalStream::connect(*dir, "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// What was checked through the held folder is what a connection or a bind reaches: the
// folder renamed away and another one put at its path change nothing.
TEST(LocalSockets, AFolderSocketIsReachedThroughTheHeldFolderNeverItsPath) {
  TempDir temp;
  const auto path = temp.path() / "rendezvous";
  auto dir = PrivateDir::open(path);
  ASSERT_TRUE(dir) << dir.error().text;
  auto real = LocalListener::bind(*dir, "s");
  ASSERT_TRUE(real) << real.error().text;
  // The held folder is renamed away, and a new folder with a planted listener is put at the old
  // path. The connect and bind that follow must still land in the moved folder.
  fs::rename(path, temp.path() / "moved");
  ASSERT_TRUE(PrivateDir::open(path));
  auto planted = LocalListener::bind(path / "s");
  ASSERT_TRUE(planted) << planted.error().text;

  auto client = LocalStream::connect(*dir, "s");
  ASSERT_TRUE(client && *client) << (client ? "nothing" : client.error().text);
  // An empty stream list with 15 s waits only for incoming connections. incoming being set shows
  // the client reached the real listener.
  auto ready = real->wait({}, 15s);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->incoming);
  auto reached = real->try_accept();
  ASSERT_TRUE(reached);
  EXPECT_TRUE(*reached);
  auto elsewhere = planted->try_accept();
  ASSERT_TRUE(elsewhere);
  // Nothing reached the planted listener at the old path.
  EXPECT_FALSE(*elsewhere);

  auto bound = LocalListener::bind(*dir, "t");
  ASSERT_TRUE(bound) << bound.error().text;
  // Binding "t" through the held folder puts the socket in the moved folder, never at the old
  // path.
  EXPECT_TRUE(fs::is_socket(temp.path() / "moved" / "t"));
  EXPECT_FALSE(fs::exists(path / "t"));
}

TEST(LocalSockets, FilesOfAnotherUserInAFolderAreNeitherUsedNorReplaced) {
  if (::geteuid() != 0) KORVENHALE_CANNOT_RUN("files of another user need root");
  TempDir temp;
  auto dir = PrivateDir::open(temp.path() / "d");
  ASSERT_TRUE(dir);
  auto theirs = LocalListener::bind(temp.path() / "d" / "s");
  ASSERT_TRUE(theirs);
  // lchown changes the socket file itself, making it belong to the other user.
  ASSERT_EQ(::lchown((temp.path() / "d" / "s").c_str(), 65534, 65534), 0);
  auto connected = LocalStream::connect(*dir, "s");
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text, "owned by another user");
  auto none = theirs->try_accept();
  ASSERT_TRUE(none);
  // The ownership check comes before any connect, so the other user's listener sees nothing.
  EXPECT_FALSE(*none);  // not even a connection reached it
  auto bound = LocalListener::bind(*dir, "s");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text, "owned by another user");
  EXPECT_TRUE(fs::is_socket(temp.path() / "d" / "s"));

  // A lock file of another user is refused in the same way as that user's socket.
  std::ofstream(temp.path() / "d" / "instance.lock").put('x');
  ASSERT_EQ(::chown((temp.path() / "d" / "instance.lock").c_str(), 65534, 65534), 0);
  auto lock = FileLock::try_lock(*dir, "instance.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().text, "owned by another user");
}

TEST(FileLocks, OnlyARegularFileOfOursIsLocked) {
  TempDir temp;
  auto dir = PrivateDir::open(temp.path() / "d");
  ASSERT_TRUE(dir);
  ASSERT_EQ(::mkfifo((temp.path() / "d" / "fifo").c_str(), 0600), 0);
  auto fifo = FileLock::try_lock(*dir, "fifo");
  ASSERT_FALSE(fifo);
  // A FIFO under the lock name is not a regular file, so locking fails with EEXIST.
  EXPECT_EQ(fifo.error().code, EEXIST);
  fs::create_symlink(temp.path() / "elsewhere", temp.path() / "d" / "link");
  EXPECT_FALSE(FileLock::try_lock(*dir, "link"));
  // The link is not followed: its target is never created.
  EXPECT_FALSE(fs::exists(temp.path() / "elsewhere"));
  auto held = FileLock::try_lock(*dir, "instance.lock");
  ASSERT_TRUE(held && *held);
  // A newly created lock file gets mode 0600.
  EXPECT_EQ(mode_of(temp.path() / "d" / "instance.lock"), 0600u);
}

TEST(FileLocks, OneHolderAtATimeAndFreeAgainOnceReleased) {
  TempDir temp;
  auto path = temp.path() / "instance.lock";
  auto first = FileLock::try_lock(path);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(mode_of(path), 0600u);
  // While the first lock is held, even a second attempt from this same process finds it taken and
  // gets an empty result. Resetting the first releases it.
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
  // The pipe makes the parent wait until the child reports whether it got the lock. The child then
  // pauses, still holding it.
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
