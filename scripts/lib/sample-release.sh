# A sample client in two versions, released with hrw-tool and installed in a sandbox: shared by
# the end-to-end test and the demo. Source this file; every function stops at the first error.

# hrw_sample_trees DIR UPDATE_BINARY
# Makes DIR/client-1 and DIR/client-2 (the client's files of two versions) and DIR/updater-2
# (the new updater's files). Between the two client versions the executable and the shared
# library are rebuilt from changed sources, a text file changes, a file and a directory go, a
# file in a new directory comes; the rest stays. Modes are those the updater gives installed files.
hrw_sample_trees() {
  local dir=$1 update=$2 src=$1/src v tree
  mkdir -p "$src"
  # As shipped: without the build's debugging sections.
  strip -o "$src/update" "$update"
  update="$src/update"
  for v in 1 2; do
    cat > "$src/client$v.c" <<C
#include <stdio.h>
#include <string.h>
extern const char *foo_greeting(void);
static const char *names[] = {"stable", "beta", "alpha"$( [ "$v" = 2 ] && echo ', "nightly"')};
int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--channels") == 0) {
        for (unsigned i = 0; i < sizeof names / sizeof names[0]; ++i)
            printf("%s\n", names[i]);
        return 0;
    }
    printf("Harrowdin client $v.0: %s\n", foo_greeting());
    return 0;
}
C
    cat > "$src/foo$v.c" <<C
#include <stdio.h>
static char buffer[64];
const char *foo_greeting(void)
{
    snprintf(buffer, sizeof buffer, "hello from libfoo $v (%d)", $v * 21);
    return buffer;
}
$( [ "$v" = 2 ] && echo 'int foo_version(void) { return 2; }')
C
    gcc -O2 -shared -fPIC -Wl,-soname,libfoo.so.5 -o "$src/libfoo.so.5.$v" "$src/foo$v.c"
    gcc -O2 -o "$src/client.$v" "$src/client$v.c" "$src/libfoo.so.5.$v"
  done

  # The run script the updater starts at the end records how it was started (working
  # directory, then each argument) when HRW_CLIENT_RECORD names a file.
  cat > "$src/hrwclient_runscript.sh" <<'SH'
#!/bin/sh
[ -n "$HRW_CLIENT_RECORD" ] || exit 0
{ pwd; for a in "$@"; do echo "$a"; done; } > "$HRW_CLIENT_RECORD.part" && mv "$HRW_CLIENT_RECORD.part" "$HRW_CLIENT_RECORD"
SH

  for v in 1 2; do
    tree="$dir/client-$v"
    mkdir -p "$tree/data"
    install -m 0755 "$update" "$tree/update"
    install -m 0755 "$src/hrwclient_runscript.sh" "$tree/hrwclient_runscript.sh"
    install -m 0755 "$src/client.$v" "$tree/hrwclient_linux_x86"
    install -m 0755 "$src/libfoo.so.5.$v" "$tree/libfoo.so.5"
    printf 'Harrowdin client %s.0\nRead me first.\n' "$v" > "$tree/data/readme.txt"
    head -c 40000 /dev/zero | tr '\0' 'h' > "$tree/data/unchanged.dat"
    chmod 0644 "$tree/data/readme.txt" "$tree/data/unchanged.dat"
  done
  tree="$dir/client-1"
  mkdir -p "$tree/olddir"
  printf 'gone in 2.0\n' > "$tree/obsolete.txt"
  printf 'a whole directory that goes\n' > "$tree/olddir/old.txt"
  tree="$dir/client-2"
  mkdir -p "$tree/plugins/extra"
  printf 'a plugin that comes with 2.0\n' > "$tree/plugins/extra/extra.txt"
  # Media that does not compress, so that it is downloaded as it is.
  head -c 262144 /dev/urandom > "$tree/data/intro.media"
  chmod 0644 "$tree/data/intro.media"
  chmod 0644 "$dir"/client-*/obsolete.txt "$dir"/client-*/olddir/old.txt "$dir"/client-*/plugins/extra/extra.txt 2>/dev/null || true

  mkdir -p "$dir/updater-2"
  install -m 0755 "$update" "$dir/updater-2/update"
}

# hrw_sample_release TOOL KEY DIR SERVED VERSION [release options...]
# Releases DIR/updater-2 and DIR/client-2 (with a patch from DIR/client-1) as VERSION under SERVED.
hrw_sample_release() {
  local tool=$1 key=$2 dir=$3 served=$4 version=$5
  shift 5
  "$tool" release --key "$key" --product updater --version "$version" "$dir/updater-2" "$served"
  "$tool" release --key "$key" --product client --version "$version" --from "$dir/client-1" "$@" \
    "$dir/client-2" "$served"
  hrw_check_patch_formats "$served" "$version"
}

# hrw_check_patch_formats SERVED VERSION
# The client's files are patched in format 2 (version varint 02 after the magic C3 DE D5 03),
# which the updater the first stage installs reads; anything else in format 1, which the
# installed updater reads. Fails when a patch is of the other format or the client has none.
hrw_check_patch_formats() {
  local served=$1 version=$2 patch head client=0
  while IFS= read -r -d '' patch; do
    head=$(od -An -tx1 -N5 "$patch" | tr -d ' \n')
    case "$patch" in
    "$served/$version/client/"*)
      [ "$head" = "c3ded50302" ] || { echo "hrw_check_patch_formats: $patch is not format 2 ($head)" >&2; return 1; }
      client=$((client + 1))
      ;;
    *)
      [ "${head:0:10}" = "c3ded50388" ] || { echo "hrw_check_patch_formats: $patch is not format 1 ($head)" >&2; return 1; }
      ;;
    esac
  done < <(find "$served/$version" -name '*_patch_' -print0)
  [ "$client" -gt 0 ] || { echo "hrw_check_patch_formats: the client's release holds no patch" >&2; return 1; }
}

# hrw_full_release TOOL KEY DIR SERVED VERSION
# The sample release with everything an installation step can do: after hrw_sample_trees DIR,
# the updater itself changes too (a trailing mark leaves the program as it runs), install
# commands run before and after the files (each run appends its arguments to
# $HOME/install-commands.log), and data/readme.txt comes gzip-compressed. The client's files
# are then replaced (plain, packed, patched, gzip), added in new directories and deleted (a
# file and a directory).
hrw_full_release() {
  local tool=$1 key=$2 dir=$3 served=$4 version=$5
  printf '\nversion 2 of the updater\n' >> "$dir/client-2/update"
  cp "$dir/client-2/update" "$dir/updater-2/update"
  cat > "$dir/client-2/setup.sh" <<'SH'
#!/bin/sh
echo "$*" >> "$HOME/install-commands.log"
SH
  chmod 0644 "$dir/client-2/setup.sh"
  hrw_sample_release "$tool" "$key" "$dir" "$served" "$version" \
    --pre-install "setup.sh --before" --post-install "setup.sh --after"
  hrw_gzip_line "$served" "$version" "$tool" "$key" data/readme.txt
}

# hrw_tree_listing DIR: every entry below DIR with its type and mode, and each file's digest;
# the updater's own state files, update.ini and update.state, are not part of a version.
hrw_tree_listing() {
  (cd "$1" && find . -mindepth 1 ! -path ./update.ini ! -path ./update.state -printf '%P %y %m\n' | LC_ALL=C sort && \
    find . -type f ! -path ./update.ini ! -path ./update.state -printf '%P\n' | LC_ALL=C sort | while read -r f; do sha256sum "$f"; done)
}

# hrw_new_sandbox SANDBOX OLD_TREE BASE_URL VERSION
# An installation of OLD_TREE in SANDBOX/install with its own temporary, home and configuration
# directories, logging on, and the alpha channel pointing at BASE_URL for VERSION.
hrw_new_sandbox() {
  local sandbox=$1 old=$2 base=$3 version=$4
  rm -rf "$sandbox"
  mkdir -p "$sandbox/tmp" "$sandbox/home" "$sandbox/config" "$sandbox/runtime"
  chmod 700 "$sandbox/runtime"
  cp -a "$old" "$sandbox/install"
  touch "$sandbox/tmp/hrw_update_log"
  hrw_use_server "$sandbox" "$base" "$version"
}

# Points the alpha channel of SANDBOX at BASE_URL for VERSION (each stage reads it at its start).
hrw_use_server() {
  printf '[Channel]\nalpha=%s\nalphaRevno=%s\n' "$2" "$3" > "$1/config/update.ini"
}

# hrw_start_updater SANDBOX PLATFORM [RECORD]
# Starts the installed updater in the background as the client does, in the sandbox's own
# directories; the restarted client writes RECORD when one is given. HRW_START_ENV may hold
# more VAR=VALUE words for its environment (the test hooks). The updater writes what happens
# to SANDBOX/events (settings/testhooks.h), unless HRW_START_ENV names another file.
hrw_start_updater() {
  local sandbox=$1 platform=$2 record=${3:-}
  # shellcheck disable=SC2086
  (cd "$sandbox/install" && exec env TMPDIR="$sandbox/tmp" HOME="$sandbox/home" HRW_CONFIG_DIR="$sandbox/config" \
      XDG_RUNTIME_DIR="$sandbox/runtime" QT_QPA_PLATFORM="$platform" HRW_CLIENT_RECORD="$record" \
      HRW_TEST_EVENTS="$sandbox/events" ${HRW_START_ENV:-} "$sandbox/install/update") >>"$sandbox/console.log" 2>&1 &
}

# hrw_gzip_line SERVED VERSION TOOL KEY PATH
# Ships PATH of the client release VERSION under SERVED gzip-compressed (PATH.gz), as a maker
# may: its line in the product ini is rewritten, and the ini packed and signed again.
hrw_gzip_line() {
  local served=$1 version=$2 tool=$3 key=$4 path=$5 ini
  ini=$(mktemp)
  "$tool" unpack "$served/$version/hrw_client_linux_x86.ini._lzma2_" "$ini" >/dev/null
  python3 - "$served/$version/client" "$ini" "$path" <<'PY'
import gzip, hashlib, os, re, sys
client, ini, path = sys.argv[1:]
text = open(ini).read()
key = path.replace('/', '\\')
line = re.search(r'^' + re.escape(key) + r'=([0-9a-f]+)::(\d+)$', text, re.M)
plain = open(os.path.join(client, path), 'rb').read()
packed = gzip.compress(plain, mtime=0)
open(os.path.join(client, path + '.gz'), 'wb').write(packed)
new = '%s.gz=%s::%d::%s::%d::%s' % (key, hashlib.sha512(packed).hexdigest(), len(packed), line.group(1), len(plain), path)
open(ini, 'w').write(text[:line.start()] + new + text[line.end():])
PY
  "$tool" pack "$ini" "$served/$version/hrw_client_linux_x86.ini._lzma2_" >/dev/null
  "$tool" sign "$key" "$ini" "$served/$version/hrw_client_linux_x86.ini.sig" >/dev/null
  rm -f "$ini"
}

# hrw_run_update SANDBOX [--gui]
# Starts the installed updater as the client does and waits for the outcome: 0 when the
# client was started again, 1 when the updater reported a failed update, 2 on time-out.
# Whatever is left of the updater afterwards (a failure box waits for a user) is ended.
# Headless unless --gui.
hrw_run_update() {
  local sandbox=$1 gui=${2:-} record="$1/client-started" deadline=$((SECONDS + 90)) outcome=2 failed_before
  local platform=offscreen
  [ "$gui" = --gui ] && platform=${QT_QPA_PLATFORM:-}
  rm -f "$record"
  failed_before=$(hrw_failures_logged "$sandbox")
  hrw_start_updater "$sandbox" "$platform" "$record"
  while [ $SECONDS -lt $deadline ]; do
    if [ -f "$record" ] && ! pgrep -f "$sandbox/" >/dev/null; then
      outcome=0
      break
    fi
    if [ "$(hrw_failures_logged "$sandbox")" -gt "$failed_before" ]; then
      outcome=1
      # With a window, leave the user the time to read it.
      [ "$gui" = --gui ] && while pgrep -f "$sandbox/" >/dev/null; do sleep 0.5; done
      break
    fi
    sleep 0.2
  done
  pkill -KILL -f "$sandbox/" 2>/dev/null || true
  wait 2>/dev/null || true
  return $outcome
}

# The number of failed updates the sandbox's event file tells of.
hrw_failures_logged() {
  cat "$1/events" 2>/dev/null | grep -c '^[12] [0-9]* outcome canceled' || true
}

# hrw_run_to_box SANDBOX
# Starts the installed updater as the client does and waits for its first message box (a
# refusal tells its reason in one), then ends it, since a box waits for a user; or waits for
# the client to be started. Headless.
hrw_run_to_box() {
  local sandbox=$1 deadline=$((SECONDS + 90))
  rm -f "$sandbox/events" "$sandbox/client-started"
  hrw_start_updater "$sandbox" offscreen "$sandbox/client-started"
  while [ $SECONDS -lt $deadline ]; do
    if grep -qs "^[12] [0-9]* box " "$sandbox/events"; then
      # What follows the box is what the user would see after it; nothing more happens.
      sleep 1
      break
    fi
    [ -f "$sandbox/client-started" ] && ! pgrep -f "$sandbox/" >/dev/null && break
    sleep 0.2
  done
  pkill -KILL -f "$sandbox/" 2>/dev/null || true
  wait 2>/dev/null || true
}
