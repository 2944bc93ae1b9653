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

// The texts of the errors that file and memory operations meet, as the GNU C
// library words them. Other C libraries word some differently ("I/O error",
// "Filename too long"); with this table the program says the same whichever
// library it is linked with. Errors not listed take the library's text.
struct ErrorText {
  int number;
  const char* text;
};
constexpr ErrorText kErrorTexts[] = {
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {EINTR, "Interrupted system call"},
    {EIO, "Input/output error"},
    {ENXIO, "No such device or address"},
    {EBADF, "Bad file descriptor"},
    {EAGAIN, "Resource temporarily unavailable"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    {EFAULT, "Bad address"},
    {EBUSY, "Device or resource busy"},
    {EEXIST, "File exists"},
    {EXDEV, "Invalid cross-device link"},
    {ENODEV, "No such device"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EINVAL, "Invalid argument"},
    {ENFILE, "Too many open files in system"},
    {EMFILE, "Too many open files"},
    {ENOTTY, "Inappropriate ioctl for device"},
    {ETXTBSY, "Text file busy"},
    {EFBIG, "File too large"},
    {ENOSPC, "No space left on device"},
    {ESPIPE, "Illegal seek"},
    {EROFS, "Read-only file system"},
    {EMLINK, "Too many links"},
    {ENAMETOOLONG, "File name too long"},
    {ENOLCK, "No locks available"},
    {ENOSYS, "Function not implemented"},
    {ENOTEMPTY, "Directory not empty"},
    {ELOOP, "Too many levels of symbolic links"},
    {EOVERFLOW, "Value too large for defined data type"},
    {EILSEQ, "Invalid or incomplete multibyte or wide character"},
    {EOPNOTSUPP, "Operation not supported"},
    {ETIMEDOUT, "Connection timed out"},
    {ESTALE, "Stale file handle"},
    {EUCLEAN, "Structure needs cleaning"},
    {EDQUOT, "Disk quota exceeded"},
};

}  // namespace

std::string error_text(int number) {
  for (const ErrorText& e : kErrorTexts)
    if (e.number == number) return e.text;
  return std::strerror(number);
}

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
  line += error_text(errno);
  line += '\n';
  write_err_text(line);
}

void capture_console(std::string* err, std::string* out) {
  captured_err = err;
  captured_out = out;
}

}  // namespace brindlex
