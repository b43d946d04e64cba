#!/usr/bin/env bash
# An updater built with -DHRW_REQUIRE_SIGNED_VERSIONS=ON (from SOURCE_DIR, in BUILD_DIR, which
# keeps the build for the next run) refuses an unsigned version reply at its very first run,
# with its reason and the installation unchanged, and updates with a signed one.
# Usage: require_signed_e2e.sh HRW_TOOL PRIVATE_KEY SOURCE_DIR BUILD_DIR
set -euo pipefail
tool=$1 key=$2 source=$3 build=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

mkdir -p "$build"
cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  -DHRW_BUILD_TESTS=OFF -DHRW_BUILD_BENCH=OFF -DHRW_REQUIRE_SIGNED_VERSIONS=ON >"$build/configure.log" 2>&1 \
  || { tail -20 "$build/configure.log"; exit 1; }
cmake --build "$build" --target update -j5 >"$build/build.log" 2>&1 || { tail -20 "$build/build.log"; exit 1; }
grep -q '^#define HRW_REQUIRE_SIGNED_VERSIONS 1$' "$build/src/buildconfig.h" || { echo "the option did not reach the build"; exit 1; }

hrw_e2e_work hrw-require-signed-e2e e2e

hrw_sample_trees "$work/trees" "$build/src/update"
hrw_sample_release "$tool" "$key" "$work/trees" "$served" 2 >/dev/null
hrw_e2e_serve "$served"
export HRW_TEST_VERSION_URL="${base}hrw-client-2"
sandbox="$work/sandbox"
hrw_new_sandbox "$sandbox" "$work/trees/client-1" "$base" 2
# The alpha channel without a revision of its own asks the version server.
printf '[Channel]\nalpha=%s\n' "$base" > "$sandbox/config/update.ini"
old_listing=$(hrw_tree_listing "$work/trees/client-1")

scenario=unsigned-at-the-first-run
"$tool" versions --stable 1 --alpha 2 "$served/hrw-client-2"
hrw_run_to_box "$sandbox"
box=$(grep -s '^1 [0-9]* box ' "$sandbox/events" | head -1 | cut -d' ' -f4-)
[ "$box" = "The version reply is not signed" ] || fail "the box says \"$box\""
grep -qs '^2 ' "$sandbox/events" && fail "stage two was started"
[ "$(hrw_tree_listing "$sandbox/install")" = "$old_listing" ] || fail "the installation changed"
[ -e "$sandbox/install/update.state" ] && fail "an unsigned reply was remembered"
echo "e2e: $scenario done"

scenario=signed
"$tool" versions --key "$key" --sequence 1 --stable 1 --alpha 2 "$served/hrw-client-2"
outcome=0
hrw_run_update "$sandbox" || outcome=$?
[ $outcome -eq 0 ] || fail "the update did not succeed (outcome $outcome)"
[ "$(hrw_tree_listing "$sandbox/install")" = "$(hrw_tree_listing "$work/trees/client-2")" ] || fail "version 2 is not installed"
grep -qs '^reply_sequence=1$' "$sandbox/install/update.state" || fail "the signed reply is not remembered"
echo "e2e: $scenario done"

if [ "$failures" -ne 0 ]; then
  echo "e2e: $failures failure(s)"
  exit 1
fi
echo "e2e: all scenarios passed"
