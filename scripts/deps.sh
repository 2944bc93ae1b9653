# The Debian packages that building and testing Brindlex needs: the one list
# that examples/run.sh, scripts/test-all.sh and .ci/run install from. Add a
# package here, with what needs it, and every one of them installs it.
# Sourced, not run:
#
#   source scripts/deps.sh && brindlex_install_deps || exit 1
#
# As root, the missing packages are installed with apt-get (the package lists
# updated first); otherwise the apt-get line that installs them is printed
# and the function fails. BRINDLEX_SKIP_DEPS=1 skips the check (a machine
# without dpkg, or one that has the tools from elsewhere).

BRINDLEX_DEPS=(
  cmake ninja-build g++ pkg-config  # the build
  libgtest-dev                      # the test suite (GoogleTest)
  libdivsufsort-dev                 # brindlex-make's suffix sorting
  libzstd-dev                       # compact entries: the applier's decoder (its static
                                    # libzstd.a), the maker's encoder
  musl-tools                        # the applier's small static C library (cmake/musl.cmake)
  dpkg-dev                          # dpkg-source, which unpacks libzstd's source (zstd-source.sh)
  clang libclang-rt-14-dev          # the clang build and the fuzz targets (libFuzzer)
  g++-mingw-w64-x86-64 wine64       # brindlex.exe, and the windows tests that run it under wine
)

# The packages of the list that dpkg does not show as installed.
brindlex_missing_deps() {
  local pkg
  for pkg in "${BRINDLEX_DEPS[@]}"; do
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      printf '%s\n' "$pkg"
  done
}

brindlex_install_deps() {
  if [ "${BRINDLEX_SKIP_DEPS:-0}" = 1 ]; then return 0; fi
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "brindlex: no dpkg here; make sure these are installed: ${BRINDLEX_DEPS[*]}" >&2
    return 0
  fi
  local missing
  mapfile -t missing < <(brindlex_missing_deps)
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "brindlex: these Debian packages are missing: ${missing[*]}" >&2
    echo "brindlex: install them as root, then run this again:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    return 1
  fi
  echo "brindlex: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Debian's source of libzstd, whose decoder brindlex.exe and the musl
# applier compile (scripts/zstd-source.sh; as root it adds the deb-src list
# it needs). Without it the musl applier takes Debian's libzstd.a.
brindlex_fetch_zstd_source() {
  if [ "${BRINDLEX_SKIP_DEPS:-0}" = 1 ]; then return 0; fi
  bash "$(dirname "${BASH_SOURCE[0]}")/zstd-source.sh" || {
    echo "brindlex: no libzstd source; the musl applier links Debian's libzstd.a" >&2
    return 0
  }
}
