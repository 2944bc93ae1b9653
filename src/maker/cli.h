// The command line of brindlex-make: reads the files, makes the entries,
// writes the patch or lists one, and tells the user what happened.
#pragma once

namespace brindlex {

constexpr int kMakerOk = 0;
constexpr int kMakerFailed = 1;
constexpr int kMakerUsage = 2;

// Runs brindlex-make with its arguments; returns the exit status.
int run_maker(int argc, char** argv);

}  // namespace brindlex
