// Where an executable's bytes lie when it runs, read from its own headers
// (64- or 32-bit little-endian ELF program headers, PE section headers), for
// the address prediction of compact entries. Pure: works on the image in
// memory.
#pragma once

#include <cstdint>
#include <span>

#include "apply/compact_predict.h"

namespace brindlex {

// The image's loaded segments; empty when it is neither kind of executable
// or its headers do not describe ascending, disjoint segments inside it.
Layout exe_layout(std::span<const uint8_t> image);

}  // namespace brindlex
