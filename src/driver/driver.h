// The program's spine: one run of the applier from the banner to the exit
// status. The whole run is this function, so that tests can run it in the
// same process (with console capture and the platform's fault hook);
// nothing in it ends the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindlex {

// args as the program received them: its own path first, then the
// arguments as typed. Returns the exit status: 0 when every entry was
// applied or skipped silently, 1 otherwise.
int run_brindlex(std::vector<std::string> args);

// The same, with the file in which to look for an appended patch given
// instead of found (the program's own executable). Tests use it to run a
// self-contained patch in this process.
int run_brindlex(std::vector<std::string> args, std::string_view own_executable);

}  // namespace brindlex
