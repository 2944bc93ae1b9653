// Console output and arguments on Windows: the messages' exact bytes through
// WriteFile on the standard handles ("\r\n" is already in the texts), UTF-16
// to a console window, and the command line split as Windows splits it.
#include <algorithm>
#include <cerrno>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/win32.h"

#include <shellapi.h>

namespace brindlex {

namespace detail {

// The bytes go out as they stand, so that a file or pipe receives exactly
// the texts' bytes ("\r\n" and bare "\r" included). A console window shows
// text in its own code page, not in UTF-8: there the text goes as UTF-16
// (WriteConsoleW), the same characters, names in any script included.
// A console that cannot be written to has nowhere to report it; errno and
// the last error are kept for a following report_error.
void host_write_console(ConsoleHandle handle, std::string_view text) {
  const int saved = errno;
  const DWORD saved_error = GetLastError();
  HANDLE out = GetStdHandle(handle == ConsoleHandle::Error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  const std::optional<std::wstring> wide =
      out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode) ? to_wide(text)
                                                                               : std::nullopt;
  if (wide) {
    DWORD put = 0;
    WriteConsoleW(out, wide->data(), static_cast<DWORD>(wide->size()), &put, nullptr);
    SetLastError(saved_error);
    errno = saved;
    return;
  }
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

// Windows hands a program its command line as one text; it is split as
// every Windows program splits it (CommandLineToArgvW: blanks separate,
// double quotes group, backslashes escape only a quote), so that paths with
// blanks and UNC paths arrive as typed. Argument 0 is the program's own path.
std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  args.push_back(own_executable_path(argc > 0 && argv[0] ? argv[0] : ""));
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return args;
  }
  for (int i = 1; i < n; ++i) args.push_back(detail::to_utf8(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace brindlex
