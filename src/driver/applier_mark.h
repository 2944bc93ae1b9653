// The mark that every brindlex applier carries in its image. brindlex-make
// copies an applier into each self-contained patch program and takes as that
// program only a file that holds the mark.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace brindlex {

inline constexpr char kApplierMark[] = "brindlex applier 7d1f4a0c: patches may follow";

// Called at the start of every run: it takes the mark's address, so that
// neither the linker's removal of unused sections nor stripping can drop
// the text from the program.
void keep_applier_mark();

// The mark as a masked copy, so that a program that looks for the mark
// (brindlex-make) does not hold its plain text and cannot pass for an
// applier itself.
inline constexpr unsigned char kMarkMask = 0x5A;
inline constexpr auto kMaskedApplierMark = [] {
  std::array<unsigned char, sizeof kApplierMark - 1> masked{};
  for (size_t i = 0; i < masked.size(); ++i)
    masked[i] = static_cast<unsigned char>(kApplierMark[i] ^ kMarkMask);
  return masked;
}();

// The mark's text, unmasked at run time.
inline std::string applier_mark_text() {
  volatile unsigned char mask = kMarkMask;  // read at run time: never folded into the plain text
  std::string text(kMaskedApplierMark.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(kMaskedApplierMark[i] ^ mask);
  return text;
}

}  // namespace brindlex
