#!/usr/bin/env bash
# The updater's main job, for real: builds the updater and hrw-tool, makes a sample client in
# two versions and releases the new one (with patches from the old one), serves it with a
# private nginx on loopback, installs the old version in a sandbox (its own temporary, home,
# configuration and installation directories, never the user's), runs the two-stage update
# and tells what happened. Exits 0 only when the installation then equals the new version.
#   bash scripts/run-demo.sh [--gui]     --gui: with the window on your display
set -euo pipefail
cd "$(dirname "$0")/.."
gui=""
case "${1:-}" in
  "") ;;
  --gui) gui=--gui ;;
  *) echo "usage: bash scripts/run-demo.sh [--gui]" >&2; exit 2 ;;
esac
bash scripts/setup.sh
build=${HRW_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target update hrw-tool
. scripts/lib/nginx.sh
. scripts/lib/sample-release.sh

key=tests/fixtures/keys/TEST-ONLY-update-private.pem
if ! cmp -s "$(sed -n 's/^HRW_UPDATE_PUBLIC_KEY:FILEPATH=//p' "$build/CMakeCache.txt")" tests/fixtures/keys/test-update-public.der; then
  echo "demo: this build embeds another signing key; the demo signs with the TEST-ONLY key" >&2
  exit 1
fi

umask 022
demo=$(mktemp -d /tmp/hrw-demo-XXXXXX)
chmod 755 "$demo"
trap 'hrw_nginx_stop "$demo/nginx"' EXIT
echo "demo: working in $demo"
hrw_sample_trees "$demo/trees" "$build/src/update"
echo "demo: releasing version 2 with hrw-tool"
hrw_sample_release "$build/tools/hrw-tool" "$key" "$demo/trees" "$demo/served" 2 > "$demo/release.log"
hrw_nginx_start "$demo/served" "$demo/nginx"
echo "demo: serving it on http://127.0.0.1:$HRW_NGINX_PORT/"
sandbox="$demo/sandbox"
hrw_new_sandbox "$sandbox" "$demo/trees/client-1" "http://127.0.0.1:$HRW_NGINX_PORT/" 2
echo "demo: version 1 installed in $sandbox/install; starting its updater"

start=$(date +%s%N)
outcome=0
hrw_run_update "$sandbox" $gui || outcome=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))

logs=("$sandbox"/tmp/harrowdin_update_log/*.log)
details() { grep -h "Details: " "${logs[@]}" | sed 's/.*Details: //'; }
# The details name each installed file once it is in: "X added", "X replaced", "X patched",
# "X deleted".
added=$(details | grep -c ' added$' || true)
patched=$(details | grep -c ' patched$' || true)
replaced=$(($(details | grep -c ' replaced$' || true) + patched))
deleted=$(details | grep -c ' deleted$\| deleted, with what it held$' || true)
downloaded=$(awk '$9 == 200 || $9 == 206 { sum += $10 } END { print sum + 0 }' "$demo/nginx/logs/access.log")
new_size=$(find "$demo/trees/client-2" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')

echo
echo "demo: what the update did (both stages, from the updater's log):"
details | sed 's/^/  | /'
echo
case $outcome in
  0) echo "demo: the update finished and started the client again" ;;
  1) echo "demo: the updater reported a failed update" ;;
  *) echo "demo: the update did not end in time" ;;
esac
echo "demo: files added $added, replaced $replaced (of them patched $patched), deleted $deleted"
echo "demo: downloaded $downloaded bytes for a new version of $new_size bytes ($(python3 -c "print(round(100.0 * $downloaded / $new_size, 1))")%)"
echo "demo: took $((elapsed_ms / 1000)).$(printf '%03d' $((elapsed_ms % 1000))) s, both stages, from the start of the updater to the client's"
echo "demo: log files: ${logs[*]}"
if [ $outcome -eq 0 ] && [ "$(hrw_tree_listing "$sandbox/install")" = "$(hrw_tree_listing "$demo/trees/client-2")" ]; then
  echo "demo: the installation now equals version 2, byte for byte and mode for mode"
  exit 0
fi
echo "demo: the installation does NOT equal version 2"
diff <(hrw_tree_listing "$demo/trees/client-2") <(hrw_tree_listing "$sandbox/install") | head -20 || true
exit 1
