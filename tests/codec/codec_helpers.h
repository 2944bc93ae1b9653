// Whole-buffer encoding and decoding through memory streams, and a check of
// the model's invariants, for the codec tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "codec/huff.h"
#include "support/test_support.h"

namespace brindlex::testing {

// A model in its initial state, primed when asked (a control stream's model).
std::unique_ptr<HuffModel> new_model(bool primed);

// The stream the encoder writes for data; count receives the tallied bytes.
Bytes encode_bytes(const Bytes& data, bool primed, uint32_t* count = nullptr);
// The stream written for a list of raw symbols, then flush_bits.
Bytes encode_symbols(const std::vector<int>& symbols, bool primed);
// What decode_byte hands out with the byte counter at count, until the first
// end value (not included).
Bytes decode_bytes(const Bytes& stream, uint32_t count, bool primed);

// Empty when every invariant of the model holds, else what is wrong.
std::string check_invariants(const HuffModel& m);
// The number of bits in the code of symbol.
int code_length(const HuffModel& m, int symbol);

}  // namespace brindlex::testing
