#!/usr/bin/env bash
# The collection's play over a fleet of hosts on this machine (bench/fleet-hosts), each with its
# own network, sshd, /run, /var/lib, /tmp and process table, reached over ssh and become by sudo: one
# group of hosts for each situation. Two plays cut short, one by SIGKILL of the controller and
# one by SIGINT, while their hosts' runs wait at a gate that the test holds: each host's lock
# stays held without the controller, and at the first moment that it is free nothing of that
# host's run is left. Then one play over every host: provisioned (the cut hosts too, whose runs
# went on to the end without their controller), a failing client, a hang with a helper (ended,
# every process of the run gone), a user that sudo refuses, and unreachable hosts. Checks what
# Ansible shows: ansible-playbook's status, each host's recap, the summary's lines and the
# report's records; and that nothing is left behind, also when a check fails.
# Usage: runme.sh [PLAYBOOK TOOL FIXTURE_DIR FLEET_HOSTS]
# PLAYBOOK is playbooks/provision.yml of the collection qvr.provision, FIXTURE_DIR the build's
# tests/fixtures, FLEET_HOSTS the project's bench/fleet-hosts. Run by ansible-test integration,
# with no arguments, the play is that of the collection that ansible-test runs from, and the rest
# is what tests/automation/ansible_test.sh placed in files/ beside this script.
set -euo pipefail
if [ $# = 0 ]; then
    here=$(cd "$(dirname "$0")" && pwd)
    set -- "${ANSIBLE_COLLECTIONS_PATH%%:*}/ansible_collections/qvr/provision/playbooks/provision.yml" \
        "$here/files/qvr_provision_tool" "$here/files/fixtures" "$here/files/fleet-hosts"
fi
[ $# = 4 ] || { echo "usage: runme.sh [PLAYBOOK TOOL FIXTURE_DIR FLEET_HOSTS]" >&2; exit 2; }
playbook=$1 tool=$2 fixtures=$3 fleet_hosts=$4
# Every situation a group of hosts; at least 100 hosts of the fleet in all.
declare -A size=([provisioned]=30 [client_failed]=15 [hangs_with_helper]=15 [sudo_refused]=20
    [cut_by_sigkill]=10 [cut_by_sigint]=10 [unreachable]=5)
situations="provisioned client_failed hangs_with_helper sudo_refused cut_by_sigkill cut_by_sigint"
# The bound on the hanging hosts' runs.
timeout=2

command -v ansible-playbook >/dev/null 2>&1 ||
    { echo "skipped: ansible-playbook is not installed (Debian package ansible-core)"; exit 77; }
[ "$(id -u)" = 0 ] ||
    { echo "skipped: needs root, since each host of the fleet is namespaces, a veth and an sshd of the test's own"; exit 77; }
for program in ip:iproute2 unshare:util-linux nsenter:util-linux flock:util-linux \
    setpriv:util-linux /usr/sbin/sshd:openssh-server sudo:sudo visudo:sudo useradd:passwd; do
    command -v "${program%%:*}" >/dev/null 2>&1 ||
        { echo "skipped: ${program%%:*} is missing (Debian package ${program#*:})"; exit 77; }
done
unshare --net --mount --pid --cgroup --fork true 2>/dev/null ||
    { echo "skipped: cannot make network, mount, PID and cgroup namespaces here"; exit 77; }
# The tool and the clients are where every host sees them, in folders that only root can write,
# outside /run, /var/lib and /tmp, which each host has of its own.
case $(stat -c %U:%A /srv 2>/dev/null) in
root:d????-??-?) ;;
*) echo "skipped: needs a folder /srv of root's that no one else can write, for the fleet's files"; exit 77 ;;
esac

work=$(mktemp -d -p /srv qvr-fleet-test.XXXXXX)
chmod 755 "$work"
status=0 controller='' fleet_pid='' downtick=0 waiters=() fleet_user='' refused_user='' fleet_tag='' host_ns=()
declare -A waiter_of=()
# fail TEXT: one check failed.
fail() { echo "$1"; status=1; }

# Whatever failed, everything that the test started is ended by its ID, the fleet takes down its
# hosts, bridges, users and sudoers file, and the test looks that nothing of it is left.
# shellcheck disable=SC2317 # shellcheck 0.9 does not see that the trap below calls it
cleanup() {
    local rc=$? pid left
    trap '' INT TERM HUP
    set +e
    # A command that failed under set -e, or a signal.
    [ "$rc" = 0 ] || status=1
    [ -z "$controller" ] || kill -KILL -- "-$controller" 2>/dev/null
    for pid in "${waiters[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    # The ssh connections that Ansible keeps open, each ended by the ID of the process that
    # listens on its socket.
    for pid in $(ss -x -l -p | grep -F " $work/home/.ansible/cp/" | sed -n 's/.*,pid=\([0-9]*\),.*/\1/p'); do
        kill "$pid" 2>/dev/null
    done
    # The clock tick now, as the start time of a process started now: a host's PID namespace
    # can end only after this, and the kernel may then give its number to a new namespace.
    downtick=$(sed 's/.*) //' /proc/self/stat | cut -d' ' -f20)
    if [ -n "$fleet_pid" ]; then
        down=$SECONDS
        kill -TERM "$fleet_pid" 2>/dev/null
        wait "$fleet_pid" 2>/dev/null
        echo "the fleet went down in $((SECONDS - down)) s"
    fi
    # The fleet removes its folder last of all that it made.
    [ ! -e "$work/fleet" ] || fail "left behind: the fleet's folder $work/fleet"
    if [ -n "$fleet_user" ]; then
        for i in "$fleet_user" "$refused_user"; do
            ! id "$i" >/dev/null 2>&1 || fail "left behind: the fleet's user $i"
        done
        [ ! -e "/etc/sudoers.d/$fleet_user" ] || fail "left behind: /etc/sudoers.d/$fleet_user"
        left=$(ip -o link show | grep -F ": qf$fleet_tag-" | cut -d: -f2)
        [ -z "$left" ] || fail "left behind: the fleet's links$left"
    fi
    # No process of a host's PID namespace, nor any that names the test's folder. A process
    # started after the fleet went down is in another namespace that got the same number (a fleet
    # of another test beside this one, say): every process of a host's was started before.
    if [ ${#host_ns[@]} -gt 0 ]; then
        left=$(find /proc/[0-9]*/ns/pid -maxdepth 0 -printf '%l %p\n' 2>/dev/null |
            grep -F -f <(printf '%s \n' "${host_ns[@]}") | cut -d/ -f3 |
            while read -r pid; do
                start=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f20)
                [ -z "$start" ] || [ "$start" -gt "$downtick" ] || echo "$pid"
            done)
        [ -z "$left" ] || fail "left behind: processes of the fleet's hosts: $(echo "$left" | tr '\n' ' ')"
    fi
    left=$(pgrep -a -f "$work/" | grep -v "^$$ " || true)
    [ -z "$left" ] || fail "left running: $left"
    rm -rf "$work"
    echo "exit status $status after $SECONDS s"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Ansible insists on a UTF-8 locale, and keeps its own files under HOME. Pipelining: one ssh
# command a host for the module, as an operator of a large fleet runs it; the cut plays run
# without. Ansible's 10 s for ssh and sudo to answer is too short for a hundred hosts on a two-core
# machine that builds packages beside them; the unreachable hosts fail at once either way.
export LC_ALL=C.UTF-8 ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0 \
    HOME="$work/home" ANSIBLE_LOCAL_TEMP="$work/home/tmp" ANSIBLE_HOST_KEY_CHECKING=0 \
    ANSIBLE_PIPELINING=1 ANSIBLE_TIMEOUT=60
mkdir -p "$HOME"
collection=$(cd "$(dirname "$playbook")/.." && pwd)
export ANSIBLE_COLLECTIONS_PATH="${collection%/ansible_collections/qvr/provision}" \
    ANSIBLE_CALLBACKS_ENABLED=qvr.provision.qvr_summary

count=0
for name in $situations; do count=$((count + size[$name])); done
# The fleet's holder reads its standard input until it ends: the test's end, however it ends,
# takes the fleet down.
coproc fleet { exec "$fleet_hosts" "$work/fleet" "$count" 2>"$work/fleet.log"; }
# shellcheck disable=SC2154 # bash sets fleet_PID for the coproc
fleet_pid=$fleet_PID
read -r up <&"${fleet[0]}" || { cat "$work/fleet.log"; fail "the fleet did not come up"; exit 1; }
echo "$up"
fleet_var() { sed -n "s/^$1=//p" "$work/fleet/inventory.ini"; }
fleet_user=$(fleet_var ansible_user)
refused_user=$(fleet_var qvr_fleet_refused_user)
fleet_tag=${fleet_user#qvr-fleet-}
unreachable=$(fleet_var qvr_fleet_unreachable)
declare -A init=()
while read -r name pid; do
    init[$name]=$pid
    host_ns+=("$(readlink "/proc/$pid/ns/pid")")
done <"$work/fleet/pids"

# group NAME CLIENT [FIRST]: the folder of a situation's hosts: the tool, a wrapper that runs
# FIRST and then the tool, the fixture CLIENT and a client's log, and the group's variables.
gate=$work/gate
: >"$gate"
inventory=$work/groups.ini
: >"$inventory"
group() {
    local dir=$work/$1
    mkdir -p "$dir/lib"
    cp "$tool" "$dir/qvr_provision_tool"
    cp "$fixtures/$2/libkervclient.so" "$dir/lib/"
    printf 'the %s log, line 1\nthe %s log, line 2\n' "$1" "$1" >"$dir/kervClient.log"
    printf '#!/bin/sh\n%s\nexec %s "$@"\n' "${3:-}" "$dir/qvr_provision_tool" >"$dir/tool"
    chmod -R a+rX "$dir"
    chmod 755 "$dir/tool"
    printf '[%s:vars]\nqvr_provision_tool=%s\nqvr_library_path=%s\nqvr_kervclient_log=%s\n' \
        "$1" "$dir/tool" "$dir/lib" "$dir/kervClient.log" >>"$inventory"
}
# A helper that the client leaves: out of the tool's process group and its parent's, and
# marking on its host that it ran.
helper="setsid -f sh -c 'echo \$\$ >/run/qvr-fleet-helper; while sleep 1; do :; done'"
group provisioned succeeds
group client_failed fails
group hangs_with_helper hangs "$helper"
echo "qvr_timeout=$timeout" >>"$inventory"
group sudo_refused succeeds
echo "ansible_user=$refused_user" >>"$inventory"
# The cut runs mark on their host that they began, then wait while the test holds the gate.
for name in cut_by_sigkill cut_by_sigint; do
    group "$name" succeeds "echo began >/run/qvr-fleet-began; flock -s $gate true"
done
# The hosts of each group, in the order of the fleet's inventory; the unreachable ones at the
# fleet's address where nothing answers.
declare -A members=()
i=0
for name in $situations; do
    echo "[$name]"
    for ((n = 0; n < size[$name]; n++)); do
        i=$((i + 1))
        echo "host$i"
        members[$name]+=" host$i"
    done
done >>"$inventory"
echo "[unreachable]" >>"$inventory"
for ((n = 1; n <= size[unreachable]; n++)); do
    echo "unreachable$n ansible_host=$unreachable" >>"$inventory"
    members[unreachable]+=" unreachable$n"
done
inventories=(-i "$work/fleet/inventory.ini" -i "$inventory")

# in_host HOST SCRIPT [ARG...]: runs the shell's SCRIPT in HOST's mount namespace, where /run and
# /proc are the host's own, and at the host's root: entering a mount namespace puts a process at
# the namespace's own root, which in a chroot (CI's Debian roots) is not the host's.
in_host() { local h=$1; shift; nsenter -t "${init[$h]}" -m --root --wd=/ -- /bin/sh -c "$@"; }
lock=/run/qvr-provision-tool/lock
# What is left of a run on a host: each process whose environment is a run's (the module gives
# the tool LD_LIBRARY_PATH, one of the groups' folders), with its command line.
# shellcheck disable=SC2016 # expanded by the host's shell
run_left='for f in /proc/[0-9]*/environ; do
    grep -q -z -F "LD_LIBRARY_PATH=$0/" "$f" 2>/dev/null || continue
    p=${f%/environ}; echo "${p#/proc/} $(tr "\0" " " <"$p/cmdline" 2>/dev/null)"
done'

# play OUTPUT [ansible-playbook options]: the play in a session of its own ($controller), in the
# background; finish waits for it and notes its status in got.
play() {
    output=$work/$1
    shift
    setsid env --default-signal=INT ansible-playbook "${inventories[@]}" -f 50 "$@" "$playbook" \
        >"$output" 2>&1 &
    controller=$!
    started=$SECONDS
}
finish() {
    got=0
    wait "$controller" || got=$?
    controller=''
    echo "ansible-playbook $(basename "$output" .out): status $got after $((SECONDS - started)) s"
}

# cut_short NAME SIGNAL STATUS: a play over group NAME whose controller's process group gets
# SIGNAL (as a terminal sends Ctrl-C, or a kill -9 of the session) once every host's run waits
# at the gate; ansible-playbook exits STATUS. Each host's lock must stay held until its run has
# ended, the gate lifted, and at the moment that it is free nothing of the run may be left.
cut_short() {
    local name=$1 h waited=0
    exec {held}>"$gate"
    flock -x "$held"
    # Nothing that the test starts while it holds the gate may keep the gate's file open. Without
    # pipelining, Ansible runs the module on a terminal of its own, which hangs up on the module
    # when the connection goes.
    ANSIBLE_PIPELINING=0 play "$name.out" --limit "$name" {held}>&-
    while ! began "$name" && [ $((waited += 1)) -lt 600 ]; do sleep 0.1; done
    kill "-$2" -- "-$controller" || fail "$name: the play had ended before its controller got SIG$2"
    finish
    [ "$got" = "$3" ] || fail "$name: expected status $3 from ansible-playbook, got $got"
    for h in ${members[$name]}; do
        [ -e "/proc/${init[$h]}/root/run/qvr-fleet-began" ] || { fail "$h: its run never began"; continue; }
        taken=0
        in_host "$h" "flock -n -E 75 $lock true" {held}>&- || taken=$?
        [ "$taken" = 75 ] || fail "$h: its lock was not held while its run went on (flock -n: status $taken)"
        # At the first moment that the lock is free, what is left of the run.
        in_host "$h" "flock -w 60 $lock /bin/sh -c '$run_left' $work" >"$work/$h.left" 2>&1 {held}>&- &
        waiters+=("$!")
        waiter_of[$!]=$h
    done
    exec {held}>&-
    for pid in "${waiters[@]}"; do
        wait "$pid" || echo "(the lock was still held after 60 s)" >>"$work/${waiter_of[$pid]}.left"
    done
    waiters=()
    for h in ${members[$name]}; do
        [ ! -s "$work/$h.left" ] || fail "$h: once its lock was free: $(cat "$work/$h.left")"
        rm -f "$work/$h.left"
        in_host "$h" 'rm -f /run/qvr-fleet-began'
    done
    echo "$name: checked"
}
# began NAME: whether every host of group NAME has begun its run.
began() {
    local h
    for h in ${members[$1]}; do [ -e "/proc/${init[$h]}/root/run/qvr-fleet-began" ] || return 1; done
}
cut_short cut_by_sigkill KILL 137
cut_short cut_by_sigint INT 99
# ansible-core 2.14 puts a space before it.
grep -q -x -E ' ?\[ERROR\]: User interrupted execution' "$work/cut_by_sigint.out" ||
    { fail "cut_by_sigint: no line '[ERROR]: User interrupted execution'"; cat "$work/cut_by_sigint.out"; }

# Every host: the cut ones go on, their last runs recorded as provisioned.
report=$work/report.jsonl
play fleet.out -e "qvr_report=$report"
finish
[ "$got" = 4 ] || fail "fleet: expected status 4 from ansible-playbook, as hosts were unreachable"
for name in $situations unreachable; do echo "$name${members[$name]}"; done >"$work/members"
/usr/bin/python3 - "$work" "$output" "$report" "$unreachable" "$timeout" <<'CHECK' || status=1
import json, re, sys
work, output, report, unreachable, timeout = sys.argv[1:]
members = {line.split()[0]: line.split()[1:] for line in open(work + "/members")}
situation = {h: name for name, hosts in members.items() for h in hosts}
hosts = [h for name in members for h in members[name]]
hosts.sort(key=lambda h: (h.startswith("unreachable"), int(re.sub(r"\D", "", h))))
lines = open(output).read().splitlines()
rows = {}
try:
    for line in open(report):
        row = json.loads(line)
        rows[row["host"]] = row
    order = [json.loads(line)["host"] for line in open(report)]
except (OSError, ValueError, KeyError) as e:
    order = []
    print("report: cannot be read: %s" % e)
problems = []
if order and order != hosts:
    problems.append("report: hosts %s, expected %s" % (order, hosts))

def log(name):
    return "The end of %s/%s/kervClient.log: the %s log, line 1 / the %s log, line 2" % (
        work, name, name, name)

counts = "ok=%d changed=%d unreachable=%d failed=%d skipped=0 rescued=0 ignored=0"
# Each situation: the verdict, the report's rc, the message, the recap.
expected = {
    "provisioned": ("provisioned", 0, "provisioned: the client's kervInit succeeded.", counts % (1, 1, 0, 0)),
    "client_failed": ("client failed", 3, "client failed: the client's kervInit reported an error. "
                      + log("client_failed"), counts % (0, 0, 0, 1)),
    "hangs_with_helper": ("timed out", None, "timed out after %s s: the tool was ended on this host, "
                          "with whatever it had started. %s" % (timeout, log("hangs_with_helper")),
                          counts % (0, 0, 0, 1)),
    "sudo_refused": ("become failed", None, "become failed: Missing sudo password", counts % (0, 0, 0, 1)),
    # Ansible's words before ssh's, which differ with pipelining and between releases.
    "unreachable": ("unreachable", None, ("unreachable: ", ": ssh: connect to host %s port 22: No route "
                                          "to host" % unreachable), counts % (0, 0, 1, 0)),
}
expected["cut_by_sigkill"] = expected["cut_by_sigint"] = expected["provisioned"]
recap = {}
for line in lines[next((i for i, l in enumerate(lines) if l.startswith("PLAY RECAP")), len(lines)):]:
    m = re.match(r"^(\S+)\s+: (ok=.*)$", line)
    if m:
        recap[m.group(1)] = " ".join(m.group(2).split())
summary, messages = [], {}
for h in hosts:
    name = situation[h]
    verdict, rc, message, counts_wanted = expected[name]
    row = rows.get(h, {})
    last = row.get("last_run")
    if name.startswith("cut_by_"):
        # The run that the controller left went on to its end and was recorded.
        if not isinstance(last, dict) or (last.get("verdict"), last.get("rc")) != ("provisioned", 0) or \
                not re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$", str(last.get("started"))):
            problems.append("%s: the cut run's record: %s" % (h, last))
            last = {}
        message += " The last run here, started %s, ended provisioned (exit status 0) after %s s." % (
            last.get("started"), last.get("seconds"))
    elif last is not None:
        problems.append("%s: a last run on a fresh host: %s" % (h, last))
    if recap.get(h) != counts_wanted:
        problems.append("%s: recap %s, expected %s" % (h, recap.get(h), counts_wanted))
    got = (row.get("verdict"), row.get("message"))
    if isinstance(message, tuple):
        said = str(row.get("message"))
        message = said if said.startswith(message[0]) and said.endswith(message[1]) else message
    if got != (verdict, message):
        problems.append("%s: report %s, expected %s" % (h, got, (verdict, message)))
    messages[h] = message
    if rc is not None and row.get("rc") != rc or name == "hangs_with_helper" and not (row.get("rc") or 0) < 0:
        problems.append("%s: rc %s" % (h, row.get("rc")))
    if sorted(row) != ["host", "last_run", "message", "rc", "seconds", "started", "verdict"]:
        problems.append("%s: report keys %s" % (h, sorted(row)))
# The summary: one line for each verdict with its hosts, one for each host that failed with its
# message, and the report's line.
for verdict in sorted(set(v[0] for v in expected.values())):
    named = [h for h in hosts if expected[situation[h]][0] == verdict]
    summary.append("%s (%d): %s" % (verdict, len(named), " ".join(named)))
summary += ["%s: %s" % (h, messages[h]) for h in hosts
            if expected[situation[h]][0] != "provisioned"]
summary.append("qvr_report: %d records written to %s" % (len(hosts), report))
start = next((i for i, l in enumerate(lines) if l.startswith("QVR SUMMARY")), None)
if start is None:
    problems.append("no QVR SUMMARY")
else:
    shown = []
    for line in lines[start + 1:]:
        if line.startswith("PLAY RECAP"):
            break
        if line.strip():
            shown.append(line)
    if shown != summary:
        problems.append("summary:\n  %s\nexpected:\n  %s" % ("\n  ".join(shown), "\n  ".join(summary)))
for p in problems:
    print("fleet: " + p)
print("fleet: %s" % ("failed" if problems else "passed"))
sys.exit(1 if problems else 0)
CHECK

# After the play, on each host of the fleet: its lock free, nothing of its run left, a hanging
# host's helper ended, nothing of Ansible's left in its /tmp; where sudo refused, the module never
# ran.
for name in $situations; do
    for h in ${members[$name]}; do
        # shellcheck disable=SC2016 # expanded by the host's shell
        seen=$(in_host "$h" '[ -e "$1" ] || { echo no lock; exit; }
            flock -n "$1" true || echo lock held
            [ ! -e /run/qvr-fleet-helper ] || echo helper ran
            for f in /tmp/* /tmp/.[!.]*; do [ ! -e "$f" ] || echo "left in /tmp: $f"; done
            '"$run_left" "$work" "$lock")
        want=''
        [ "$name" != sudo_refused ] || want='no lock'
        [ "$name" != hangs_with_helper ] || want='helper ran'
        [ "$seen" = "$want" ] || fail "$h ($name): expected '$want' on the host, got: $seen"
    done
done
echo "hosts after the play: checked"

# No play printed a warning or a deprecation of Ansible's, but the one that ansible-core 2.14
# prints before every play of a collection.
warned=$(grep -e '^\[WARNING\]' -e '^\[DEPRECATION WARNING\]' "$work"/*.out |
    grep -v -e ':\[WARNING\]: running playbook inside collection qvr\.provision$' || true)
[ -z "$warned" ] || fail "warnings: a play printed these: $warned"
[ "$status" = 0 ] || cat "$work/fleet.out"
