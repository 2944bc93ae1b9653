// renameat2 straight from the kernel: not every C library has a wrapper for
// it (musl has none), and the flags are the kernel's.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

namespace brindlex::detail {

constexpr unsigned kRenameNoReplace = 1;  // fail when the new name exists
constexpr unsigned kRenameExchange = 2;   // swap the two names in one step

inline int rename_at2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

}  // namespace brindlex::detail
