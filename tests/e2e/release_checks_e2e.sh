#!/usr/bin/env bash
# What the signed release and the signed version reply bind, end to end: the built updater in
# both stages against nginx on loopback, with releases made by hrw-tool, fed a genuine but wrong
# release, a swapped product, a missing or damaged SHA-256 signature of either product's ini (the
# updater's may be missing, as in releases of before), a downgrade, and replayed,
# expired and unsigned version replies. Each refusal leaves the installation as it was, tells
# its reason in the box, and where stage one refuses, stage two never starts.
# Usage: release_checks_e2e.sh UPDATE HRW_TOOL PRIVATE_KEY
set -euo pipefail
update=$1 tool=$2 key=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

hrw_e2e_work hrw-release-e2e e2e

quiet() { "$@" >/dev/null; }

hrw_sample_trees "$work/trees" "$update"
trees=$work/trees
# Version 2 as usual; version 1 of both products made by the same tool (the client's old files).
quiet hrw_sample_release "$tool" "$key" "$trees" "$served" 2
quiet "$tool" release --key "$key" --product updater --version 1 "$trees/updater-2" "$served"
quiet "$tool" release --key "$key" --product client --version 1 "$trees/client-1" "$served"
old_listing=$(hrw_tree_listing "$trees/client-1")
new_listing=$(hrw_tree_listing "$trees/client-2")
hrw_e2e_serve "$served"
client_ini=hrw_client_linux_x86.ini
updater_ini=update_linux_x86.ini

new_sandbox() {
  sandbox="$work/sandbox-$1"
  hrw_new_sandbox "$sandbox" "$trees/client-1" "$base" "$2"
}

installed_is() {
  [ "$(hrw_tree_listing "$sandbox/install")" = "$1" ] || fail "installation is not $2:
$(diff <(echo "$1") <(hrw_tree_listing "$sandbox/install") | head -20)"
}

# The box the updater showed (the first one), as the events tell.
first_box() { grep -s "^[12] [0-9]* box " "$sandbox/events" | head -1 | cut -d' ' -f4-; }

# An update that must be refused with the box $1 in stage $2, the log telling $3, leaving $4
# ($5 names it).
expect_refused() {
  local box=$1 stage=$2 logged=$3 want=$4 name=$5
  hrw_run_to_box "$sandbox"
  [ -f "$sandbox/client-started" ] && fail "the client was started as after an update"
  [[ "$(first_box)" == "$box"* ]] || fail "the box says \"$(first_box)\", not \"$box\""
  grep -qs "^$stage [0-9]* box " "$sandbox/events" || fail "no box in stage $stage"
  grep -qsF -- "$logged" "$sandbox"/tmp/harrowdin_update_log/*.log || fail "the log does not tell \"$logged\""
  if [ "$stage" = 1 ]; then
    grep -qs '^2 ' "$sandbox/events" && fail "stage two was started"
  fi
  installed_is "$want" "$name"
  true
}

expect_updated() {
  local want=$1 name=$2 outcome=0
  rm -f "$sandbox/events"
  hrw_run_update "$sandbox" || outcome=$?
  [ $outcome -eq 0 ] || { fail "update did not succeed (outcome $outcome)"; tail -n 20 "$sandbox"/tmp/harrowdin_update_log/*.log; return; }
  installed_is "$want" "$name"
}

# Version 3: version 1's genuine release served under version 3's path.
scenario=older-release-under-newer-path
cp -a "$served/1" "$served/3"
new_sandbox "$scenario" 3
reason="The release description is for update_linux_x86 1, not update_linux_x86 3"
expect_refused "$reason" 1 "$reason" "$old_listing" "version 1"
echo "e2e: $scenario done"

# Version 4: the updater's genuine release 4, then the client's ini of version 1 under version
# 4's path: stage one installs the new updater, stage two refuses the client's ini.
scenario=older-client-ini-under-newer-path
quiet "$tool" release --key "$key" --product updater --version 4 "$trees/updater-2" "$served"
mkdir -p "$served/4"
cp -a "$served/1/client" "$served/1/$client_ini"* "$served/4/"
new_sandbox "$scenario" 4
reason="The release description is for client_linux_x86 1, not client_linux_x86 4"
expect_refused "$reason" 2 "$reason" "$old_listing" "version 1"
grep -qs '^2 ' "$sandbox/events" || fail "stage two did not run"
echo "e2e: $scenario done"

# Version 5: the client's signed ini served as the updater's.
scenario=client-ini-as-updaters
quiet hrw_sample_release "$tool" "$key" "$trees" "$served" 5
for suffix in ._lzma2_ .sig .sig256; do cp "$served/5/$client_ini$suffix" "$served/5/$updater_ini$suffix"; done
new_sandbox "$scenario" 5
reason="The release description is for client_linux_x86 5, not update_linux_x86 5"
expect_refused "$reason" 1 "$reason" "$old_listing" "version 1"
echo "e2e: $scenario done"

# The updater's SHA-256 signature damaged: stage one refuses its ini. Removed, as a release of
# before has none, the SHA-1 one decides and the update goes through.
scenario=updater-sig256
new_sandbox "$scenario" 2
cp "$served/2/$updater_ini.sig256" "$work/saved-updater.sig256"
python3 - "$work/saved-updater.sig256" "$served/2/$updater_ini.sig256" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
data[len(data) // 3] ^= 0x10
open(sys.argv[2], 'wb').write(data)
PY
expect_refused "The SHA-256 signature " 1 "$updater_ini.sig256 does not verify" "$old_listing" "version 1"
grep -qs "^1 [0-9]* downloaded /2/$updater_ini.sig256 " "$sandbox/events" || fail "stage one did not fetch the damaged signature"
rm "$served/2/$updater_ini.sig256"
expect_updated "$new_listing" "version 2"
grep -qsF "$updater_ini.sig256 is not on the server" "$sandbox"/tmp/harrowdin_update_log/*.log \
  || fail "the log does not tell that the SHA-256 signature is not on the server"
cp "$work/saved-updater.sig256" "$served/2/$updater_ini.sig256"
echo "e2e: $scenario done"

# The client's SHA-256 signature removed, then damaged; healed, the same sandbox updates.
scenario=client-sig256
new_sandbox "$scenario" 2
mv "$served/2/$client_ini.sig256" "$work/saved.sig256"
expect_refused "Could not download $client_ini.sig256: the server answered 404 for http://127.0.0.1:" 2 \
  "Could not download $client_ini.sig256" "$old_listing" "version 1"
python3 - "$work/saved.sig256" "$served/2/$client_ini.sig256" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
data[len(data) // 2] ^= 0x01
open(sys.argv[2], 'wb').write(data)
PY
expect_refused "The SHA-256 signature " 2 "$client_ini.sig256 does not verify" "$old_listing" "version 1"
cp "$work/saved.sig256" "$served/2/$client_ini.sig256"
expect_updated "$new_listing" "version 2"
grep -qs '^installed_version=2$' "$sandbox/install/update.state" || fail "the installed version is not recorded"
echo "e2e: $scenario done"

# Down from the installed version 2 to version 1: refused, unless version 1's release, made
# again, permits going down from 2.
scenario=downgrade
sandbox_at_2=$sandbox
sandbox="$sandbox_at_2"
hrw_use_server "$sandbox" "$base" 1
reason="Version 1 of update_linux_x86 is older than the installed version 2, and its release description does not permit going down from it"
expect_refused "$reason" 1 "$reason" "$new_listing" "version 2"
quiet "$tool" release --key "$key" --product updater --version 1 --allow-downgrade-from 2 --force "$trees/updater-2" "$served"
quiet "$tool" release --key "$key" --product client --version 1 --allow-downgrade-from 2 --force --from "$trees/client-2" \
  "$trees/client-1" "$served"
expect_updated "$old_listing" "version 1"
grep -qs '^installed_version=1$' "$sandbox/install/update.state" || fail "the installed version 1 is not recorded"
echo "e2e: $scenario done"

# The version reply. The alpha channel without a revision of its own asks the version server,
# here nginx: a signed reply (sequence 10) for version 2 is taken and remembered; then, with
# a healthy version 6 on the server, an older signed reply, an expired one and an unsigned one are
# each refused before anything else happens.
scenario=version-reply
quiet hrw_sample_release "$tool" "$key" "$trees" "$served" 6
export HRW_TEST_VERSION_URL="http://127.0.0.1:$HRW_NGINX_PORT/hrw-client-2"
new_sandbox "$scenario" 2
printf '[Channel]\nalpha=%s\n' "$base" > "$sandbox/config/update.ini"
quiet "$tool" versions --key "$key" --sequence 10 --stable 1 --alpha 2:2.0 "$served/hrw-client-2"
expect_updated "$new_listing" "version 2"
grep -qs '^reply_sequence=10$' "$sandbox/install/update.state" || fail "the signed reply is not remembered"
grep -qs "^1 [0-9]* started-updater ok .* --clientupdate client_linux_x86 2 2.0$" "$sandbox/events" \
  || fail "the new updater was not started for version 2 (2.0)"

quiet "$tool" versions --key "$key" --sequence 9 --stable 1 --alpha 6:6.0 "$served/hrw-client-2"
reason="The version reply is older (number 9) than one taken before (number 10)"
expect_refused "$reason" 1 "$reason" "$new_listing" "version 2"

# An expired reply, signed by openssl as an independent signer: the tool signs only replies
# that are still valid.
python3 - "$served/hrw-client-2" "$key" <<'PY'
import subprocess, sys, tempfile, time
def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7f
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)
def field(number, kind, value):
    if kind == 0:
        return varint(number << 3) + varint(value)
    return varint(number << 3 | 2) + varint(len(value)) + value
def channel(name, number, text):
    return field(1, 2, name.encode()) + field(2, 0, number) + field(3, 2, text.encode())
channels = [channel('stable', 1, '1'), channel('alpha', 6, '6.0')]
signed = b''.join(field(1, 2, c) for c in channels) + field(2, 0, 11) + field(3, 0, int(time.time()) - 3600)
with tempfile.NamedTemporaryFile() as message, tempfile.NamedTemporaryFile() as signature:
    message.write(b'Harrowdin version reply\n' + signed)
    message.flush()
    subprocess.run(['openssl', 'dgst', '-sha256', '-sign', sys.argv[2], '-sigopt', 'rsa_padding_mode:pss',
                    '-sigopt', 'rsa_pss_saltlen:32', '-sigopt', 'rsa_mgf1_md:sha256', '-out', signature.name,
                    message.name], check=True)
    sig = open(signature.name, 'rb').read()
reply = field(1, 0, 0) + b''.join(field(2, 2, c) for c in channels) + field(4, 2, signed) + field(5, 2, sig)
open(sys.argv[1], 'wb').write(reply)
PY
expect_refused "The version reply expired at $(date -u -d "@$(( $(date +%s) - 3600 ))" +%Y-%m-%dT%H)" 1 \
  "The version reply expired at" "$new_listing" "version 2"

quiet "$tool" versions --stable 1 --alpha 6:6.0 "$served/hrw-client-2"
reason="The version reply is not signed, but a signed one was taken before"
expect_refused "$reason" 1 "$reason" "$new_listing" "version 2"
grep -qs '^reply_sequence=10$' "$sandbox/install/update.state" || fail "the remembered reply changed"
echo "e2e: $scenario done"

if [ "$failures" -ne 0 ]; then
  echo "e2e: $failures failure(s)"
  exit 1
fi
echo "e2e: all scenarios passed"
