// Renamed identifiers between two releases of a minified script: a
// minifier gives most short local names new ones from release to release
// (`var a9=Object.create` becomes `var Xc=Object.create`), which a byte
// matcher sees as an edit in nearly every statement. The map found here
// renames the old image's words so that the script reads an old image that
// mostly agrees with the new one. Pure: works on buffers in memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace brindlex {

// Whether an image is worth a rename trial: at least kMinScript bytes, no
// ELF or PE header, at most one zero byte in a thousand, at most one other
// control byte (besides tab, line feed and carriage return) in sixteen (a
// compiled script may carry binary tables in its strings), and at least a
// quarter word bytes.
constexpr size_t kMinScript = 4096;
bool looks_like_script(std::span<const uint8_t> image);

struct RenameOptions {
  size_t short_name = 3;  // words of at most this many bytes are the ones renamed
};

// The pairs (old name, new name) that the two images' statements vote for:
// the statements (token runs ended by ';', '{' or '}') are paired where they
// agree with their short words masked, in order (a longest common
// subsequence anchored on statements that occur once on both sides); each
// short word of a paired old statement votes for the word at its place in
// the new one, and a name goes to the new name most voted for, kept when it
// differs from the name itself (ties go to the smaller new name). Sorted by
// old name; at most kMaxRenamePairs. The same images give the same pairs.
std::vector<std::pair<std::string, std::string>> find_renames(std::span<const uint8_t> old_image,
                                                              std::span<const uint8_t> new_image,
                                                              const RenameOptions& options = {});

}  // namespace brindlex
