// Console output, the same on every host: the capture seam for tests, the
// number and error texts. The bytes reach the standard handles through the
// host's host_write_console.
#include <cerrno>
#include <charconv>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"

namespace brindlex {

namespace {

std::string* captured_err = nullptr;
std::string* captured_out = nullptr;

// The texts of the errors that file and memory operations meet, as the GNU C
// library words them. Other C libraries word some differently (musl: "I/O
// error", "Filename too long"; Windows' C runtime others still); with this
// table a message reads the same whichever library or host the program runs
// on. Other numbers take the host's own text.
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
#ifdef ESTALE  // not on Windows
    {ESTALE, "Stale file handle"},
    {EUCLEAN, "Structure needs cleaning"},
    {EDQUOT, "Disk quota exceeded"},
#endif
};

}  // namespace

std::string error_text(int number) {
  for (const ErrorText& e : kErrorTexts)
    if (e.number == number) return e.text;
  return detail::host_error_text(number);
}

std::pair<std::string*, std::string*> console_capture() { return {captured_err, captured_out}; }

void capture_console(std::string* err, std::string* out) {
  captured_err = err;
  captured_out = out;
}

void write_err_text(std::string_view text) {
  if (captured_err) {
    captured_err->append(text);
    return;
  }
  detail::host_write_console(detail::ConsoleHandle::Error, text);
}

void write_err_number(uint32_t value) {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  write_err_text(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void write_err_progress(uint32_t value, std::string_view text) {
  char line[64];
  auto [end, ec] = std::to_chars(line, line + 16, value);
  (void)ec;
  const size_t digits = static_cast<size_t>(end - line);
  if (text.size() > sizeof line - digits) {
    write_err_number(value);
    write_err_text(text);
    return;
  }
  text.copy(end, text.size());
  write_err_text(std::string_view(line, digits + text.size()));
}

std::string decimal_text(int64_t value, size_t width) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  std::string text;
  const char* first = digits;
  if (value < 0) text += *first++;
  const size_t count = static_cast<size_t>(end - digits);
  if (count < width) text.append(width - count, '0');
  text.append(first, static_cast<size_t>(end - first));
  return text;
}

void write_out_text(std::string_view text) {
  if (captured_out) {
    captured_out->append(text);
    return;
  }
  detail::host_write_console(detail::ConsoleHandle::Output, text);
}

void report_error(std::string_view text) {
  std::string line(text);
  if (!line.empty()) line += ": ";
  line += error_text(errno);
  line += '\n';
  write_err_text(line);
}

}  // namespace brindlex
