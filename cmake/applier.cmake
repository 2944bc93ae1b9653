# The applier's size. Every self-contained patch program carries a copy of
# it, so it is kept small: each function and datum in a section of its own,
# so that the link drops what the applier never reaches, and a release
# applier is stripped. Where the applier's libraries are compiled for it
# alone (its musl build, brindlex.exe), they are optimised for size, but for
# those that do the work per byte: the rebuild and its decoders, the
# checksums. -Os there costs a fifth of the time an esbuild patch takes to
# apply; -O2 keeps the speed of -O3.
#
# brindlex.exe keeps its data in the common sections: mingw-w64's GCC gives
# each zero-initialised datum a section of its own in .data, where it takes
# room in the file (8 KiB for the CRC tables alone), instead of in .bss.
add_compile_options(-ffunction-sections)
if(NOT WIN32)
  add_compile_options(-fdata-sections)
endif()
set(BRINDLEX_APPLIER_LINK_FLAGS -Wl,--gc-sections $<$<CONFIG:Release,MinSizeRel>:-s>)
# An ELF applier keeps its code and its read-only data in one segment: apart,
# each starts on a page of its own in the file, some 8 KB of padding.
if(NOT WIN32)
  list(APPEND BRINDLEX_APPLIER_LINK_FLAGS -Wl,-z,noseparate-code)
endif()

set(BRINDLEX_APPLIER_FLAGS -Os CACHE STRING "Optimisation of the applier's own libraries")
set(BRINDLEX_APPLIER_HOT brindlex_codec brindlex_apply brindlex_verify
    CACHE STRING "The applier's libraries compiled for speed")
set(BRINDLEX_APPLIER_HOT_FLAGS -O2 CACHE STRING "Optimisation of BRINDLEX_APPLIER_HOT")

# The libraries built for size are optimised across their files at link time
# too (LTO); the hot ones are not, as their loops would be inlined into
# callers built for size. brindlex.exe is optimised in one piece: split, as
# GCC does by default, mingw-w64's GCC 12 stops with an internal error
# (binds_to_current_def_p) on the C++ library's templates.
option(BRINDLEX_APPLIER_LTO "Link-time optimisation of the applier's libraries built for size" ON)
set(BRINDLEX_APPLIER_LTO_LINK_FLAGS "")
if(WIN32)
  set(BRINDLEX_APPLIER_LTO_LINK_FLAGS -flto-partition=one)
endif()

# Compiles target, the applier's copy of the library lib, as above.
function(brindlex_applier_optimise target lib)
  if(lib IN_LIST BRINDLEX_APPLIER_HOT)
    target_compile_options(${target} PRIVATE ${BRINDLEX_APPLIER_HOT_FLAGS})
  else()
    target_compile_options(${target} PRIVATE ${BRINDLEX_APPLIER_FLAGS})
    if(BRINDLEX_APPLIER_LTO)
      set_target_properties(${target} PROPERTIES INTERPROCEDURAL_OPTIMIZATION ON)
    endif()
  endif()
endfunction()
