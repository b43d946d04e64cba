#!/usr/bin/env bash
# Regenerates fuzz/corpus, the fuzz targets' seeds, with the project's own writers (built in
# the normal build directory, HRW_BUILD_DIR or build). Reproducers in fuzz/crashes are kept.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${HRW_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${HRW_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz-make-seeds
rm -rf fuzz/corpus
"$build/tests/fuzz/fuzz-make-seeds" fuzz/corpus
du -sh fuzz/corpus/*
