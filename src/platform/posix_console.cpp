// Console output on POSIX hosts: unbuffered writes to descriptors 2 and 1.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host.h"
#include "platform/platform.h"

namespace brindlex::detail {

// Writes every byte, resuming after partial writes and interruptions. A
// console that cannot be written to has nowhere to report it; errno is kept
// as it was so that a following report_error still names the earlier error.
void host_write_console(ConsoleHandle handle, std::string_view text) {
  const int fd = handle == ConsoleHandle::Error ? STDERR_FILENO : STDOUT_FILENO;
  int saved = errno;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t put = write(fd, p, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (put == 0) break;
    p += put;
    left -= static_cast<size_t>(put);
  }
  errno = saved;
}

std::string host_error_text(int error) { return std::strerror(error); }

}  // namespace brindlex::detail

namespace brindlex {

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

}  // namespace brindlex
