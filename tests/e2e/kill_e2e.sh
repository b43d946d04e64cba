#!/usr/bin/env bash
# The client stage killed (SIGKILL, as a power cut would stop it) at random moments of its
# whole life, from its first milliseconds to its end, over downloads at full speed and slowed
# down; after a third of the kills the session directory is removed as a reboot that empties
# the temporary directory would. Each trial then starts the installed updater again, as the
# client does, against a healthy server: every installation must end as the new version,
# byte for byte and mode for mode, with nothing left over and no message box.
# Usage: kill_e2e.sh UPDATE HRW_TOOL PRIVATE_KEY
# HRW_KILL_SEED picks the moments (printed at the start and on failure), HRW_KILL_TRIALS their
# number (default 32), HRW_KILL_JOBS how many trials run side by side (default 8).
set -euo pipefail
update=$1 tool=$2 key=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

seed=${HRW_KILL_SEED:-$(( $(date +%s%N) % 1000000 ))}
trials=${HRW_KILL_TRIALS:-32}
jobs=${HRW_KILL_JOBS:-8}
echo "kill_e2e: seed $seed (set HRW_KILL_SEED=$seed to repeat), $trials trials"
RANDOM=$seed

hrw_e2e_work hrw-kill kill_e2e nginx-slow nginx

# Many small files that change between the versions, so that the installation takes a while.
hrw_sample_trees "$work/trees" "$update"
for v in 1 2; do
  mkdir -p "$work/trees/client-$v/bulk"
  for i in $(seq -w 1 120); do
    { printf 'version %s file %s\n' "$v" "$i"; head -c 3000 /dev/urandom; } > "$work/trees/client-$v/bulk/f$i.dat"
  done
  chmod 0644 "$work/trees/client-$v"/bulk/*
done
hrw_full_release "$tool" "$key" "$work/trees" "$work/served" 2 >"$work/release.log"
echo "kill_e2e: release made in $SECONDS s"

# The same release twice: slowed down (32 KiB/s a transfer), and at full speed.
mkdir -p "$work/served-slow"
ln -s "$work/served/2" "$work/served-slow/2"
touch "$work/served-slow/.slow"
hrw_nginx_start "$work/served-slow" "$work/nginx-slow"
slow_base="http://127.0.0.1:$HRW_NGINX_PORT/"
hrw_nginx_start "$work/served" "$work/nginx"
fast_base="http://127.0.0.1:$HRW_NGINX_PORT/"

# A miss is looked at again: under load a scan of the processes can pass over one that runs.
running() { pgrep -f "$1/" >/dev/null || { sleep 0.5; pgrep -f "$1/" >/dev/null; }; }
# start SANDBOX EVENTS [KILL]: the installed updater as the client starts it.
start() {
  HRW_START_ENV="HRW_TEST_EVENTS=$2${3:+ HRW_TEST_KILL=$3}" hrw_start_updater "$1" offscreen "$1/client-started"
}
# A new sandbox whose updater stage runs at full speed and whose client stage fetches from
# SERVER: the channel is switched once the updater stage has read it (its first download).
start_update() {
  local sandbox=$1 server=$2 kill=${3:-} deadline=$((SECONDS + 60))
  hrw_new_sandbox "$sandbox" "$work/trees/client-1" "$fast_base" 2
  start "$sandbox" "$sandbox/killed.events" "$kill"
  until grep -qs '^1 [0-9]* downloaded' "$sandbox/killed.events"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
  hrw_use_server "$sandbox" "$server" 2
}
# Waits for a run to end: the client started and nothing of the updater left, or a box shown.
wait_outcome() {
  local sandbox=$1 events=$2 deadline=$((SECONDS + 150))
  while [ $SECONDS -lt $deadline ]; do
    grep -qs '^[12] [0-9]* box' "$events" && return 1
    if grep -qs '^2 [0-9]* started-client' "$events" && ! running "$sandbox"; then return 0; fi
    sleep 0.2
  done
  return 2
}
# The milliseconds after its start at which the client stage had its first event named NAME.
moment_of() { awk -v name="$2" '$1 == 2 && $3 == name { print $2; exit }' "$1"; }

# One healthy run over each server: what the installation must end as, and when the client
# stage begins its downloads and ends.
declare -A begins installs ends
for speed in fast slow; do
  sandbox="$work/measure-$speed"
  server=$fast_base
  [ $speed = slow ] && server=$slow_base
  start_update "$sandbox" "$server" || { echo "kill_e2e: the $speed measuring run did not start"; failed=1; exit 1; }
  wait_outcome "$sandbox" "$sandbox/killed.events" || { echo "kill_e2e: the $speed measuring run failed"; failed=1; exit 1; }
  listing=$(hrw_tree_listing "$sandbox/install")
  [ "$(hrw_tree_listing "$work/trees/client-2")" = "$(echo "$listing" | grep -v hrw_install)" ] \
    || { echo "kill_e2e: the $speed measuring run did not install version 2"; failed=1; exit 1; }
  expected=$listing
  begins[$speed]=$(moment_of "$sandbox/killed.events" downloaded)
  installs[$speed]=$(moment_of "$sandbox/killed.events" journal)
  ends[$speed]=$(moment_of "$sandbox/killed.events" started-client)
done
echo "kill_e2e: measured at $SECONDS s; the client stage downloads from ${begins[fast]} ms, installs from" \
     "${installs[fast]} ms and ends at ${ends[fast]} ms at full speed; ${begins[slow]}, ${installs[slow]} and" \
     "${ends[slow]} ms slowed down"

# How far the killed client stage had come, from its last event.
phase_of() {
  local events=$1
  if grep -qs '^2 [0-9]* \(journal-removed\|session-removed\|outcome\|started-client\)' "$events"; then echo ended
  elif grep -qs '^2 [0-9]* journal commit' "$events"; then echo committed
  elif grep -qs '^2 [0-9]* journal' "$events"; then echo installation
  elif grep -qs '^2 [0-9]* command' "$events"; then echo commands
  elif grep -qs '^2 [0-9]* downloaded' "$events"; then echo downloads
  else echo start-up
  fi
}

# Trial I: the client stage killed at MOMENT ("@MS" after it started, or "EVENT+MS" after its
# first EVENT), fetching from SPEED's server; the session removed when REBOOT is 1; then run
# again at full speed. Writes its outcome to $work/result-I: the phase the kill hit, then "ok"
# or the failure.
trial() {
  local i=$1 speed=$2 moment=$3 reboot=$4 sandbox="$work/trial-$1" problems="" outcome=0 out="$work/result-$1" phase
  local server=$fast_base deadline=$((SECONDS + 150))
  [ "$speed" = slow ] && server=$slow_base
  if ! start_update "$sandbox" "$server" "2:$moment"; then
    echo "start-up FAIL the updater stage did not start" > "$out"
    return
  fi
  while running "$sandbox" && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  phase=$(phase_of "$sandbox/killed.events")
  grep -qs '^[12] [0-9]* box' "$sandbox/killed.events" && problems="a box in the run that was killed;"
  [ "$reboot" = 1 ] && rm -rf "$sandbox"/tmp/harrowdin_temp_*
  hrw_use_server "$sandbox" "$fast_base" 2
  rm -f "$sandbox/client-started"
  start "$sandbox" "$sandbox/restart.events"
  wait_outcome "$sandbox" "$sandbox/restart.events" || outcome=$?
  pkill -KILL -f "$sandbox/" 2>/dev/null || true
  case $outcome in
    1) problems="$problems a box after the restart: $(grep -h '^[12] [0-9]* box' "$sandbox/restart.events" | head -1);" ;;
    2) problems="$problems the restarted update did not end;" ;;
  esac
  [ "$(hrw_tree_listing "$sandbox/install")" = "$expected" ] || problems="$problems the installation is not version 2:
$(diff <(echo "$expected") <(hrw_tree_listing "$sandbox/install") | head -8 || true);"
  [ -e "$sandbox/install/update.ini" ] && problems="$problems update.ini left in the installation;"
  ls -d "$sandbox"/tmp/harrowdin_temp_* >/dev/null 2>&1 && problems="$problems session directory left;"
  [ -f "$sandbox/client-started" ] || problems="$problems the client was not started;"
  if [ -z "$problems" ]; then echo "$phase ok" > "$out"; else echo "$phase FAIL $problems" > "$out"; fi
}

# A tenth of the moments in the first 50 ms and a tenth over the rest of the wait before the
# work starts, counted from the start; the others over the downloads (slowed down, so that
# they last) counted from the first one, or over the installation and what follows it (at full
# speed) counted from its first journal line, so that a loaded machine does not move them into
# another phase. A third of the kills are followed by a reboot.
declare -a speeds moments reboots
for i in $(seq 1 "$trials"); do
  r=$(( (RANDOM << 15 | RANDOM) ))
  speed=fast
  [ $((i % 2)) -eq 0 ] && speed=slow
  if [ $((i % 10)) -eq 1 ]; then
    moment="@$(( r % 50 ))"
  elif [ $((i % 10)) -eq 2 ]; then
    moment="@$(( 50 + r % (${begins[$speed]} - 50) ))"
  elif [ $speed = slow ]; then
    moment="downloaded+$(( r % (${installs[slow]} - ${begins[slow]} + 1) ))"
  else
    moment="journal+$(( r % (${ends[fast]} - ${installs[fast]} + 1) ))"
  fi
  speeds[$i]=$speed moments[$i]=$moment reboots[$i]=$(( (r >> 7) % 3 == 0 ? 1 : 0 ))
done

running_trials=0
for i in $(seq 1 "$trials"); do
  trial "$i" "${speeds[$i]}" "${moments[$i]}" "${reboots[$i]}" &
  running_trials=$((running_trials + 1))
  if [ "$running_trials" -ge "$jobs" ]; then
    wait -n || true
    running_trials=$((running_trials - 1))
  fi
done
wait

declare -A count
first50=0
for i in $(seq 1 "$trials"); do
  phase=unknown verdict=FAIL rest="no result"
  if [ -s "$work/result-$i" ]; then
    read -r phase verdict _ < "$work/result-$i" || true
    rest=$(sed '1s/^[^ ]* [^ ]* *//' "$work/result-$i")
  fi
  count[$phase]=$(( ${count[$phase]:-0} + 1 ))
  [[ "${moments[$i]}" == @* ]] && [ "${moments[$i]#@}" -lt 50 ] && first50=$((first50 + 1))
  if [ "$verdict" != ok ]; then
    echo "kill_e2e FAIL [trial $i, killed at ${moments[$i]} ms of the client stage (${speeds[$i]}," \
         "reboot ${reboots[$i]}), during ${phase}, seed $seed]: $rest"
    failed=$((failed + 1))
  fi
done
resumed=$(awk '$9 == 206' "$work/nginx/logs/access.log" | wc -l)
echo "kill_e2e: kills during start-up ${count[start-up]:-0} ($first50 in the first 50 ms), downloads" \
     "${count[downloads]:-0}, install commands ${count[commands]:-0}, installation ${count[installation]:-0}," \
     "after the commit ${count[committed]:-0}, at the end ${count[ended]:-0};" \
     "$resumed transfers resumed with a range request"
if [ "$failed" -ne 0 ]; then
  echo "kill_e2e: $failed of $trials trials failed (seed $seed)"
  exit 1
fi
echo "kill_e2e: all $trials trials ended with the new version ($SECONDS s)"
