/*
 * Starts the binary as a child through posix_spawn and turns its wait status into an Ending. The
 * pid from start_binary goes to wait_for, which blocks until the child ends and reaps it, so a pid
 * can be waited for once. A start that fails yields -1, and wait_for answers that with a default
 * Ending.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "support/test_support.h"

extern char** environ;

namespace brindlex::testing {

pid_t start_binary(const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& err_path) {
  // Made absolute because the child changes to cwd before it executes this path.
  static const std::string binary = std::filesystem::absolute(BRINDLEX_BINARY).string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("brindlex"));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added, so a relative err_path is opened inside cwd.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The signals a test sends act as they would for a user, whatever this
  // process inherited.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

Ending wait_for(pid_t pid) {
  int wstatus = 0;
  // The sign is tested first because waitpid(-1) would wait for whichever child ends next.
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return {};
  if (WIFEXITED(wstatus)) return {WEXITSTATUS(wstatus), 0};
  // A child ended by SIGINT gives {-1, 2}; one that exits with 3 gives {3, 0}.
  if (WIFSIGNALED(wstatus)) return {-1, WTERMSIG(wstatus)};
  return {};
}

std::string text_of(const std::string& path) {
  const Bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

}  // namespace brindlex::testing
