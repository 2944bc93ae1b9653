// The pack writer, the inverse of read_pack (maker and tests only).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace brindlex {

// The pack section of the given compact sections (at least 68 bytes of
// them in all), coded at level; empty when they cannot be packed (their
// total passes what an applier reads) or zstd fails.
std::vector<uint8_t> write_pack_section(std::span<const std::vector<uint8_t>> members, int level);

}  // namespace brindlex
