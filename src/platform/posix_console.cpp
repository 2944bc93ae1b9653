// Console output on POSIX hosts: unbuffered writes to descriptors 2 and 1.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace brindlex {

namespace {

std::string* captured_err = nullptr;
std::string* captured_out = nullptr;

// Writes every byte, resuming after partial writes and interruptions. A
// console that cannot be written to has nowhere to report it; errno is kept
// as it was so that a following report_error still names the earlier error.
void write_all(int fd, std::string_view text) {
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

}  // namespace

std::pair<std::string*, std::string*> console_capture() { return {captured_err, captured_out}; }

void write_err_text(std::string_view text) {
  if (captured_err) {
    captured_err->append(text);
    return;
  }
  write_all(STDERR_FILENO, text);
}

void write_err_number(uint32_t value) {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  write_err_text(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void write_out_text(std::string_view text) {
  if (captured_out) {
    captured_out->append(text);
    return;
  }
  write_all(STDOUT_FILENO, text);
}

void report_error(std::string_view text) {
  std::string line(text);
  if (!line.empty()) line += ": ";
  line += std::strerror(errno);
  line += '\n';
  write_err_text(line);
}

void capture_console(std::string* err, std::string* out) {
  captured_err = err;
  captured_out = out;
}

}  // namespace brindlex
