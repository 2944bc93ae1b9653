// The model shared by both directions: its initial state, the priming of a
// control stream's model and the update that runs after every symbol.

#include <new>

#include "codec/huff.h"

namespace brindlex {

namespace {

constexpr int kLeafWeight = 5;  // 1 + the four copies of each symbol in the initial window

// After an exchange, slot x holds new contents: point them back at x.
inline void repair_links(HuffModel& m, unsigned x) {
  const HuffNode& node = m.nodes[x];
  if (node.child0 == kNoSlot) {
    m.leaf_slot[node.child1] = static_cast<uint16_t>(x);
  } else {
    m.nodes[node.child0].parent = static_cast<uint16_t>(x);
    m.nodes[node.child1].parent = static_cast<uint16_t>(x);
  }
}

// Slots a and b swap what hangs below them; parent and weight stay with the slot.
inline void exchange(HuffModel& m, unsigned a, unsigned b) {
  HuffNode& x = m.nodes[a];
  HuffNode& y = m.nodes[b];
  uint16_t c0 = x.child0, c1 = x.child1;
  x.child0 = y.child0;
  x.child1 = y.child1;
  y.child0 = c0;
  y.child1 = c1;
  repair_links(m, a);
  repair_links(m, b);
}

// The symbol the priming sequence gives at position i: the commonest control
// bytes, 0, a single set bit and two adjacent set bits.
uint8_t priming_symbol(int i) {
  switch (i % 4) {
    case 2: return static_cast<uint8_t>(1u << ((i / 4) % 8));
    case 3: return static_cast<uint8_t>(3u << ((i / 4) % 7));
    default: return 0;
  }
}

}  // namespace

HuffModel* huff_create(std::unique_ptr<HuffModel>& slot) {
  if (!slot) {
    // Value-initialised: the block starts zero-filled, as the bit buffer and
    // the repeat fields expect.
    slot.reset(new (std::nothrow) HuffModel());
    if (!slot) return nullptr;
  }
  HuffModel& m = *slot;
  for (int i = 0; i < kWindowSize; ++i) m.window[i] = static_cast<uint8_t>(i % kSymbolCount);
  m.window_pos = 0;
  m.root = kRootSlot;
  // A complete tree of depth 8: leaves in slots 0..255, node 256 + k over the
  // pair 2k, 2k + 1, so every symbol's code is its own 8 bits.
  for (int s = 0; s < kSymbolCount; ++s) {
    m.nodes[s] = HuffNode{kNoSlot, static_cast<uint16_t>(s), static_cast<uint16_t>(256 + s / 2),
                          kLeafWeight};
    m.leaf_slot[s] = static_cast<uint16_t>(s);
  }
  for (int k = 0; k < kSlotCount - kSymbolCount; ++k) {
    int x = kSymbolCount + k;
    uint16_t c0 = static_cast<uint16_t>(2 * k);
    m.nodes[x] = HuffNode{c0, static_cast<uint16_t>(c0 + 1),
                          x == kRootSlot ? kNoSlot : static_cast<uint16_t>(256 + x / 2),
                          static_cast<uint16_t>(m.nodes[c0].weight + m.nodes[c0 + 1].weight)};
  }
  m.byte_count = 0;
  return &m;
}

void huff_prime(HuffModel& m) {
  for (int i = 0; i < kWindowSize; ++i) huff_update(m, priming_symbol(i));
}

// Counts symbol in and the window's oldest symbol out. The path from the new
// symbol's leaf gains 1 per slot, the path from the leaving symbol's leaf loses
// 1, always working on the lower of the two slots, until they meet; before a
// slot changes weight it is exchanged with the far end of its run of equal
// weights, so that weights stay non-decreasing with the slot number.
void huff_update(HuffModel& m, int symbol) {
  HuffNode* const n = m.nodes;
  const uint8_t leaving = m.window[m.window_pos];
  m.window[m.window_pos] = static_cast<uint8_t>(symbol);
  m.window_pos = static_cast<uint16_t>((m.window_pos + 1) & (kWindowSize - 1));

  unsigned up = m.leaf_slot[symbol & 0xFF];
  unsigned down = m.leaf_slot[leaving];
  while (up != down) {
    if (down > up) {
      const uint16_t w = n[up].weight;
      if (n[up + 1].weight == w) {
        // The root is heavier than every other slot, so the scan stops below it.
        unsigned h = up + 1;
        while (n[h + 1].weight == w) ++h;
        exchange(m, up, h);
        if (down == h) down = up;
        up = h;
      }
      ++n[up].weight;
      up = n[up].parent;
    } else {
      const uint16_t w = n[down].weight;
      if (down > 0 && n[down - 1].weight == w) {
        unsigned l = down - 1;
        while (l > 0 && n[l - 1].weight == w) --l;
        exchange(m, down, l);
        if (up == l) up = down;
        down = l;
      }
      --n[down].weight;
      down = n[down].parent;
    }
  }
}

void clear_bits(HuffModel& m) {
  m.bit_buffer = 0;
  m.bit_count = 0;
}

void set_byte_count(HuffModel& m, uint32_t count) { m.byte_count = count; }
uint32_t get_byte_count(const HuffModel& m) { return m.byte_count; }

}  // namespace brindlex
