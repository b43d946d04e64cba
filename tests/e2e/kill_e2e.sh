#!/usr/bin/env bash
# The updater killed (SIGKILL) at many moments of the client stage, over the downloads and the
# installation, then run again against a healthy server: every installation must end as the
# new version, byte for byte and mode for mode, with no moved-aside file anywhere.
# Usage: kill_e2e.sh UPDATE HRW_TOOL PRIVATE_KEY
# HRW_KILL_SEED picks the kill moments (printed at the start and on failure), HRW_KILL_TRIALS
# their number (default 32), HRW_KILL_JOBS how many trials run side by side (default 8).
set -euo pipefail
update=$1 tool=$2 key=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/lib/nginx.sh"
. "$here/../../scripts/lib/sample-release.sh"

seed=${HRW_KILL_SEED:-$(( $(date +%s%N) % 1000000 ))}
trials=${HRW_KILL_TRIALS:-32}
jobs=${HRW_KILL_JOBS:-8}
echo "kill_e2e: seed $seed (set HRW_KILL_SEED=$seed to repeat), $trials trials"
RANDOM=$seed

umask 022
work=$(mktemp -d "${TMPDIR:-/tmp}/hrw-kill-XXXXXX")
chmod 755 "$work"
failed=0

cleanup() {
  hrw_nginx_stop "$work/nginx-slow"
  hrw_nginx_stop "$work/nginx"
  pkill -KILL -f "$work/" 2>/dev/null || true
  if [ "$failed" -eq 0 ] && [ -z "${HRW_E2E_KEEP:-}" ]; then rm -rf "$work"; else echo "kill_e2e: kept $work for inspection"; fi
}
trap cleanup EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Many small files that change between the versions, so that the installation takes a while.
hrw_sample_trees "$work/trees" "$update"
for v in 1 2; do
  mkdir -p "$work/trees/client-$v/bulk"
  for i in $(seq -w 1 120); do
    { printf 'version %s file %s\n' "$v" "$i"; head -c 3000 /dev/urandom; } > "$work/trees/client-$v/bulk/f$i.dat"
  done
  chmod 0644 "$work/trees/client-$v"/bulk/*
done
hrw_sample_release "$tool" "$key" "$work/trees" "$work/served" 2 >"$work/release.log"
echo "kill_e2e: release made in $SECONDS s"
new_listing=$(hrw_tree_listing "$work/trees/client-2")

# The same release twice: slowed down (32 KiB/s a transfer) for the runs that are killed, at
# full speed for the runs that must complete.
mkdir -p "$work/served-slow"
ln -s "$work/served/2" "$work/served-slow/2"
touch "$work/served-slow/.slow"
hrw_nginx_start "$work/served-slow" "$work/nginx-slow"
slow_base="http://127.0.0.1:$HRW_NGINX_PORT/"
hrw_nginx_start "$work/served" "$work/nginx"
fast_base="http://127.0.0.1:$HRW_NGINX_PORT/"

log_has() { grep -qs "$2" "$1"/tmp/harrowdin_update_log/*.log; }
# The log of the client stage in SANDBOX, empty until that stage has written its first lines.
# Not simply the latest log: the updater stage's own log ends with the success line too, and a
# slow start (under a sanitizer) leaves it the latest for a while.
client_log() {
  { grep -ls "Details: Starting update process for client" "$1"/tmp/harrowdin_update_log/*.log 2>/dev/null || true; } |
    LC_ALL=C sort | tail -1
}
stage_two_pid() { pgrep -f "$1/tmp/harrowdin_temp_[0-9]*/update" | head -1; }

use_server() { hrw_use_server "$1" "$2" 2; }

# Starts the installed updater in SANDBOX as the client does, in the background: the updater
# stage at full speed, the client stage slowed down (each stage reads the channel at its start).
start_update() {
  local sandbox=$1 deadline=$((SECONDS + 60))
  hrw_new_sandbox "$sandbox" "$work/trees/client-1" "$fast_base" 2
  hrw_start_updater "$sandbox" offscreen
  until log_has "$sandbox" "Details: Starting update process for updater"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
  use_server "$sandbox" "$slow_base"
}

# Waits up to 60 s for the client stage of SANDBOX to start; prints its process id.
wait_stage_two() {
  local sandbox=$1 pid deadline=$((SECONDS + 60))
  while [ $SECONDS -lt $deadline ]; do
    pid=$(stage_two_pid "$sandbox" || true)
    [ -n "$pid" ] && { echo "$pid"; return 0; }
    sleep 0.05
  done
  return 1
}

# How far the killed client stage had come, from its log.
phase_of() {
  local log
  log=$(client_log "$1")
  if [ -z "$log" ]; then echo start-up
  elif grep -qs "Details: Update successfully finished" "$log"; then echo ended
  elif grep -qs "Details: Starting file updates" "$log"; then echo installation
  elif grep -qs "Details: Downloading client/" "$log"; then echo downloads
  else echo start-up
  fi
}

# One healthy run over the slow server: when the client stage starts downloading, starts
# installing and ends, in milliseconds after it started.
measure() {
  local sandbox="$work/measure" pid t0 dl="" inst="" end="" log deadline=$((SECONDS + 120))
  start_update "$sandbox" || { echo "kill_e2e: the updater stage did not start"; return 1; }
  pid=$(wait_stage_two "$sandbox") || { echo "kill_e2e: the client stage did not start"; return 1; }
  t0=$(now_ms)
  while [ -z "$end" ] && [ $SECONDS -lt $deadline ]; do
    log=$(client_log "$sandbox")
    [ -z "$dl" ] && grep -qs "Details: Downloading client/" "$log" && dl=$(( $(now_ms) - t0 ))
    [ -z "$inst" ] && grep -qs "Details: Starting file updates" "$log" && inst=$(( $(now_ms) - t0 ))
    grep -qs "Details: Update successfully finished" "$log" && end=$(( $(now_ms) - t0 ))
    sleep 0.05
  done
  while pgrep -f "$sandbox/" >/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  pkill -KILL -f "$sandbox/" 2>/dev/null || true
  [ -n "$dl" ] && [ -n "$inst" ] && [ -n "$end" ] || { echo "kill_e2e: the measuring run did not download and install"; return 1; }
  [ "$(hrw_tree_listing "$sandbox/install")" = "$new_listing" ] || { echo "kill_e2e: the measuring run failed"; return 1; }
  dl_at=$dl inst_at=$inst end_at=$end
}

# Trial I: killed MS milliseconds after the client stage's log shows MARK, then run again at
# full speed. Writes its outcome to $work/result-I: the phase the kill hit, then "ok" or the
# failure.
trial() {
  local i=$1 mark=$2 ms=$3 sandbox="$work/trial-$i" pid phase outcome=0 out="$work/result-$1" deadline=$((SECONDS + 90))
  if ! start_update "$sandbox" || ! pid=$(wait_stage_two "$sandbox"); then
    echo "start-up FAIL: the client stage did not start" > "$out"
    return
  fi
  # The client stage writes the second log; globbing and one grep keep the wait short.
  local logs=()
  while [ $SECONDS -lt $deadline ]; do
    logs=("$sandbox"/tmp/harrowdin_update_log/*.log)
    [ ${#logs[@]} -ge 2 ] && break
    sleep 0.02
  done
  # Followed as it grows, then waited for and killed with the shell's own read and kill:
  # starting programs takes long on a loaded machine.
  grep -q -m1 -- "$mark" < <(timeout 90 tail -n +1 -F "${logs[-1]}" 2>/dev/null) || true
  local never
  exec {never}<> <(:)
  read -r -t "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))" -u "$never" || true
  kill -KILL "$pid" 2>/dev/null || true
  exec {never}>&-
  pkill -KILL -f "$sandbox/" 2>/dev/null || true
  date '+%T.%N' > "$sandbox/killed-at"
  phase=$(phase_of "$sandbox")
  rm -rf "$sandbox/killed-logs" && cp -a "$sandbox/tmp/harrowdin_update_log" "$sandbox/killed-logs" 2>/dev/null || true
  use_server "$sandbox" "$fast_base"
  hrw_run_update "$sandbox" || outcome=$?
  local problems=""
  [ $outcome -eq 0 ] || problems="the update after the kill did not succeed (outcome $outcome);"
  [ "$(hrw_tree_listing "$sandbox/install")" = "$new_listing" ] || problems="$problems the installation is not version 2:
$(diff <(echo "$new_listing") <(hrw_tree_listing "$sandbox/install") | head -10 || true);"
  find "$sandbox/install" -name '_old_*' | grep -q . && problems="$problems moved-aside files left: $(find "$sandbox/install" -name '_old_*' | head -5 | tr '\n' ' ');"
  ls -d "$sandbox"/tmp/harrowdin_temp_* >/dev/null 2>&1 && problems="$problems session directory left behind;"
  local undone=no
  log_has "$sandbox" "Details: An interrupted installation was undone" && undone=yes
  if [ -z "$problems" ]; then
    echo "$phase ok $undone" > "$out"
  else
    echo "$phase FAIL $undone $problems" > "$out"
  fi
}

measure
echo "kill_e2e: measured at $SECONDS s; client stage (slowed): downloads from ${dl_at} ms, installation from ${inst_at} ms, end at ${end_at} ms"

# Half the moments over the downloads, half over the installation and what follows it; each
# counted from the line of the log that starts its phase, so that the load of the machine
# does not move them into another phase, and within the first three quarters of the phase as
# measured, for the time it takes to see that line.
declare -a marks moments
for i in $(seq 1 "$trials"); do
  r=$(( (RANDOM << 15 | RANDOM) ))
  if [ $((i % 2)) -eq 1 ]; then
    marks[$i]="Details: Downloading client/" moments[$i]=$(( r % ((inst_at - dl_at) * 3 / 4) ))
  else
    marks[$i]="Details: Starting file updates" moments[$i]=$(( r % ((end_at - inst_at) * 3 / 4 + 1) ))
  fi
done

running=0
for i in $(seq 1 "$trials"); do
  trial "$i" "${marks[$i]}" "${moments[$i]}" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

declare -A count
for i in $(seq 1 "$trials"); do
  phase=unknown verdict=FAIL undone=no rest="no result"
  if [ -s "$work/result-$i" ]; then
    read -r phase verdict undone _ < "$work/result-$i" || true
    rest=$(sed '1s/^[^ ]* [^ ]* [^ ]* *//' "$work/result-$i")
  fi
  count[$phase]=$(( ${count[$phase]:-0} + 1 ))
  [ "$undone" = yes ] && count[undone]=$(( ${count[undone]:-0} + 1 ))
  if [ "$verdict" != ok ]; then
    echo "kill_e2e FAIL [trial $i, killed ${moments[$i]} ms after \"${marks[$i]}\", during $phase, seed $seed]: $rest"
    failed=$((failed + 1))
  fi
done
resumed=$(awk '$9 == 206' "$work/nginx/logs/access.log" | wc -l)
echo "kill_e2e: kills during start-up ${count[start-up]:-0}, downloads ${count[downloads]:-0}," \
     "installation ${count[installation]:-0}, after the end ${count[ended]:-0};" \
     "${count[undone]:-0} runs undid an interrupted installation, $resumed transfers resumed with a range request"
if [ "$failed" -ne 0 ]; then
  echo "kill_e2e: $failed of $trials trials failed (seed $seed)"
  exit 1
fi
[ "${count[downloads]:-0}" -gt 0 ] && [ "${count[installation]:-0}" -gt 0 ] \
  || { echo "kill_e2e: the kills did not reach both the downloads and the installation (seed $seed)"; failed=1; exit 1; }
echo "kill_e2e: all $trials trials ended with the new version ($SECONDS s)"
