/*
 * Judges a stored path by a chain of tests that stops at the first failure, and turns the
 * resulting verdict into message text. The cheap byte searches run first, then the path is split
 * at '/' for the component rules, and the UTF-8 decoding comes last. No state is kept between
 * calls.
 */
#include "files/stored_path.h"

#include <cstdint>

namespace brindlex {
namespace {

// Whether text is well-formed UTF-8: every code point in its shortest form,
// none above U+10FFFF, no UTF-16 surrogate (U+D800 to U+DFFF).
bool is_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t extra;
    uint32_t cp;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      return false;  // a continuation byte, or 0xF8 to 0xFF
    }
    // The lead byte counts among the bytes left, so they must outnumber extra: E2 82 at the end
    // leaves 2 with extra 2 and fails before any read past the end.
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<uint8_t>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by extra, the smallest code point that needs that length. C0 AF decodes to 0x2F,
    // below 0x80, so a '/' in overlong form is refused.
    constexpr uint32_t kShortest[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

StoredPathVerdict check_stored_path(std::string_view path) {
  // Must come first, since front() needs a non-empty view.
  if (path.empty()) return StoredPathVerdict::Empty;
  if (path.front() == '/') return StoredPathVerdict::Absolute;
  if (path.size() >= 2 && path[1] == ':') return StoredPathVerdict::Drive;
  if (path.find('\\') != std::string_view::npos) return StoredPathVerdict::Backslash;
  if (path.find('\0') != std::string_view::npos) return StoredPathVerdict::Nul;
  for (std::string_view c : stored_path_components(path)) {
    if (c.empty()) return StoredPathVerdict::EmptyComponent;
  }
  // A second pass keeps the verdict order: "../a//b" is EmptyComponent, though its ".." comes
  // earlier.
  for (std::string_view c : stored_path_components(path)) {
    if (c == "." || c == "..") return StoredPathVerdict::DotComponent;
  }
  if (!is_utf8(path)) return StoredPathVerdict::NotUtf8;
  return StoredPathVerdict::Ok;
}

std::string_view stored_path_problem(StoredPathVerdict verdict) {
  switch (verdict) {
    case StoredPathVerdict::Ok: return "";
    case StoredPathVerdict::Empty: return "it is empty";
    case StoredPathVerdict::Absolute: return "it is absolute";
    case StoredPathVerdict::Drive: return "it names a drive";
    case StoredPathVerdict::Backslash: return "it holds a backslash";
    case StoredPathVerdict::Nul: return "it holds a NUL byte";
    case StoredPathVerdict::EmptyComponent: return "it has an empty component";
    case StoredPathVerdict::DotComponent: return "it has a '.' or '..' component";
    case StoredPathVerdict::NotUtf8: return "it is not UTF-8";
  }
  return "";
}

std::vector<std::string_view> stored_path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  for (;;) {
    const size_t slash = path.find('/', begin);
    if (slash == std::string_view::npos) {
      // After a trailing '/', begin equals the size and substr gives an empty view, so "a/" yields
      // "a" and "".
      parts.push_back(path.substr(begin));
      return parts;
    }
    parts.push_back(path.substr(begin, slash - begin));
    begin = slash + 1;
  }
}

}  // namespace brindlex
