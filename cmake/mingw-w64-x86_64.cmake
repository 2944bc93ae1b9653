# Cross-builds the Windows applier (brindlex.exe) on Debian with mingw-w64
# (package g++-mingw-w64-x86-64):
#
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The program is linked statically, the C++ runtime and libgcc included, so
# that brindlex.exe and every patch program made from it needs nothing but
# the system's own DLLs. The win32 threads variant of the compiler is used:
# the applier runs in one thread and needs no winpthreads.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRINDLEX_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${BRINDLEX_MINGW_PREFIX}-gcc-win32 ${BRINDLEX_MINGW_PREFIX}-gcc)
find_program(CMAKE_CXX_COMPILER NAMES ${BRINDLEX_MINGW_PREFIX}-g++-win32 ${BRINDLEX_MINGW_PREFIX}-g++)
find_program(CMAKE_RC_COMPILER NAMES ${BRINDLEX_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BRINDLEX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
