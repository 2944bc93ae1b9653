// The loaded ranges of executables, read from headers written down here:
// 64- and 32-bit ELF, PE32+ and PE32, and headers that cannot be used.
#include "maker/exe_layout.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace brindlex::testing {
namespace {

// Writes the low bytes of v in little-endian order and grows b when the field would pass its end.
// For example, 0x80 in 4 bytes becomes 80 00 00 00. With bytes at most 8, the shift stays below
// 64.
void put(Bytes& b, size_t at, uint64_t v, int bytes) {
  if (b.size() < at + bytes) b.resize(at + bytes);
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One program header. Type 1 is a loadable segment, and size is its length in the file, not in
// memory.
struct Load {
  uint32_t type;
  uint64_t offset, address, size;
};

// Byte 4 gives the class, 2 for 64-bit and 1 for 32-bit, and byte 5 set to 1 means little-endian.
// Fields not written here stay zero.
Bytes elf(bool wide, const std::vector<Load>& loads, size_t length = 0x4000) {
  Bytes b(length, 0);
  b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = wide ? 2 : 1, b[5] = 1;
  // The program headers follow the ELF header directly, so their offset equals that header's size.
  const size_t phoff = wide ? 64 : 52;
  const size_t entsize = wide ? 56 : 32;
  put(b, wide ? 0x20 : 0x1C, phoff, wide ? 8 : 4);
  put(b, wide ? 0x36 : 0x2A, entsize, 2);
  put(b, wide ? 0x38 : 0x2C, loads.size(), 2);
  for (size_t i = 0; i < loads.size(); ++i) {
    const size_t h = phoff + i * entsize;
    put(b, h, loads[i].type, 4);
    // The two classes order the fields differently: the 64-bit header has its flags right after
    // the type, which moves the offset from 4 to 8.
    if (wide) {
      put(b, h + 8, loads[i].offset, 8);
      put(b, h + 16, loads[i].address, 8);
      put(b, h + 32, loads[i].size, 8);
    } else {
      put(b, h + 4, loads[i].offset, 4);
      put(b, h + 8, loads[i].address, 4);
      put(b, h + 16, loads[i].size, 4);
    }
  }
  return b;
}

// The members stand in the order of the section header's fields at 8, 12, 16 and 20.
struct Section {
  uint32_t virtual_size, rva, raw_size, raw;
};

Bytes pe(bool wide, uint64_t image_base, uint32_t headers, const std::vector<Section>& sections,
         size_t length = 0x4000) {
  Bytes b(length, 0);
  b[0] = 'M', b[1] = 'Z';
  const size_t pe_at = 0x80;
  put(b, 0x3C, pe_at, 4);
  put(b, pe_at, 0x00004550, 4);
  put(b, pe_at + 6, sections.size(), 2);
  const size_t optional_size = wide ? 240 : 224;
  put(b, pe_at + 20, optional_size, 2);
  // The optional header starts after the 4-byte signature and the 20-byte file header, here at
  // 0x98. The section headers come right behind it, which is why its size is written above.
  const size_t opt = pe_at + 24;
  put(b, opt, wide ? 0x20B : 0x10B, 2);
  // PE32 keeps a 4-byte image base at 28, PE32+ an 8-byte one at 24. The header size is at 60 in
  // both.
  if (wide) put(b, opt + 24, image_base, 8);
  else put(b, opt + 28, image_base, 4);
  put(b, opt + 60, headers, 4);
  for (size_t i = 0; i < sections.size(); ++i) {
    const size_t h = opt + optional_size + i * 40;
    put(b, h + 8, sections[i].virtual_size, 4);
    put(b, h + 12, sections[i].rva, 4);
    put(b, h + 16, sections[i].raw_size, 4);
    put(b, h + 20, sections[i].raw, 4);
  }
  return b;
}

TEST(ExeLayout, LoadedRangesOfEachKind) {
  // A range ends where its file bytes do: a load of 0x5000 at 0x3000 in a file of 0x4000 gives
  // 0x1000. For PE, the headers form the first range, addresses are image base plus rva, and the
  // smaller of virtual and raw size counts, so 0x1500 against 0x1600 gives 0x1500. An ELF header
  // of type 6 is skipped. One bad load empties the whole layout, even when the load before it is
  // usable.
  struct Case {
    const char* name;
    Bytes image;
    std::vector<LoadedRange> want;
  } cases[] = {
      {"64-bit ELF", elf(true, {{6, 0x40, 0x400040, 0x100}, {1, 0, 0x400000, 0x1000}, {1, 0x1000, 0x801000, 0x800}}),
       {{0, 0x400000, 0x1000}, {0x1000, 0x801000, 0x800}}},
      {"32-bit ELF", elf(false, {{1, 0, 0x8048000, 0x2000}}), {{0, 0x8048000, 0x2000}}},
      {"a load cut at the file's end", elf(true, {{1, 0, 0x400000, 0x1000}, {1, 0x3000, 0x803000, 0x5000}}),
       {{0, 0x400000, 0x1000}, {0x3000, 0x803000, 0x1000}}},
      {"PE32+", pe(true, 0x140000000, 0x400, {{0x1500, 0x1000, 0x1600, 0x400}, {0x200, 0x3000, 0x200, 0x1A00}}),
       {{0, 0x140000000, 0x400}, {0x400, 0x140001000, 0x1500}, {0x1A00, 0x140003000, 0x200}}},
      {"PE32", pe(false, 0x400000, 0x200, {{0x100, 0x1000, 0x200, 0x200}}),
       {{0, 0x400000, 0x200}, {0x200, 0x401000, 0x100}}},
      {"a PE section with no file bytes", pe(true, 0x400000, 0x200, {{0x100, 0x1000, 0x200, 0x200}, {0x5000, 0x2000, 0, 0}}),
       {{0, 0x400000, 0x200}, {0x200, 0x401000, 0x100}}},
      // Not usable: nothing.
      {"text", to_bytes(std::string(200, 'x')), {}},
      {"big-endian ELF", [] { Bytes b = elf(true, {{1, 0, 0x400000, 0x1000}}); b[5] = 2; return b; }(), {}},
      {"overlapping loads", elf(true, {{1, 0, 0x400000, 0x1000}, {1, 0x800, 0x900000, 0x1000}}), {}},
      {"addresses going down", elf(true, {{1, 0, 0x900000, 0x1000}, {1, 0x1000, 0x400000, 0x1000}}), {}},
      {"program headers past the end", [] { Bytes b = elf(true, {{1, 0, 0x400000, 0x1000}}); b.resize(100); return b; }(),
       {}},
      {"a PE without its signature", [] { Bytes b = pe(true, 0x400000, 0x200, {}); b[0x80] = 'X'; return b; }(), {}},
      {"a PE of an unknown kind", [] { Bytes b = pe(true, 0x400000, 0x200, {}); b[0x98] = 7; return b; }(), {}},
      {"too many ranges", elf(true, [] {
         std::vector<Load> l;
         // The loop runs one past the limit. The ranges adjoin without overlapping and rise in
         // both offset and address, so their order gives no reason for refusal.
         for (uint64_t i = 0; i <= kMaxLoadedRanges; ++i) l.push_back({1, i * 16, 0x400000 + i * 16, 16});
         return l;
       }()),
       {}},
  };
  for (const Case& c : cases) {
    const Layout layout = exe_layout(c.image);
    // The sizes must agree before the loop indexes both lists. For unusable headers this is the
    // whole check, as nothing is wanted.
    ASSERT_EQ(layout.ranges().size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(layout.ranges()[i].file_offset, c.want[i].file_offset) << c.name << " " << i;
      EXPECT_EQ(layout.ranges()[i].address, c.want[i].address) << c.name << " " << i;
      EXPECT_EQ(layout.ranges()[i].length, c.want[i].length) << c.name << " " << i;
    }
  }
}

}  // namespace
}  // namespace brindlex::testing
