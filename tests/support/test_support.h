// Helpers shared by the test programs: temporary directories and whole-file
// reads and writes done with the standard library, independent of the code
// under test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brindlex::testing {

using Bytes = std::vector<uint8_t>;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& data);
void write_file(const std::string& path, const std::string& text);
Bytes to_bytes(const std::string& text);
// Deterministic pseudo-random bytes.
Bytes random_bytes(size_t n, uint32_t seed);
// Names of the entries of a directory, sorted.
std::vector<std::string> list_dir(const std::string& dir);

}  // namespace brindlex::testing

namespace brindlex::testing {

struct ProgramResult {
  int status = -1;  // the exit status, or -1 when it did not exit normally
  std::string out, err;
};

// Runs program with args (argv[0] is argv0) in directory cwd and collects
// what it writes; scratch_dir holds the two capture files.
ProgramResult run_program(const std::string& program, const std::string& argv0,
                          const std::vector<std::string>& args, const std::string& cwd,
                          const std::string& scratch_dir);

}  // namespace brindlex::testing
