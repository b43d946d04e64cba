#!/usr/bin/env bash
# Builds the updater and runs it headless against a sandboxed sample installation:
# its own temporary, home, configuration and installation directories, never the user's.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${HRW_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)" --target update

sandbox=$(mktemp -d /tmp/hrw-demo-XXXXXX)
install_dir="$sandbox/install"
mkdir -p "$install_dir" "$sandbox/tmp" "$sandbox/home" "$sandbox/config" "$sandbox/runtime"
chmod 700 "$sandbox/runtime"
cp "$build/src/update" "$install_dir/update"
# Logging is switched on by a marker in the temporary directory.
touch "$sandbox/tmp/hrw_update_log"

export TMPDIR="$sandbox/tmp" HOME="$sandbox/home" HRW_CONFIG_DIR="$sandbox/config" XDG_RUNTIME_DIR="$sandbox/runtime"
export QT_QPA_PLATFORM=offscreen

echo "demo: sandbox $sandbox"
status=0
timeout --kill-after=5 ${HRW_DEMO_SECONDS:-15} "$install_dir/update" client_linux_x86 1 || status=$?
echo "demo: update exited with status $status (124: stopped by the demo's time limit)"
for log in "$sandbox"/tmp/harrowdin_update_log/*.log; do
  [ -f "$log" ] || continue
  echo "demo: log $log"
  cat "$log"
done
