// Console output and arguments on Windows: the messages' exact bytes through
// WriteFile on the standard handles ("\r\n" is already in the texts), and the
// command line split as a command tail.
#include <algorithm>
#include <cerrno>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/win32.h"

namespace brindlex {

namespace detail {

// A console that cannot be written to has nowhere to report it; errno and
// the last error are kept for a following report_error.
void host_write_console(ConsoleHandle handle, std::string_view text) {
  const int saved = errno;
  const DWORD saved_error = GetLastError();
  HANDLE out = GetStdHandle(handle == ConsoleHandle::Error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  const char* p = text.data();
  size_t left = text.size();
  while (out != nullptr && out != INVALID_HANDLE_VALUE && left > 0) {
    DWORD put = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 20));
    if (!WriteFile(out, p, chunk, &put, nullptr) || put == 0) break;
    p += put;
    left -= put;
  }
  SetLastError(saved_error);
  errno = saved;
}

}  // namespace detail

namespace {

// The command line without the program's name, which Windows puts first:
// quoted up to the next quote, else up to the first blank.
std::wstring_view command_tail(std::wstring_view line) {
  size_t i = 0;
  if (!line.empty() && line[0] == L'"') {
    i = line.find(L'"', 1);
    i = i == std::wstring_view::npos ? line.size() : i + 1;
  } else {
    while (i < line.size() && line[i] != L' ' && line[i] != L'\t') ++i;
  }
  // The blank that ends the name.
  if (i < line.size()) ++i;
  return line.substr(i);
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  args.push_back(own_executable_path(argc > 0 && argv[0] ? argv[0] : ""));
  const wchar_t* line = GetCommandLineW();
  for (std::string& arg : split_command_tail(detail::to_utf8(command_tail(line ? line : L""))))
    args.push_back(std::move(arg));
  return args;
}

}  // namespace brindlex
