#!/usr/bin/env bash
# The whole update, end to end: the real updater in both stages against nginx on loopback,
# with releases made by hrw-tool, first healthy, then with a fault in each place that matters.
# Usage: update_e2e.sh UPDATE HRW_TOOL PRIVATE_KEY
set -euo pipefail
update=$1 tool=$2 key=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

hrw_e2e_work hrw-e2e e2e

hrw_sample_trees "$work/trees" "$update"
# Names a URL must encode, in files and in a directory: "#", "%", "?" and a space. The first
# three change between the versions (patched), the others come new (packed, and sent as they are).
encoded_names=('data/#hash' 'data/pct%41' 'data/spa ce' 'data/dir #1?/x%y' 'data/what?x')
for v in 1 2; do
  for name in "${encoded_names[@]:0:3}"; do
    seq 1 3000 | sed "s|^|version $v of $name, line |" > "$work/trees/client-$v/$name"
  done
done
mkdir -p "$work/trees/client-2/data/dir #1?"
seq 1 3000 | sed 's|^|a new file, line |' > "$work/trees/client-2/data/dir #1?/x%y"
head -c 20000 /dev/urandom > "$work/trees/client-2/data/what?x"
chmod 0644 "$work"/trees/client-*/data/*
chmod 0755 "$work/trees/client-2/data/dir #1?"
chmod 0644 "$work/trees/client-2/data/dir #1?/x%y"
hrw_sample_release "$tool" "$key" "$work/trees" "$served" 2
# The release as an updater checks it, names that URLs encode included, before any installation
# learns of it.
scenario=verify
"$tool" verify --public-key "$(dirname "$key")/test-update-public.der" --from "$work/trees/client-1" "$served" 2 \
  >"$work/verify.log" 2>&1 || fail "hrw-tool verify refused the release: $(tail -n 1 "$work/verify.log")"
grep -qx "release $served/2: good" "$work/verify.log" || fail "hrw-tool verify did not end with the release good"
old_listing=$(hrw_tree_listing "$work/trees/client-1")
new_listing=$(hrw_tree_listing "$work/trees/client-2")
hrw_e2e_serve "$served"

new_sandbox() {
  sandbox="$work/sandbox-$1"
  hrw_new_sandbox "$sandbox" "$work/trees/client-1" "$base" 2
}

run_update() { hrw_run_update "$sandbox"; }

expect_installed() {
  local want=$1 name=$2
  [ "$(hrw_tree_listing "$sandbox/install")" = "$want" ] || fail "installation is not $name:
$(diff <(echo "$want") <(hrw_tree_listing "$sandbox/install") | head -20)"
}

expect_success() {
  local outcome=0
  run_update || outcome=$?
  [ $outcome -eq 0 ] || { fail "update did not succeed (outcome $outcome)"; tail -n 30 "$sandbox"/tmp/harrowdin_update_log/*.log; return; }
  expect_installed "$new_listing" "version 2"
  [ "$(cat "$sandbox/client-started")" = "$sandbox/install" ] || fail "client started as: $(cat "$sandbox/client-started")"
  grep -qs "^1 [0-9]* started-updater ok $sandbox/tmp/harrowdin_temp_[0-9]*/update " "$sandbox/events" \
    || fail "stage one did not start the new updater from the session directory"
  grep -qs '^1 [0-9]* started-updater ok .* --clientupdate client_linux_x86 2 #$' "$sandbox/events" \
    || fail "the new updater was not started with --clientupdate client_linux_x86 2 #"
  # The steps' weights add up to 1.15 in the updater stage and to 1.2 in the client stage.
  [ "$(grep -h ' outcome finished ' "$sandbox/events" | tail -2 | awk '{ print $1, $NF }' | tr '\n' ' ')" = "1 1.15 2 1.2 " ] \
    || fail "the last progress of the two stages is not 1.15 and 1.2"
  ls -d "$sandbox"/tmp/harrowdin_temp_* >/dev/null 2>&1 && fail "session directory left behind"
  grep -qs '^\[current\]' "$sandbox/install/update.ini" && fail "the finished session is still recorded"
  find "$sandbox/install" -name '_old_*' | grep -c . >/dev/null && fail "moved-aside files left behind"
  true
}

expect_failure() {
  local outcome=0
  run_update || outcome=$?
  [ $outcome -eq 1 ] || fail "update did not report a failure (outcome $outcome)"
  expect_installed "$old_listing" "version 1"
  true
}

scenario=healthy
new_sandbox healthy
expect_success
# Each name was asked for with its parts encoded, and found.
for prefix in /2/client/data/%23hash /2/client/data/pct%2541 /2/client/data/spa%20ce \
    /2/client/data/dir%20%231%3F/x%25y /2/client/data/what%3Fx; do
  awk -v p="$prefix" 'index($7, p) == 1 && $9 == 200 { found = 1 } END { exit !found }' "$work/nginx/logs/access.log" \
    || fail "no request for $prefix was answered"
done
awk '$9 >= 400 { print $7, $9 }' "$work/nginx/logs/access.log" | grep . && fail "requests failed"
echo "e2e: $scenario done"

# Each fault: the update fails and leaves version 1; once healed, a run of the same session
# completes without fetching again what it had verified.
access_log="$work/nginx/logs/access.log"
log_mark() { wc -l < "$access_log"; }
# "PATH STATUS" of each request logged after line $1.
requests_since() { tail -n +"$(($1 + 1))" "$access_log" | awk '{ print $7, $9 }'; }
# The paths the updater has so far downloaded whole into its session (its "downloaded"
# events, the request path as the server logs it), except the one named $1. The server's 200s
# would not do: a transfer the updater aborted may have been sent whole.
verified_so_far() { cat "$sandbox/events" 2>/dev/null | awk -v skip="$1" '$3 == "downloaded" && $4 != skip { print $4 }' | sort -u; }

tampered=/2/client/data/readme.txt
client_ini=/2/hrw_client_linux_x86.ini
updater_ini=/2/update_linux_x86.ini
for scenario in wrong-bytes server-down install-failure duplicate-target bad-signature; do
  new_sandbox "$scenario"
  skip=""
  case $scenario in
    wrong-bytes)
      cp "$served$tampered" "$work/saved"
      printf 'Harrowdin client 6.6\nRead me first.\n' > "$served$tampered"
      expect_failure
      cp "$work/saved" "$served$tampered"
      skip=$tampered
      ;;
    server-down)
      touch "$served/.slow"
      (
        # Under way: its partial file is in the session directory.
        for _ in $(seq 1 300); do
          find "$sandbox"/tmp -path '*harrowdin_temp_*' -name 'intro.media*.partial' 2>/dev/null | grep -c . >/dev/null && break
          sleep 0.1
        done
        # Stopped while the transfer, slowed down to last seconds, is under way.
        sleep 1
        hrw_nginx_stop "$work/nginx"
      ) &
      stopper=$!
      expect_failure
      wait "$stopper" 2>/dev/null || true
      rm -f "$served/.slow"
      hrw_nginx_start "$served" "$work/nginx" "$HRW_NGINX_PORT"
      skip=/2/client/data/intro.media
      ;;
    install-failure)
      # A release whose product ini gives the patched library a wrong digest, signed as a
      # maker's mistake would be: the files before it are installed, then everything is undone.
      cp -a "$served/2" "$work/saved-2"
      "$tool" unpack "$served$client_ini._lzma2_" "$work/ini"
      python3 - "$work/ini" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path).read()
# A packed line: digest::size::installed digest::installed size::installed name; a patch
# of that file yields the installed digest.
line = re.search(r'^libfoo\.so\.5\._lzma2_=(?:[^:]*::){2}([0-9a-f])', text, re.M)
flipped = '0' if line.group(1) != '0' else '1'
open(path, 'w').write(text[:line.start(1)] + flipped + text[line.end(1):])
PY
      "$tool" pack "$work/ini" "$served$client_ini._lzma2_"
      "$tool" sign "$key" "$work/ini" "$served$client_ini.sig"
      expect_failure
      # The maker's corrected release replaces the faulty one; the session, which verified
      # the faulty ini, takes the new one at its next run and keeps every download it verified.
      rm -rf "$served/2" && mv "$work/saved-2" "$served/2"
      skip=none
      ;;
    duplicate-target)
      # A signed release whose product ini installs one file twice, from a second section:
      # refused before anything is fetched or changed.
      cp -a "$served/2" "$work/saved-2"
      "$tool" unpack "$served$client_ini._lzma2_" "$work/ini"
      python3 - "$work/ini" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path).read()
line = re.search(r'^data\\readme\.txt=.*$', text, re.M).group(0)
open(path, 'w').write(text.rstrip('\n') + '\n\n[more]\n' + line + '\n')
PY
      "$tool" pack "$work/ini" "$served$client_ini._lzma2_"
      "$tool" sign "$key" "$work/ini" "$served$client_ini.sig"
      expect_failure
      grep -qs 'Product ini refused at line [0-9]*: it installs data/readme.txt, as line [0-9]* does' \
        "$sandbox"/tmp/harrowdin_update_log/*.log || fail "the log does not tell of the refused line"
      fetched=$(cat "$sandbox/events" | awk '$1 == 2 && $3 == "downloaded" { print $4 }' | grep -v "^$client_ini" || true)
      [ -z "$fetched" ] || fail "the client stage fetched files of the refused release: $fetched"
      rm -rf "$served/2" && mv "$work/saved-2" "$served/2"
      skip=none
      ;;
    bad-signature)
      cp "$served$client_ini.sig" "$work/saved"
      printf 'not a signature' > "$served$client_ini.sig"
      expect_failure
      cp "$work/saved" "$served$client_ini.sig"
      skip=$client_ini.sig
      ;;
  esac
  # Both stages fetch their product ini and its signature at every run.
  verified=$(verified_so_far "$skip" | grep -v -e "^$client_ini" -e "^$updater_ini" || true)
  mark=$(log_mark)
  expect_success
  again=$(comm -12 <(echo "$verified") <(requests_since "$mark" | awk '{ print $1 }' | sort -u) | grep . || true)
  [ -z "$again" ] || fail "fetched again after verifying: $again"
  echo "e2e: $scenario done"
done

# An interrupted first run left the new updater in the session cut short: the next start puts
# a whole, checked copy in its place before it starts it.
scenario=truncated-session-updater
new_sandbox "$scenario"
HRW_START_ENV="HRW_TEST_KILL=2:1 HRW_TEST_EVENTS=$sandbox/events" hrw_start_updater "$sandbox" offscreen
for _ in $(seq 1 600); do
  grep -qs '^2 ' "$sandbox/events" && ! pgrep -f "$sandbox/" >/dev/null && break
  sleep 0.1
done
session=$(ls -d "$sandbox"/tmp/harrowdin_temp_* 2>/dev/null | head -1)
if [ -n "$session" ] && [ -f "$session/update" ]; then
  truncate -s 20000 "$session/update"
  expect_success
else
  fail "the first run left no session with the new updater"
fi
echo "e2e: $scenario done"

# A required command after the files that fails: the new version stays installed, the user
# is told so once the session is over, and the session ends, so that nothing runs it again.
scenario=post-install-failure
cp -a "$work/trees/client-2" "$work/trees/client-3"
cat > "$work/trees/client-3/after.sh" <<'SH'
#!/bin/sh
echo ran >> "$HOME/after-runs"
exit 1
SH
chmod 0644 "$work/trees/client-3/after.sh"
"$tool" release --key "$key" --product updater --version 3 "$work/trees/updater-2" "$served" >/dev/null
"$tool" release --key "$key" --product client --version 3 --from "$work/trees/client-1" --post-install after.sh \
  "$work/trees/client-3" "$served" >/dev/null
new_sandbox "$scenario"
hrw_use_server "$sandbox" "$base" 3
HRW_START_ENV="HRW_TEST_EVENTS=$sandbox/events" hrw_start_updater "$sandbox" offscreen "$sandbox/client-started"
for _ in $(seq 1 900); do
  grep -qs '^2 [0-9]* box' "$sandbox/events" && break
  sleep 0.1
done
box=$(grep -s '^2 [0-9]* box' "$sandbox/events" | head -1 | cut -d' ' -f4-)
[[ "$box" == "The update is installed, but the command that was to run after installing it failed."* ]] \
  || fail "no box telling of the failed command (saw: \"$box\")"
[ "$(hrw_tree_listing "$sandbox/install" | grep -v hrw_install)" = "$(hrw_tree_listing "$work/trees/client-3")" ] \
  || fail "version 3 is not installed"
ls -d "$sandbox"/tmp/harrowdin_temp_* >/dev/null 2>&1 && fail "the session was kept"
grep -qs '^\[current\]' "$sandbox/install/update.ini" && fail "the session is still recorded"
[ "$(cat "$sandbox/home/after-runs" 2>/dev/null | wc -l)" -eq 1 ] || fail "the command ran $(cat "$sandbox/home/after-runs" 2>/dev/null | wc -l) times"
# The user closes the box.
pkill -KILL -f "$sandbox/" 2>/dev/null || true
echo "e2e: $scenario done"

# A release that adds a program no name of the updater's list covers: the recorded bit
# makes it 0755, and a new file the record leaves plain is 0644 whatever the tree's bits.
scenario=new-executable
cp -a "$work/trees/client-2" "$work/trees/client-4"
mkdir -p "$work/trees/client-4/bin"
printf '#!/bin/sh\necho helper ran\n' > "$work/trees/client-4/bin/helper"
chmod 0755 "$work/trees/client-4/bin/helper"
printf 'notes\n' > "$work/trees/client-4/data/notes.txt"
chmod 0600 "$work/trees/client-4/data/notes.txt"
"$tool" release --key "$key" --product updater --version 4 "$work/trees/updater-2" "$served" >/dev/null
"$tool" release --key "$key" --product client --version 4 --from "$work/trees/client-1" \
  "$work/trees/client-4" "$served" >/dev/null
new_sandbox "$scenario"
hrw_use_server "$sandbox" "$base" 4
outcome=0
run_update || outcome=$?
[ $outcome -eq 0 ] || fail "update did not succeed (outcome $outcome)"
[ "$(stat -c %a "$sandbox/install/bin/helper" 2>&1)" = 755 ] \
  || fail "bin/helper is not 0755: $(stat -c %a "$sandbox/install/bin/helper" 2>&1)"
[ "$("$sandbox/install/bin/helper" 2>&1)" = "helper ran" ] || fail "bin/helper does not run"
[ "$(stat -c %a "$sandbox/install/data/notes.txt" 2>&1)" = 644 ] \
  || fail "data/notes.txt is not 0644: $(stat -c %a "$sandbox/install/data/notes.txt" 2>&1)"
[ "$(hrw_tree_listing "$sandbox/install" | grep -v notes.txt)" = "$(hrw_tree_listing "$work/trees/client-4" | grep -v notes.txt)" ] \
  || fail "version 4 is not installed"
echo "e2e: $scenario done"

if [ "$failures" -ne 0 ]; then
  echo "e2e: $failures failure(s)"
  exit 1
fi
echo "e2e: all scenarios passed"
