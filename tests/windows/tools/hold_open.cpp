// hold-open FILE READY RELEASE [SHARE]: opens FILE for reading and writing
// without sharing it (with SHARE "rw": sharing reading and writing, but not
// deleting, as a running program's file is shared), creates READY, and keeps
// FILE open until RELEASE exists (a minute at most). Exit status 0, or 2 when
// FILE could not be opened.
#include <windows.h>
#include <shellapi.h>

int wmain_like(int argc, wchar_t** argv) {
  if (argc != 4 && argc != 5) return 2;
  const DWORD share = argc == 5 && lstrcmpW(argv[4], L"rw") == 0 ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
  HANDLE held = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 2;
  HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  for (int waited = 0; waited < 60000; waited += 20) {
    if (GetFileAttributesW(argv[3]) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(20);
  }
  CloseHandle(held);
  return 0;
}

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  return argv ? wmain_like(argc, argv) : 2;
}
