// SPDX-License-Identifier: MIT
#include "platform/installer_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {
namespace {

constexpr int kOpened = 42;
constexpr int kFileNotFound = 2;
constexpr int kPathNotFound = 3;
constexpr int kAccessDenied = 5;
constexpr int kOutOfMemory = 8;
constexpr int kBadFormat = 11;
constexpr int kNoAssociation = 31;

int OpenResultOfErrno(int error) {
  switch (error) {
    case 0:
      return kOpened;
    case EACCES:
    case EPERM:
      return kAccessDenied;
    case ENOMEM:
      return kOutOfMemory;
    case ENOEXEC:
      return kBadFormat;
    default:
      return kNoAssociation;
  }
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

// The first bytes of the file: ELF or "#!" means it runs by itself.
bool StartsLikeAProgram(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  unsigned char head[4] = {};
  ssize_t n;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n >= 4 && std::memcmp(head,
                            "\x7f"
                            "ELF",
                            4) == 0)
    return true;
  return n >= 2 && head[0] == '#' && head[1] == '!';
}

}  // namespace

int SpawnDetached(const std::vector<std::string>& argv, const std::string& working_dir, bool search_path) {
  if (argv.empty() || argv[0].empty()) return ENOENT;
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return ENOMEM;
  if (posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0) return ENOMEM;
  if (!working_dir.empty() && posix_spawn_file_actions_addchdir_np(actions.get(), working_dir.c_str()) != 0)
    return ENOMEM;
  // The child must not inherit a mask or ignored signals (SIGPIPE) of this program's threads.
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attributes.get(), &empty);
  posix_spawnattr_setsigdefault(attributes.get(), &all);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = search_path ? posix_spawnp(&pid, argv[0].c_str(), actions.get(), attributes.get(), args.data(), environ)
                       : posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes.get(), args.data(), environ);
  if (rc != 0) return rc;
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is still running; it is only left unreaped until this program
    // ends, which is no reason to report the start as failed.
  }
  return 0;
}

int SpawnInstallerLauncher::Open(const std::string& path, const std::string& working_dir) {
  if (path.empty()) return kFileNotFound;
  struct stat file_status {};
  if (::stat(path.c_str(), &file_status) != 0) return errno == ENOTDIR ? kPathNotFound : kFileNotFound;
  struct stat dir_status {};
  if (!working_dir.empty() && (::stat(working_dir.c_str(), &dir_status) != 0 || !S_ISDIR(dir_status.st_mode)))
    return kPathNotFound;

  // The child changes into `working_dir` before it runs anything: a relative path would then name
  // another file, and one starting with '-' would read as an option of xdg-open.
  std::error_code ignored;
  std::string absolute = std::filesystem::absolute(path, ignored).string();
  if (absolute.empty()) return kFileNotFound;

  if (S_ISREG(file_status.st_mode) && StartsLikeAProgram(absolute)) {
    if ((file_status.st_mode & S_IXUSR) == 0 && ::chmod(absolute.c_str(), (file_status.st_mode & 07777) | S_IXUSR) != 0)
      return OpenResultOfErrno(errno);
    return OpenResultOfErrno(SpawnDetached({absolute}, working_dir, false));
  }
  int error = SpawnDetached({"xdg-open", absolute}, working_dir, true);
  // A missing xdg-open is what "no program for this file" means here.
  return error == ENOENT ? kNoAssociation : OpenResultOfErrno(error);
}

}  // namespace platform
