#include "driver/options.h"

#include "platform/platform.h"

namespace brindlex {
namespace {

constexpr std::string_view kProgramName = "Brindlex";

constexpr std::string_view kHelpText =
    "Help for Brindlex:\r\n"
    "   usage:Brindlex [-i[s]][-wdir] patchfile [file[;source]]*\r\n"
    "   where,\r\n"
    "-i[s]: ignore time comparison. with s sub option, also checksum comparison       omitted.\r\n"
    "-wdir: assume working directory.\r\n"
    "\r\n"
    "   'file' is a template of filename to treat. if output file and reference\r\n"
    "file name is different, assume reference file name just after ';'.\r\n";

void warn(std::string_view before, std::string_view name, std::string_view after) {
  std::string line;
  line.append(kProgramName).append(" warning: ").append(before).append(name).append(after);
  line.append("\r\n");
  write_err_text(line);
}

bool is_help_request(std::string_view arg) {
  // The spellings of today's programs ask for the same help.
  if (arg == "-?" || arg == "--help" || arg == "-h") return true;
#if defined(_WIN32)
  // The form every Windows program answers.
  if (arg == "/?") return true;
#endif
  constexpr std::string_view kHelp = "-HELP";
  if (arg.size() != kHelp.size()) return false;
  for (size_t i = 0; i < arg.size(); ++i) {
    char c = arg[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kHelp[i]) return false;
  }
  return true;
}

// The row that takes the option at the front of rest: the first matching row
// not yet seen, else the last matching row already seen (a repetition), else
// none.
OptionSpec* choose_row(std::string_view rest, std::span<OptionSpec> table) {
  OptionSpec* repeated = nullptr;
  for (OptionSpec& row : table) {
    if (row.name.empty() || !rest.starts_with(row.name)) continue;
    if (!row.seen) return &row;
    repeated = &row;
  }
  return repeated;
}

// One argument that begins with a minus sign. Returns the position of the
// first argument that none of its options took.
size_t parse_option_argument(const std::vector<std::string>& args,
                             std::span<OptionSpec> table) {
  const std::string_view arg = args[1];
  size_t cursor = 1;
  size_t next_index = 2;
  const auto take_next = [&]() -> const std::string* {
    if (next_index >= args.size()) return nullptr;
    return &args[next_index++];
  };

  if (cursor == arg.size()) warn("invalid option '", "", "', ignored");
  while (cursor < arg.size()) {
    const std::string_view rest = arg.substr(cursor);
    OptionSpec* row = choose_row(rest, table);
    if (row == nullptr) {
      warn("unknown option '", rest, "', ignored");
      cursor = arg.size();
      continue;
    }
    const size_t behind = cursor + row->name.size();
    const std::string_view attached = arg.substr(behind);

    if (!row->seen) {
      row->seen = true;
      const std::string* next = nullptr;
      switch (row->type) {
        case OptionType::flag:
          cursor = behind;
          break;
        case OptionType::attached:
          row->value = std::string(attached);
          cursor = arg.size();
          break;
        case OptionType::following:
          if ((next = take_next()) != nullptr) {
            row->value = *next;
          } else {
            warn("arg of option '", row->name, "' lacks, reset the switch");
            row->seen = false;
          }
          cursor = behind;
          break;
        case OptionType::attached_or_following:
          if (!attached.empty()) {
            row->value = std::string(attached);
          } else if ((next = take_next()) != nullptr) {
            row->value = *next;
          } else {
            warn("arg of option '", row->name, "' lacks, reset the switch");
            row->seen = false;
          }
          cursor = arg.size();
          break;
      }
      continue;
    }

    // Taken again: the first acceptance keeps its value, and whatever this
    // one would take is used up and dropped.
    warn("option '", row->name, "' reassumed");
    switch (row->type) {
      case OptionType::flag:
        cursor = behind;
        break;
      case OptionType::attached:
        cursor = arg.size();
        break;
      case OptionType::following:
        take_next();
        cursor = behind;
        break;
      case OptionType::attached_or_following:
        if (attached.empty()) take_next();
        cursor = arg.size();
        break;
    }
  }
  return next_index;
}

}  // namespace

OptionTable make_option_table() {
  return {{
      {"i", OptionType::flag, false, std::nullopt},
      {"s", OptionType::flag, false, std::nullopt},
      {"o", OptionType::flag, false, std::nullopt},
      {"w", OptionType::attached, false, std::nullopt},
  }};
}

std::string_view help_text() { return kHelpText; }

ParseOutcome parse_options(std::vector<std::string>& args, std::span<OptionSpec> table) {
  if (args.size() == 2 && is_help_request(args[1])) {
    write_out_text(kHelpText);
    return ParseOutcome::help_shown;
  }
  if (args.size() == 2 && (args[1] == "--version" || args[1] == "-V"))
    return ParseOutcome::version_asked;
  for (OptionSpec& row : table) {
    row.seen = false;
    row.value.reset();
  }
  while (args.size() > 1 && args[1].starts_with('-')) {
    const size_t next_index = parse_option_argument(args, table);
    // The option argument and every argument its options took leave the list.
    args.erase(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(next_index));
  }
  return ParseOutcome::parsed;
}

}  // namespace brindlex
