// Entry names: the 8.3 file names a patch stores for its targets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "container/records.h"

namespace brindlex {

using EntryName = std::array<uint8_t, kNameSize>;

// The stored form of name (NUL-filled; a 12-character name has no NUL), or
// none when it is not an 8.3 name: one to eight characters, optionally a dot
// and one to three more, none of them a blank, a control character, a byte
// above 0x7E or one of "*+,./:;<=>?[\]| (the applier's templates and paths
// give those a meaning).
std::optional<EntryName> pack_entry_name(std::string_view name);

// The stored name as text (up to its first NUL).
std::string entry_name_text(const EntryName& name);

}  // namespace brindlex
