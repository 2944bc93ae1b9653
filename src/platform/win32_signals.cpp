// Interrupted runs on Windows: Ctrl-C, Ctrl-Break and a closed console
// window delete the files the run registered, then end the process as
// Windows ends a program stopped by Ctrl-C (STATUS_CONTROL_C_EXIT).
//
// The console's handler runs on a thread of its own. One critical section
// guards the list and is held for the whole of an InterruptHold, so the
// handler waits until a swap's renames are done.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/win32.h"

namespace brindlex {
namespace {

CRITICAL_SECTION& lock() {
  static CRITICAL_SECTION section;
  static const bool ready = (InitializeCriticalSection(&section), true);
  (void)ready;
  return section;
}

std::vector<std::wstring>& registered() {
  static std::vector<std::wstring> paths;  // host paths
  return paths;
}

BOOL WINAPI on_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  EnterCriticalSection(&lock());  // never released: the process ends here
  for (const std::wstring& path : registered()) DeleteFileW(path.c_str());
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void install_interrupt_cleanup() {
  lock();
  SetConsoleCtrlHandler(on_interrupt, TRUE);
}

void remove_on_interrupt(std::string_view path) {
  const std::optional<std::wstring> wide = detail::wide_host_path(path);
  if (!wide) return;
  EnterCriticalSection(&lock());
  registered().push_back(*wide);
  LeaveCriticalSection(&lock());
}

void keep_on_interrupt(std::string_view path) { detail::forget_on_interrupt(host_path(path)); }

namespace detail {
void forget_on_interrupt(const std::string& host) {
  const std::optional<std::wstring> wide = to_wide(host);
  if (!wide) return;
  EnterCriticalSection(&lock());
  auto& paths = registered();
  paths.erase(std::remove(paths.begin(), paths.end(), *wide), paths.end());
  LeaveCriticalSection(&lock());
}
}  // namespace detail

InterruptHold::InterruptHold() { EnterCriticalSection(&lock()); }

InterruptHold::~InterruptHold() { LeaveCriticalSection(&lock()); }

}  // namespace brindlex
