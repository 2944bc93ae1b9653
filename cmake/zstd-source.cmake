# zstd's decoder compiled from Debian's source package of libzstd, which
# scripts/zstd-source.sh fetches (apt-get source) into BRINDLEX_ZSTD_SOURCE:
# lib/common and lib/decompress only. brindlex.exe needs it, as Debian has no
# Windows build of libzstd; the musl applier takes it too, as Debian's
# libzstd.a is built for glibc with every decoder variant and the legacy
# formats (some 230 KB in a stub, against 50 KB from here).
#
# The decoder is built for size, which compact entries do not feel (an
# esbuild release applies in the same time as with Debian's -O3 build; the
# disk's syncs dominate): -Os, one Huffman decoder (X1)
# and one sequence decoder instead of two each, each compiled once (no copy
# for processors with BMI2 chosen at run time), no error texts (the applier
# prints none), no legacy formats (a compact entry is a current frame), no
# assembly (C that every compiler here takes).
set(BRINDLEX_ZSTD_SOURCE /usr/local/src/brindlex/zstd CACHE PATH
    "Debian's libzstd source tree (scripts/zstd-source.sh fetches it)")

set(BRINDLEX_ZSTD_FLAGS -Os CACHE STRING "Optimisation of zstd's decoder built from source")

set(BRINDLEX_ZSTD_SOURCE_FOUND OFF)
if(EXISTS ${BRINDLEX_ZSTD_SOURCE}/lib/zstd.h AND EXISTS ${BRINDLEX_ZSTD_SOURCE}/lib/decompress/zstd_decompress.c)
  set(BRINDLEX_ZSTD_SOURCE_FOUND ON)
  enable_language(C)
endif()

# A static library NAME of zstd's decoder, with zstd.h on its include path.
function(brindlex_zstd_decoder name)
  if(NOT BRINDLEX_ZSTD_SOURCE_FOUND)
    message(FATAL_ERROR "No libzstd source in ${BRINDLEX_ZSTD_SOURCE}: run scripts/zstd-source.sh "
                        "(as root) or set BRINDLEX_ZSTD_SOURCE")
  endif()
  set(lib ${BRINDLEX_ZSTD_SOURCE}/lib)
  file(GLOB sources ${lib}/common/*.c ${lib}/decompress/*.c)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} SYSTEM PUBLIC ${lib})
  target_compile_definitions(${name} PRIVATE
    ZSTD_LEGACY_SUPPORT=0 ZSTD_DISABLE_ASM ZSTD_NO_TRACE ZSTD_STRIP_ERROR_STRINGS
    HUF_FORCE_DECOMPRESS_X1 ZSTD_FORCE_DECOMPRESS_SEQUENCES_SHORT DYNAMIC_BMI2=0)
  # Its own code, kept as its authors wrote it: no warnings of ours.
  target_compile_options(${name} PRIVATE ${BRINDLEX_ZSTD_FLAGS} -w)
endfunction()
