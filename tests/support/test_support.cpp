/*
 * Gives tests scratch directories, whole-file I/O, repeatable data and a way to run a child
 * program. read_file and write_file throw when a file cannot be opened, so a broken setup ends the
 * test early. run_program has the child write its output to two files in the scratch directory and
 * loads them with read_file once it has ended.
 */
#include "support/test_support.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace brindlex::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brindlex-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern must be writable and holds the real name only
  // after the call.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With ec, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string& path, const std::string& text) { write_file(path, to_bytes(text)); }

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace brindlex::testing

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace brindlex::testing {

ProgramResult run_program(const std::string& program, const std::string& argv0,
                          const std::vector<std::string>& args, const std::string& cwd,
                          const std::string& scratch_dir) {
  // argv needs writable strings; these copies must not be resized once it points into them.
  std::vector<std::string> texts = args;
  std::vector<char*> argv;
  std::string name = argv0;
  argv.push_back(name.data());
  for (std::string& a : texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = scratch_dir + "/stdout", err = scratch_dir + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order added, so the child opens the capture files after moving to cwd.
  // Pass an absolute scratch_dir: a relative one would be resolved from cwd there, but from the
  // parent's directory by read_file.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ProgramResult r;
  pid_t pid;
  // Resolved here against the parent's directory, because the child looks the program up after
  // moving to cwd.
  const std::string path = std::filesystem::absolute(program).string();
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  const Bytes o = read_file(out), e = read_file(err);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  return r;
}

}  // namespace brindlex::testing
