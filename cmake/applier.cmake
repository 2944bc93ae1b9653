# The applier's size. Every self-contained patch program carries a copy of
# it, so it is kept small: each function and datum in a section of its own,
# so that the link drops what the applier never reaches, and a release
# applier is stripped. Where the applier's libraries are compiled for it
# alone (its musl build, brindlex.exe), they are optimised for size, but for
# those that do the work per byte: the rebuild and its decoders, the
# checksums. -Os there costs a fifth of the time an esbuild patch takes to
# apply; -O2 keeps the speed of -O3.
add_compile_options(-ffunction-sections -fdata-sections)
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

# Compiles target, the applier's copy of the library lib, as above.
function(brindlex_applier_optimise target lib)
  if(lib IN_LIST BRINDLEX_APPLIER_HOT)
    target_compile_options(${target} PRIVATE ${BRINDLEX_APPLIER_HOT_FLAGS})
  else()
    target_compile_options(${target} PRIVATE ${BRINDLEX_APPLIER_FLAGS})
  endif()
endfunction()
