#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Idempotent; run as root.
# With --bench it also installs the real executables the benchmarks read (ARM ELF and PE
# libraries), the peer diff tools bench-ensemble compares with (xdelta3, zstd) and time(1)
# for bench-release.sh; the tests do not need them.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  qtbase5-dev qttools5-dev qttools5-dev-tools libqt5network5 libqt5widgets5
  qttranslations5-l10n
  libcurl4-openssl-dev
  zlib1g-dev libtomcrypt-dev libtommath-dev libssl-dev
  libprotobuf-dev protobuf-compiler
  libboost-dev liblzma-dev xz-utils
  libgtest-dev googletest
  libdivsufsort-dev
  bsdiff
  python3
  openssl
  nginx-light procps
  xvfb
  clang libclang-rt-14-dev
)
if [ "${1:-}" = "--bench" ]; then
  packages+=(
    libc6-armhf-cross libstdc++6-armhf-cross
    gcc-mingw-w64-i686-posix-runtime gcc-mingw-w64-x86-64-posix-runtime
    xdelta3 zstd time
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
