#!/usr/bin/env bash
# Fetches two consecutive releases of real native programs (per-platform builds published
# on the npm registry) into a cache directory outside the repository, for bench-ensemble.
# Run by hand before the benchmark; the tests never need it.
#
# Usage: scripts/fetch-bench-releases.sh [OLD_VERSION NEW_VERSION]
# The cache is $HRW_BENCH_CACHE, else ~/.cache/hrw-bench; the pairs land in its "pairs"
# folder as NAME.old and NAME.new.
set -euo pipefail

old=${1:-0.28.1}
new=${2:-0.28.2}
. "$(dirname "$0")/lib/bench-cache.sh"
cache=$(hrw_bench_cache fetch-bench-releases)
mkdir -p "$cache/pairs"

# package, the executable inside its tarball, the pair's name
releases=(
  "@esbuild/linux-x64 package/bin/esbuild linux-x64"
  "@esbuild/linux-ia32 package/bin/esbuild linux-x86"
  "@esbuild/linux-arm package/bin/esbuild linux-arm"
  "@esbuild/win32-ia32 package/esbuild.exe win-x86"
  "@esbuild/win32-x64 package/esbuild.exe win-x64"
  "@esbuild/darwin-x64 package/bin/esbuild macos-x64"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for entry in "${releases[@]}"; do
  read -r package member name <<<"$entry"
  for side in old new; do
    version=${!side}
    target="$cache/pairs/esbuild-$name.$side"
    [ -s "$target" ] && [ -s "$target.version" ] && [ "$(cat "$target.version")" = "$version" ] && continue
    rm -rf "$work/unpacked" && mkdir -p "$work/unpacked"
    tarball=$(cd "$work" && npm pack --silent "$package@$version" | tail -n 1)
    tar -xzf "$work/$tarball" -C "$work/unpacked" "$member"
    cp "$work/unpacked/$member" "$target"
    echo "$version" >"$target.version"
    echo "fetched $package@$version -> $target"
  done
done
