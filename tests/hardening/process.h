// The brindlex binary started from a test as a process of its own, so that
// several runs can overlap or a run can be sent a signal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace brindlex::testing {

// Starts the binary with args in cwd; standard output goes nowhere,
// standard error into err_path.
pid_t start_binary(const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& err_path);

struct Ending {
  int status = -1;  // the exit status, or -1 when a signal ended the process
  int signal = 0;   // the signal that ended it, or 0
};
Ending wait_for(pid_t pid);

std::string text_of(const std::string& path);

}  // namespace brindlex::testing
