// The options at the front of the command line.
//
// parse_options reads the arguments that begin with a minus sign against a
// table of option rows, records in each row whether its option was given and
// with what value, and removes the option arguments from the list, so that
// only the program's path and the ordinary arguments remain. Processing
// stops at the first argument that does not begin with a minus sign.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex {

enum class OptionType : uint16_t {
  flag = 0,                   // takes nothing
  attached = 1,               // the rest of the same argument, possibly empty
  following = 2,              // the next argument that no option has taken yet
  attached_or_following = 3,  // the rest of the argument if not empty, else the next one
};

struct OptionSpec {
  std::string_view name;  // the letters typed behind the minus sign; never empty
  OptionType type = OptionType::flag;
  bool seen = false;                 // the option was accepted
  std::optional<std::string> value;  // what it took; none for a flag or when not seen
};

// The rows of the program's option table, in table order.
enum OptionRow : size_t {
  OPTION_I,  // skip the time comparison of the pre-patch checks
  OPTION_S,  // with i, also skip the checksum comparison
  OPTION_O,  // accepted, no effect
  OPTION_W,  // work directory, written directly behind the letter
  OPTION_ROWS,
};
using OptionTable = std::array<OptionSpec, OPTION_ROWS>;
OptionTable make_option_table();

enum class ParseOutcome {
  parsed,      // the rows are set and args holds the ordinary arguments
  help_shown,  // "-HELP" (any case), "-?", "--help" or "-h" was the only argument; the
               // program ends with status 1
  version_asked,  // "--version" or "-V" was the only argument: the caller writes the
                  // banner line and the program ends with status 0
};

// args holds the program's path at position 0 and then the arguments as
// typed; on return it holds the program's path and the ordinary arguments,
// in order. Every row's seen and value are set (unless help was shown or the
// version asked for, when neither args nor table is touched). Warnings go to the standard error
// handle, the help text to the standard output.
ParseOutcome parse_options(std::vector<std::string>& args, std::span<OptionSpec> table);

// The help text, every line ended by "\r\n".
std::string_view help_text();

}  // namespace brindlex
