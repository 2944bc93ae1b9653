# brindlex.exe beside brindlex: the same tree configured once more with the
# mingw-w64 toolchain, applier only, when the cross compiler is installed.
# Its programs land in bin/ of this build: brindlex.exe, and with the tests
# the little Windows programs that the windows tests use.
find_program(BRINDLEX_MINGW_CXX NAMES x86_64-w64-mingw32-g++-win32 x86_64-w64-mingw32-g++)
if(NOT BRINDLEX_MINGW_CXX)
  message(STATUS "brindlex.exe left out: no x86_64-w64-mingw32-g++ (Debian: g++-mingw-w64-x86-64)")
  return()
endif()
message(STATUS "brindlex.exe: cross-built with ${BRINDLEX_MINGW_CXX}")

include(ExternalProject)
set(BRINDLEX_WINDOWS_DIR ${CMAKE_BINARY_DIR}/windows)
set(BRINDLEX_EXE ${CMAKE_BINARY_DIR}/bin/brindlex.exe)
set(windows_programs brindlex.exe)
if(BRINDLEX_TESTS)
  list(APPEND windows_programs hold-open.exe platform-check.exe)
endif()
set(windows_copies)
set(windows_byproducts)
foreach(program IN LISTS windows_programs)
  list(APPEND windows_copies COMMAND ${CMAKE_COMMAND} -E copy_if_different
       ${BRINDLEX_WINDOWS_DIR}/bin/${program} ${CMAKE_BINARY_DIR}/bin/${program})
  list(APPEND windows_byproducts ${CMAKE_BINARY_DIR}/bin/${program})
endforeach()

ExternalProject_Add(brindlex_windows
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${BRINDLEX_WINDOWS_DIR}
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DBRINDLEX_WINDOWS_TEST_TOOLS=${BRINDLEX_TESTS}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ${windows_copies}
  BUILD_BYPRODUCTS ${windows_byproducts})

