# Sourced by the bench scripts: release pairs from the npm registry, fetched
# with `npm pack` into $cache (bench/cache/, never committed) and unpacked
# once.
#   npm_fetch PACKAGE VERSION -> the directory that holds package/
npm_fetch() {
  local pkg=$1 version=$2
  local dir=$cache/x/${pkg//[@\/]/_}-$version
  if [ ! -d "$dir/package" ]; then
    mkdir -p "$cache" "$dir"
    local tgz
    tgz=$(cd "$cache" && npm pack --silent "$pkg@$version" | tail -1)
    tar -xzf "$cache/$tgz" -C "$dir"
  fi
  echo "$dir"
}
