# The beginning every end-to-end script shares. Source it (it sources scripts/lib/nginx.sh and
# scripts/lib/sample-release.sh), then:
#   hrw_e2e_work PREFIX NAME [STATE...]  makes $work under TMPDIR (umask 022, the directory 755),
#                                        $served in it, and the counters $failures (of fail) and
#                                        $failed at 0.
#                                        At exit it stops the private nginx of each STATE under
#                                        $work (default: nginx) and every process under $work, and
#                                        removes $work unless a counter is not 0 or HRW_E2E_KEEP
#                                        is set; then it says, as NAME, that it kept it.
#   hrw_e2e_serve ROOT                   serves ROOT with the nginx of $work/nginx; sets $base.
#   fail MESSAGE                         counts a failure of the row $scenario in $failures.
#   running SANDBOX                      whether a process of SANDBOX runs.
#   wait_outcome SANDBOX EVENTS          waits for a run to end, at most 120 s: 0 the client
#                                        started and nothing of the updater left, 1 a box, 2 the
#                                        time is up. (kill_e2e.sh has its own of both.)
hrw_e2e_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$hrw_e2e_lib/../../scripts/lib/nginx.sh"
. "$hrw_e2e_lib/../../scripts/lib/sample-release.sh"

hrw_e2e_work() {
  local prefix=$1
  hrw_e2e_name=$2
  shift 2
  [ $# -gt 0 ] || set -- nginx
  hrw_e2e_nginx=("$@")
  umask 022
  work=$(mktemp -d "${TMPDIR:-/tmp}/$prefix-XXXXXX")
  chmod 755 "$work"
  served="$work/served"
  failures=0
  failed=0
  trap hrw_e2e_cleanup EXIT
}

hrw_e2e_cleanup() {
  local state
  for state in "${hrw_e2e_nginx[@]}"; do hrw_nginx_stop "$work/$state"; done
  pkill -KILL -f "$work/" 2>/dev/null || true
  if [ "$failures" -eq 0 ] && [ "$failed" -eq 0 ] && [ -z "${HRW_E2E_KEEP:-}" ]; then
    rm -rf "$work"
  else
    echo "$hrw_e2e_name: kept $work for inspection"
  fi
}

hrw_e2e_serve() {
  hrw_nginx_start "$1" "$work/nginx"
  base="http://127.0.0.1:$HRW_NGINX_PORT/"
}

fail() {
  echo "e2e FAIL [$scenario]: $*"
  failures=$((failures + 1))
}

running() { pgrep -f "$1/" >/dev/null; }

wait_outcome() {
  local sandbox=$1 events=$2 deadline=$((SECONDS + 120))
  while [ $SECONDS -lt $deadline ]; do
    grep -qs '^[12] [0-9]* box' "$events" && return 1
    if grep -qs '^2 [0-9]* started-client' "$events" && [ -f "$sandbox/client-started" ] && ! running "$sandbox"; then
      return 0
    fi
    sleep 0.2
  done
  return 2
}
