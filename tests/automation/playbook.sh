#!/bin/sh
# The example playbook, run by Debian's ansible-playbook against this machine (-c local) once for
# each outcome of the tool, with a test fixture as the client: the play's status, the message it
# gives, and whether the client's kervInit ran.
# Usage: playbook.sh PLAYBOOK TOOL FIXTURE_DIR
set -eu
playbook=$1
tool=$2
fixtures=$3
support=$(dirname "$0")/../support

command -v ansible-playbook >/dev/null 2>&1 ||
    { echo "skipped: ansible-playbook is not installed (Debian package ansible-core)"; exit 77; }
[ "$(id -u)" = 0 ] || { echo "skipped: needs root, since the play becomes root with su"; exit 77; }
nobody=$(id -u nobody 2>/dev/null) || { echo "skipped: needs an account 'nobody'"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
# Ansible insists on a UTF-8 locale, and keeps its own files under HOME.
export LC_ALL=C.UTF-8 ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0
status=0

# check NAME CLIENT PLAY_STATUS TEXT TRACE [ansible-playbook options]: runs the play with CLIENT
# (a fixture's name, or - for none) and expects its exit status, a line holding TEXT, and the
# fixture's trace. tool_path replaces the tool's path; as_nobody runs the tool as nobody.
check() {
    name=$1 client=$2 expected=$3 text=$4 trace=$5
    shift 5
    dir=$work/$name
    mkdir -p "$dir/lib" "$dir/home"
    cp "$tool" "$dir/qvr_provision_tool"
    [ "$client" = - ] || cp "$fixtures/$client/libkervclient.so" "$dir/lib/"
    : >"$dir/trace"
    chmod 666 "$dir/trace"
    printf 'the client log, line 1\nthe client log, line 2\n' >"$dir/kervClient.log"
    # The play runs the tool by this path: the tool with this case's client on its loader path.
    cat >"$dir/tool" <<WRAPPER
#!/bin/sh
LD_LIBRARY_PATH=$dir/lib KERV_FIXTURE_TRACE=$dir/trace exec ${as_nobody:-} $dir/qvr_provision_tool "\$@"
WRAPPER
    chmod 755 "$dir/tool"
    chmod -R a+rX "$dir"
    got=0
    HOME=$dir/home ANSIBLE_LOCAL_TEMP=$dir/home/tmp ANSIBLE_REMOTE_TEMP=$dir/home/tmp \
        ansible-playbook -i localhost, -c local -e ansible_become_method=su \
        -e qvr_provision_tool="${tool_path:-$dir/tool}" -e qvr_kervclient_log="$dir/kervClient.log" \
        "$@" "$playbook" >"$dir/output" 2>&1 || got=$?
    if [ "$got" != "$expected" ] || ! grep -q -F -- "$text" "$dir/output" ||
        [ "$(cat "$dir/trace")" != "$trace" ]; then
        echo "$name: expected status $expected, a line with '$text' and trace '$trace'; got $got, trace '$(cat "$dir/trace")':"
        cat "$dir/output"
        status=1
    else
        echo "$name: passed"
    fi
}

called='load
kervInit(NULL)
unload'
check provisioned succeeds 0 'changed=1' "$called"
check check-mode succeeds 0 'Check mode: ' '' --check
check client-failed fails 2 \
    'client failed: the client'"'"'s kervInit reported an error. The end of '"$work"'/client-failed/kervClient.log: the client log, line 1 / the client log, line 2' \
    "$called"
check killed-by-a-signal crashes 2 'killed by a signal: signal 11 ended the tool' 'kervInit(NULL)'
tool_path=$work/nowhere/qvr_provision_tool check not-installed - 2 \
    "not installed: $work/nowhere/qvr_provision_tool could not be started ([Errno 2] No such file" ''
# As a play without become would run it: as an ordinary user.
as_nobody="setpriv --reuid=$nobody --regid=$(id -g nobody) --clear-groups" \
    check refused succeeds 2 'refused: the tool needs the real user ID 0 and no arguments' ''

# With no client of its own the loader goes on to the machine's folders.
if found=$(sh "$support/system_client.sh"); then
    echo "client-missing: skipped: this machine's loader can reach $found, which a test must never run"
elif [ $? = 1 ]; then
    check client-missing - 2 \
        'client missing: libkervclient.so or its kervInit cannot be found, so the trusted platform service is unavailable. See ' ''
else
    echo "client-missing: skipped: $found"
fi
exit $status
