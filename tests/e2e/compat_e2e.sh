#!/usr/bin/env bash
# The installed base keeps working: the updater as it was before releases named themselves
# (built from FIELD_COMMIT in a git worktree under CACHE_DIR, once; later runs reuse it) updates
# an installation of version 1 through a release made by today's tool: its stage one installs
# today's updater, whose stage two installs the client byte for byte. And the reverse: today's
# updater with a release made by the tool of that commit (no release section, no SHA-256
# signatures) refuses it with its reason in stage one and leaves the installation as it was;
# behind today's release of the updater, stage two refuses that tool's client release.
# Usage: compat_e2e.sh UPDATE HRW_TOOL PRIVATE_KEY SOURCE_DIR FIELD_COMMIT CACHE_DIR
set -euo pipefail
update=$1 tool=$2 key=$3 source=$4 commit=$5 cache=$6
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

# The field's updater and release tool, built once per commit from one configure of its
# source (a cache of before that holds only the updater gets the tool added to it).
field_build() {
  local stamp="$cache/built-$commit-update-hrw-tool"
  if [ -f "$stamp" ] && [ -x "$cache/build/src/update" ] && [ -x "$cache/build/tools/hrw-tool" ] \
    && [ -f "$cache/build/tools/hrw-tool-release.so" ]; then
    return
  fi
  mkdir -p "$cache"
  if [ ! -f "$cache/source/CMakeLists.txt" ]; then
    rm -rf "$cache/source"
    git -C "$source" worktree prune
    git -C "$source" worktree add --detach "$cache/source" "$commit" >&2
  fi
  # A cache made for another commit is moved to this one and rebuilt incrementally.
  if [ "$(git -C "$cache/source" rev-parse HEAD)" != "$(git -C "$source" rev-parse "$commit^{commit}")" ]; then
    git -C "$cache/source" checkout --detach "$commit" >&2
  fi
  cmake -S "$cache/source" -B "$cache/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
    -DHRW_BUILD_TESTS=OFF -DHRW_BUILD_BENCH=OFF >"$cache/configure.log" 2>&1 \
    || { tail -20 "$cache/configure.log" >&2; return 1; }
  cmake --build "$cache/build" --target update hrw-tool -j4 >"$cache/build.log" 2>&1 \
    || { tail -20 "$cache/build.log" >&2; return 1; }
  touch "$stamp"
}
field_build
old_update=$cache/build/src/update
old_tool=$cache/build/tools/hrw-tool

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

# Releases made by the tool of before, from the same trees with the same key: version 3 of both
# products, and version 4 of the client beside today's release of the updater.
quiet() { "$@" >/dev/null; }
quiet "$old_tool" release --key "$key" --product updater --version 3 "$trees/updater-2" "$served"
quiet "$old_tool" release --key "$key" --product client --version 3 --from "$trees/client-1" "$trees/client-2" "$served"
quiet "$tool" release --key "$key" --product updater --version 4 "$trees/updater-2" "$served"
quiet "$old_tool" release --key "$key" --product client --version 4 --from "$trees/client-1" "$trees/client-2" "$served"
for v in 3 4; do
  [ -f "$served/$v/$client_ini.sig" ] || fail "the tool of before made no client release $v"
  [ -e "$served/$v/$client_ini.sig256" ] && fail "the tool of before signed client release $v with SHA-256"
  "$tool" unpack "$served/$v/$client_ini._lzma2_" "$work/client-$v.ini" >/dev/null
  grep -qs '^\[release\]' "$work/client-$v.ini" && fail "the tool of before named client release $v"
done
[ -e "$served/3/$updater_ini.sig256" ] && fail "the tool of before signed its updater release with SHA-256"
[ -f "$served/4/$updater_ini.sig256" ] || fail "today's updater release 4 has no SHA-256 signature"

# The box the updater showed (the first one) and the stage that showed it, as the events tell.
first_box() { grep -s "^[12] [0-9]* box " "$sandbox/events" | head -1 | cut -d' ' -f4-; }
box_stage() { grep -s "^[12] [0-9]* box " "$sandbox/events" | head -1 | cut -d' ' -f1; }
# Requests of the nginx access log after line $1 for the path $2: "STATUS" each.
access_log="$work/nginx/logs/access.log"
statuses_since() { tail -n +"$(($1 + 1))" "$access_log" | awk -v path="$2" '$7 == path { print $9 }' | tr '\n' ' '; }
# A refused run ($1: the stage that refused, $2: the box, $3: what the log tells) leaves the
# installation as it was, byte for byte and mode for mode, and shows nothing but the box.
expect_refused() {
  local stage=$1 box=$2 logged=$3 state_before
  state_before=$(cat "$sandbox/install/update.state" 2>/dev/null || echo none)
  hrw_run_to_box "$sandbox"
  [ -f "$sandbox/client-started" ] && fail "the release of before was installed"
  [[ "$(first_box)" == "$box"* ]] || fail "the box says \"$(first_box)\", not \"$box\""
  [ "$(box_stage)" = "$stage" ] || fail "the box came in stage \"$(box_stage)\", not $stage"
  grep -qsF -- "$logged" "$sandbox"/tmp/harrowdin_update_log/*.log || fail "the log does not tell \"$logged\""
  if [ "$stage" = 1 ]; then
    grep -qs '^2 ' "$sandbox/events" && fail "stage two was started"
  else
    grep -qs '^2 ' "$sandbox/events" || fail "stage two did not run"
  fi
  [ "$(hrw_tree_listing "$sandbox/install")" = "$old_listing" ] || fail "the installation changed:
$(diff <(echo "$old_listing") <(hrw_tree_listing "$sandbox/install") | head -20)"
  [ "$(cat "$sandbox/install/update.state" 2>/dev/null || echo none)" = "$state_before" ] \
    || fail "the update state changed: $(cat "$sandbox/install/update.state" 2>/dev/null)"
  true
}

# Today's updater and the release of before: its SHA-1 signature holds and the SHA-256 one the
# server lacks is no failure (a 404, asked once), but the ini names no release: refused in
# stage one for that reason alone.
scenario=todays-updater-with-a-release-of-before
sandbox="$work/sandbox-today"
hrw_new_sandbox "$sandbox" "$trees/client-1" "$base" 3
mark=$(wc -l < "$access_log")
expect_refused 1 "The release description names no product and version" \
  "The release description names no product and version"
grep -qsF "$updater_ini.sig256 is not on the server" "$sandbox"/tmp/harrowdin_update_log/*.log \
  || fail "the log does not tell that the updater's SHA-256 signature is not on the server"
grep -qsF "Could not download $updater_ini.sig256" "$sandbox"/tmp/harrowdin_update_log/*.log \
  && fail "the missing SHA-256 signature was taken for a failure"
grep -qs "Signature check failed" "$sandbox"/tmp/harrowdin_update_log/*.log && fail "a signature check failed"
[ "$(statuses_since "$mark" "/3/$updater_ini.sig256")" = "404 " ] \
  || fail "the updater's SHA-256 signature was asked for as \"$(statuses_since "$mark" "/3/$updater_ini.sig256")\", not once"
[ "$(statuses_since "$mark" "/3/$client_ini._lzma2_")" = "" ] || fail "the client's release of before was fetched"
echo "e2e: $scenario done"

# Today's release of the updater, the client's release of before: stage one installs today's
# updater in the session, whose stage two refuses the client's ini without its SHA-256
# signature; given one by today's tool, it refuses the ini for naming no release.
scenario=todays-updater-release-with-a-client-release-of-before
sandbox="$work/sandbox-client-of-before"
hrw_new_sandbox "$sandbox" "$trees/client-1" "$base" 4
expect_refused 2 "Could not download $client_ini.sig256: the server answered 404 for http://127.0.0.1:" \
  "Could not download $client_ini.sig256"
quiet "$tool" sign "$key" "$work/client-4.ini" "$work/client-4.ini.sig"
cp "$work/client-4.ini.sig256" "$served/4/$client_ini.sig256"
expect_refused 2 "The release description names no product and version" \
  "The release description names no product and version"
echo "e2e: $scenario done"

if [ "$failures" -ne 0 ]; then
  echo "e2e: $failures failure(s)"
  exit 1
fi
echo "e2e: all scenarios passed"
