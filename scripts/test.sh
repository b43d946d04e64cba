#!/usr/bin/env bash
# Builds everything and runs the whole test suite. Exits non-zero on any failure.
#   HRW_BUILD_DIR   the build directory (default: build)
#   HRW_SANITIZE    "address": the same suite built with AddressSanitizer and
#                   UndefinedBehaviorSanitizer (default build directory build-asan), as .ci/run
#                   does after the plain run; "thread": with ThreadSanitizer (build-tsan). Such
#                   builds are made at -O1 with line tables only and without the benchmarks,
#                   which keeps them short; NDEBUG stays defined as in the product.
#   HRW_NO_DEBUG_INFO=1  the plain build without debug information (quicker to build; CI).
#   HRW_CTEST_ARGS  more arguments for ctest, e.g. "-LE slow" to leave out the end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
sanitize=${HRW_SANITIZE:-}
if [ -n "$sanitize" ]; then
  case $sanitize in
    address) build=${HRW_BUILD_DIR:-build-asan} ;;
    thread) build=${HRW_BUILD_DIR:-build-tsan} ;;
    *) echo "HRW_SANITIZE must be address or thread" >&2; exit 2 ;;
  esac
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHRW_SANITIZE="$sanitize" -DHRW_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    ${HRW_CMAKE_ARGS:-}
else
  build=${HRW_BUILD_DIR:-build}
  if [ -n "${HRW_NO_DEBUG_INFO:-}" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" ${HRW_CMAKE_ARGS:-}
  else
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${HRW_CMAKE_ARGS:-}
  fi
fi
cmake --build "$build" -j"$(nproc)"
export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600 ${HRW_CTEST_ARGS:-}
