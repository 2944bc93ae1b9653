# Fails when the applier FILE is larger than LIMIT bytes, or missing: every
# self-contained patch program carries a copy of it.
#
#   cmake -DFILE=bin/brindlex -DLIMIT=262144 -P applier_size.cmake
if(NOT EXISTS "${FILE}")
  message(FATAL_ERROR "${FILE}: no such file")
endif()
if(NOT LIMIT MATCHES "^[0-9]+$")
  message(FATAL_ERROR "LIMIT must be a number of bytes, not \"${LIMIT}\"")
endif()
file(SIZE "${FILE}" size)
if(size GREATER LIMIT)
  math(EXPR over "${size} - ${LIMIT}")
  # The figures first: CMake wraps a long message, and a long path would
  # split them.
  message(FATAL_ERROR "${size} bytes, ${over} over the limit of ${LIMIT}: ${FILE}")
endif()
math(EXPR left "${LIMIT} - ${size}")
message(STATUS "${size} bytes, ${left} under the limit of ${LIMIT}: ${FILE}")
