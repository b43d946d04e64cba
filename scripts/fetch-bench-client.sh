#!/usr/bin/env bash
# Fetches two consecutive releases of a real multi-file client for scripts/bench-release.sh:
# a JavaScript toolchain as published on the npm registry (a bundler's JS package and its
# native Linux binding, a linter's executable, a CSS compiler's JS package and native module,
# a compiler of many JS files), every package at two consecutive versions of its own.
# Run by hand before the benchmark; the tests never need it.
#
# Usage: bash scripts/fetch-bench-client.sh
# The cache is $HRW_BENCH_CACHE, else ~/.cache/hrw-bench; the two trees land in its folder
# "client" as old/ and new/, each package under node_modules/<name>/, so both trees have the
# same layout. The tarballs stay in client/tarballs, so a tree is rebuilt without a download.
set -euo pipefail

# package, old version, new version (consecutive releases of that package)
packages=(
  "@rspack/core 1.2.7 1.2.8"
  "@rspack/binding-linux-x64-gnu 1.2.7 1.2.8"
  "@biomejs/cli-linux-x64 1.9.3 1.9.4"
  "lightningcss 1.29.3 1.30.0"
  "lightningcss-linux-x64-gnu 1.29.3 1.30.0"
  "typescript 5.7.3 5.8.2"
)
# A package larger than this, unpacked, is not what the benchmark wants.
max_unpacked=$((150 * 1024 * 1024))

. "$(dirname "$0")/lib/bench-cache.sh"
cache=$(hrw_bench_cache fetch-bench-client)
client=$cache/client
mkdir -p "$client/tarballs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# tarball PACKAGE VERSION: the cached tarball's path, fetched first when missing.
tarball() {
  local package=$1 version=$2 file size name
  file=$client/tarballs/$(printf '%s' "$package" | tr '/' '+' | tr -d '@')-$version.tgz
  if [ ! -s "$file" ]; then
    # The registry does not give the size of every package; when it does, check it first.
    size=$(npm view "$package@$version" dist.unpackedSize 2>/dev/null || true)
    if [ -n "$size" ] && [ "$size" -gt "$max_unpacked" ]; then
      echo "fetch-bench-client: $package@$version unpacks to $size bytes, more than wanted" >&2
      exit 1
    fi
    rm -rf "$work/pack" && mkdir -p "$work/pack"
    name=$(cd "$work/pack" && npm pack --silent "$package@$version" | tail -n 1)
    # Renamed into the cache only once npm has written all of it.
    mv "$work/pack/$name" "$file.part"
    mv "$file.part" "$file"
    echo "fetch-bench-client: fetched $package@$version ($(stat -c %s "$file") bytes packed)" >&2
  fi
  echo "$file"
}

for side in old new; do
  # What an interrupted run left half made.
  rm -rf "${client:?}/.$side.partial-"*
  manifest=""
  for entry in "${packages[@]}"; do
    read -r package old new <<<"$entry"
    manifest+="$package@${!side}"$'\n'
  done
  # The manifest beside the tree (not in it, it is not part of the client) says what it holds.
  if [ -d "$client/$side" ] && [ "$(cat "$client/$side.packages" 2>/dev/null)" = "${manifest%$'\n'}" ]; then
    echo "fetch-bench-client: $client/$side is already there"
    continue
  fi
  partial=$(mktemp -d "$client/.$side.partial-XXXXXX")
  for entry in "${packages[@]}"; do
    # shellcheck disable=SC2034  # old and new are read through ${!side}
    read -r package old new <<<"$entry"
    version=${!side}
    file=$(tarball "$package" "$version")
    rm -rf "$work/unpacked" && mkdir -p "$work/unpacked"
    tar -xzf "$file" -C "$work/unpacked" --no-same-owner
    # npm tarballs hold one top folder, usually "package".
    top=("$work/unpacked"/*)
    if [ ${#top[@]} -ne 1 ] || [ ! -d "${top[0]}" ]; then
      echo "fetch-bench-client: $package@$version: unexpected tarball layout" >&2
      exit 1
    fi
    mkdir -p "$(dirname "$partial/node_modules/$package")"
    mv "${top[0]}" "$partial/node_modules/$package"
  done
  chmod 755 "$partial"
  rm -rf "${client:?}/$side" "$client/$side.packages"
  mv "$partial" "$client/$side"
  printf '%s' "${manifest%$'\n'}" >"$client/$side.packages"
  echo "fetch-bench-client: made $client/$side"
done

for side in old new; do
  echo "fetch-bench-client: $client/$side:"
  while read -r spec || [ -n "$spec" ]; do
    package=${spec%@*}
    dir=$client/$side/node_modules/$package
    printf '  %-45s %5d files %11d bytes\n' "$spec" "$(find "$dir" -type f | wc -l)" \
      "$(find "$dir" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')"
  done <"$client/$side.packages"
  printf '  %-45s %5d files %11d bytes\n' "total" "$(find "$client/$side" -type f | wc -l)" \
    "$(find "$client/$side" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')"
done
echo "fetch-bench-client: native programs and libraries of 1 MB or more (new):"
find "$client/new" -type f -size +1M -print0 | while IFS= read -r -d '' f; do
  if [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
    printf '  %11d  %s\n' "$(stat -c %s "$f")" "${f#"$client/new/"}"
  fi
done
