/*
 * Drives HuffModel for the tests: each encode or decode run builds its own model, resets it and
 * passes a whole buffer through a memory stream, so no state leaks between runs. encode_bytes goes
 * through the byte layer and encode_symbols straight to the symbol coder, which lets a test
 * compare the two. Decoding loads the byte counter before it resets the decoder. The invariant
 * check reads the tree directly, returns at the first broken rule and uses code_length for the
 * depth limit.
 */
#include "codec_helpers.h"

#include <algorithm>

namespace brindlex::testing {

std::unique_ptr<HuffModel> new_model(bool primed) {
  std::unique_ptr<HuffModel> slot;
  huff_create(slot);
  if (primed) huff_prime(*slot);
  return slot;
}

Bytes encode_bytes(const Bytes& data, bool primed, uint32_t* count) {
  auto m = new_model(primed);
  reset_encoder(*m);
  StreamPtr out = open_memory();
  encode_block(*m, *out, data.data(), data.size());
  finish_encoder(*m, *out);
  if (count) *count = get_byte_count(*m);
  return memory_contents(*out);
}

Bytes encode_symbols(const std::vector<int>& symbols, bool primed) {
  auto m = new_model(primed);
  reset_encoder(*m);
  StreamPtr out = open_memory();
  for (int s : symbols) encode_symbol(*m, *out, s);
  flush_bits(*m, *out);
  return memory_contents(*out);
}

Bytes decode_bytes(const Bytes& stream, uint32_t count, bool primed) {
  auto m = new_model(primed);
  set_byte_count(*m, count);
  reset_decoder(*m);
  StreamPtr in = open_memory(stream);
  Bytes result;
  // c stays an int until it has been compared, so that the end value cannot be confused with a
  // data byte.
  for (int c; (c = decode_byte(*m, *in)) != kEndValue;) result.push_back(static_cast<uint8_t>(c));
  return result;
}

std::string check_invariants(const HuffModel& m) {
  const HuffNode* n = m.nodes;
  if (m.root != kRootSlot || n[kRootSlot].parent != kNoSlot) return "root slot";
  if (n[kRootSlot].weight != kRootWeight) return "root weight " + std::to_string(n[kRootSlot].weight);
  int window_count[kSymbolCount] = {};
  for (uint8_t s : m.window) ++window_count[s];
  int leaves = 0;
  for (int x = 0; x < kSlotCount; ++x) {
    const std::string at = " at slot " + std::to_string(x);
    if (x > 0 && n[x].weight < n[x - 1].weight) return "weight decreases" + at;
    if (x != kRootSlot && n[n[x].parent].child0 != x && n[n[x].parent].child1 != x)
      return "parent link" + at;
    if (n[x].child0 == kNoSlot) {
      int s = n[x].child1;
      if (s >= kSymbolCount || m.leaf_slot[s] != x) return "leaf index" + at;
      // The extra 1 keeps a symbol that is absent from the window in the tree with a code. At the
      // start each symbol is there 4 times, giving 5.
      if (n[x].weight != 1 + window_count[s]) return "leaf weight" + at;
      ++leaves;
    } else {
      int c0 = n[x].child0;
      // Siblings share an even and odd slot pair below their parent, so links down the tree cannot
      // form a loop.
      if (c0 % 2 != 0 || n[x].child1 != c0 + 1 || c0 + 1 >= x) return "child pair" + at;
      if (n[c0].parent != x || n[c0 + 1].parent != x) return "child's parent" + at;
      if (n[x].weight != n[c0].weight + n[c0 + 1].weight) return "node weight" + at;
    }
  }
  if (leaves != kSymbolCount) return "leaf count";
  for (int s = 0; s < kSymbolCount; ++s)
    if (code_length(m, s) > 14) return "code of " + std::to_string(s) + " longer than 14 bits";
  return {};
}

int code_length(const HuffModel& m, int symbol) {
  int length = 0;
  // The bound on length ends the walk if damaged parent links form a cycle that misses the root.
  for (unsigned x = m.leaf_slot[symbol]; x != kRootSlot && length <= kSlotCount; x = m.nodes[x].parent)
    ++length;
  return length;
}

}  // namespace brindlex::testing
