#!/usr/bin/env bash
# A patch that cannot serve, end to end: the real updater in both stages against nginx on
# loopback, with a release whose patches are missing on the server, damaged, or made against
# another base than the one their line names. Each time both stages fetch the whole file of
# the same release instead, say so, and the client ends byte for byte version 2. Then the
# client stage is killed while such a whole file is being fetched (once in the download step,
# once inside the installation step) and started again: it ends whole.
# Usage: fallback_e2e.sh UPDATE HRW_TOOL PRIVATE_KEY
set -euo pipefail
update=$1 tool=$2 key=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

hrw_e2e_work hrw-fallback e2e-fallback

trees="$work/trees"
hrw_sample_trees "$trees" "$update"
# The updater changes too (a trailing mark leaves the program as it runs), so that its own
# release patches the installed one (format 1) as the client's does its files (format 2).
printf '\nversion 2 of the updater\n' >> "$trees/client-2/update"
cp "$trees/client-2/update" "$trees/updater-2/update"
mkdir -p "$trees/updater-1"
cp -a "$trees/client-1/update" "$trees/updater-1/update"
"$tool" release --key "$key" --product updater --version 2 --from "$trees/updater-1" "$trees/updater-2" "$served" >/dev/null
"$tool" release --key "$key" --product client --version 2 --from "$trees/client-1" "$trees/client-2" "$served" >/dev/null
hrw_check_patch_formats "$served" 2
find "$served/2/updater" -name '*_patch_' | grep -q . || { echo "the updater's release holds no patch"; exit 1; }
cp -a "$served/2" "$work/pristine-2"
new_listing=$(hrw_tree_listing "$trees/client-2")
old_listing=$(hrw_tree_listing "$trees/client-1")
hrw_e2e_serve "$served"
access_log="$work/nginx/logs/access.log"

client_ini=hrw_client_linux_x86.ini
updater_ini=update_linux_x86.ini

# The patches each section of the release lists, as server paths below the version.
client_patches=$(cd "$work/pristine-2" && find client -name '*_patch_' | LC_ALL=C sort)
updater_patches=$(cd "$work/pristine-2" && find updater -name '*_patch_' | LC_ALL=C sort)

restore_release() {
  rm -rf "$served/2" "$served/.slow"
  cp -a "$work/pristine-2" "$served/2"
}

# The served patches of one section ("client" or "updater"), one path a line.
patches_of() { find "$served/2/$1" -name '*_patch_' | LC_ALL=C sort; }
# What the two stages said: the console (the details) and the log files.
said() { cat "$sandbox/console.log" "$sandbox"/tmp/harrowdin_update_log/*.log 2>/dev/null; }

# Each patch of the section made against another base than the installed one (the new file
# with a line more), its ini line keeping the installed base's digest but naming the new
# patch's digest and size; the ini packed and signed again with the test key, as a maker's
# mistake would be: the digest of what is fetched is right, the patch does not apply.
patches_against_another_base() {
  local section=$1 ini=$2 format=$3 patch target plain
  plain="$work/$ini"
  "$tool" unpack "$served/2/$ini._lzma2_" "$plain" >/dev/null
  while IFS= read -r patch; do
    # The installed name is the patch's key up to ".<32 hex digits>._patch_".
    target=${patch#"$served/2/$section/"}
    target=${target%.*._patch_}
    cat "$trees/$([ "$section" = client ] && echo client-2 || echo updater-2)/$target" > "$work/other-base"
    printf 'another base\n' >> "$work/other-base"
    "$tool" make-patch --format "$format" "$work/other-base" \
      "$trees/$([ "$section" = client ] && echo client-2 || echo updater-2)/$target" "$patch" >/dev/null
    python3 - "$plain" "${patch#"$served/2/$section/"}" "$patch" <<'PY'
import hashlib, re, sys
ini, key, path = sys.argv[1:]
data = open(path, 'rb').read()
text = open(ini).read()
line = re.search(r'^' + re.escape(key.replace('/', '\\')) + r'=[0-9a-f]+::\d+::', text, re.M)
assert line, key
new = '%s=%s::%d::' % (key.replace('/', '\\'), hashlib.sha512(data).hexdigest(), len(data))
open(ini, 'w').write(text[:line.start()] + new + text[line.end():])
PY
  done < <(patches_of "$section")
  "$tool" pack "$plain" "$served/2/$ini._lzma2_" >/dev/null
  "$tool" sign "$key" "$plain" "$served/2/$ini.sig" >/dev/null
}

new_sandbox() {
  sandbox="$work/sandbox-$1"
  hrw_new_sandbox "$sandbox" "$trees/client-1" "$base" 2
}

expect_installed() {
  [ "$(hrw_tree_listing "$sandbox/install")" = "$1" ] || fail "installation is not $2:
$(diff <(echo "$1") <(hrw_tree_listing "$sandbox/install") | head -20)"
}

# The update completes as version 2, with nothing left of the session or of a patch's attempt.
expect_version_2() {
  local outcome=0
  hrw_run_update "$sandbox" || outcome=$?
  [ $outcome -eq 0 ] || { fail "update did not succeed (outcome $outcome)"; tail -n 30 "$sandbox/console.log"; return 0; }
  expect_installed "$new_listing" "version 2"
  ls -d "$sandbox"/tmp/harrowdin_temp_* >/dev/null 2>&1 && fail "session directory left behind"
  find "$sandbox/install" \( -name '_new_*' -o -name '_old_*' -o -name '*.partial' \) | grep . && fail "leftovers in the installation"
  true
}

# Stage STAGE fell back for each of the PATCHES, for the reason WHY (a pattern): an event,
# a line that names the file, the patch and why, and the whole file fetched.
expect_fell_back() {
  local stage=$1 patches=$2 why=$3 key section target line whole
  for key in $patches; do
    section=${key%%/*}
    target=${key#"$section/"}
    target=${target%.*._patch_}
    line=$(said | grep -F "The patch $key for $target cannot be used (" | head -1 || true)
    [ -n "$line" ] || { fail "stage $stage: no line says that $target fell back"; continue; }
    echo "$line" | grep -qE "$why" || fail "stage $stage: the line for $target does not say why ($why): $line"
    whole=$(echo "$line" | sed 's/.*; fetching the whole file \(.*\) instead.*$/\1/')
    grep -qs "^$stage [0-9]* fallback $whole\$" "$sandbox/events" || fail "stage $stage: no fallback event for $whole"
    awk -v p="/2/$whole" '$7 == p && $9 == 200 { found = 1 } END { exit !found }' "$access_log" \
      || fail "stage $stage: the whole file $whole of $target was not fetched"
  done
}

for scenario in patch-missing patch-damaged patch-does-not-apply; do
  restore_release
  new_sandbox "$scenario"
  case $scenario in
    patch-missing)
      patches_of client | xargs rm -f
      patches_of updater | xargs rm -f
      why=" returned 404"
      ;;
    patch-damaged)
      while IFS= read -r patch; do
        python3 - "$patch" <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
data[len(data) // 2] ^= 0x55
open(path, 'wb').write(bytes(data))
PY
      done < <(patches_of client; patches_of updater)
      why="Signature check failed for "
      ;;
    patch-does-not-apply)
      patches_against_another_base client "$client_ini" 2
      patches_against_another_base updater "$updater_ini" 1
      why="Patching '.*' failed: |Signature check failed for .*_new_"
      ;;
  esac
  expect_version_2
  expect_fell_back 1 "$updater_patches" "$why"
  # The client's update is the updater's: the client stage finds the whole file the updater
  # stage fetched in the session they share, and takes it without trying the patch.
  expect_fell_back 2 "$(echo "$client_patches" | grep -v '^client/update\.')" "$why"
  said | grep -qF 'Replacing "update" from "update._lzma2_"' \
    || fail "the client stage did not take the updater stage's whole file for update"
  echo "e2e-fallback: $scenario done"
done

# Killed while a fallback's whole file is fetched (the transfers slowed down to last seconds),
# in the download step and inside the installation step; started again as the client does,
# the update ends whole.
for scenario in killed-in-download killed-in-installation; do
  restore_release
  new_sandbox "$scenario"
  if [ "$scenario" = killed-in-download ]; then
    patches_of client | xargs rm -f
  else
    patches_against_another_base client "$client_ini" 2
  fi
  touch "$served/.slow"
  rm -f "$sandbox/events"
  HRW_START_ENV="HRW_TEST_KILL=2:fallback+800" hrw_start_updater "$sandbox" offscreen "$sandbox/client-started"
  deadline=$((SECONDS + 120))
  while [ $SECONDS -lt $deadline ] && ! grep -qs '^2 [0-9]* fallback ' "$sandbox/events"; do sleep 0.2; done
  while [ $SECONDS -lt $deadline ]; do
    if ! running "$sandbox"; then
      sleep 0.5
      running "$sandbox" || break
    fi
    sleep 0.2
  done
  grep -qs '^2 [0-9]* fallback ' "$sandbox/events" || fail "the client stage never fell back"
  [ -f "$sandbox/client-started" ] && fail "the killed run started the client"
  if [ "$scenario" = killed-in-installation ]; then
    grep -qs '^2 [0-9]* journal ' "$sandbox/events" || fail "the kill came before the installation step"
    [ -f "$sandbox/install/update.journal" ] || fail "the killed installation step left no journal"
  else
    # Before the installation step: nothing changed yet.
    expect_installed "$old_listing" "version 1"
  fi
  rm -f "$served/.slow"
  expect_version_2
  # The killed installation step was undone by the next start before anything else.
  if [ "$scenario" = killed-in-installation ]; then
    grep -qs '^[12] [0-9]* recovered rolled back' "$sandbox/events" || fail "the killed installation step was not rolled back"
  fi
  echo "e2e-fallback: $scenario done"
done

[ "$failures" -eq 0 ] || { echo "e2e-fallback: $failures failure(s)"; exit 1; }
echo "e2e-fallback: all rows passed"
