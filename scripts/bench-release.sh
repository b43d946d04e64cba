#!/usr/bin/env bash
# Release benchmark on a real multi-file client (the npm packages that
# scripts/fetch-bench-client.sh fetches). In one run it:
#   - releases the old tree as version 1 and the new tree as version 2 (patched from 1) with
#     hrw-tool and the TEST-ONLY key, and times the version-2 release (wall time, peak memory)
#     against bsdiff over the same changed files (the sum of its times, its largest peak);
#   - makes per-file bsdiff and "zstd -19 --long=27 --patch-from" patches of the changed files;
#   - serves the release with a private nginx on loopback, installs version 1 in a sandbox,
#     runs the real two-stage update and counts the bytes it downloads in nginx's access log,
#     against those patches (files new in version 2 counted as our release ships them);
#   - samples the updater's peak resident memory (VmHWM, both stages) every 50 ms, against the
#     size of the client's largest file;
#   - runs bench-ensemble on the changed files that are ELF or larger than 1 MiB;
# and prints a summary. It exits non-zero when the installation does not end equal to version 2
# byte for byte.
#
# A benchmark, run by hand: not a test, and the tests never run it. Its figures are measured on
# this machine in this run and move with the machine's load; nothing is reached but loopback.
#
#   bash scripts/fetch-bench-client.sh        once, fetches the client (npm registry)
#   bash scripts/bench-release.sh             builds, then measures (takes minutes)
#
# Environment:
#   HRW_BUILD_DIR            build directory (default: build)
#   HRW_BENCH_NO_BUILD=1     use the binaries already built in HRW_BUILD_DIR
#   HRW_TOOL, HRW_UPDATE     hrw-tool (with its hrw-tool-release.so beside it) and the update
#                            executable to use; no build. HRW_BENCH_ENSEMBLE likewise names
#                            bench-ensemble, which runs the hrw-tool it was built with.
#   HRW_BENCH_CACHE          where fetch-bench-client.sh put the client (default ~/.cache/hrw-bench)
#   HRW_BENCH_KEEP=1         keep the working directory (/tmp/hrw-bench-release-*)
#   HRW_BENCH_NO_PAIRS=1     skip bench-ensemble
#   HRW_BENCH_UPDATE_TIMEOUT seconds the update may take (default 900)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${HRW_BUILD_DIR:-build}
key=$repo/tests/fixtures/keys/TEST-ONLY-update-private.pem
say() { echo "bench-release: $*"; }
die() { echo "bench-release: $*" >&2; exit 1; }

if [ -n "${HRW_TOOL:-}${HRW_UPDATE:-}" ]; then
  if [ -z "${HRW_TOOL:-}" ] || [ -z "${HRW_UPDATE:-}" ]; then
    die "HRW_TOOL and HRW_UPDATE go together"
  fi
  tool=$HRW_TOOL
  update=$HRW_UPDATE
else
  if [ "${HRW_BENCH_NO_BUILD:-0}" != 1 ]; then
    bash scripts/setup.sh --bench
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    targets=(update hrw-tool)
    [ "${HRW_BENCH_NO_PAIRS:-0}" = 1 ] || targets+=(bench-ensemble)
    cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
  fi
  tool=$build/tools/hrw-tool
  update=$build/src/update
  # Installed updaters check the release against the key they embed; we sign with the test key.
  if ! cmp -s "$(sed -n 's/^HRW_UPDATE_PUBLIC_KEY:FILEPATH=//p' "$build/CMakeCache.txt")" tests/fixtures/keys/test-update-public.der; then
    die "$build embeds another signing key; this benchmark signs with the TEST-ONLY key"
  fi
fi
ensemble=${HRW_BENCH_ENSEMBLE:-$build/bench/bench-ensemble}
tool=$(realpath "$tool")
update=$(realpath "$update")
if [ ! -x "$tool" ] || [ ! -x "$update" ]; then
  die "no hrw-tool or update executable ($tool, $update)"
fi
for program in bsdiff zstd python3 strip gcc; do
  command -v "$program" >/dev/null || die "$program is missing (bash scripts/setup.sh --bench)"
done
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (bash scripts/setup.sh --bench installs it)"
if [ "${HRW_BENCH_NO_PAIRS:-0}" != 1 ]; then
  [ -x "$ensemble" ] || die "no bench-ensemble at $ensemble (or HRW_BENCH_NO_PAIRS=1)"
  ensemble=$(realpath "$ensemble")
fi

cache=${HRW_BENCH_CACHE:-$HOME/.cache/hrw-bench}/client
if [ ! -d "$cache/old" ] || [ ! -d "$cache/new" ] || [ ! -f "$cache/old.packages" ] || [ ! -f "$cache/new.packages" ]; then
  die "no client in $cache: run bash scripts/fetch-bench-client.sh first"
fi

. scripts/lib/nginx.sh
. scripts/lib/sample-release.sh

umask 022
work=$(mktemp -d /tmp/hrw-bench-release-XXXXXX)
chmod 755 "$work"
sampler_pid=""
cleanup() {
  if [ -n "$sampler_pid" ]; then
    touch "$work/sampler.stop"
    wait "$sampler_pid" 2>/dev/null || true
  fi
  hrw_nginx_stop "$work/nginx"
  if [ "${HRW_BENCH_KEEP:-0}" = 1 ]; then
    echo "bench-release: kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
say "working in $work"
say "client: $(paste -sd ' ' "$cache/old.packages") -> $(paste -sd ' ' "$cache/new.packages")"

# The client trees as the installation holds them: the updater and the run script it starts
# at the end (those of the sample client), and the modes the updater gives installed files,
# so that the installation can equal the tree mode for mode.
hrw_sample_trees "$work/sample" "$update"
trees=$work/trees
for v in 1 2; do
  side=old
  [ $v = 2 ] && side=new
  mkdir -p "$trees"
  cp -r "$cache/$side" "$trees/client-$v"
  find "$trees/client-$v" -type d -exec chmod 0755 {} +
  find "$trees/client-$v" -type f -exec chmod 0644 {} +
  install -m 0755 "$work/sample/client-1/update" "$trees/client-$v/update"
  install -m 0755 "$work/sample/client-1/hrwclient_runscript.sh" "$trees/client-$v/hrwclient_runscript.sh"
done
mkdir -p "$trees/updater-2"
install -m 0755 "$work/sample/client-1/update" "$trees/updater-2/update"
old=$trees/client-1
new=$trees/client-2

# Which files differ, come and go; the client's figures.
python3 - "$old" "$new" "$work" >"$work/client.facts" <<'PY'
import filecmp, os, shlex, sys
old, new, out = sys.argv[1:]
def files(root):
    found = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            found[os.path.relpath(p, root)] = os.path.getsize(p)
    return found
o, n = files(old), files(new)
changed = sorted(p for p in o.keys() & n.keys() if not filecmp.cmp(os.path.join(old, p), os.path.join(new, p), shallow=False))
added, removed = sorted(n.keys() - o.keys()), sorted(o.keys() - n.keys())
for name, paths in (("changed", changed), ("added", added), ("removed", removed)):
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"".join(p.encode() + b"\0" for p in paths))
largest = max([(s, p) for p, s in o.items()] + [(s, p) for p, s in n.items()])
facts = dict(old_files=len(o), new_files=len(n), old_bytes=sum(o.values()), new_bytes=sum(n.values()),
             changed=len(changed), added=len(added), removed=len(removed),
             changed_new_bytes=sum(n[p] for p in changed), added_bytes=sum(n[p] for p in added),
             largest_bytes=largest[0], largest_path=largest[1])
for k, v in facts.items():
    print("%s=%s" % (k, shlex.quote(str(v))))
PY
# shellcheck source=/dev/null disable=SC2154
. "$work/client.facts"
# shellcheck disable=SC2154
say "client: old $old_files files, $old_bytes bytes; new $new_files files, $new_bytes bytes"
# shellcheck disable=SC2154
say "client: $changed changed ($changed_new_bytes bytes new), $added added ($added_bytes bytes), $removed removed; largest file $largest_path, $largest_bytes bytes"

served=$work/served
say "releasing version 1 (client) and version 2 (updater)"
"$tool" release --key "$key" --product client --version 1 "$old" "$served" >"$work/release-1.log" 2>&1 ||
  { tail -5 "$work/release-1.log" >&2; die "the version-1 release failed"; }
"$tool" release --key "$key" --product updater --version 2 "$trees/updater-2" "$served" >"$work/release-updater.log" 2>&1 ||
  { tail -5 "$work/release-updater.log" >&2; die "the updater's release failed"; }
say "releasing version 2 (client, patched from version 1), timed"
/usr/bin/time -f '%e %M' -o "$work/release-2.time" \
  "$tool" release --key "$key" --product client --version 2 --from "$old" "$new" "$served" >"$work/release-2.log" 2>&1 ||
  { tail -5 "$work/release-2.log" >&2; die "the version-2 release failed"; }
read -r release_seconds release_kb < <(tail -n 1 "$work/release-2.time")
say "version 2 released in $release_seconds s, peak $release_kb KiB; hrw-tool says:"
tail -n 2 "$work/release-2.log" | sed 's/^/  | /'

say "bsdiff and zstd over the $changed changed files"
: >"$work/peers.tsv"
while IFS= read -r -d '' f; do
  /usr/bin/time -f '%e %M' -o "$work/bsdiff.time" bsdiff "$old/$f" "$new/$f" "$work/peer.bsdiff"
  # zstd advises on its parser for large inputs even with -q: kept out of the way unless it fails.
  /usr/bin/time -f '%e %M' -o "$work/zstd.time" zstd -q -f -19 --long=27 --patch-from="$old/$f" "$new/$f" -o "$work/peer.zst" \
    2>"$work/zstd.err" || { cat "$work/zstd.err" >&2; die "zstd failed on $f"; }
  read -r bs_s bs_kb < <(tail -n 1 "$work/bsdiff.time")
  read -r zs_s zs_kb < <(tail -n 1 "$work/zstd.time")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$f" "$bs_s" "$bs_kb" "$(stat -c %s "$work/peer.bsdiff")" \
    "$zs_s" "$zs_kb" "$(stat -c %s "$work/peer.zst")" >>"$work/peers.tsv"
done <"$work/changed"
rm -f "$work/peer.bsdiff" "$work/peer.zst"

hrw_nginx_start "$served" "$work/nginx"
say "serving the release on http://127.0.0.1:$HRW_NGINX_PORT/"
sandbox=$work/sandbox
hrw_new_sandbox "$sandbox" "$old" "http://127.0.0.1:$HRW_NGINX_PORT/" 2

# The updater's peak resident memory: every process whose executable (or first argument) is an
# "update" of the sandbox, sampled every 50 ms while the update runs.
python3 - "$sandbox" "$work/sampler.stop" "$work/updater.peaks" <<'PY' &
import os, sys, time
sandbox, stop, out = sys.argv[1:]
prefix = os.path.realpath(sandbox) + "/"
def updater(pid):
    try:
        exe = os.readlink("/proc/%s/exe" % pid)
    except OSError:
        exe = ""
    exe = exe[:-len(" (deleted)")] if exe.endswith(" (deleted)") else exe
    if exe.startswith(prefix) and os.path.basename(exe) == "update":
        return exe
    try:
        argv0 = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")[0].decode("utf-8", "replace")
    except OSError:
        return None
    return argv0 if argv0.startswith(prefix) and os.path.basename(argv0) == "update" else None
peaks = {}
while not os.path.exists(stop):
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        exe = updater(pid)
        if not exe:
            continue
        try:
            with open("/proc/%s/status" % pid) as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        kb = int(line.split()[1])
                        if kb > peaks.get(pid, (0, ""))[0]:
                            peaks[pid] = (kb, exe)
        except (OSError, ValueError):
            pass
    time.sleep(0.05)
with open(out, "w") as f:
    for pid, (kb, exe) in sorted(peaks.items(), key=lambda item: int(item[0])):
        f.write("%s %d %s\n" % (pid, kb, exe))
PY
sampler_pid=$!

# As hrw_run_update, with a deadline for a client of this size on a busy machine: 0 when the
# client was started again, 1 when the updater reported a failed update, 2 on time-out.
run_update() {
  local sandbox=$1 record="$1/client-started" deadline=$((SECONDS + ${HRW_BENCH_UPDATE_TIMEOUT:-900})) failed_before pids
  rm -f "$record"
  failed_before=$(hrw_failures_logged "$sandbox")
  hrw_start_updater "$sandbox" offscreen "$record"
  while [ $SECONDS -lt $deadline ]; do
    if [ -f "$record" ] && ! pgrep -f "$sandbox/" >/dev/null; then
      return 0
    fi
    if [ "$(hrw_failures_logged "$sandbox")" -gt "$failed_before" ]; then
      break
    fi
    sleep 0.2
  done
  pids=$(pgrep -f "$sandbox/" || true)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  wait "$!" 2>/dev/null || true
  [ $SECONDS -lt $deadline ] && return 1
  return 2
}

say "version 1 installed in $sandbox/install; running the two-stage update"
start=$(date +%s%N)
outcome=0
run_update "$sandbox" || outcome=$?
update_ms=$((($(date +%s%N) - start) / 1000000))
touch "$work/sampler.stop"
wait "$sampler_pid" || true
sampler_pid=""
hrw_nginx_stop "$work/nginx"
case $outcome in
  0) say "the update finished in $((update_ms / 1000)).$(printf '%03d' $((update_ms % 1000))) s and started the client again" ;;
  1) say "the updater reported a failed update" ;;
  *) say "the update did not end in time" ;;
esac
equal=0
if [ $outcome -eq 0 ] && [ "$(hrw_tree_listing "$sandbox/install")" = "$(hrw_tree_listing "$new")" ]; then
  equal=1
  say "the installation now equals version 2, byte for byte and mode for mode"
else
  say "the installation does NOT equal version 2"
  diff <(hrw_tree_listing "$new") <(hrw_tree_listing "$sandbox/install") | head -20 || true
  logs=("$sandbox"/tmp/harrowdin_update_log/*.log)
  say "updater logs: ${logs[*]}"
fi
echo "updater processes sampled (pid, VmHWM KiB, executable):"
sed 's/^/  | /' "$work/updater.peaks"

if [ "${HRW_BENCH_NO_PAIRS:-0}" != 1 ]; then
  mkdir -p "$work/pairs"
  while IFS= read -r -d '' f; do
    if [ "$(head -c 4 "$new/$f" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] ||
      [ "$(head -c 4 "$old/$f" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] ||
      [ "$(stat -c %s "$new/$f")" -gt 1048576 ]; then
      name=$(printf '%s' "$f" | tr '/' '+')
      ln -s "$old/$f" "$work/pairs/$name.old"
      ln -s "$new/$f" "$work/pairs/$name.new"
    fi
  done <"$work/changed"
  if [ -n "$(ls "$work/pairs")" ]; then
    say "bench-ensemble on the changed files that are ELF or larger than 1 MiB"
    "$ensemble" "$work/pairs" 2> >(grep -v -e '^\[Optimal parser notes\]' -e '^- Use --single-thread' \
      -e '^- Set a larger' -e '^Also consider playing' >&2) || say "bench-ensemble reported a failure (above)"
  else
    say "no changed file is ELF or larger than 1 MiB; bench-ensemble skipped"
  fi
fi

# The downloads, per kind, from nginx's access log; then the summary.
python3 - "$work" 2 "$release_seconds" "$release_kb" "$update_ms" <<'PY'
import os, re, shlex, sys, urllib.parse
work, version, release_seconds, release_kb, update_ms = sys.argv[1:]
release_seconds, release_kb, update_ms = float(release_seconds), int(release_kb), int(update_ms)
facts = {k: shlex.split(v)[0] for k, v in (line.rstrip("\n").split("=", 1) for line in open(os.path.join(work, "client.facts")))}
def paths(name):
    return set(p.decode() for p in open(os.path.join(work, name), "rb").read().split(b"\0") if p)
changed, added = paths("changed"), paths("added")

ours_file = {}
kinds = {"changed": 0, "added": 0, "other client files": 0, "updater files": 0, "product inis and signatures": 0}
requests = 0
request = re.compile(r'"(?:GET|HEAD) (\S+) [^"]*" (\d{3}) (\d+)')
for line in open(os.path.join(work, "nginx", "logs", "access.log")):
    m = request.search(line)
    if not m or m.group(2) not in ("200", "206"):
        continue
    requests += 1
    path, size = urllib.parse.unquote(m.group(1).split("?")[0]), int(m.group(3))
    client, updater = "/%s/client/" % version, "/%s/updater/" % version
    if path.startswith(client):
        name = re.sub(r"\.[0-9a-f]+\._patch_$", "", path[len(client):])
        name = name[:-len("._lzma2_")] if name.endswith("._lzma2_") else name
        kind = "changed" if name in changed else "added" if name in added else "other client files"
        ours_file[name] = ours_file.get(name, 0) + size
    elif path.startswith(updater):
        kind = "updater files"
    else:
        kind = "product inis and signatures"
    kinds[kind] += size
ours_total = sum(kinds.values())

peers = [line.rstrip("\n").split("\t") for line in open(os.path.join(work, "peers.tsv")) if line.strip()]
bsdiff_seconds = sum(float(p[1]) for p in peers)
bsdiff_peak_kb = max([int(p[2]) for p in peers] or [0])
bsdiff_bytes = sum(int(p[3]) for p in peers)
zstd_seconds = sum(float(p[4]) for p in peers)
zstd_peak_kb = max([int(p[5]) for p in peers] or [0])
zstd_bytes = sum(int(p[6]) for p in peers)

peaks = [line.split(None, 2) for line in open(os.path.join(work, "updater.peaks")) if line.strip()]
updater_peak_kb = max([int(p[1]) for p in peaks] or [0])
largest = int(facts["largest_bytes"])

def ratio(a, b):
    return "%.2f" % (a / b) if b else "-"
def mb(n):
    return "%.2f MB" % (n / 1e6)
def mib(kb):
    return "%.0f MiB" % (kb / 1024.0)

print()
print("per changed file of 1 MiB or more: bytes downloaded (ours) and per-file patches")
print("  %-72s %11s %11s %11s %11s" % ("file", "new size", "ours", "bsdiff", "zstd"))
for p in sorted(peers, key=lambda p: -os.path.getsize(os.path.join(work, "trees", "client-2", p[0]))):
    size = os.path.getsize(os.path.join(work, "trees", "client-2", p[0]))
    if size >= 1048576:
        print("  %-72s %11d %11d %11d %11d" % (p[0][-72:], size, ours_file.get(p[0], 0), int(p[3]), int(p[6])))
print()
print("downloads of the update from our release (nginx access log, %d requests answered 200/206):" % requests)
for kind, size in kinds.items():
    print("  %-30s %12d bytes" % (kind, size))
print("  %-30s %12d bytes" % ("total", ours_total))
print("per-file peers over the %s changed files: bsdiff %d bytes (%.1f s, largest peak %s), zstd %d bytes (%.1f s, largest peak %s)"
      % (facts["changed"], bsdiff_bytes, bsdiff_seconds, mib(bsdiff_peak_kb), zstd_bytes, zstd_seconds, mib(zstd_peak_kb)))

ours_files = kinds["changed"] + kinds["added"]
print()
print("summary (measured in this run on this machine; ratios are ours / peer)")
rows = [
    ("client size", "old %s, new %s" % (mb(int(facts["old_bytes"])), mb(int(facts["new_bytes"])))),
    ("files", "%s total (new), %s changed, %s added, %s removed"
     % (facts["new_files"], facts["changed"], facts["added"], facts["removed"])),
    ("largest file", "%s (%s)  %s" % (mb(largest), mib(largest / 1024.0), facts["largest_path"])),
    ("release time", "ours %.1f s (whole release) | bsdiff sum %.1f s | ratio %s" % (release_seconds, bsdiff_seconds, ratio(release_seconds, bsdiff_seconds))),
    ("release peak memory", "ours %s | bsdiff largest %s | ratio %s" % (mib(release_kb), mib(bsdiff_peak_kb), ratio(release_kb, bsdiff_peak_kb))),
    ("downloaded, all", "ours %d | bsdiff %d (%s) | zstd %d (%s)  [peers: changed files + ours for added + our inis]"
     % (ours_total, bsdiff_bytes + kinds["added"] + ours_total - ours_files, ratio(ours_total, bsdiff_bytes + kinds["added"] + ours_total - ours_files),
        zstd_bytes + kinds["added"] + ours_total - ours_files, ratio(ours_total, zstd_bytes + kinds["added"] + ours_total - ours_files))),
    ("downloaded, files", "ours %d | bsdiff %d (%s) | zstd %d (%s)  [changed + added files]"
     % (ours_files, bsdiff_bytes + kinds["added"], ratio(ours_files, bsdiff_bytes + kinds["added"]),
        zstd_bytes + kinds["added"], ratio(ours_files, zstd_bytes + kinds["added"]))),
    ("downloaded, changed", "ours %d | bsdiff %d (%s) | zstd %d (%s)  [changed files only]"
     % (kinds["changed"], bsdiff_bytes, ratio(kinds["changed"], bsdiff_bytes), zstd_bytes, ratio(kinds["changed"], zstd_bytes))),
    ("updater peak memory", "%s | largest file %s | ratio %s" % (mib(updater_peak_kb), mib(largest / 1024.0), ratio(updater_peak_kb * 1024.0, largest))),
    ("update time", "%.1f s, both stages" % (update_ms / 1000.0)),
]
for name, text in rows:
    print("  %-20s %s" % (name, text))
PY

[ $equal -eq 1 ] || exit 1
