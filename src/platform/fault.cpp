// The fault seam: tests make chosen operations fail as the system would.
#include <cerrno>
#include <utility>

#include "platform/host.h"

namespace brindlex {

namespace {
FaultHook& fault_hook() {
  static FaultHook hook;
  return hook;
}
}  // namespace

void set_fault_hook(FaultHook hook) { fault_hook() = std::move(hook); }

namespace detail {

bool fault_injected(FaultPoint point, std::string_view path) {
  const FaultHook& hook = fault_hook();
  if (!hook) return false;
  const int saved = errno;
  errno = 0;
  if (!hook(point, path)) {
    errno = saved;
    return false;
  }
  // A hook may choose the error itself (EINVAL: a file system that cannot).
  if (errno != 0) return true;
  bool out_of_space = point == FaultPoint::Write || point == FaultPoint::Flush || point == FaultPoint::Sync;
  errno = out_of_space ? ENOSPC : EIO;
  return true;
}

}  // namespace detail
}  // namespace brindlex
