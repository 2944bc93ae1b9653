# The applier linked with musl (Debian: musl-tools) instead of the GNU C
# library: a static glibc alone is some 680 KB, musl's static start-up a few
# KB, and every self-contained patch program carries the applier.
#
# The C++ library is built for glibc and not packaged for musl, so the
# applier's musl build takes only what needs no C library of a given kind:
# the C++ library's headers (the templates the applier instantiates itself),
# libsupc++ (exceptions, operator new) and libgcc's unwinder. A few of the
# headers' glibc settings are replaced (src/platform/musl_include),
# src/platform/musl_runtime.cpp stands in for the two things libsupc++ and
# the unwinder ask of glibc, and src/driver/applier_runtime.cpp gives the
# functions the applier would otherwise take from the C++ library. The applier's libraries are
# compiled a second time for it (NAME_musl); the tests link the glibc ones.
#
# BRINDLEX_MUSL is on by default when musl is installed and the compiler is
# GCC; off, the applier is linked statically with glibc.

set(BRINDLEX_MUSL_PREFIX /usr/lib/x86_64-linux-musl CACHE PATH "musl's libraries and start files")
set(BRINDLEX_MUSL_INCLUDE /usr/include/x86_64-linux-musl CACHE PATH "musl's headers")

set(musl_usable OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_CROSSCOMPILING
   AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64"
   AND EXISTS ${BRINDLEX_MUSL_PREFIX}/libc.a AND EXISTS ${BRINDLEX_MUSL_INCLUDE}/stdlib.h
   AND BRINDLEX_STATIC AND NOT BRINDLEX_SANITIZE)
  set(musl_usable ON)
endif()
option(BRINDLEX_MUSL "Link the brindlex applier with musl instead of glibc" ${musl_usable})
if(BRINDLEX_MUSL AND NOT musl_usable)
  message(FATAL_ERROR "BRINDLEX_MUSL needs GCC for x86_64, musl in ${BRINDLEX_MUSL_PREFIX} "
                      "(Debian: musl-tools), BRINDLEX_STATIC and no sanitizers")
endif()
if(NOT BRINDLEX_MUSL)
  return()
endif()
message(STATUS "brindlex: linked with musl from ${BRINDLEX_MUSL_PREFIX}")

# Header search: the replacements, the C++ library's headers, musl's, and the
# compiler's own (stddef.h, intrinsics), in place of glibc's.
# ("SHELL:" keeps CMake from folding the repeated -isystem.)
set(musl_cxx_flags -nostdinc "SHELL:-isystem ${CMAKE_SOURCE_DIR}/src/platform/musl_include")
set(compiler_include "")
foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  if(dir MATCHES "/c\\+\\+/")
    list(APPEND musl_cxx_flags "SHELL:-isystem ${dir}")
  elseif(dir MATCHES "/gcc/.*/include$")
    set(compiler_include ${dir})
  endif()
endforeach()
list(APPEND musl_cxx_flags "SHELL:-isystem ${BRINDLEX_MUSL_INCLUDE}" "SHELL:-isystem ${compiler_include}"
     # One thread: no guards around function-local statics (they would take
     # glibc's mutex layout from libsupc++).
     $<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics>)

function(brindlex_compiler_file var name)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "BRINDLEX_MUSL: ${CMAKE_CXX_COMPILER} has no ${name}")
  endif()
  set(${var} ${path} PARENT_SCOPE)
endfunction()
brindlex_compiler_file(musl_supcxx libsupc++.a)
brindlex_compiler_file(musl_libgcc libgcc.a)
brindlex_compiler_file(musl_libgcc_eh libgcc_eh.a)

# musl's start files around the program, with the compiler's crtbeginT.o and
# crtend.o, which register the program's unwind tables; GCC puts the end
# files behind every library.
set(musl_specs ${CMAKE_BINARY_DIR}/musl.specs)
file(WRITE ${musl_specs}
  "*startfile:\n${BRINDLEX_MUSL_PREFIX}/crt1.o ${BRINDLEX_MUSL_PREFIX}/crti.o crtbeginT.o%s\n\n"
  "*endfile:\ncrtend.o%s ${BRINDLEX_MUSL_PREFIX}/crtn.o\n\n")
set(musl_link_flags -static -nodefaultlibs -specs=${musl_specs})
# The C++ library's members that are pure algorithms (the red-black tree of
# std::map and std::set, std::list's links, the hash tables' sizes) call
# nothing at all, so they serve a musl program as they are: they are taken
# out into a library of this build's own, after a check that they still
# call nothing.
brindlex_compiler_file(musl_libstdcxx libstdc++.a)
set(musl_pieces_dir ${CMAKE_BINARY_DIR}/musl-cxx-pieces)
set(musl_pieces tree.o list.o hashtable_c++0x.o)
file(REMOVE_RECURSE ${musl_pieces_dir})
file(MAKE_DIRECTORY ${musl_pieces_dir})
execute_process(COMMAND ${CMAKE_AR} x ${musl_libstdcxx} ${musl_pieces}
                WORKING_DIRECTORY ${musl_pieces_dir} RESULT_VARIABLE failed)
foreach(piece IN LISTS musl_pieces)
  execute_process(COMMAND ${CMAKE_NM} -u ${piece} WORKING_DIRECTORY ${musl_pieces_dir}
                  OUTPUT_VARIABLE calls RESULT_VARIABLE nm_failed)
  string(REGEX REPLACE "U _GLOBAL_OFFSET_TABLE_|[ \t\r\n]" "" calls "${calls}")
  if(failed OR nm_failed OR NOT calls STREQUAL "")
    message(FATAL_ERROR "BRINDLEX_MUSL: ${musl_libstdcxx}(${piece}) is missing or calls ${calls}")
  endif()
endforeach()
set(musl_pieces_lib ${musl_pieces_dir}/libbrindlex_cxx_pieces.a)
execute_process(COMMAND ${CMAKE_AR} qcs ${musl_pieces_lib} ${musl_pieces}
                WORKING_DIRECTORY ${musl_pieces_dir} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "BRINDLEX_MUSL: cannot make ${musl_pieces_lib}")
endif()

# Every musl copy links these, so they come behind all of them.
add_library(brindlex_musl_runtime INTERFACE)
target_link_libraries(brindlex_musl_runtime INTERFACE -Wl,--start-group ${BRINDLEX_MUSL_PREFIX}/libc.a
                      ${musl_pieces_lib} ${musl_supcxx} ${musl_libgcc} ${musl_libgcc_eh} -Wl,--end-group)

# C code (zstd's decoder) searches musl's headers and the compiler's only.
set(musl_c_flags -nostdinc "SHELL:-isystem ${BRINDLEX_MUSL_INCLUDE}" "SHELL:-isystem ${compiler_include}")

# The musl copy of brindlex_zstd: zstd's decoder from libzstd's source
# (cmake/zstd-source.cmake), or without the source Debian's libzstd.a,
# whose decoder calls nothing but malloc, memcpy and their kin, with its
# headers copied into the build (musl's header search has no /usr/include).
if(TARGET brindlex_zstd)
  if(BRINDLEX_ZSTD_SOURCE_FOUND)
    brindlex_zstd_decoder(brindlex_zstd_musl)
    set_target_properties(brindlex_zstd_musl PROPERTIES EXCLUDE_FROM_ALL ON)
    # No unwind tables: nothing is thrown through the decoder, which calls
    # back into no code of ours.
    target_compile_options(brindlex_zstd_musl PRIVATE ${musl_c_flags} -fno-asynchronous-unwind-tables
                           -fno-unwind-tables)
    target_link_libraries(brindlex_zstd_musl PUBLIC brindlex_musl_runtime)
  else()
    set(musl_zstd_include ${CMAKE_BINARY_DIR}/musl-zstd-include)
    file(COPY ${ZSTD_INCLUDE_DIR}/zstd.h ${ZSTD_INCLUDE_DIR}/zstd_errors.h DESTINATION ${musl_zstd_include})
    add_library(brindlex_zstd_musl INTERFACE)
    target_include_directories(brindlex_zstd_musl SYSTEM INTERFACE ${musl_zstd_include})
    target_link_libraries(brindlex_zstd_musl INTERFACE ${ZSTD_STATIC_LIBRARY} brindlex_musl_runtime)
  endif()
endif()

# NAME_musl: the static library NAME compiled once more for musl, with the
# musl copies of the libraries it links.
function(brindlex_musl_copy lib)
  if(TARGET ${lib}_musl)
    return()
  endif()
  get_target_property(sources ${lib} SOURCES)
  get_target_property(dir ${lib} SOURCE_DIR)
  list(TRANSFORM sources PREPEND ${dir}/ REGEX "^[^/]")
  add_library(${lib}_musl STATIC EXCLUDE_FROM_ALL ${sources})
  get_target_property(defs ${lib} COMPILE_DEFINITIONS)
  if(defs)
    target_compile_definitions(${lib}_musl PRIVATE ${defs})
  endif()
  target_compile_options(${lib}_musl PRIVATE ${musl_cxx_flags})
  brindlex_applier_optimise(${lib}_musl ${lib})
  target_link_libraries(${lib}_musl PUBLIC brindlex_musl_runtime)
  get_target_property(deps ${lib} LINK_LIBRARIES)
  foreach(dep IN LISTS deps)
    if(TARGET ${dep})
      brindlex_musl_copy(${dep})
      target_link_libraries(${lib}_musl PUBLIC ${dep}_musl)
    endif()
  endforeach()
endfunction()

# Compiles the executable target for musl and links it with the musl copy of
# lib and the runtime pieces above.
function(brindlex_link_with_musl target lib)
  brindlex_musl_copy(${lib})
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/musl_runtime.cpp
                 ${CMAKE_SOURCE_DIR}/src/driver/applier_runtime.cpp)
  target_compile_options(${target} PRIVATE ${musl_cxx_flags} ${BRINDLEX_APPLIER_FLAGS})
  target_link_options(${target} PRIVATE ${musl_link_flags})
  target_link_libraries(${target} PRIVATE ${lib}_musl)
endfunction()
