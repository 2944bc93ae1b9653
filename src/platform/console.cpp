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
}  // namespace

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
  line += detail::host_error_text(errno);
  line += '\n';
  write_err_text(line);
}

}  // namespace brindlex
