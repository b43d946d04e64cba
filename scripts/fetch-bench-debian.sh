#!/usr/bin/env bash
# Fetches consecutive builds of real C and C++ shared libraries and programs from Debian's
# archives (bookworm and its update and security suites hold two versions of many), for the
# x86-64 and the 32-bit x86 architecture, into the bench cache outside the repository, as
# pairs NAME.old and NAME.new beside those of fetch-bench-releases.sh. The packages are only
# downloaded and unpacked into the cache, never installed. Run by hand before the benchmark;
# the tests never need it.
#
# Usage: scripts/fetch-bench-debian.sh
# Needs the i386 architecture known to apt (dpkg --add-architecture i386 && apt-get update),
# which it adds when missing.
set -euo pipefail

. "$(dirname "$0")/lib/bench-cache.sh"
cache=$(hrw_bench_cache fetch-bench-debian)
mkdir -p "$cache/pairs" "$cache/debs"

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  apt-get update -qq
fi

# package, old version, new version, the file inside (LIB is the multiarch library folder),
# the pair's name (the architecture is appended)
pairs=(
  "libssl3 3.0.20-1~deb12u2 3.0.22-1~deb12u2 usr/lib/LIB/libcrypto.so.3 libcrypto"
  "libssl3 3.0.20-1~deb12u2 3.0.22-1~deb12u2 usr/lib/LIB/libssl.so.3 libssl"
  "libxml2 2.9.14+dfsg-1.3~deb12u4 2.9.14+dfsg-1.3~deb12u6 usr/lib/LIB/libxml2.so.2.9.14 libxml2"
  "libcurl4 7.88.1-10+deb12u5 7.88.1-10+deb12u15 usr/lib/LIB/libcurl.so.4.8.0 libcurl"
  "libc6 2.36-9+deb12u14 2.36-9+deb12u15 lib/LIB/libc.so.6 libc"
  "libpq5 15.18-0+deb12u1 15.20-0+deb12u1 usr/lib/LIB/libpq.so.5.15 libpq"
  "libtiff6 4.5.0-6+deb12u4 4.5.0-6+deb12u5 usr/lib/LIB/libtiff.so.6.0.0 libtiff"
  "libexpat1 2.5.0-1+deb12u2 2.5.0-1+deb12u6 lib/LIB/libexpat.so.1.8.10 libexpat"
  "libpng16-16 1.6.39-2+deb12u5 1.6.39-2+deb12u6 usr/lib/LIB/libpng16.so.16.39.0 libpng16"
  "openssl 3.0.20-1~deb12u2 3.0.22-1~deb12u2 usr/bin/openssl openssl"
  "curl 7.88.1-10+deb12u5 7.88.1-10+deb12u15 usr/bin/curl curl"
)
archs=(amd64:x86_64-linux-gnu:x64 i386:i386-linux-gnu:x86)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for entry in "${pairs[@]}"; do
  read -r package old new member name <<<"$entry"
  for arch_entry in "${archs[@]}"; do
    IFS=: read -r arch lib suffix <<<"$arch_entry"
    for side in old new; do
      version=${!side}
      target="$cache/pairs/deb-$name-$suffix.$side"
      [ -s "$target" ] && [ -s "$target.version" ] && [ "$(cat "$target.version")" = "$version" ] && continue
      deb="$cache/debs/${package}_${version//:/%3a}_$arch.deb"
      if [ ! -s "$deb" ]; then
        (cd "$work" && rm -f ./*.deb && apt-get download -qq "$package:$arch=$version" 2>/dev/null)
        mv "$work"/*.deb "$deb"
      fi
      rm -rf "$work/x" && mkdir -p "$work/x"
      dpkg-deb -x "$deb" "$work/x"
      cp "$work/x/${member//LIB/$lib}" "$target"
      echo "$version" >"$target.version"
      echo "fetched $package:$arch=$version -> $target"
    done
  done
done
