#!/usr/bin/env bash
# The client stage stopped (SIGKILL, as a power cut would stop it) at each moment it changes
# the installation or the session, shows or starts something: one row per event of a healthy
# client stage, each row once with the session directory kept and once removed, as a reboot
# that empties the temporary directory would. Each row then starts the installed updater
# again, as the client does, and must end with the new version byte for byte and mode for
# mode, nothing left over (no "_old_", "_new_", partial or temporary file, no journal, no
# session, no update.ini), the client started and no message box.
# The release replaces the updater itself, the client program and a patched library, and
# brings packed, gzip and plain files, deletes a file and a directory, and runs install
# commands before and after the files.
# Usage: kill_events_e2e.sh UPDATE HRW_TOOL PRIVATE_KEY
# HRW_KILL_JOBS rows run side by side (default 6). HRW_KILL_EVERY=K keeps every Kth event
# only, and HRW_KILL_EVENTS=A-B the events A to B (both for a quicker run).
# HRW_KILL_REBOOT=alternate gives each event one row, the session removed for every other
# event (half the time; .ci/run uses it).
# HRW_KILL_NO_LINK=1 runs every stage with link(2) failing (HRW_TEST_NO_LINK, testhooks.h), as
# on a file system without hard links: each replaced file trades places with its replacement;
# HRW_KILL_NO_LINK=copy makes that exchange fail too, so that a copy is kept aside.
set -euo pipefail
update=$1 tool=$2 key=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

jobs=${HRW_KILL_JOBS:-6}
every=${HRW_KILL_EVERY:-1}
# The session kept and removed for each event, or one of them by turns.
variants() {
  if [ "${HRW_KILL_REBOOT:-both}" = alternate ]; then echo $(( $1 % 2 )); else echo 0 1; fi
}
hrw_e2e_work hrw-killev kill_events_e2e

hrw_sample_trees "$work/trees" "$update"
hrw_full_release "$tool" "$key" "$work/trees" "$work/served" 2 >"$work/release.log"
hrw_e2e_serve "$work/served"

# start SANDBOX EVENTS [KILL]: the installed updater as the client starts it, its events
# written to EVENTS, killed at KILL ("2:N") when given.
nolink=${HRW_KILL_NO_LINK:-}
start() {
  HRW_START_ENV="HRW_TEST_EVENTS=$2${3:+ HRW_TEST_KILL=$3}${nolink:+ HRW_TEST_NO_LINK=$nolink}" \
    hrw_start_updater "$1" offscreen "$1/client-started"
}
# Waits until no process of SANDBOX is left (both stages end by themselves), at most SECONDS.
# The events file tells when to start looking, which costs less than looking all the time.
wait_gone() {
  local sandbox=$1 events=$2 deadline=$((SECONDS + $3))
  until grep -qs '^2 [0-9]* \(started-client\|box\)' "$events" || [ "$(cat "$events" 2>/dev/null | grep -c '^2 ' || true)" -ge "$4" ]; do
    [ $SECONDS -lt $deadline ] || break
    sleep 0.2
  done
  while running "$sandbox"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
stage_two_events() { awk '$1 == 2 { $1 = ""; $2 = ""; sub(/^  /, ""); print }' "$1" 2>/dev/null; }

# A healthy run: what the installation must end as, and the events of its client stage.
sandbox="$work/healthy"
hrw_new_sandbox "$sandbox" "$work/trees/client-1" "$base" 2
start "$sandbox" "$sandbox/events"
wait_outcome "$sandbox" "$sandbox/events" || { echo "kill_events_e2e: the healthy run failed"; failed=1; exit 1; }
expected=$(hrw_tree_listing "$sandbox/install")
# Version 2 as released, with the install programs the release installs beside it.
[ "$(hrw_tree_listing "$work/trees/client-2")" = "$(echo "$expected" | grep -v hrw_install)" ] \
  || { echo "kill_events_e2e: the healthy run did not install version 2"; failed=1; exit 1; }
mapfile -t events < <(stage_two_events "$sandbox/events")
total=${#events[@]}
kinds=("journal aside" "journal file" "journal dir" "journal delete" "journal commit" "writing" "downloaded"
       "started-client")
# Without hard links every replaced file is swapped in: exchanged, or copied aside first.
[ -n "$nolink" ] && kinds+=("journal swap")
[ "$nolink" = 1 ] && kinds+=("exchanged")
for kind in "${kinds[@]}"; do
  printf '%s\n' "${events[@]}" | grep -c "^$kind" >/dev/null \
    || { echo "kill_events_e2e: the client stage has no event \"$kind\""; failed=1; exit 1; }
done
first=1 last=$total
if [ -n "${HRW_KILL_EVENTS:-}" ]; then first=${HRW_KILL_EVENTS%-*} last=${HRW_KILL_EVENTS#*-}; fi
echo "kill_events_e2e: the client stage has $total events; rows for events $first to $last, every $every${nolink:+, link(2) failing ($nolink)}"

# row N REBOOT: killed at the Nth event of the client stage, the session removed when REBOOT
# is 1, then started again. Writes "ok" or what went wrong to $work/result-N-REBOOT.
row() {
  local n=$1 reboot=$2 sb="$work/row-$1-$2" out="$work/result-$1-$2" problems="" outcome=0
  hrw_new_sandbox "$sb" "$work/trees/client-1" "$base" 2
  start "$sb" "$sb/killed.events" "2:$n"
  if ! wait_gone "$sb" "$sb/killed.events" 120 "$n"; then
    echo "the killed run did not end" > "$out"
    return
  fi
  grep -q '^[12] [0-9]* box' "$sb/killed.events" && problems="a box in the run that was killed;"
  [ "$reboot" = 1 ] && rm -rf "$sb"/tmp/harrowdin_temp_*
  rm -f "$sb/client-started"
  start "$sb" "$sb/restart.events"
  wait_outcome "$sb" "$sb/restart.events" || outcome=$?
  pkill -KILL -f "$sb/" 2>/dev/null || true
  case $outcome in
    1) problems="$problems a box after the restart: $(grep -h '^[12] [0-9]* box' "$sb/restart.events" | head -1);" ;;
    2) problems="$problems the restarted update did not end;" ;;
  esac
  [ "$(hrw_tree_listing "$sb/install")" = "$expected" ] || problems="$problems the installation is not version 2:
$(diff <(echo "$expected") <(hrw_tree_listing "$sb/install") | head -8 || true);"
  [ -e "$sb/install/update.ini" ] && problems="$problems update.ini left in the installation;"
  ls -d "$sb"/tmp/harrowdin_temp_* >/dev/null 2>&1 && problems="$problems session directory left;"
  [ -f "$sb/client-started" ] && [ "$(head -1 "$sb/client-started")" = "$sb/install" ] \
    || problems="$problems the client was not started from the installation;"
  if [ -z "$problems" ]; then echo ok > "$out"; else echo "$problems" > "$out"; fi
}

running_rows=0
for n in $(seq "$first" "$last"); do
  [ $(( (n - first) % every )) -eq 0 ] || continue
  for reboot in $(variants "$n"); do
    row "$n" "$reboot" &
    running_rows=$((running_rows + 1))
    if [ "$running_rows" -ge "$jobs" ]; then
      wait -n || true
      running_rows=$((running_rows - 1))
    fi
  done
done
wait

rows=0
for n in $(seq "$first" "$last"); do
  [ $(( (n - first) % every )) -eq 0 ] || continue
  for reboot in $(variants "$n"); do
    rows=$((rows + 1))
    verdict=$(cat "$work/result-$n-$reboot" 2>/dev/null || echo "no result")
    if [ "$verdict" != ok ]; then
      what="kept session"
      [ "$reboot" = 1 ] && what="session removed"
      echo "kill_events_e2e FAIL [event $n \"${events[$((n - 1))]:-?}\", $what]: $verdict"
      failed=$((failed + 1))
    fi
  done
done
if [ "$failed" -ne 0 ]; then
  echo "kill_events_e2e: $failed of $rows rows failed"
  exit 1
fi
echo "kill_events_e2e: all $rows rows ended with version 2 ($SECONDS s)"
