#!/usr/bin/env bash
# The installed base keeps working: the updater as it was before releases named themselves
# (built from FIELD_COMMIT in a git worktree under CACHE_DIR, once; later runs reuse it) updates
# an installation of version 1 through a release made by today's tool: its stage one installs
# today's updater, whose stage two installs the client byte for byte. And the reverse: today's
# updater with a release in the form of before (no release section, no SHA-256 signature)
# refuses it with its reason in stage one and leaves the installation as it was.
# Usage: compat_e2e.sh UPDATE HRW_TOOL PRIVATE_KEY SOURCE_DIR FIELD_COMMIT CACHE_DIR
set -euo pipefail
update=$1 tool=$2 key=$3 source=$4 commit=$5 cache=$6
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

# The field's updater, built once per commit: only its `update` target, on at most five jobs.
field_updater() {
  local stamp="$cache/built-$commit" binary="$cache/build/src/update"
  if [ -f "$stamp" ] && [ -x "$binary" ]; then
    echo "$binary"
    return
  fi
  mkdir -p "$cache"
  if [ ! -f "$cache/source/CMakeLists.txt" ]; then
    rm -rf "$cache/source"
    git -C "$source" worktree prune
    git -C "$source" worktree add --detach "$cache/source" "$commit" >&2
  fi
  cmake -S "$cache/source" -B "$cache/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
    -DHRW_BUILD_TESTS=OFF -DHRW_BUILD_BENCH=OFF >"$cache/configure.log" 2>&1 \
    || { tail -20 "$cache/configure.log" >&2; return 1; }
  cmake --build "$cache/build" --target update -j5 >"$cache/build.log" 2>&1 || { tail -20 "$cache/build.log" >&2; return 1; }
  touch "$stamp"
  echo "$binary"
}
old_update=$(field_updater)

hrw_e2e_work hrw-compat-e2e e2e

# Today's updater in every tree; the installation of the first row gets the field's.
hrw_sample_trees "$work/trees" "$update"
trees=$work/trees
hrw_sample_release "$tool" "$key" "$trees" "$served" 2 >/dev/null
hrw_e2e_serve "$served"
old_listing=$(hrw_tree_listing "$trees/client-1")
new_listing=$(hrw_tree_listing "$trees/client-2")
client_ini=hrw_client_linux_x86.ini
updater_ini=update_linux_x86.ini

scenario=field-updater-with-todays-release
sandbox="$work/sandbox-field"
hrw_new_sandbox "$sandbox" "$trees/client-1" "$base" 2
strip -o "$sandbox/install/update" "$old_update"
chmod 0755 "$sandbox/install/update"
[ "$(sha256sum < "$sandbox/install/update")" != "$(sha256sum < "$trees/client-2/update")" ] \
  || fail "the field's updater is today's"
outcome=0
hrw_run_update "$sandbox" || outcome=$?
[ $outcome -eq 0 ] || { fail "the update did not succeed (outcome $outcome)"; tail -n 30 "$sandbox"/tmp/harrowdin_update_log/*.log; }
[ "$(hrw_tree_listing "$sandbox/install")" = "$new_listing" ] || fail "the installation is not version 2:
$(diff <(echo "$new_listing") <(hrw_tree_listing "$sandbox/install") | head -20)"
cmp -s "$sandbox/install/update" "$trees/client-2/update" || fail "today's updater is not installed"
# Stage one, the field's updater, passed over the release section as lines it does not know;
# stage two, today's, read it and recorded the version.
logs=("$sandbox"/tmp/harrowdin_update_log/*.log)
grep -qs "Warning: product ini contains invalid line in section release" "${logs[@]}" \
  || fail "the field's updater did not pass over the release section"
grep -qs '^installed_version=2$' "$sandbox/install/update.state" || fail "today's updater did not record version 2"
echo "e2e: $scenario done"

# The release of before: the same files, the ini without its release section, signed as the
# tool of before signed it (SHA-1 only), no SHA-256 signatures.
scenario=todays-updater-with-a-release-of-before
for ini in "$updater_ini" "$client_ini"; do
  "$tool" unpack "$served/2/$ini._lzma2_" "$work/$ini" >/dev/null
  python3 - "$work/$ini" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path).read()
stripped = re.sub(r'^\[release\]\n(?:[^\[\n][^\n]*\n)*\n?', '', text, flags=re.M)
assert stripped != text and '[release]' not in stripped
open(path, 'w').write(stripped)
PY
  "$tool" pack "$work/$ini" "$served/2/$ini._lzma2_" >/dev/null
  "$tool" sign "$key" "$work/$ini" "$served/2/$ini.sig" >/dev/null
  rm -f "$served/2/$ini.sig256"
done
sandbox="$work/sandbox-today"
hrw_new_sandbox "$sandbox" "$trees/client-1" "$base" 2
hrw_run_to_box "$sandbox"
[ -f "$sandbox/client-started" ] && fail "the release of before was installed"
grep -qs "The release description names no product and version" "$sandbox"/tmp/harrowdin_update_log/*.log \
  || fail "the log does not tell the reason"
box=$(grep -s '^1 [0-9]* box ' "$sandbox/events" | head -1 | cut -d' ' -f4-)
[ "$box" = "The release description names no product and version" ] || fail "stage one's box is not the reason: \"$box\""
grep -qs '^2 ' "$sandbox/events" && fail "stage two was started"
[ "$(hrw_tree_listing "$sandbox/install")" = "$old_listing" ] || fail "the installation changed"
echo "e2e: $scenario done"

if [ "$failures" -ne 0 ]; then
  echo "e2e: $failures failure(s)"
  exit 1
fi
echo "e2e: all scenarios passed"
