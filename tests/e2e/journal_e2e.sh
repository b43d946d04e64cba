#!/usr/bin/env bash
# What the installation step's journal must withstand beyond a kill, with the built updater in
# both stages against a private nginx on loopback. One row each:
#   damaged line   the client stage killed once the new updater is in, one whole line of its
#                  journal then overwritten: the next start touches nothing the journal names
#                  (the old updater kept aside stays), shows a box that says what to do, and
#                  once the user has done it (the old version restored, the journal deleted)
#                  the update ends with the new version
#   garbage        the same with a journal of random bytes
#   short append   a journal line the disk takes only half of: the step is undone at once,
#                  the old version is whole, and the next start ends with the new version;
#                  killed right after the line was cut back, the same
#   no link        link(2) failing (and renameat2's exchange too, for the copy): the release
#                  installs, the journal says how each file was kept aside (the kill rows with
#                  link(2) failing are kill_events_e2e.sh's, HRW_TEST_NO_LINK)
#   second start   a stage one started while the client stage is paused inside its
#                  installation: it finds the installation busy and leaves every file the
#                  journal names as it is; the client stage then ends with the new version
#   start-up race  a stage one paused as it begins to remove the old files, after its recovery,
#                  while the client stage begins its installation: the installation waits
#                  for the start-up's lock, begins once the old files are gone, and ends
#                  with the new version
# Usage: journal_e2e.sh UPDATE HRW_TOOL PRIVATE_KEY
set -euo pipefail
update=$1 tool=$2 key=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

hrw_e2e_work hrw-journal journal_e2e

hrw_sample_trees "$work/trees" "$update"
hrw_full_release "$tool" "$key" "$work/trees" "$work/served" 2 >"$work/release.log"
hrw_e2e_serve "$work/served"

# start SANDBOX EVENTS [MORE ENV...]: the installed updater as the client starts it.
start() {
  local sandbox=$1 events=$2
  shift 2
  HRW_START_ENV="HRW_TEST_EVENTS=$events $*" hrw_start_updater "$sandbox" offscreen "$sandbox/client-started"
}
# Waits until no process of SANDBOX is left, at most SECONDS.
wait_gone() {
  local deadline=$((SECONDS + $2))
  while running "$1"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
# Waits for EVENTS to have a line matching PATTERN (grep), at most SECONDS.
wait_event() {
  local deadline=$((SECONDS + $3))
  until grep -qs -- "$2" "$1"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
# The events of a stage, without stage and time.
events_of() { awk -v s="$2" '$1 == s { $1 = ""; $2 = ""; sub(/^  /, ""); print }' "$1" 2>/dev/null; }
# A restart that must end with version 2, the client started and nothing left over.
converges() {
  local sb=$1 events=$2 outcome=0 problems=""
  rm -f "$sb/client-started"
  start "$sb" "$events"
  wait_outcome "$sb" "$events" || outcome=$?
  pkill -KILL -f "$sb/" 2>/dev/null || true
  case $outcome in
    1) problems="a box after the restart: $(grep -h '^[12] [0-9]* box' "$events" | head -1);" ;;
    2) problems="the restarted update did not end;" ;;
  esac
  [ "$(hrw_tree_listing "$sb/install")" = "$expected" ] || problems="$problems the installation is not version 2:
$(diff <(echo "$expected") <(hrw_tree_listing "$sb/install") | head -8 || true);"
  [ -e "$sb/install/update.ini" ] && problems="$problems update.ini left in the installation;"
  [ -f "$sb/client-started" ] || problems="$problems the client was not started;"
  printf '%s' "$problems"
}

# A healthy run: what the installation must end as, and where the new updater comes in.
sandbox="$work/healthy"
hrw_new_sandbox "$sandbox" "$work/trees/client-1" "$base" 2
start "$sandbox" "$sandbox/events"
wait_outcome "$sandbox" "$sandbox/events" || { echo "journal_e2e: the healthy run failed"; failed=1; exit 1; }
expected=$(hrw_tree_listing "$sandbox/install")
version1=$(hrw_tree_listing "$work/trees/client-1")
journal_lines=$(events_of "$sandbox/events" 2 | grep -c '^journal ' || true)
events_of "$sandbox/events" 2 | grep -c '^installed .*/install/update$' >/dev/null && [ "$journal_lines" -ge 6 ] \
  || { echo "journal_e2e: the healthy client stage did not install its updater through the journal"; failed=1; exit 1; }

# damaged/garbage row: killed after the new updater came in, the journal then damaged.
unreadable_row() {
  local kind=$1 sb="$work/$1" problems="" box after
  hrw_new_sandbox "$sb" "$work/trees/client-1" "$base" 2
  # Killed where it waits, as a power cut would stop it there.
  start "$sb" "$sb/killed.events" "HRW_TEST_PAUSE=2:installed@/install/update HRW_TEST_PAUSE_UNTIL=$sb/never"
  wait_event "$sb/killed.events" '^2 [0-9]* paused' 120 || { echo "the client stage did not pause"; return; }
  pkill -KILL -f "$sb/" 2>/dev/null || true
  wait_gone "$sb" 20 || { echo "the killed run did not end"; return; }
  [ -f "$sb/install/_old_update" ] && [ -f "$sb/install/update.journal" ] \
    || { echo "the kill left no _old_update or no journal"; return; }
  if [ "$kind" = damaged ]; then
    # The second line of the journal, whole, but no line of the updater's.
    awk 'NR == 2 { print "aside \001\002 zz"; next } { print }' "$sb/install/update.journal" > "$work/$kind.journal"
  else
    head -c 700 /dev/urandom > "$work/$kind.journal"
  fi
  cat "$work/$kind.journal" > "$sb/install/update.journal"
  local before
  before=$(hrw_tree_listing "$sb/install")
  start "$sb" "$sb/restart.events"
  wait_event "$sb/restart.events" '^[12] [0-9]* box' 60 || problems="no box after the restart;"
  wait_event "$sb/restart.events" '^1 [0-9]* recovered incomplete' 1 || problems="$problems the recovery was not incomplete;"
  grep -qs '^1 [0-9]* removing-old-files' "$sb/restart.events" && problems="$problems old files removed;"
  pkill -KILL -f "$sb/" 2>/dev/null || true
  box=$(grep -h '^[12] [0-9]* box' "$sb/restart.events" | head -1 || true)
  case $box in
    *"is damaged"*"Reinstall the Harrowdin client"*"delete $sb/install/update.journal"*) ;;
    *) problems="$problems the box does not say what to do: $box;" ;;
  esac
  after=$(hrw_tree_listing "$sb/install")
  [ "$after" = "$before" ] || problems="$problems the installation changed:
$(diff <(echo "$before") <(echo "$after") | head -8 || true);"
  cmp -s "$work/$kind.journal" "$sb/install/update.journal" || problems="$problems the journal changed;"
  # What the box says to do: the old version back, the journal deleted; then all goes on.
  rm -rf "$sb/install"
  cp -a "$work/trees/client-1" "$sb/install"
  problems="$problems$(converges "$sb" "$sb/after.events")"
  echo "${problems:-ok}"
}

# short append row: the Nth journal line only half written; killed after it was cut back, or
# left to undo the step itself.
short_row() {
  local killed=$1 sb="$work/short-$1" problems="" n=$(( journal_lines / 2 ))
  hrw_new_sandbox "$sb" "$work/trees/client-1" "$base" 2
  if [ "$killed" = 1 ]; then
    start "$sb" "$sb/failed.events" "HRW_TEST_SHORT_WRITE=2:$n HRW_TEST_KILL=2:journal-cut+0"
    wait_gone "$sb" 120 || { echo "the killed run did not end"; return; }
  else
    start "$sb" "$sb/failed.events" "HRW_TEST_SHORT_WRITE=2:$n"
    wait_event "$sb/failed.events" '^2 [0-9]* box' 120 || problems="no box after the failed step;"
    pkill -KILL -f "$sb/" 2>/dev/null || true
    wait_gone "$sb" 20 || true
    grep -qs '^2 [0-9]* rolled-back ok' "$sb/failed.events" || problems="$problems the step was not undone;"
    [ "$(hrw_tree_listing "$sb/install")" = "$version1" ] || problems="$problems the installation is not version 1:
$(diff <(echo "$version1") <(hrw_tree_listing "$sb/install") | head -8 || true);"
  fi
  grep -qs '^2 [0-9]* journal-cut ok' "$sb/failed.events" || problems="$problems the line was not cut back;"
  problems="$problems$(converges "$sb" "$sb/restart.events")"
  echo "${problems:-ok}"
}

# no link row: each replaced file kept aside by an exchange (1) or a copy (copy).
nolink_row() {
  local how=$1 sb="$work/nolink-$1" problems=""
  hrw_new_sandbox "$sb" "$work/trees/client-1" "$base" 2
  start "$sb" "$sb/events" "HRW_TEST_NO_LINK=$how"
  local outcome=0
  wait_outcome "$sb" "$sb/events" || outcome=$?
  pkill -KILL -f "$sb/" 2>/dev/null || true
  [ $outcome = 0 ] || problems="the update did not end with the client started ($outcome);"
  [ "$(hrw_tree_listing "$sb/install")" = "$expected" ] || problems="$problems the installation is not version 2;"
  events_of "$sb/events" 2 | grep -c '^journal swap update _new_update _old_update [0-9]*$' >/dev/null \
    || problems="$problems the updater was not swapped in;"
  if [ "$how" = 1 ]; then
    events_of "$sb/events" 2 | grep -c '^exchanged .*/install/update$' >/dev/null || problems="$problems no exchange;"
  else
    events_of "$sb/events" 2 | grep -c '^exchanged ' >/dev/null && problems="$problems an exchange although it fails;"
  fi
  echo "${problems:-ok}"
}

# second start row: a stage one started while the client stage waits inside its installation.
second_start_row() {
  local sb="$work/second" problems="" pid journal_before before outcome=0
  hrw_new_sandbox "$sb" "$work/trees/client-1" "$base" 2
  start "$sb" "$sb/events" "HRW_TEST_PAUSE=2:installed@/install/update HRW_TEST_PAUSE_UNTIL=$sb/resume"
  wait_event "$sb/events" '^2 [0-9]* paused' 120 || { echo "the client stage did not pause"; return; }
  before=$(hrw_tree_listing "$sb/install")
  journal_before=$(cat "$sb/install/update.journal")
  grep -q '^aside update _old_update$' "$sb/install/update.journal" && [ -f "$sb/install/_old_update" ] \
    || problems="the paused installation keeps no _old_update;"
  (cd "$sb/install" && exec env TMPDIR="$sb/tmp" HOME="$sb/home" HRW_CONFIG_DIR="$sb/config" \
      XDG_RUNTIME_DIR="$sb/runtime" QT_QPA_PLATFORM=offscreen HRW_TEST_EVENTS="$sb/second.events" \
      "$sb/install/update") >>"$sb/console.log" 2>&1 &
  pid=$!
  wait_event "$sb/second.events" '^1 [0-9]* \(box\|outcome\)' 60 || problems="$problems the second start did not end;"
  grep -qs '^1 [0-9]* recovered busy' "$sb/second.events" || problems="$problems the second start did not find the installation busy;"
  grep -qs '^1 [0-9]* removing-old-files' "$sb/second.events" && problems="$problems the second start removed old files;"
  grep -qs '^1 [0-9]* box Another updater is installing this update.$' "$sb/second.events" \
    || problems="$problems the second start did not tell why it stops;"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ "$(hrw_tree_listing "$sb/install")" = "$before" ] || problems="$problems the second start changed the installation:
$(diff <(echo "$before") <(hrw_tree_listing "$sb/install") | head -8 || true);"
  [ "$(cat "$sb/install/update.journal")" = "$journal_before" ] || problems="$problems the journal changed;"
  touch "$sb/resume"
  wait_outcome "$sb" "$sb/events" || outcome=$?
  pkill -KILL -f "$sb/" 2>/dev/null || true
  [ $outcome = 0 ] || problems="$problems the client stage did not end with the client started ($outcome);"
  [ "$(hrw_tree_listing "$sb/install")" = "$expected" ] || problems="$problems the installation is not version 2;"
  echo "${problems:-ok}"
}

# start-up race row: the client stage paused after its install commands, just before its
# installation; a stage one paused as it begins to remove the old files.
startup_race_row() {
  local sb="$work/race" problems="" pid outcome=0
  hrw_new_sandbox "$sb" "$work/trees/client-1" "$base" 2
  start "$sb" "$sb/events" "HRW_TEST_PAUSE=2:command-done HRW_TEST_PAUSE_UNTIL=$sb/resume-client"
  wait_event "$sb/events" '^2 [0-9]* paused' 120 || { echo "the client stage did not pause"; return; }
  # Ended a little after its removal of old files, before it would go on with an update of its own.
  (cd "$sb/install" && exec env TMPDIR="$sb/tmp" HOME="$sb/home" HRW_CONFIG_DIR="$sb/config" \
      XDG_RUNTIME_DIR="$sb/runtime" QT_QPA_PLATFORM=offscreen HRW_TEST_EVENTS="$sb/second.events" \
      HRW_TEST_PAUSE=1:removing-old-files HRW_TEST_PAUSE_UNTIL="$sb/resume-second" HRW_TEST_KILL=1:removing-old-files+200 \
      "$sb/install/update") >>"$sb/console.log" 2>&1 &
  pid=$!
  wait_event "$sb/second.events" '^1 [0-9]* paused' 60 || problems="the second start did not pause;"
  touch "$sb/resume-client"
  wait_event "$sb/events" '^2 [0-9]* lock-wait' 30 || problems="$problems the installation did not wait for the start-up;"
  sleep 0.5
  grep -qs '^2 [0-9]* journal ' "$sb/events" && problems="$problems the installation began beside the start-up;"
  [ -e "$sb/install/update.journal" ] && problems="$problems a journal beside the start-up;"
  touch "$sb/resume-second"
  wait "$pid" 2>/dev/null || true
  grep -qs '^1 [0-9]* removing-old-files' "$sb/second.events" || problems="$problems the start-up removed no old files;"
  wait_outcome "$sb" "$sb/events" || outcome=$?
  pkill -KILL -f "$sb/" 2>/dev/null || true
  [ $outcome = 0 ] || problems="$problems the client stage did not end with the client started ($outcome);"
  [ "$(hrw_tree_listing "$sb/install")" = "$expected" ] || problems="$problems the installation is not version 2;"
  echo "${problems:-ok}"
}

rows=("damaged line:unreadable_row damaged" "garbage journal:unreadable_row garbage"
      "short append, undone in the run:short_row 0" "short append, killed after the cut:short_row 1"
      "no link, exchanged:nolink_row 1" "no link, copied:nolink_row copy"
      "stage one during the installation:second_start_row" "start-up race:startup_race_row")
for i in "${!rows[@]}"; do
  ${rows[$i]#*:} > "$work/result-$i" 2> "$work/result-$i.err" &
done
wait
for i in "${!rows[@]}"; do
  verdict=$(cat "$work/result-$i" 2>/dev/null || echo "no result")
  if [ "$verdict" != ok ]; then
    echo "journal_e2e FAIL [${rows[$i]%%:*}]: $verdict"
    failed=$((failed + 1))
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "journal_e2e: $failed of ${#rows[@]} rows failed"
  exit 1
fi
echo "journal_e2e: all ${#rows[@]} rows as expected ($SECONDS s)"
