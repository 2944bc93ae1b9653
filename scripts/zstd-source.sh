#!/usr/bin/env bash
# Fetches Debian's source package of libzstd, for builds that have no
# libzstd of their own: brindlex.exe compiles its decoder (lib/common and
# lib/decompress) with the cross compiler. Debian ships no Windows build.
#
#   bash scripts/zstd-source.sh [DIR]    # default /usr/local/src/brindlex
#
# The source lands in DIR/zstd (the unpacked package), where the build looks
# for it (BRINDLEX_ZSTD_SOURCE). Nothing is done when it is there already.
# apt-get needs a deb-src line for the release's main suite: as root, one is
# written to a list of Brindlex's own (/etc/apt/sources.list.d/
# brindlex-src.sources), taken from the mirror and keyring of the system's
# own deb line, and the package lists are updated once.
set -euo pipefail

dest=${1:-/usr/local/src/brindlex}
if [ -f "$dest/zstd/lib/zstd.h" ]; then
  exit 0
fi
say() { echo "zstd-source: $*" >&2; }

src_list=/etc/apt/sources.list.d/brindlex-src.sources
# The mirror and keyring of the first deb line that serves SUITE, from the
# deb822 lists and the one-line lists: "URI<TAB>KEYRING".
mirror_of() {
  local suite=$1 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && uris != "")
          { split(uris, u, " "); print u[1] "\t" key; found = 1; exit }
        types = suites = uris = key = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      { field = tolower($1); sub(/:$/, "", field); $1 = ""; sub(/^ /, "")
        if (field == "types") types = $0
        else if (field == "suites") suites = $0
        else if (field == "uris") uris = $0
        else if (field == "signed-by") key = $0 }
      END { if (!found) flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" '
      $1 == "deb" {
        i = 2; key = ""
        if ($2 ~ /^\[/) {
          for (; i <= NF; i++) {
            if ($i ~ /signed-by=/) { key = $i; sub(/.*signed-by=/, "", key); sub(/\]$/, "", key) }
            if ($i ~ /\]$/) { i++; break }
          }
        }
        if ($(i + 1) == suite) { print $i "\t" key; exit }
      }' "$f"
  done
}

if [ ! -f "$src_list" ]; then
  if [ "$(id -u)" != 0 ]; then
    say "apt-get source needs a deb-src line; as root, run: bash $0 $dest"
    exit 1
  fi
  . /etc/os-release
  suite=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
  line=$(mirror_of "$suite" | head -n 1 || true)
  if [ -z "$line" ]; then
    say "no deb line for $suite in /etc/apt; add a deb-src line for it and run this again"
    exit 1
  fi
  uri=${line%%$'\t'*}
  key=${line#*$'\t'}
  {
    echo "# Source packages for Brindlex's builds (scripts/zstd-source.sh)."
    echo "Types: deb-src"
    echo "URIs: $uri"
    echo "Suites: $suite"
    echo "Components: main"
    [ -n "$key" ] && echo "Signed-By: $key"
  } >"$src_list"
  say "wrote $src_list; updating the package lists"
  apt-get update -qq
fi

command -v dpkg-source >/dev/null 2>&1 || {
  say "dpkg-source (Debian: dpkg-dev) unpacks the source package; install it first"
  exit 1
}
work=$(mktemp -d)
chmod 755 "$work"  # apt-get downloads as its own user
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq libzstd >/dev/null)
unpacked=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libzstd-*' | head -n 1)
if [ -z "$unpacked" ] || [ ! -f "$unpacked/lib/zstd.h" ]; then
  say "apt-get source libzstd gave no source tree"
  exit 1
fi
mkdir -p "$dest"
rm -rf "$dest/zstd"
mv "$unpacked" "$dest/zstd"
say "libzstd's source is in $dest/zstd ($(basename "$unpacked"))"
