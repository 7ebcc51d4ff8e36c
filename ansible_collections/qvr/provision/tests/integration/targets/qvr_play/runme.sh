#!/bin/sh
# The collection's play as an operator runs it across a fleet: one play, every host at once, most
# hosts a local connection with its own client and settings from the inventory (become by su),
# a few reached over ssh through an sshd of the test's own on loopback (become by sudo, one user
# whom sudo refuses, one port where nothing listens), then the same kinds of host in check mode.
# Checks each host's verdict, the summary, the report file, the bound on a hanging client, that
# nothing the run started is left running but a helper that a client left on a normal exit, and
# that check mode ran no client.
# Usage: runme.sh [PLAYBOOK TOOL FIXTURE_DIR]
# PLAYBOOK is playbooks/provision.yml of the collection qvr.provision, in a folder
# .../ansible_collections/qvr/provision, which the play's role and module are taken from. Run by
# ansible-test integration, with no arguments, the play is that of the collection that
# ansible-test runs from, and the tool and the fixture clients are those that
# tests/automation/ansible_test.sh placed in files/ beside this script.
set -eu
# The target's folder, with the checks' play, check.yml.
target=$(cd "$(dirname "$0")" && pwd)
if [ $# = 0 ]; then
    set -- "${ANSIBLE_COLLECTIONS_PATH%%:*}/ansible_collections/qvr/provision/playbooks/provision.yml" \
        "$target/files/qvr_provision_tool" "$target/files/fixtures"
fi
playbook=$1
tool=$2
fixtures=$3
# The collection's tests/support, above this script, or, where ansible-test runs a copy of the
# target alone, in the collection that holds the play.
support=$(dirname "$0")/../../../support
[ -f "$support/system_client.sh" ] || support=$(dirname "$playbook")/../tests/support
[ -f "$support/system_client.sh" ] || { echo "cannot find the collection's tests/support/system_client.sh"; exit 1; }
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
ssh_hosts=""
for program in /usr/sbin/sshd sudo useradd userdel ssh-keygen; do
    command -v "$program" >/dev/null 2>&1 ||
        ssh_hosts="skipped: $program is missing (Debian packages openssh-server, sudo, passwd)"
done

# Under /run, which only root can write: the play refuses client folders and locks below a folder
# that others can write, such as /tmp.
work=$(mktemp -d -p /run qvr-playbook.XXXXXX)
# The users that the ssh hosts log in as, and the one that sudo lets become root.
suffix=$(basename "$work" | cut -d. -f2 | tr '[:upper:]' '[:lower:]')
sudo_user=qvrpb-$suffix-s nosudo_user=qvrpb-$suffix-n
sudoers=/etc/sudoers.d/qvr-playbook-$suffix
# shellcheck disable=SC2317 # shellcheck 0.9 does not see that the trap below calls it
cleanup() {
    rc=$?
    # Where the test failed, what the hanging ssh host's sshd said of its sessions; its ssh says
    # its side in the host's message, which the play's output holds.
    if [ "$rc" != 0 ] && [ -s "$work/ssh/sshd-hangs.log" ]; then
        echo "--- the last of $work/ssh/sshd-hangs.log:"
        tail -n 200 "$work/ssh/sshd-hangs.log"
    fi
    for pid in "$work/sshd.pid" "$work/sshd-hangs.pid"; do
        [ ! -f "$pid" ] || kill "$(cat "$pid")" 2>/dev/null || true
    done
    rm -f "$sudoers" "$sudoers.tmp"
    pkill -KILL -f "$work" 2>/dev/null || true
    for user in "$sudo_user" "$nosudo_user"; do
        id "$user" >/dev/null 2>&1 || continue
        # userdel refuses while a session of the user's is left. Only in this PID namespace: a root
        # of its own on this machine may give the same user ID to a user of its own.
        pkill -KILL --ns $$ --nslist pid -u "$user" 2>/dev/null || true
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            userdel "$user" 2>/dev/null && break
            sleep 0.2
        done
        if id "$user" >/dev/null 2>&1; then echo "cannot remove the test's user $user"; fi
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
chmod 755 "$work"
# Ansible insists on a UTF-8 locale, and keeps its own files under HOME, which is not root's
# home, as on a controller where an administrator runs the play from an account of their own.
export LC_ALL=C.UTF-8 ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0 \
    HOME="$work/home" ANSIBLE_LOCAL_TEMP="$work/home/tmp" ANSIBLE_HOST_KEY_CHECKING=0
mkdir -p "$HOME"
# As Python runs by default, so that a bytecode cache that the role's plugins left would show.
unset PYTHONDONTWRITEBYTECODE
collection=$(cd "$(dirname "$playbook")/.." && pwd)
# The collection given, and no other of its name; the summary's callback, enabled as the README
# says.
export ANSIBLE_COLLECTIONS_PATH="${collection%/ansible_collections/qvr/provision}" \
    ANSIBLE_CALLBACKS_ENABLED=qvr.provision.qvr_summary
caches_before=$(find "$collection" -name __pycache__)
status=0

# host NAME CLIENT [PREFIX] [CONNECTION]: a host whose tool runs CLIENT (a fixture, or - for
# none) from its own folder, through PREFIX (a command that the tool runs under), tracing into
# NAME/trace. tool_path replaces the tool's path, lib_dir the client's folder, lock_file the lock,
# first a command that runs first. CONNECTION is the host's inventory variables for ssh; local
# by default.
host() {
    name=$1 client=$2 prefix=${3:-} connection=${4:-ansible_connection=local}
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
${first:-}
KERV_FIXTURE_TRACE=$dir/trace exec $prefix $dir/qvr_provision_tool "\$@"
WRAPPER
    chmod -R a+rX "$dir"
    chmod 755 "$dir/tool"
    echo "$name $connection qvr_provision_tool=${tool_path:-$dir/tool} qvr_library_path=$lib" \
        "qvr_kervclient_log=$dir/kervClient.log qvr_lock_file=${lock_file:-$dir/lock}" \
        "qvr_state_dir=${state_dir:-$dir/state}" >>"$inventory"
}

# check SECTION [ansible-playbook options]: check.yml on what the last play left (its output,
# the report, the hosts' files), with the checks of SECTION (checks/SECTION.yml), each an assert
# of Ansible's own.
check() {
    section=$1
    shift
    if ansible-playbook -i "$inventory" "$target/check.yml" -e "section=$section work=$work" \
        -e "output=$output timeout=$timeout" "$@" >"$work/check-$section.log" 2>&1; then
        echo "$section checks: passed"
    else
        echo "$section checks: failed"
        cat "$work/check-$section.log"
        status=1
    fi
}

# verdicts REPORT VERDICT HOST...: checks/verdicts.yml on REPORT: each HOST has VERDICT, in the
# report and in the summary, as has each host that verdicts_of named since the last verdicts.
verdicts() {
    report_of=$1 verdict_of=$2
    shift 2
    for h in "$@"; do verdicts_of "$h" "$verdict_of"; done
    check verdicts -e "report=$report_of" -e "{\"verdicts\": {${named#, }}}"
    named=""
}
# verdicts_of HOST VERDICT [WORDS]: HOST's verdict, for the next verdicts, with WORDS in its
# message (a text without a double quote or a backslash).
named=""
verdicts_of() {
    named="$named, \"$1\": {\"verdict\": \"$2\", \"words\": [${3:+\"$3\"}]}"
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

# recap HOST COUNTS...: the play's recap for HOST shows each of COUNTS, such as changed=1.
recap() {
    line=$(grep "^$1 *: " "$output" || true)
    name=$1
    shift
    for want in "$@"; do
        case " $line " in
        *" $want "*) ;;
        *) echo "$name: expected $want in the recap, got: $line"; status=1; return ;;
        esac
    done
    echo "$name recap: passed"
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

# A helper that a client leaves behind: it leaves the tool's process group and its parent, and
# keeps the tool's standard output and error open, so that anything that waits for those to
# close would wait for it.
# Its command line names the host, so that the test can find it.
helper="setsid -f sh -c 'while sleep 1; do :; done' $work/helper-of-\$(basename \$(dirname \$0))"

# An sshd of the test's own, on loopback ports, with a user that sudo lets become root and one
# that it refuses; and a port where nothing listens.
start_sshd() {
    mkdir -p "$work/ssh" /run/sshd
    chmod 700 "$work/ssh"
    ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
    ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/id"
    # Three ports that were free a moment ago: one for each sshd, one where nothing listens.
    read -r port port2 closed_port <<PORTS
$(python3 -c '
import socket
held = [socket.socket() for _ in range(3)]
for s in held:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))')
PORTS
    for user in "$sudo_user" "$nosudo_user"; do
        useradd --system --home-dir "$work/home-$user" --create-home --shell /bin/sh "$user"
        mkdir -m 700 "$work/home-$user/.ssh"
        cp "$work/ssh/id.pub" "$work/home-$user/.ssh/authorized_keys"
        chown -R "$user:" "$work/home-$user/.ssh"
        # An account that no password opens, but that a key does.
        usermod -p '*' "$user"
    done
    # One try for the user whom sudo refuses: a wrong password then ends sudo at once, instead of
    # its asking again until its own time-out.
    printf '%s ALL=(root) NOPASSWD: ALL\nDefaults:%s passwd_tries=1\n' "$sudo_user" "$nosudo_user" >"$sudoers.tmp"
    chmod 440 "$sudoers.tmp"
    visudo -c -q -f "$sudoers.tmp"
    mv "$sudoers.tmp" "$sudoers"
    cat >"$work/ssh/sshd_config" <<CONFIG
HostKey $work/ssh/host_key
AuthorizedKeysFile .ssh/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AllowUsers $sudo_user $nosudo_user
MaxStartups 100
Subsystem sftp internal-sftp
CONFIG
    # The hanging host's port has an sshd of its own, whose log is that host's alone.
    /usr/sbin/sshd -f "$work/ssh/sshd_config" -E "$work/ssh/sshd.log" \
        -o "ListenAddress=127.0.0.1:$port" -o "PidFile=$work/sshd.pid"
    /usr/sbin/sshd -f "$work/ssh/sshd_config" -E "$work/ssh/sshd-hangs.log" -o LogLevel=DEBUG1 \
        -o "ListenAddress=127.0.0.1:$port2" -o "PidFile=$work/sshd-hangs.pid"
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        [ ! -s "$work/sshd.pid" ] || [ ! -s "$work/sshd-hangs.pid" ] || break
        sleep 0.2
    done
    ssh_vars="ansible_connection=ssh ansible_host=127.0.0.1 ansible_become_method=sudo"
    ssh_vars="$ssh_vars ansible_ssh_private_key_file=$work/ssh/id"
    ssh_vars="$ssh_vars ansible_ssh_common_args='-F /dev/null -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes'"
    # The hanging host's ssh (not sftp) tells on standard error how each session ended, which
    # Ansible puts in the host's message where the connection fails: a signal to ssh, the end of
    # its shared connection, or the host's own status. Ansible's answer to ssh's errors (a retry
    # for a shared connection that went away) is as for any host.
    logged_ssh_vars="$ssh_vars ansible_ssh_extra_args='-o LogLevel=DEBUG2'"
}

fleet_vars="[all:vars]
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
first=$helper host leaves-helper succeeds
host client-failed fails
host hangs hangs
first=$helper host hangs-with-helper hangs
host says-goodbye says_goodbye
host partial-line partial_line
host crashes crashes
# What a host writes reaches the screen only with its control characters made visible.
first="printf '\\033[2Jwiped\\n' >&2; exit 7" host escapes succeeds
host escapes-log fails
printf 'the log \033]0;retitled\007 line 3\n' >>"$work/escapes-log/kervClient.log"
host busy-named succeeds
: >"$work/busy-named/lock"
chmod 600 "$work/busy-named/lock"
python3 -c '
import ctypes, fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
ctypes.CDLL(None).prctl(15, b"\x1b[2Jholder", 0, 0, 0)
os.close(1)
time.sleep(60)' "$work/busy-named/lock" >"$work/busy-named/holding" &
holder=$!
printf '#!/nonexistent/sh\nexit 0\n' >"$work/no-interpreter-tool"
chmod 755 "$work/no-interpreter-tool"
tool_path=$work/no-interpreter-tool host no-interpreter -
host refused succeeds "setpriv --reuid=$nobody --regid=$(id -g nobody) --clear-groups"
tool_path=$work/nowhere/qvr_provision_tool host not-installed -
tool_path=$work/plain-file host not-executable -
: >"$work/plain-file"
[ -n "$no_client_hosts" ] || host client-missing -
unsafe_hosts ""
if [ -z "$ssh_hosts" ]; then
    start_sshd
    host ssh-provisioned succeeds "" "$ssh_vars ansible_user=$sudo_user ansible_port=$port"
    first=$helper host ssh-hangs-with-helper hangs "" "$logged_ssh_vars ansible_user=$sudo_user ansible_port=$port2"
    host ssh-sudo-refuses succeeds "" "$ssh_vars ansible_user=$nosudo_user ansible_port=$port"
    host ssh-unreachable succeeds "" "$ssh_vars ansible_user=$sudo_user ansible_port=$closed_port"
fi
# A report that the run must replace whole, and whose mode it must not keep.
report=$work/report.jsonl
echo '{"host": "stale"}' >"$report"
chmod 644 "$report"

play fleet.out -e "qvr_report=$report"
# ansible-playbook's status: 4 when a host was unreachable, else 2 when one failed.
expected=4
[ -z "$ssh_hosts" ] || expected=2
[ "$got" = $expected ] || { echo "expected status $expected, as some hosts failed"; status=1; }
# Without the bound the hanging client would hold the play for ever; with it, the play ends a
# little after the bound, while Ansible's own work on the hosts takes the rest.
kill "$holder"
recap provisioned ok=1 changed=1 failed=0
recap client-failed ok=0 changed=0 failed=1
check fleet -e "report=$report"
[ -z "$no_client_hosts" ] || echo "client-missing: $no_client_hosts"
[ -z "$ssh_hosts" ] || echo "ssh hosts: $ssh_hosts"
# Nothing that the run started outlives it (not the tool, not Ansible's wrappers, all of which
# run from files under $work), but the helper of a client that returned: a client may need it.
left=""
for _ in 1 2 3 4 5; do
    # The sshd and the controller's ssh connections, kept open for the next play, are not the
    # hosts' processes.
    left=$(pgrep -a -f "$work" | grep -v -e sshd -e '^[0-9]* ssh: .*\[mux\]$' -e "helper-of-leaves-helper" || true)
    [ -n "$left" ] || break
    sleep 1
done
if [ -n "$left" ]; then
    printf 'left running:\n%s\n' "$left"
    status=1
fi
if pgrep -f "$work/helper-of-leaves-helper" >/dev/null; then
    echo "leaves-helper: passed"
else
    echo "leaves-helper: the helper of a client that returned was ended"
    status=1
fi
pkill -f "$work/helper-of-" || true
[ "$status" = 0 ] || cat "$output"

# --limit to a host that cannot be reached, with qvr_report in the inventory's vars for all: the
# summary still names the host, and the report holds it alone.
if [ -z "$ssh_hosts" ]; then
    before=$status
    sed "s|^\[all:vars\]\$|&\nqvr_report=$report|" "$work/fleet.ini" >"$work/limited.ini"
    inventory=$work/limited.ini
    play unreachable.out --limit ssh-unreachable
    [ "$got" = 4 ] || { echo "expected status 4 for a play of a host that cannot be reached"; status=1; }
    recap ssh-unreachable ok=0 unreachable=1
    check limited -e "report=$report"
    [ "$status" = "$before" ] || cat "$output"
fi

# Bad settings fail each host, naming the setting, before it runs anything there.
inventory=$work/settings.ini
echo "$fleet_vars" >"$inventory"
host bad-settings succeeds
before=$status
# The last, a template with an undefined variable, is the role's action's to refuse.
for setting in qvr_timeout=ten qvr_timeout=0 qvr_timeout=1.5 qvr_provision_tool=bin/qvr_provision_tool \
    'qvr_log_lines={{ log_linez }}'; do
    bad=$(echo "$setting" | tr -c 'A-Za-z0-9_=.\n' -)
    play "bad-$bad.out" -e "$setting" -e "qvr_report=$work/bad-$bad.jsonl"
    [ "$got" = 2 ] || { echo "expected status 2 for $setting"; status=1; }
    recap bad-settings ok=0 changed=0 failed=1
    check bad_setting -e "report=$work/bad-$bad.jsonl setting=${setting%%=*}"
done
[ "$status" = "$before" ] || cat "$output"

# Plays cut short while a host's client hangs: Ctrl-C on the controller (SIGINT to
# ansible-playbook's process group, as a terminal sends it), and an ssh session that the host
# loses. The lock stays held while any process of the run lives: at the first moment that it is
# free, nothing of that host's run is left.
# held_to_the_end NAME: waits for the lock of host NAME to be free, and says what of its run (the
# wrapper and the tool in its folder, its helper) was left running at that moment.
held_to_the_end() {
    for _ in $(seq 900); do
        flock -n "$work/$1/lock" true && break
        sleep 0.1
    done
    left=$(pgrep -a -f "$work/($1/|helper-of-$1\$)" || true)
    if [ -n "$left" ]; then
        printf '%s: left running once the lock was free:\n%s\n' "$1" "$left"
        status=1
    else
        echo "$1: passed"
    fi
}
# cut_short OUTPUT HOST HOW: runs the play on $inventory in a session of its own (its process
# group, $controller), with a bound far off, and once HOST's client is in kervInit, runs HOW;
# notes the play's status.
cut_short() {
    output=$work/$1
    setsid env --default-signal=INT ansible-playbook -i "$inventory" -f 10 -e qvr_timeout=10 "$playbook" >"$output" 2>&1 &
    controller=$!
    for _ in $(seq 600); do
        ! grep -q -F 'kervInit(NULL)' "$work/$2/trace" || break
        sleep 0.1
    done
    eval "$3" || { echo "$2: found nothing to cut short with: $3"; status=1; }
    got=0
    wait "$controller" || got=$?
    echo "$1: ansible-playbook's status $got"
}
inventory=$work/interrupted.ini
echo "$fleet_vars" >"$inventory"
first=$helper host interrupted hangs
before=$status
# shellcheck disable=SC2016 # expanded by cut_short, which sets $controller
cut_short interrupted.out interrupted 'kill -INT "-$controller"'
[ "$got" = 99 ] || { echo "interrupted: expected status 99, as ansible-playbook gives for Ctrl-C"; status=1; }
expect interrupted '[ERROR]: User interrupted execution'
held_to_the_end interrupted
[ "$status" = "$before" ] || cat "$output"
if [ -z "$ssh_hosts" ]; then
    inventory=$work/cut.ini
    echo "$fleet_vars" >"$inventory"
    first=$helper host ssh-cut hangs "" "$ssh_vars ansible_user=$sudo_user ansible_port=$port"
    before=$status
    # The host's side of the session, killed: as when the host loses the connection. OpenSSH 10
    # (Debian 13) names it sshd-session, 9 (Debian 12) sshd.
    # shellcheck disable=SC2016 # expanded by cut_short, as the one above
    cut_short cut.out ssh-cut 'pkill -KILL -f "^sshd(-session)?: $sudo_user"'
    [ "$got" = 4 ] || { echo "ssh-cut: expected status 4, for a host that was lost"; status=1; }
    expect summary 'unreachable (1): ssh-cut'
    held_to_the_end ssh-cut
    [ "$status" = "$before" ] || cat "$output"
fi

# Check mode on a fresh inventory: nothing of a client may run, and no lock is made.
inventory=$work/check.ini
echo "$fleet_vars" >"$inventory"
host check-would-run succeeds
tool_path=$work/nowhere/qvr_provision_tool host check-not-installed succeeds
tool_path=$work/no-interpreter-tool host check-no-interpreter -
[ -n "$no_client_hosts" ] || host check-client-missing -
unsafe_hosts check-
before=$status
play check.out --check -e "qvr_report=$work/check.jsonl"
[ "$got" = 2 ] || { echo "expected status 2 in check mode, as some hosts cannot run"; status=1; }
recap check-would-run ok=1 changed=1 failed=0
recap check-not-installed ok=0 changed=0 failed=1
check check_mode -e "report=$work/check.jsonl"
[ "$status" = "$before" ] || cat "$output"
# A check of a sound fleet fails no host and exits 0, each host counted as changed; then runs
# with qvr_once: a second play changes nothing, qvr_force runs anyway, a new client file runs.
inventory=$work/sound.ini
echo "$fleet_vars" >"$inventory"
host sound-a succeeds
host sound-b succeeds
sound="sound-a sound-b"
if [ -z "$ssh_hosts" ]; then
    host ssh-sound succeeds "" "$ssh_vars ansible_user=$sudo_user ansible_port=$port"
    sound="$sound ssh-sound"
fi
count=$(echo "$sound" | wc -w)
before=$status
# recaps COUNTS...: each sound host's recap shows COUNTS.
recaps() { for h in $sound; do recap "$h" "$@"; done; }
play sound-check.out --check -e "qvr_report=$work/sound-check.jsonl"
[ "$got" = 0 ] || { echo "expected status 0 for a check of a sound fleet, got $got"; status=1; }
recaps ok=1 changed=1 failed=0
# shellcheck disable=SC2086 # the hosts' names
verdicts "$work/sound-check.jsonl" "would run" $sound
# The same from a play file of one's own that imports the collection's play, which
# doc/automation.md gives for a run that must print nothing on standard error: ansible-core 2.14
# warns of a collection's play run by its name, and not of one imported.
printf -- '- name: Provision the QVR firmware\n  ansible.builtin.import_playbook: qvr.provision.provision\n' \
    >"$work/site.yml"
collection_playbook=$playbook playbook=$work/site.yml
play site.out --check
playbook=$collection_playbook
[ "$got" = 0 ] || { echo "expected status 0 for a check of a sound fleet from site.yml, got $got"; status=1; }
recaps ok=1 changed=1 failed=0
expect site.yml "would run ($count): $sound"
if grep -q -e '^\[WARNING\]' -e '^\[DEPRECATION WARNING\]' "$output"; then
    echo "site.yml: ansible-playbook warned: $(grep -e '^\[WARNING\]' -e '^\[DEPRECATION WARNING\]' "$output")"
    status=1
else
    echo "site.yml warnings: passed"
fi
play once-1.out -e qvr_once=true -e "qvr_report=$work/once-1.jsonl"
[ "$got" = 0 ] || { echo "expected status 0 for a sound fleet, got $got"; status=1; }
recaps ok=1 changed=1 failed=0
# shellcheck disable=SC2086 # as above
verdicts "$work/once-1.jsonl" provisioned $sound
runs=$(wc -l <"$work/sound-a/trace")
play once-2.out -e qvr_once=true -e "qvr_report=$work/once-2.jsonl"
[ "$got" = 0 ] || { echo "expected status 0 for a provisioned fleet, got $got"; status=1; }
recaps ok=1 changed=0 failed=0
# shellcheck disable=SC2086 # as above
verdicts "$work/once-2.jsonl" "already provisioned" $sound
[ "$(wc -l <"$work/sound-a/trace")" = "$runs" ] || { echo "qvr_once ran the client again"; status=1; }
play once-force.out -e qvr_once=true -e qvr_force=true -e "qvr_report=$work/once-force.jsonl"
recaps ok=1 changed=1 failed=0
# shellcheck disable=SC2086 # as above
verdicts "$work/once-force.jsonl" provisioned $sound
rm "$work/sound-a/lib/libkervclient.so"
cp "$fixtures/succeeds/libkervclient.so" "$work/sound-a/lib/"
printf '\0' >>"$work/sound-a/lib/libkervclient.so"
chmod 644 "$work/sound-a/lib/libkervclient.so"
play once-new-client.out -e qvr_once=true -e "qvr_report=$work/once-new-client.jsonl"
recap sound-a ok=1 changed=1 failed=0
recap sound-b ok=1 changed=0 failed=0
verdicts_of sound-a provisioned
# shellcheck disable=SC2086 # as above
verdicts "$work/once-new-client.jsonl" "already provisioned" ${sound#sound-a }
check record
[ "$status" = "$before" ] || cat "$output"

# A controller that dies while the client runs: over ssh the module outlives it, lets the tool
# finish and records the outcome; on a local host whose module is killed too, the record says the
# run was cut short. The next play's report says which.
inventory=$work/lost.ini
echo "$fleet_vars" >"$inventory"
first="echo \$\$ >$work/lost-local/began; sleep 3" host lost-local succeeds
lost="lost-local"
if [ -z "$ssh_hosts" ]; then
    first="echo \$\$ >$work/lost-ssh/began; sleep 3" host lost-ssh succeeds "" "$ssh_vars ansible_user=$sudo_user ansible_port=$port"
    lost="$lost lost-ssh"
fi
before=$status
output=$work/lost.out
# Ansible's module files, which a killed module leaves in its TMPDIR, go with the test's folder.
mkdir -m 700 "$work/lost-tmp"
TMPDIR=$work/lost-tmp setsid ansible-playbook -i "$inventory" -f 10 "$playbook" >"$output" 2>&1 &
controller=$!
for _ in $(seq 100); do
    began=0
    for h in $lost; do [ ! -s "$work/$h/began" ] || began=$((began + 1)); done
    [ "$began" != "$(echo "$lost" | wc -w)" ] || break
    sleep 0.2
done
# The local host's module dies with its controller; the ssh host's loses only its connection.
kill -KILL "$(ps -o ppid= -p "$(cat "$work/lost-local/began")")" 2>/dev/null || echo "lost-local: the module was gone early"
kill -KILL -- -"$controller" 2>/dev/null || true
wait "$controller" 2>/dev/null || true
# Until the tools have finished and the module has recorded, the next play would wait for the lock.
for _ in $(seq 100); do
    pgrep -f "$work/lost-" >/dev/null || break
    sleep 0.2
done
play lost-again.out -e "qvr_report=$work/lost.jsonl"
check lost -e "report=$work/lost.jsonl"
[ "$status" = "$before" ] || cat "$work/lost.out" "$output"

# A play whose controller is an ordinary user: without become the module says that the run needs
# root before anything else; a become that sudo refuses on a local host is named as one.
if [ -z "$ssh_hosts" ]; then
    inventory=$work/user.ini
    echo "$fleet_vars" >"$inventory"
    host user-no-become succeeds "" "ansible_connection=local ansible_become=false"
    host user-wrong-password succeeds "" "ansible_connection=local ansible_become_method=sudo ansible_become_password=wrong"
    home=$work/home-$nosudo_user
    # The ssh key, as the controller's user has it.
    install -o "$nosudo_user" -m 600 "$work/ssh/id" "$home/id"
    user_ssh_vars=$(echo "$ssh_vars" | sed "s|$work/ssh/id|$home/id|")
    host ssh-no-become succeeds "" "$user_ssh_vars ansible_user=$sudo_user ansible_port=$port ansible_become=false"
    chmod 644 "$inventory"
    # The user's own copy of the collection: a checkout under /root, as in CI's roots, is root's
    # alone.
    mkdir -p "$work/user-play/ansible_collections/qvr"
    cp -R "$collection" "$work/user-play/ansible_collections/qvr/provision"
    chmod -R a+rX "$work/user-play"
    user_playbook=$work/user-play/ansible_collections/qvr/provision/playbooks/$(basename "$playbook")
    before=$status
    output=$work/user.out
    got=0
    # USER and LOGNAME as a login sets them: Ansible's local connection takes its user from them,
    # and sudo sets them to root when the suite runs through it.
    setpriv --reuid="$nosudo_user" --regid="$(id -g "$nosudo_user")" --init-groups \
        env HOME="$home" USER="$nosudo_user" LOGNAME="$nosudo_user" ANSIBLE_LOCAL_TEMP="$home/tmp" \
        ANSIBLE_COLLECTIONS_PATH="$work/user-play" ansible-playbook -i "$inventory" -f 10 \
        -e "qvr_report=$home/user.jsonl" "$user_playbook" >"$output" 2>&1 || got=$?
    [ "$got" = 2 ] || { echo "expected status 2 from an ordinary user's play, got $got"; status=1; }
    recap user-wrong-password ok=0 failed=1
    verdicts_of user-no-become refused "refused: the module runs as user $nosudo_user (user ID $(id -u "$nosudo_user")), not root; the tool needs the real user ID 0, so run this play with become. Nothing was run."
    verdicts_of ssh-no-become refused "refused: the module runs as user $sudo_user (user ID $(id -u "$sudo_user")), not root;"
    # sudo's own words: 2.14 gives them as the module's standard error, and 2.19's local connection
    # in the failure of its become.
    verdicts_of user-wrong-password "become failed" "sudo: 1 incorrect password attempt"
    verdicts "$home/user.jsonl" -
    [ "$status" = "$before" ] || cat "$output"
fi

# The report's folder and file, and file systems that are full or read-only: in a mount
# namespace of the test's own, so that nothing is left mounted.
inventory=$work/report.ini
echo "$fleet_vars" >"$inventory"
host report-host succeeds
before=$status
mkdir -m 755 "$work/theirs" && chown nobody "$work/theirs"
mkdir -m 777 "$work/anyone"
mkdir -m 1777 "$work/sticky" "$work/sticky-taken"
echo forged >"$work/sticky-taken/report.jsonl" && chown nobody "$work/sticky-taken/report.jsonl"
for row in "theirs:1:$work/theirs belongs to user $nobody" "anyone:1:$work/anyone can be written by others" \
    "sticky-taken:1:$work/sticky-taken/report.jsonl is not a file of this user's" "sticky:0:"; do
    folder=${row%%:*} rest=${row#*:}
    play "report-$folder.out" -e "qvr_report=$work/$folder/report.jsonl"
    [ "$got" = "${rest%%:*}" ] || { echo "report in $folder: expected status ${rest%%:*}, got $got"; status=1; }
    recap report-host ok=1 changed=1 failed=0
    if [ -n "${rest#*:}" ]; then
        expect "report in $folder" "qvr_report: not written: ${rest#*:}"
    else
        expect "report in $folder" "qvr_report: 1 records written to $work/$folder/report.jsonl"
        [ "$(stat -c %a "$work/$folder/report.jsonl")" = 600 ] || { echo "report in $folder: not 0600"; status=1; }
    fi
done
[ "$(cat "$work/sticky-taken/report.jsonl")" = forged ] || { echo "another user's report was replaced"; status=1; }
if unshare --mount --propagation private true 2>/dev/null; then
    mkdir -p "$work/ro" "$work/noinodes" "$work/full"
    lock_file=$work/ro/locks/lock host lock-read-only succeeds
    lock_file=$work/noinodes/locks/lock host lock-no-inodes succeeds
    output=$work/mounts.out
    got=0
    # shellcheck disable=SC2016 # expanded by the shell inside the namespace
    unshare --mount --propagation private sh -c '
        mount -t tmpfs -o ro,mode=0755 tmpfs "$0/ro" &&
        mount -t tmpfs -o size=1m,nr_inodes=4,mode=0755 tmpfs "$0/noinodes" &&
        mount -t tmpfs -o size=64k,mode=0755 tmpfs "$0/full" || exit 99
        i=0
        while touch "$0/noinodes/f$i" 2>/dev/null; do i=$((i + 1)); done
        echo "an old report" >"$0/full/report.jsonl"
        dd if=/dev/zero of="$0/full/filler" bs=4k 2>/dev/null
        ansible-playbook -i "$1" -f 10 -e "qvr_report=$0/full/report.jsonl" "$2"
        status=$?
        [ ! -e "$0/full/report.jsonl" ] || echo "the old report was left"
        exit $status' "$work" "$inventory" "$playbook" >"$output" 2>&1 || got=$?
    [ "$got" = 2 ] || { echo "expected status 2 with hosts whose lock cannot be made, got $got"; status=1; }
    expect lock-read-only "lock-read-only: lock unavailable: its folder $work/ro/locks cannot be made (Read-only file system); the tool was not run on this host."
    expect lock-no-inodes "lock-no-inodes: lock unavailable: its folder $work/noinodes/locks cannot be made (No space left on device)"
    expect full "qvr_report: not written: $work/full/report.jsonl cannot be written (No space left on device); the old report there was removed"
    if grep -q "the old report was left" "$output"; then echo "full: the old report was left"; status=1; fi
else
    echo "read-only and full file systems: skipped: cannot make a mount namespace here"
fi
[ "$status" = "$before" ] || cat "$output"

# No play printed a warning or a deprecation of Ansible's: ansible-core 2.19 warns of much that
# 2.14 let pass, and an operator's play shows none. But one: 2.14 warns "running playbook inside
# collection" before every play of a collection, also one named by its full name (2.19 says so
# only with -v).
warned=$(grep -e '^\[WARNING\]' -e '^\[DEPRECATION WARNING\]' "$work"/*.out |
    grep -v -e ':\[WARNING\]: running playbook inside collection qvr\.provision$' || true)
if [ -z "$warned" ]; then
    echo "warnings: passed"
else
    printf 'warnings: a play printed these:\n%s\n' "$warned"
    status=1
fi

# ansible-doc reads the module and the callback, by their full names, without a warning.
for doc in "qvr.provision.qvr_provision" "-t callback qvr.provision.qvr_summary"; do
    # shellcheck disable=SC2086 # the words of each command
    if ansible-doc $doc >"$work/doc.out" 2>&1 &&
        ! grep -q -e WARNING -e ERROR "$work/doc.out"; then
        echo "ansible-doc $doc: passed"
    else
        echo "ansible-doc $doc:"
        cat "$work/doc.out"
        status=1
    fi
done
if [ "$(find "$collection" -name __pycache__)" = "$caches_before" ]; then
    echo "bytecode: passed"
else
    echo "bytecode: the plays left $(find "$collection" -name __pycache__)"
    status=1
fi
exit $status
