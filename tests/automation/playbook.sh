#!/bin/sh
# The example playbook as an operator runs it across a fleet: one play, every host at once, each
# host a local connection with its own client and settings from the inventory, then the same
# inventory in check mode. Checks each host's verdict, the summary, the bound on a hanging
# client, that nothing the run started is left running, and that check mode ran no client.
# Usage: playbook.sh PLAYBOOK TOOL FIXTURE_DIR
set -eu
playbook=$1
tool=$2
fixtures=$3
support=$(dirname "$0")/../support
timeout=5

command -v ansible-playbook >/dev/null 2>&1 ||
    { echo "skipped: ansible-playbook is not installed (Debian package ansible-core)"; exit 77; }
[ "$(id -u)" = 0 ] || { echo "skipped: needs root, since the play becomes root with su"; exit 77; }
nobody=$(id -u nobody 2>/dev/null) || { echo "skipped: needs an account 'nobody'"; exit 77; }
case $(stat -c %A /run) in
?????w* | ????????w*) echo "skipped: /run is writable by others here, so the play refuses every host"; exit 77 ;;
esac
# A host with no client of its own has the loader go on to the machine's folders.
if found=$(sh "$support/system_client.sh"); then
    no_client_hosts="skipped: this machine's loader can reach $found, which a test must never run"
elif [ $? = 1 ]; then
    no_client_hosts=""
else
    no_client_hosts="skipped: $found"
fi

# Under /run, which only root can write: the play refuses client folders and locks below a folder
# that others can write, such as /tmp.
work=$(mktemp -d -p /run qvr-playbook.XXXXXX)
trap 'pkill -KILL -f "$work" 2>/dev/null || true; rm -rf "$work"' EXIT
chmod 755 "$work"
# Ansible insists on a UTF-8 locale, and keeps its own files under HOME; nothing of its goes
# outside this folder.
export LC_ALL=C.UTF-8 ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0 \
    HOME="$work/home" ANSIBLE_LOCAL_TEMP="$work/home/tmp" ANSIBLE_REMOTE_TEMP="$work/home/tmp" \
    ANSIBLE_ASYNC_DIR="$work/home/async"
mkdir -p "$HOME"
status=0

# host NAME CLIENT [PREFIX]: a host whose tool runs CLIENT (a fixture, or - for none) from its
# own folder, through PREFIX (a command that the tool runs under), tracing into NAME/trace.
# tool_path replaces the tool's path, lib_dir the client's folder, lock_file the lock.
host() {
    name=$1 client=$2 prefix=${3:-}
    dir=$work/$name
    lib=${lib_dir:-$dir/lib}
    mkdir -p "$dir" "$lib"
    cp "$tool" "$dir/qvr_provision_tool"
    [ "$client" = - ] || cp "$fixtures/$client/libkervclient.so" "$lib/"
    : >"$dir/trace"
    chmod 666 "$dir/trace"
    printf 'the %s log, line 1\nthe %s log, line 2\n' "$name" "$name" >"$dir/kervClient.log"
    cat >"$dir/tool" <<WRAPPER
#!/bin/sh
KERV_FIXTURE_TRACE=$dir/trace exec $prefix $dir/qvr_provision_tool "\$@"
WRAPPER
    chmod -R a+rX "$dir"
    chmod 755 "$dir/tool"
    echo "$name qvr_provision_tool=${tool_path:-$dir/tool} qvr_library_path=$lib" \
        "qvr_kervclient_log=$dir/kervClient.log qvr_lock_file=${lock_file:-$dir/lock}" >>"$inventory"
}

# expect WHAT TEXT: the play's output holds TEXT, which says WHAT.
expect() {
    if grep -q -F -- "$2" "$output"; then
        echo "$1: passed"
    else
        echo "$1: expected a line with: $2"
        status=1
    fi
}

# play OUTPUT [ansible-playbook options]: runs the play on $inventory, noting its status and time.
play() {
    output=$work/$1
    shift
    started=$(date +%s)
    got=0
    ansible-playbook -i "$inventory" -f 10 "$@" "$playbook" >"$output" 2>&1 || got=$?
    took=$(($(date +%s) - started))
    echo "ansible-playbook $*: status $got after $took s"
}

fleet_vars="[all:vars]
ansible_connection=local
ansible_become_method=su
ansible_python_interpreter=$(command -v python3)
qvr_timeout=$timeout
[all]"

# Folders that another user could write: one open to all, as /tmp is; one whose parent is; and a
# lock that is a symbolic link to a file that root must not create.
mkdir -p "$work/open" "$work/open-parent/lib"
chmod 1777 "$work/open"
chmod 777 "$work/open-parent"
chmod 755 "$work/open-parent/lib"
mkdir -m 755 "$work/symlinked"
ln -s "$work/symlinked/not-for-root" "$work/symlinked/lock"
# unsafe_hosts PREFIX: one host for each setting that the play must refuse.
unsafe_hosts() {
    lock_file=$work/open/$1lock host "$1lock-in-open-folder" succeeds
    lock_file=$work/symlinked/lock host "$1lock-symlink" succeeds
    lib_dir=$work/open/$1lib host "$1library-open" succeeds
    lib_dir=$work/open-parent/lib/$1 host "$1library-parent-open" succeeds
}

# The real run.
inventory=$work/fleet.ini
echo "$fleet_vars" >"$inventory"
host provisioned succeeds
host client-failed fails
host hangs hangs
host says-goodbye says_goodbye
host partial-line partial_line
host crashes crashes
host refused succeeds "setpriv --reuid=$nobody --regid=$(id -g nobody) --clear-groups"
tool_path=$work/nowhere/qvr_provision_tool host not-installed -
[ -n "$no_client_hosts" ] || host client-missing -
unsafe_hosts ""

play fleet.out
[ "$got" = 2 ] || { echo "expected status 2, as some hosts failed"; status=1; }
# Without the bound the hanging client would hold the play for ever; with it, the play ends a
# little after the bound, while Ansible's own work on nine hosts takes the rest.
[ "$took" -lt $((timeout + 60)) ] || { echo "the play took $took s, past the bound of $timeout s"; status=1; }
expect provisioned 'changed: [provisioned]'
expect client-failed "client failed: the client's kervInit reported an error. The end of $work/client-failed/kervClient.log: the client-failed log, line 1 / the client-failed log, line 2"
expect hangs "timed out after $timeout s: the tool was ended on this host, with whatever it had started. The end of $work/hangs/kervClient.log: the hangs log, line 1"
expect says-goodbye "client failed: the client's kervInit reported an error. The end of $work/says-goodbye/kervClient.log"
expect partial-line "client failed: the client's kervInit reported an error. The end of $work/partial-line/kervClient.log"
expect crashes 'killed by a signal: signal 11 ended the tool while it ran'
expect refused 'refused: the tool needs the real user ID 0 and no arguments'
expect not-installed "not installed: $work/nowhere/qvr_provision_tool could not be started (timeout: failed to run command"
unsafe_verdicts() { # PREFIX
    expect "$1lock-in-open-folder" "unsafe lock file: $work/open is writable by others; the tool was not run on this host."
    expect "$1lock-symlink" "unsafe lock file: $work/symlinked/lock is a symbolic link; the tool was not run on this host."
    expect "$1library-open" "unsafe library path: $work/open is writable by others; the tool was not run on this host."
    expect "$1library-parent-open" "unsafe library path: $work/open-parent is writable by others; the tool was not run on this host."
    expect summary "\"msg\": \"unsafe library path (2): $1library-open $1library-parent-open\""
    expect summary "\"msg\": \"unsafe lock file (2): $1lock-in-open-folder $1lock-symlink\""
    for trace in "$work/$1"lock-*/trace "$work/$1"library-*/trace; do
        [ ! -s "$trace" ] || { echo "a refused host ran its client: $trace holds $(cat "$trace")"; status=1; }
    done
    [ ! -e "$work/symlinked/not-for-root" ] || { echo "root followed the lock's symbolic link"; status=1; }
}
unsafe_verdicts ""
expect summary '"msg": "client failed (3): client-failed says-goodbye partial-line"'
expect summary '"msg": "provisioned (1): provisioned"'
expect summary '"msg": "timed out (1): hangs"'
expect summary '"msg": "not installed (1): not-installed"'
if [ -n "$no_client_hosts" ]; then
    echo "client-missing: $no_client_hosts"
else
    expect client-missing 'client missing: libkervclient.so or its kervInit cannot be found'
    expect summary '"msg": "client missing (1): client-missing"'
fi
# Nothing that the run started outlives it: not the tool, not timeout or flock, not Ansible's
# wrappers, all of which run from files under $work.
left=""
for _ in 1 2 3 4 5; do
    left=$(pgrep -a -f "$work" || true)
    [ -n "$left" ] || break
    sleep 1
done
if [ -n "$left" ]; then
    printf 'left running:\n%s\n' "$left"
    status=1
fi
[ "$status" = 0 ] || cat "$output"

# Bad settings stop the play on the controller, naming the setting, before any host runs anything.
inventory=$work/settings.ini
echo "$fleet_vars" >"$inventory"
host bad-settings succeeds
before=$status
play timeout-not-a-number.out -e qvr_timeout=ten
[ "$got" = 2 ] || { echo "expected status 2 for qvr_timeout=ten"; status=1; }
expect bad-settings "argument 'qvr_timeout' is of type"
play relative-tool.out -e qvr_provision_tool=bin/qvr_provision_tool
[ "$got" = 2 ] || { echo "expected status 2 for a relative qvr_provision_tool"; status=1; }
expect bad-settings "qvr_provision_tool: must be an absolute path, starting with /"
[ ! -s "$work/bad-settings/trace" ] || { echo "a bad setting still ran the client"; status=1; }
[ -z "$(find "$work/bad-settings" -name lock)" ] || { echo "a bad setting still took the lock"; status=1; }
[ "$status" = "$before" ] || cat "$output"

# Check mode on a fresh inventory: nothing of a client may run.
inventory=$work/check.ini
echo "$fleet_vars" >"$inventory"
host check-would-run succeeds
tool_path=$work/nowhere/qvr_provision_tool host check-not-installed succeeds
[ -n "$no_client_hosts" ] || host check-client-missing -
unsafe_hosts check-
before=$status
play check.out --check
[ "$got" = 2 ] || { echo "expected status 2 in check mode, as some hosts cannot run"; status=1; }
expect check-would-run "would run: client at $work/check-would-run/lib/libkervclient.so; nothing was run."
expect check-not-installed "not installed: $work/nowhere/qvr_provision_tool is not there."
expect summary '"msg": "would run (1): check-would-run"'
unsafe_verdicts check-
if [ -z "$no_client_hosts" ]; then
    expect check-client-missing 'client missing: the loader can see no libkervclient.so'
    expect summary '"msg": "client missing (1): check-client-missing"'
fi
for trace in "$work"/check-*/trace; do
    [ ! -s "$trace" ] || { echo "check mode ran a client: $trace holds $(cat "$trace")"; status=1; }
done
[ "$status" = "$before" ] || cat "$output"
exit $status
