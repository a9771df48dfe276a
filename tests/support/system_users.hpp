#pragma once
// Users and groups of the system's own that a test creates as root and removes when it
// ends, also on failure, with names unique to the test's process so that parallel runs
// never meet.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace korvenhale::testing {

struct CommandOutput {
  int status = -1;
  std::string text;
};

// Runs `command` through the shell and collects its standard output.
inline CommandOutput run_command(const std::string& command) {
  CommandOutput out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out.text += buffer;
  out.status = ::pclose(pipe);
  return out;
}

inline bool have_tool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// `<prefix>-<pid>`: unique among the tests running at once.
inline std::string unique_name(const std::string& prefix) { return prefix + "-" + std::to_string(::getpid()); }

class SystemGroup {
 public:
  explicit SystemGroup(std::string name) : name_(std::move(name)) {
    created_ = run_command("groupadd --system " + name_ + " 2>&1").status == 0;
    if (const group* entry = created_ ? ::getgrnam(name_.c_str()) : nullptr) gid_ = entry->gr_gid;
  }
  ~SystemGroup() {
    if (created_) (void)run_command("groupdel " + name_ + " 2>&1");
  }
  SystemGroup(const SystemGroup&) = delete;
  SystemGroup& operator=(const SystemGroup&) = delete;
  bool ok() const { return created_ && gid_ != 0; }
  const std::string& name() const { return name_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  bool created_ = false;
  gid_t gid_ = 0;
};

// A user without a home or a login shell, in `groups` (comma-separated) besides its own.
class SystemUser {
 public:
  explicit SystemUser(std::string name, const std::string& groups = "") : name_(std::move(name)) {
    const std::string in_groups = groups.empty() ? "" : " --groups " + groups;
    created_ = run_command("useradd --system --no-create-home --shell /usr/sbin/nologin" + in_groups + " " + name_ +
                           " 2>&1")
                   .status == 0;
    if (const passwd* entry = created_ ? ::getpwnam(name_.c_str()) : nullptr) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    }
  }
  ~SystemUser() {
    if (created_) (void)run_command("userdel " + name_ + " 2>&1");
  }
  SystemUser(const SystemUser&) = delete;
  SystemUser& operator=(const SystemUser&) = delete;
  bool ok() const { return created_ && uid_ != 0; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace korvenhale::testing
