# The module ansible_collections/qvr/provision/plugins/modules/qvr_provision.py on a table of host
# situations: each row places a tool (a small script standing in for the tool and its client,
# which the row writes itself), a lock and folders, drives the module's main() in this process as
# ansible-core's own module tests do (utils.py), and checks the verdict, the status, the message,
# what Ansible is told (failed, changed) and what was left running. Rows that need another user,
# a mount namespace or a signal run the module's file as a program, as Ansible runs it on a host.
# Run as root (the module refuses anything that is not root's), through ansible-test units
# (tests/automation/ansible_test.sh units).
from __future__ import absolute_import, division, print_function

import json
import os
import pwd
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

import pytest

__metaclass__ = type

pytest.importorskip("ansible", reason="needs ansible-core (Debian package ansible-core)")
yaml = pytest.importorskip("yaml")

from ansible.module_utils.ansible_release import __version__ as ansible_version  # noqa: E402
from ansible_collections.qvr.provision.plugins.modules import qvr_provision as qvr  # noqa: E402
from ansible_collections.qvr.provision.tests.unit.plugins.modules.utils import answer_of  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# The real tool, for the attack table: QVR_TOOL, or the copy that ansible_test.sh places beside
# this file, since ansible-test passes no variable of its caller's to the tests.
TOOL = os.environ.get("QVR_TOOL") or next(
    (p for p in [os.path.join(HERE, "files", "qvr_provision_tool")] if os.path.isfile(p)), None)
MODULE_FILE = qvr.__file__
BEFORE_2_19 = tuple(int(n) for n in ansible_version.split(".")[:2]) < (2, 19)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root: the module refuses "
                                "locks and folders that are not root's")

USAGE = "Usage: qvr_provision_tool\nInvoke kervclient to provision QVR Fw. Root privilege is required.\n"
MISSING = ("Optional modules libkervclient.so or kervInit() cannot be found.\n"
           "Trusted platform service is unavailable. Refer to README for details.\n")
ERROR = ("Optional modules kervInit() returned error.\nTrusted platform service is unavailable. "
         "Check log in /opt/Orvan/kervClient/log/kervClient.log.\n")


@pytest.fixture
def host():
    """A folder of root's alone under /run (the module refuses anything below /tmp, which all
    can write), with settings that point into it."""
    work = tempfile.mkdtemp(prefix="qvr-module-test.", dir="/run")
    os.chmod(work, 0o755)
    lib = os.path.join(work, "lib")
    os.mkdir(lib, 0o755)
    log = os.path.join(work, "kervClient.log")
    with open(log, "w") as f:
        f.write("".join("log line %d\n" % n for n in range(1, 31)))
    params = dict(qvr_provision_tool=os.path.join(work, "tool"), qvr_timeout=2,
                  qvr_lock_file=os.path.join(work, "locks", "lock"), qvr_library_path=lib,
                  qvr_kervclient_log=log, qvr_log_lines=3,
                  qvr_provision_readme="/usr/share/doc/qvr-provision-tool/",
                  qvr_state_dir=os.path.join(work, "state"), qvr_once=False, qvr_force=False)
    yield work, params
    subprocess.call(["pkill", "-KILL", "-f", work])
    shutil.rmtree(work)


class Clients:
    """Client libraries that the tests build themselves: MARKER's constructor and kervInit each
    leave a file in MARKS, a folder of root's alone, so that a row sees whether root ran it;
    FAILING's kervInit fails; FORKER, a helper that ignores SIGTERM, forks and exits every
    millisecond; NEEDS_DEP needs libqvrdep.so, found through its RUNPATH, DEP_DIR.
    NEEDS_BY_PATH[KIND] needs a marking library by its absolute path, in BY_PATH_DIR[KIND], a
    folder whose name has a space, a byte that is not UTF-8, or a newline. RPATH_TOOL and
    RUNPATH_TOOL stand in for the tool (they dlopen the client and call its kervInit), with a
    DT_RPATH or a DT_RUNPATH that names TOOL_DIR[KIND]."""
    marker = failing = needs_dep = needs_dep_relative = dep_dir = marks = None
    needs_by_path, by_path_dir, tool_dir = {}, {}, {}
    rpath_tool = runpath_tool = forker = None


CLIENTS = Clients()
CLIENT_SOURCE = r"""
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>
static void mark(const char *what)
{
    int fd = open(MARKS "/ran", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd != -1) {
        (void)write(fd, what, 1);
        (void)close(fd);
    }
}
__attribute__((constructor)) static void loaded(void) { mark("l"); }
uint32_t kervInit(const void *arg) { (void)arg; mark("i"); return RESULT; }
"""


@pytest.fixture(scope="session", autouse=True)
def clients():
    if os.geteuid() != 0 or shutil.which("cc") is None:
        yield None
        return
    top = tempfile.mkdtemp(prefix="qvr-module-clients.", dir="/run")
    os.chmod(top, 0o755)
    CLIENTS.marks = os.path.join(top, "marks")
    os.mkdir(CLIENTS.marks, 0o700)
    source = os.path.join(top, "client.c")
    with open(source, "w") as f:
        f.write(CLIENT_SOURCE)
    CLIENTS.dep_dir = os.path.join(top, "dep")
    os.mkdir(CLIENTS.dep_dir, 0o755)
    with open(os.path.join(top, "dep.c"), "w") as f:
        f.write("int qvr_dep(void) { return 0; }\n")

    def cc(*args):
        subprocess.run(["cc", "-shared", "-fPIC", "-o"] + list(args), check=True)

    marks = '-DMARKS="%s"' % CLIENTS.marks
    CLIENTS.marker = os.path.join(top, "marker.so")
    cc(CLIENTS.marker, marks, "-DRESULT=0", source)
    CLIENTS.failing = os.path.join(top, "failing.so")
    cc(CLIENTS.failing, marks, "-DRESULT=1", source)
    cc(os.path.join(CLIENTS.dep_dir, "libqvrdep.so"), os.path.join(top, "dep.c"))
    CLIENTS.needs_dep = os.path.join(top, "needs_dep.so")
    cc(CLIENTS.needs_dep, marks, "-DRESULT=0", source, "-Wl,--no-as-needed",
       "-L" + CLIENTS.dep_dir, "-lqvrdep", "-Wl,-rpath," + CLIENTS.dep_dir)
    # The same, with a RUNPATH relative to /, the folder that the tool runs in.
    CLIENTS.needs_dep_relative = os.path.join(top, "needs_dep_relative.so")
    cc(CLIENTS.needs_dep_relative, marks, "-DRESULT=0", source, "-Wl,--no-as-needed",
       "-L" + CLIENTS.dep_dir, "-lqvrdep", "-Wl,-rpath," + CLIENTS.dep_dir.lstrip("/"))
    # Libraries needed by their path, in folders with names that text splits or decodes wrongly.
    with open(os.path.join(top, "marking_dep.c"), "w") as f:
        f.write(CLIENT_SOURCE.replace("uint32_t kervInit", "uint32_t qvr_unused"))
    for kind, name in (("space", b"user dir"), ("not UTF-8", b"user\xff"), ("newline", b"user\nx")):
        folder = os.path.join(os.fsencode(top), b"by-path", name)
        os.makedirs(folder, 0o755)
        dep = os.path.join(folder, b"libqvrabs.so")
        cc(dep, marks, "-DRESULT=0", os.path.join(top, "marking_dep.c"))
        CLIENTS.by_path_dir[kind] = folder
        CLIENTS.needs_by_path[kind] = os.path.join(top, "needs-%s.so" % kind.replace(" ", "-"))
        cc(CLIENTS.needs_by_path[kind], marks, "-DRESULT=0", source, "-Wl,--no-as-needed", dep)
    # Tools of their own, whose search for the client starts in a folder that a row gives away.
    with open(os.path.join(top, "tool.c"), "w") as f:
        f.write(TOOL_SOURCE)
    for kind, tags in (("rpath", "--disable-new-dtags"), ("runpath", "--enable-new-dtags")):
        CLIENTS.tool_dir[kind] = os.path.join(top, kind)
        os.mkdir(CLIENTS.tool_dir[kind], 0o755)
        tool = os.path.join(top, kind + "-tool")
        subprocess.run(["cc", "-o", tool, os.path.join(top, "tool.c"), "-ldl", "-Wl," + tags,
                        "-Wl,-rpath," + CLIENTS.tool_dir[kind]], check=True)
        setattr(CLIENTS, kind + "_tool", tool)
    with open(os.path.join(top, "forker.c"), "w") as f:
        f.write(FORKER_SOURCE)
    CLIENTS.forker = os.path.join(top, "forker")
    subprocess.run(["cc", "-o", CLIENTS.forker, os.path.join(top, "forker.c")], check=True)
    yield CLIENTS
    shutil.rmtree(top)


# Each generation adds a byte to the file ARGV[1]: a file that still grows shows that the helper
# lives, which no look at /proc can be sure to see. It stops once the file ARGV[2] exists, so that
# a test can end it where the module did not. It ignores SIGTERM, as a daemon may: the SIGTERM
# that the module first sends to the run's list of processes nearly always finds it asleep
# between two forks, and then no row would see whether each way of ending a run kills it.
FORKER_SOURCE = r"""
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
int main(int argc, char **argv)
{
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    signal(SIGTERM, SIG_IGN);
    for (;;) {
        usleep(1000);
        if (access(argv[2], F_OK) == 0)
            _exit(0);
        (void)write(fd, "x", 1);
        if (fork() != 0)
            _exit(0);
    }
}
"""
TOOL_SOURCE = r"""
#include <dlfcn.h>
#include <stdint.h>
int main(void)
{
    void *client = dlopen("libkervclient.so", RTLD_NOW);
    uint32_t (*init)(const void *) = client ? (uint32_t(*)(const void *))dlsym(client, "kervInit") : 0;
    return init ? (init(0) ? 3 : 0) : 2;
}
"""


def give_away(uid, folder, client=None):
    """Makes FOLDER and every file in it the user's, with a copy of CLIENT as the user's
    libkervclient.so there; sound_host gives them back to root."""
    if client:
        shutil.copy(client, os.path.join(folder, b"libkervclient.so" if isinstance(folder, bytes)
                                         else "libkervclient.so"))
    GIVEN.append(folder)
    for path in [folder] + [os.path.join(folder, name) for name in os.listdir(folder)]:
        os.chown(path, uid, -1)


GIVEN = []


def place_tool(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


# The verdicts that leave a host ok, each with whether it changed the host, as doc/automation.md
# gives them: every other verdict fails the host.
OK_VERDICTS = {"provisioned": True, "would run": True, "already provisioned": False}


def run(params, check=False):
    """The module's main() on PARAMS (in check mode with CHECK), as Ansible would call it; gives
    its answer, whose failed and changed must be what its verdict tells Ansible, and the time."""
    started = time.monotonic()
    answer = answer_of(qvr.main, dict(params, _ansible_check_mode=check))
    took = time.monotonic() - started
    verdict = answer["verdict"]
    # failed must be there, false included: the controller would set it from rc otherwise.
    told = (answer.get("failed"), answer.get("changed", False))
    assert told == (verdict not in OK_VERDICTS, OK_VERDICTS.get(verdict, False)), answer
    return answer, took


def printf(text):
    return "printf '%s' >&2" % text.replace("\n", "\\n")


# name, the tool's script (None: no tool at all), expected verdict, rc, words of the message.
RUNS = [
    ("success", "exit 0", "provisioned", 0, "provisioned"),
    ("refused", printf(USAGE) + "; exit 1", "refused", 1, "run this play with become"),
    ("client missing", printf(MISSING) + "; exit 2", "client missing", 2,
     'See "Troubleshooting a missing client" in the README in /usr/share/doc/qvr-provision-tool/.'),
    ("client failed", printf(ERROR) + "; exit 3", "client failed", 3,
     "kervClient.log: log line 28 / log line 29 / log line 30"),
    ("client failed after an unfinished line", printf("client: half a line" + ERROR) + "; exit 3",
     "client failed", 3, "reported an error"),
    ("status 3 without the tool's text", "echo 'client: bye' >&2; exit 3", "client exited", 3,
     "exit status 3 without the tool's message"),
    ("the tool's text with another status", printf(ERROR) + "; exit 2", "client exited", 2,
     "exit status 2"),
    ("status 2 on standard output only", printf(MISSING).replace(">&2", "") + "; exit 2",
     "client exited", 2, "exit status 2"),
    ("a crash", "kill -SEGV $$", "killed by a signal", -11, "signal 11 ended the tool"),
    ("a shell between that passes a signal on", "exit 137", "killed by a signal", 137, "signal 9"),
    ("a status that the tool never gives", "echo odd >&2; exit 7", "unexpected", 7,
     "exit status 7, which the tool never gives: odd"),
    ("no tool", None, "not installed", None, "could not be started (No such file or directory)"),
    ("a hang", "exec sleep 60", "timed out", -15, "timed out after 2 s"),
    ("a hang that ignores SIGTERM", "trap '' TERM; sleep 60; sleep 60", "timed out", -9,
     "with whatever it had started"),
]


@pytest.mark.parametrize("name,script,verdict,rc,words", RUNS, ids=[r[0] for r in RUNS])
def test_run(host, name, script, verdict, rc, words):
    work, params = host
    if script is not None:
        place_tool(params["qvr_provision_tool"], script)
    result, took = run(params)
    assert (result["verdict"], result["rc"]) == (verdict, rc), result
    assert result["msg"].startswith(verdict + ":") or result["msg"].startswith(verdict + " ")
    assert words in result["msg"]
    assert not subprocess.call(["pgrep", "-f", work], stdout=subprocess.DEVNULL) == 0, \
        "left running: " + subprocess.run(["pgrep", "-a", "-f", work], capture_output=True,
                                          text=True, check=False).stdout


def test_not_executable(host):
    work, params = host
    with open(params["qvr_provision_tool"], "w") as f:
        f.write("not a program\n")
    os.chmod(params["qvr_provision_tool"], 0o644)
    result, dummy = run(params)
    assert result["verdict"] == "not executable", result
    os.chmod(params["qvr_provision_tool"], 0o755)
    assert run(params)[0]["verdict"] == "not executable"  # no #! line: ENOEXEC


def helper_of(work, name):
    """A helper that leaves the tool's process group and parent, and keeps its output open; it
    makes WORK/helper-NAME.up once it runs. A text without a double quote or a dollar sign, so
    that a shell can be given it in double quotes."""
    return "setsid -f sh -c ': >%s/helper-%s.up; while sleep 1; do :; done' %s/helper-%s" % (
        work, name, work, name)


def test_helper_left_by_a_client_that_returned(host):
    work, params = host
    # Returns once its helper runs, as a client returns once the daemon that it started is up: a
    # helper still between fork and exec has no command line yet for pgrep to find.
    place_tool(params["qvr_provision_tool"], "%s; until [ -e %s/helper-ok.up ]; do sleep 0.01; done; "
               "exit 0" % (helper_of(work, "ok"), work))
    result, took = run(params)
    assert result["verdict"] == "provisioned"
    # The helper holds the tool's output: a run that waited for that would have timed out.
    assert subprocess.call(["pgrep", "-f", work + "/helper-ok"], stdout=subprocess.DEVNULL) == 0, \
        "a helper of a client that returned was ended"


def test_helpers_of_a_client_that_hangs(host):
    work, params = host
    # Two levels of helpers, each detached from the one that started it.
    place_tool(params["qvr_provision_tool"], '%s; setsid -f sh -c "%s; sleep 60"; exec sleep 60' % (
        helper_of(work, "one"), helper_of(work, "two")))
    result, took = run(params)
    assert result["verdict"] == "timed out"
    assert [os.path.exists("%s/helper-%s.up" % (work, n)) for n in ("one", "two")] == [True, True]
    time.sleep(0.2)
    assert subprocess.call(["pgrep", "-f", work], stdout=subprocess.DEVNULL) != 0, \
        "left running: " + subprocess.run(["pgrep", "-a", "-f", work], capture_output=True,
                                          text=True, check=False).stdout


def running(work, but=()):
    """The processes whose command line names WORK, but those of BUT."""
    found = subprocess.run(["pgrep", "-a", "-f", work], capture_output=True, text=True, check=False).stdout
    return "".join(line + "\n" for line in found.splitlines() if int(line.split()[0]) not in but)


def looping(work, name):
    """A command that runs until it is killed, and whose command line names WORK."""
    return "sh -c 'while sleep 1; do :; done' %s/%s" % (work, name)


def args_file(work, params):
    """PARAMS in a file that anyone can read, as Ansible's wrapper gives a module its arguments."""
    args = os.path.join(work, "args.json")
    with open(args, "w") as f:
        json.dump({"ANSIBLE_MODULE_ARGS": params}, f)
    os.chmod(args, 0o644)
    return args


def module_process(work, params, prefix=(), **kwargs):
    """The module as Ansible starts it on a host: its file run as a program (through the command
    PREFIX), its arguments in a file; standard output, the result, is a pipe."""
    return subprocess.Popen(list(prefix) + [sys.executable, MODULE_FILE, args_file(work, params)],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, **kwargs)


def answer_of_program(got):
    """The answer of the module run as a program: JSON on standard output, and exit status 1
    where it failed the host, else 0."""
    answer = json.loads(got.stdout)
    assert got.returncode == (1 if answer.get("failed") else 0), (got.returncode, got.stderr)
    return answer


def at_default(*signals):
    """A command prefix that starts the module with SIGNALS at their default, as sshd starts a
    session's commands, whatever the test's caller left ignored: a shell's background job ignores
    SIGINT and SIGQUIT, and the module keeps ignored what it was given ignored."""
    return ("env", "--default-signal=" + ",".join(signum.name[3:] for signum in signals))


def wait_for(path):
    for dummy in range(1000):
        if os.path.exists(path):
            return
        time.sleep(0.01)
    raise AssertionError("%s was never made" % path)


@pytest.mark.parametrize("signum,ends", [(signal.SIGINT, False), (signal.SIGHUP, False),
                                         (signal.SIGTERM, True), (signal.SIGQUIT, True)],
                         ids=["SIGINT", "SIGHUP", "SIGTERM", "SIGQUIT"])
def test_a_signal_to_the_module_never_frees_the_lock_before_the_run_is_over(host, signum, ends):
    """Ctrl-C on the controller, a lost connection, a stop: whatever comes while the tool runs, no
    process of the run outlives the lock. SIGTERM and SIGQUIT end the run at once, and then the
    module by that signal; SIGINT and SIGHUP are outlived, and the run ends at its bound."""
    work, params = host
    params["qvr_timeout"] = 3
    place_tool(params["qvr_provision_tool"], "%s; touch %s/started; exec %s" % (
        helper_of(work, "signalled"), work, looping(work, "tool")))
    module = module_process(work, params, at_default(signum))
    try:
        wait_for(work + "/started")
        module.send_signal(signum)
        # The first moment that another run can take the lock, none of this one's is left.
        while subprocess.call(["flock", "-n", params["qvr_lock_file"], "true"]) != 0:
            time.sleep(0.005)
        left = running(work, but=[module.pid])
        out = module.communicate()[0]
    finally:
        module.kill()
        module.wait()
    assert left == "", "left running once the lock was free:\n" + left
    if ends:
        assert module.returncode == -signum
    else:
        assert json.loads(out)["verdict"] == "timed out"


# How each way of holding a run together is told that this host cannot give it.
GROUP_REASONS = {
    "systemd-run": "systemd does not manage this host, or its systemd-run does not work",
    "cgroup.kill": "no cgroup v2 with cgroup.kill is mounted here where this process can write",
    "freeze-then-kill": "",
}


# The module's main() with its run held together by the one way ARGV[2] alone, in a process of
# its own, so that it can run in a mount namespace of its own, its arguments in the file ARGV[3];
# status 77 where this host cannot give that way.
RUN_WITH_ONE_GROUP = r"""
import importlib.util, json, sys
found = importlib.util.spec_from_file_location("qvr_provision", sys.argv[1])
qvr = importlib.util.module_from_spec(found)
found.loader.exec_module(qvr)
with open(sys.argv[3]) as f:
    params = json.load(f)["ANSIBLE_MODULE_ARGS"]
kind = next(g for g in qvr.GROUPS if g.method == sys.argv[2])
try:
    kind(params["qvr_timeout"]).discard()
except qvr.Group.Unavailable:
    sys.exit(77)
qvr.GROUPS = (kind,)
sys.argv = [sys.argv[1], sys.argv[3]]
qvr.main()
"""

# A root entered with /proc and /sys alone, as CI's fresh roots are, has no cgroup file system
# mounted: there the module runs where cgroup2 is mounted at /sys/fs/cgroup, as on a booted host,
# in a mount namespace of its own, which leaves this machine's mounts as they are. Such a root
# may have a PID namespace of its own and yet share its cgroup with the machine's processes: the
# module runs in a cgroup of the test's own, so that no module's sweep of the runs that an earlier
# module left, which knows the processes of its own PID namespace alone, ends another's run.
MOUNTED_CGROUP2 = ["unshare", "--mount", "--propagation", "private", "sh", "-c", r"""
mount -t cgroup2 cgroup2 /sys/fs/cgroup || exit
own=/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup) test=qvr-module-test.$$
mkdir "$own/$test" && echo $$ >"$own/$test/cgroup.procs" || exit
"$@"
status=$?
echo $$ >"$own/cgroup.procs" && rmdir "$own/$test"
exit $status""", "sh"]


@pytest.mark.parametrize("method", GROUP_REASONS)
def test_a_helper_that_forks_and_exits_every_millisecond_is_ended(host, clients, method):
    """A helper whose process ID changes every millisecond outruns any list of processes: each
    way of holding the run together ends it with the rest at the bound."""
    work, params = host
    if clients is None:
        pytest.skip("needs cc, to build the helper")
    prefix, where = [], ""
    if method == "cgroup.kill" and qvr.own_cgroup_folder() is None:
        probe = subprocess.run(MOUNTED_CGROUP2 + ["true"], capture_output=True, text=True,
                               check=False)
        if probe.returncode != 0:
            pytest.skip("%s: %s, and cgroup2 cannot be mounted in a mount namespace: %s" % (
                method, GROUP_REASONS[method], (probe.stderr.strip() + "\n").splitlines()[0]))
        prefix, where = MOUNTED_CGROUP2, ", nor with cgroup2 mounted at /sys/fs/cgroup"
    beats = work + "/beats"
    place_tool(params["qvr_provision_tool"], "setsid -f %s %s %s/stop; exec %s" % (
        CLIENTS.forker, beats, work, looping(work, "tool")))
    try:
        # A module that never returns fails the row instead of holding up the suite.
        got = subprocess.run(prefix + [sys.executable, "-c", RUN_WITH_ONE_GROUP, MODULE_FILE,
                                       method, args_file(work, params)], capture_output=True,
                             text=True, timeout=60, check=False)
        if got.returncode == 77:
            pytest.skip("%s: %s%s" % (method, GROUP_REASONS[method], where))
        result = answer_of_program(got)
        grown = os.path.getsize(beats)
        time.sleep(0.3)
        grown = os.path.getsize(beats) - grown
    finally:
        open(work + "/stop", "w").close()
        time.sleep(0.01)
    assert grown == 0, "the helper lived on after the bound, %d generations in 0.3 s" % grown
    assert running(work) == ""
    assert (result["verdict"], result["run_group"]) == ("timed out", method), result


def test_freeze_then_kill_signals_no_group_once_its_number_may_be_another_s(monkeypatch):
    """Where the host gives no cgroup, the run is ended through its process groups too. Once a
    group's last member is reaped, the kernel may give its number to a process anywhere on the
    host: the module's /proc is scripted here, a table for each time it reads it, so that the
    number of the helper's group comes back as a daemon of another's while the run is ended."""
    me, pgrp, tool, helper = os.getpid(), os.getpgrp(), 4000001, 4000002
    running = {me: (1, "R", pgrp), tool: (me, "S", tool), helper: (tool, "S", helper)}
    helper_reaped = {me: (1, "R", pgrp), tool: (me, "T", tool)}
    number_reused = dict(helper_reaped)
    number_reused[helper] = (1, "S", helper)
    tables = [running, helper_reaped]
    reads, signalled = [], []

    def read_proc():
        reads.append(None)
        return tables[len(reads) - 1] if len(reads) <= len(tables) else number_reused

    monkeypatch.setattr(qvr, "process_table", read_proc)
    monkeypatch.setattr(qvr, "reap_below", lambda proc: None)
    monkeypatch.setattr(qvr.time, "sleep", lambda seconds: None)
    monkeypatch.setattr(qvr.os, "killpg", lambda group, signum: signalled.append(
        ("group", group, signum, len(reads))))
    monkeypatch.setattr(qvr.os, "kill", lambda pid, signum: signalled.append(
        ("process", pid, signum, len(reads))))
    qvr.FrozenTree(5).end(None)
    monkeypatch.undo()
    after_reuse = [s for s in signalled if s[1] == helper and s[3] > len(tables)]
    assert after_reuse == [], "signalled another's process group: %s" % after_reuse
    # Stopped in the pass that saw it and the one after, which a child it left may be born into.
    assert [s[3] for s in signalled if s[:3] == ("group", helper, signal.SIGSTOP)] == [1, 2]
    assert ("group", tool, signal.SIGKILL) in [s[:3] for s in signalled]


FILL_TMP_THEN_RUN = r"""
import runpy, subprocess, sys, tempfile
# As Ansible's wrapper does, which unpacks the module into a folder of the temporary folder: a
# folder chosen while /tmp had room, which the user then fills.
tempfile.gettempdir()
subprocess.run(["setpriv", "--reuid=" + sys.argv[1], "--regid=65534", "--clear-groups", "sh", "-c",
                "cat /dev/zero >/tmp/fill"], stderr=subprocess.DEVNULL)
assert subprocess.run(["df", "--output=avail", "/tmp"], capture_output=True,
                      text=True).stdout.split()[-1] == "0"
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def test_a_full_tmp_does_not_change_the_verdict(host, user):
    """An ordinary user fills /tmp (a tmpfs of the test's own, in a mount namespace) while the
    module runs: the tool's text still reaches it, so a failed client is not reported as one that
    exited."""
    work, params = host
    place_tool(params["qvr_provision_tool"], printf(ERROR) + "; exit 3")
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True, text=True, check=False)
    if probe.returncode != 0:
        pytest.skip("cannot make a mount namespace here: " + probe.stderr.strip())
    args = os.path.join(work, "args.json")
    with open(args, "w") as f:
        json.dump({"ANSIBLE_MODULE_ARGS": params}, f)
    got = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                          'mount -t tmpfs -o size=256k,mode=1777 qvr-full-tmp /tmp && exec "$@"',
                          "sh", sys.executable, "-c", FILL_TMP_THEN_RUN, str(user), MODULE_FILE,
                          args], capture_output=True, text=True, env={"PATH": os.environ["PATH"]}, check=False)
    assert got.returncode == 1, got.stderr
    result = json.loads(got.stdout)
    assert (result["verdict"], result["rc"]) == ("client failed", 3), result


def test_the_output_is_kept_in_bounded_memory(host):
    """256 MiB of client output: the result keeps its first and last 32 KiB and counts the rest,
    and the module never holds more than a little of it."""
    work, params = host
    params["qvr_timeout"] = 60
    size = 256 * 1024 * 1024
    place_tool(params["qvr_provision_tool"], "printf FIRST; head -c %d /dev/zero | tr '\\0' x; "
               "printf LAST; %s; exit 3" % (size, printf(ERROR)))
    module = module_process(work, params)
    out = module.stdout.read()
    dummy, status, usage = os.wait4(module.pid, 0)
    module.returncode = os.waitstatus_to_exitcode(status)
    result = json.loads(out)
    assert (result["verdict"], result["rc"]) == ("client failed", 3), result
    kept = qvr.KEEP_HEAD + qvr.KEEP_TAIL
    expected = ("FIRST%s\n[... %d bytes left out: the module keeps the first 32 KiB and the last "
                "32 KiB ...]\n%sLAST" % ("x" * (qvr.KEEP_HEAD - 5), size + 9 - kept,
                                         "x" * (qvr.KEEP_TAIL - 4)))
    assert result["stdout"] == expected
    assert usage.ru_maxrss < 128 * 1024, "the module held %d KiB" % usage.ru_maxrss


MANY_DESCRIPTORS = ("import os, sys, time\nfd = os.open('/dev/null', os.O_RDONLY)\n"
                    "for _ in range(int(sys.argv[1])):\n    os.dup(fd)\n"
                    "print('ready', flush=True)\ntime.sleep(60)\n")


def test_busy_reads_the_descriptors_of_the_lock_holders_alone(host, user, monkeypatch):
    """An ordinary user's processes with many descriptors cost the holder search nothing: it reads
    the descriptors of the process that /proc/locks names and of those below it, which inherited
    the lock (flock(1)'s child here), and no other's."""
    work, params = host
    params["qvr_timeout"] = 1
    place_tool(params["qvr_provision_tool"], "touch %s/ran; exit 0" % work)
    lock = lock_file_of(params, 0o600, 0o700)
    crowd = [subprocess.Popen(["setpriv", "--reuid=%d" % user, "--regid=65534", "--clear-groups",
                               sys.executable, "-c", MANY_DESCRIPTORS, "900"],
                              stdout=subprocess.PIPE, start_new_session=True) for dummy in range(3)]
    holder = subprocess.Popen(["flock", lock, "sleep", "60"], start_new_session=True)
    read = []

    def noting(real):
        def look(path="."):
            read.append(os.fsdecode(path))
            return real(path)
        return look

    try:
        assert [c.stdout.readline() for c in crowd] == [b"ready\n"] * 3
        while not qvr.lock_holders(os.stat(lock)):
            time.sleep(0.05)
        monkeypatch.setattr(qvr.os, "scandir", noting(os.scandir))
        monkeypatch.setattr(qvr.os, "listdir", noting(os.listdir))
        result, dummy = run(params)
        monkeypatch.undo()
        sleep = [pid for pid, command, dummy in qvr.lock_holders(os.stat(lock)) if command == "sleep"]
    finally:
        monkeypatch.undo()
        for proc in crowd + [holder]:
            os.killpg(proc.pid, 9)
            proc.wait()
    assert result["verdict"] == "busy", result
    assert "pid %d (sleep, user root)" % sleep[0] in result["msg"], result["msg"]
    crowd_read = [path for path in read for c in crowd if path.startswith("/proc/%d/" % c.pid)]
    assert crowd_read == [], "read the descriptors of processes that hold no lock"
    assert not os.path.exists(work + "/ran")


def test_environment(host):
    work, params = host
    place_tool(params["qvr_provision_tool"], "env > %s/env; exit 0" % work)
    os.environ["LD_PRELOAD"] = "/nonexistent/preload.so"
    try:
        assert run(params)[0]["verdict"] == "provisioned"
    finally:
        del os.environ["LD_PRELOAD"]
    with open(os.path.join(work, "env")) as f:
        names = sorted(line.split("=", 1)[0] for line in f.read().splitlines())
    assert [n for n in names if n not in ("PWD", "SHLVL", "_")] == ["LD_LIBRARY_PATH", "PATH"]


def test_busy(host):
    work, params = host
    place_tool(params["qvr_provision_tool"], "touch %s/ran; exit 0" % work)
    assert run(params)[0]["verdict"] == "provisioned"  # makes the lock
    lock_mode = stat.S_IMODE(os.stat(params["qvr_lock_file"]).st_mode)
    folder_mode = stat.S_IMODE(os.stat(os.path.dirname(params["qvr_lock_file"])).st_mode)
    assert (lock_mode, folder_mode) == (0o600, 0o700)
    os.unlink(os.path.join(work, "ran"))
    # Root's flock(1) takes it and leaves it to its child: the holder named is the child.
    holder = subprocess.Popen(["flock", params["qvr_lock_file"], "sleep", "60"],
                              start_new_session=True)
    try:
        while not qvr.lock_holders(os.stat(params["qvr_lock_file"])):
            time.sleep(0.05)
        result, took = run(params)
        sleep = [pid for pid, command, dummy in qvr.lock_holders(os.stat(params["qvr_lock_file"]))
                 if command == "sleep"]
    finally:
        os.killpg(holder.pid, 9)
        holder.wait()
    assert result["verdict"] == "busy", result
    assert "held %s for 2 s" % params["qvr_lock_file"] in result["msg"]
    assert "pid %d (sleep, user root)" % sleep[0] in result["msg"], result["msg"]
    assert not os.path.exists(os.path.join(work, "ran"))


# name, how the row changes the host, verdict, the reason that the message gives ({w}: the folder).
UNSAFE = [
    ("lock folder open to all", lambda w, p: os.chmod(w, 0o1777), "unsafe lock file",
     "{w} is writable by others"),
    ("lock folder writable by its group", lambda w, p: os.chmod(w, 0o775), "unsafe lock file",
     "{w} is writable by its group"),
    ("lock folder of another user", lambda w, p: os.chown(w, 65534, -1), "unsafe lock file",
     "{w} is not owned by root"),
    ("lock a symbolic link",
     lambda w, p: (os.mkdir(w + "/locks", 0o700), os.symlink(w + "/elsewhere", w + "/locks/lock")),
     "unsafe lock file", "{w}/locks/lock is a symbolic link"),
    ("lock that others can open",
     lambda w, p: (os.mkdir(w + "/locks", 0o755), open(w + "/locks/lock", "w").close(),
                   os.chmod(w + "/locks/lock", 0o644)),
     "unsafe lock file", "{w}/locks/lock can be opened by others"),
    ("lock of another user",
     lambda w, p: (os.mkdir(w + "/locks", 0o700), open(w + "/locks/lock", "w").close(),
                   os.chown(w + "/locks/lock", 65534, -1)),
     "unsafe lock file", "{w}/locks/lock is not owned by root"),
    ("library folder open to all", lambda w, p: os.chmod(w + "/lib", 0o777), "unsafe library path",
     "{w}/lib is writable by others"),
    ("library path with an empty element",
     lambda w, p: p.update(qvr_library_path=p["qvr_library_path"] + "::/usr/lib"),
     "unsafe library path",
     "an empty element in qvr_library_path {w}/lib::/usr/lib names the current folder"),
    ("library path with a relative element",
     lambda w, p: p.update(qvr_library_path="lib"), "unsafe library path",
     "lib in qvr_library_path is not an absolute path"),
    ("library path with a ;",
     lambda w, p: p.update(qvr_library_path=w + "/lib;" + w + "/open"), "unsafe library path",
     "qvr_library_path {w}/lib;{w}/open has a ;, where the loader splits it too"),
    ("library path with a $ token",
     lambda w, p: p.update(qvr_library_path=w + "/$LIB"), "unsafe library path",
     "qvr_library_path {w}/$LIB has a $, which the loader expands ($ORIGIN, $LIB, $PLATFORM)"),
    ("library folder through a link into a folder open to all",
     lambda w, p: (os.mkdir(w + "/open"), os.chmod(w + "/open", 0o1777), os.mkdir(w + "/open/lib"),
                   os.symlink(w + "/open/lib", w + "/linked"),
                   p.update(qvr_library_path=w + "/linked")),
     "unsafe library path", "{w}/open is writable by others"),
    ("a missing tool in a folder of another user",
     lambda w, p: (os.mkdir(w + "/bin"), os.chown(w + "/bin", 65534, -1),
                   p.update(qvr_provision_tool=w + "/bin/tool")),
     "unsafe tool", "{w}/bin is not owned by root"),
    ("folder with an ACL entry that lets group root write",
     lambda w, p: os.setxattr(w, qvr.ACL_XATTR, acl_blob(0, 7, tag=0x08)), "unsafe lock file",
     "{w} has an ACL entry that lets group 0 write to it"),
    ("lock with a second hard link",
     lambda w, p: (os.mkdir(w + "/locks", 0o700), open(w + "/locks/lock", "w").close(),
                   os.chmod(w + "/locks/lock", 0o600), os.link(w + "/locks/lock", w + "/other")),
     "unsafe lock file", "{w}/locks/lock has 2 hard links, not 1"),
]


@pytest.mark.parametrize("check", [False, True], ids=["run", "check mode"])
@pytest.mark.parametrize("name,change,verdict,reason", UNSAFE, ids=[r[0] for r in UNSAFE])
def test_unsafe(host, name, change, verdict, reason, check):
    work, params = host
    place_tool(params["qvr_provision_tool"], "touch %s/ran; exit 0" % work)
    change(work, params)
    result, dummy = run(params, check)
    assert result["verdict"] == verdict, result
    assert result["msg"] == "%s: %s; the tool was not run on this host." % (
        verdict, reason.format(w=work))
    assert not os.path.exists(work + "/ran")
    assert not os.path.exists(work + "/elsewhere")


# name, how the row makes the host, verdict, words of the message.
CHECKS = [
    ("a tool and a client", lambda w, p: shutil.copy(CLIENTS.marker, w + "/lib/libkervclient.so"),
     "would run", "would run: client at {w}/lib/libkervclient.so; nothing was run."),
    ("a tool and no client", lambda w, p: p.update(qvr_library_path=""), "client missing",
     "the loader can see no libkervclient.so"),
    ("no tool", lambda w, p: os.unlink(p["qvr_provision_tool"]), "not installed",
     "{w}/tool is not there."),
    ("a tool that cannot be executed", lambda w, p: os.chmod(p["qvr_provision_tool"], 0o644),
     "not executable", "{w}/tool is there but cannot be executed"),
]


@pytest.mark.parametrize("name,change,verdict,words", CHECKS, ids=[r[0] for r in CHECKS])
def test_check_mode(host, name, change, verdict, words):
    work, params = host
    place_tool(params["qvr_provision_tool"], "touch %s/ran; exit 0" % work)
    change(work, params)
    if verdict == "client missing" and qvr.loader_view({"PATH": qvr.TOOL_PATH}, set()):
        pytest.skip("this machine's loader can reach a libkervclient.so")
    result, dummy = run(params, check=True)
    assert result["verdict"] == verdict, result
    assert words.format(w=work) in result["msg"]
    assert not os.path.exists(work + "/ran")
    assert not os.path.exists(params["qvr_lock_file"]), "check mode made the lock"


def test_the_default_settings_are_sound():
    params = {name: option["default"] for name, option in qvr.ARGUMENT_SPEC.items()}
    assert qvr.settings_errors(params) == []


@pytest.mark.parametrize("setting,value,words", [
    ("qvr_timeout", 0, "qvr_timeout: must be whole seconds, at least 1; got 0"),
    ("qvr_timeout", -5, "qvr_timeout: must be whole seconds, at least 1; got -5"),
    ("qvr_log_lines", -1, "qvr_log_lines: must be 0 or more; got -1"),
    ("qvr_provision_tool", "bin/qvr_provision_tool",
     "qvr_provision_tool: must be an absolute path, starting with /"),
    ("qvr_lock_file", "lock", "qvr_lock_file: must be an absolute path, starting with /"),
    ("qvr_kervclient_log", "", "qvr_kervclient_log: must be an absolute path, starting with /"),
    # An explicit null in the inventory: ansible-core 2.14's argument_spec lets it through to the
    # module's own check; 2.19's refuses it for an int in its own words, and makes it "" for a str.
    ("qvr_timeout", None, "qvr_timeout: must be set; got null" if BEFORE_2_19 else
     "argument 'qvr_timeout' is of type NoneType and we were unable to convert to int: "
     "\"None\" cannot be converted to an int"),
    ("qvr_log_lines", None, "qvr_log_lines: must be set; got null" if BEFORE_2_19 else
     "argument 'qvr_log_lines' is of type NoneType and we were unable to convert to int: "
     "\"None\" cannot be converted to an int"),
    ("qvr_lock_file", None, "qvr_lock_file: must be set; got null" if BEFORE_2_19 else
     "qvr_lock_file: must be an absolute path, starting with /"),
])
def test_settings(host, setting, value, words):
    """Each bad setting alone fails the host with its one reason, and nothing is run or made."""
    work, params = host
    place_tool(params["qvr_provision_tool"], "touch %s/ran; exit 0" % work)
    params[setting] = value
    result, dummy = run(params)
    assert (result["verdict"], result["msg"]) == ("bad setting", "bad setting: " + words), result
    assert not os.path.exists(work + "/ran")
    assert not os.path.exists(work + "/locks"), "a bad setting took the lock"


def test_documentation_declares_every_setting_as_the_argument_spec_does():
    documented = yaml.safe_load(qvr.DOCUMENTATION)["options"]
    assert {name: (o["type"], o["default"]) for name, o in documented.items()} == \
        {name: (s["type"], s["default"]) for name, s in qvr.ARGUMENT_SPEC.items()}
    yaml.safe_load(qvr.EXAMPLES)
    assert "verdict" in yaml.safe_load(qvr.RETURN)


# The attack table: an ordinary user of the test's own tries to have root run the user's code,
# or to hold the lock, on a host whose obvious settings all pass. Each row is a host that the
# real tool would run a marking client on; each must fail with the path named, and leave no mark.
# Each test's own: ansible-test units runs each test in a process forked for it, which never
# tears down a fixture of the module's, and the user, named by the process, was left behind.
@pytest.fixture
def user():
    if os.geteuid() != 0 or shutil.which("useradd") is None:
        pytest.skip("needs root and useradd (Debian package passwd)")
    name = "qvrmod-%d" % os.getpid()
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/bin/sh", name], check=True)
    try:
        yield pwd.getpwnam(name).pw_uid
    finally:
        # Only in this PID namespace: another root on this machine may give the same ID to its own.
        subprocess.call(["pkill", "-KILL", "--ns", str(os.getpid()), "--nslist", "pid", "-u", name])
        subprocess.call(["userdel", name])


def acl_blob(uid, perm, tag=0x02):
    """A POSIX access ACL that lets user UID do PERM, as setfacl -m u:UID:PERM would write it
    (with TAG 0x08, group UID, as setfacl -m g:UID:PERM)."""
    entries = [(0x01, 6, 0xFFFFFFFF), (tag, perm, uid), (0x04, 4, 0xFFFFFFFF),
               (0x10, 7, 0xFFFFFFFF), (0x20, 4, 0xFFFFFFFF)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in sorted(entries))


def searched(subfolder):
    """Whether this host's loader searches SUBFOLDER (such as tls) of an LD_LIBRARY_PATH entry."""
    out = subprocess.run([qvr.LOADER, "--list", "/usr/bin/true"], capture_output=True, text=True,
                         env={"LD_DEBUG": "libs", "LD_LIBRARY_PATH": "/nonexistent"}, check=False).stderr
    return "/nonexistent/%s" % subfolder in out


@pytest.fixture
def sound_host(host, clients, user):
    """A host where the real tool would run the marking client: the tool and the client root's,
    in root's folders. Gives the folder, the settings and the user's ID."""
    work, params = host
    if clients is None or TOOL is None:
        pytest.skip("needs cc and the tool to run: QVR_TOOL, or files/qvr_provision_tool beside "
                    "this file (tests/automation/ansible_test.sh units puts it there)")
    shutil.copy(TOOL, params["qvr_provision_tool"])
    os.chmod(params["qvr_provision_tool"], 0o755)
    shutil.copy(CLIENTS.marker, work + "/lib/libkervclient.so")
    os.mkdir(work + "/user", 0o755)
    os.chown(work + "/user", user, -1)
    yield work, params, user
    os.chown(CLIENTS.dep_dir, 0, -1)
    while GIVEN:
        folder = GIVEN.pop()
        for name in os.listdir(folder):
            if os.fsdecode(name) == "libkervclient.so":
                os.unlink(os.path.join(folder, name))
            else:
                os.chown(os.path.join(folder, name), 0, -1)
        os.chown(folder, 0, -1)
    if os.path.exists(CLIENTS.marks + "/ran"):
        os.unlink(CLIENTS.marks + "/ran")


def users_copy(work, uid, source, name="libkervclient.so"):
    path = os.path.join(work, "user", name)
    shutil.copy(source, path)
    os.chown(path, uid, -1)
    return path


def hold_lock_as(uid, path):
    """A process of UID that opened PATH while it was 0644 and holds a lock on it."""
    os.chmod(path, 0o644)
    proc = subprocess.Popen(["setpriv", "--reuid=%d" % uid, "--regid=65534", "--clear-groups",
                             "flock", "-s", path, "sleep", "60"], start_new_session=True)
    for dummy in range(100):
        if qvr.lock_holders(os.stat(path)):
            break
        time.sleep(0.05)
    os.chmod(path, 0o600)
    return proc


def lock_file_of(params, mode, folder_mode=0o755):
    folder = os.path.dirname(params["qvr_lock_file"])
    os.mkdir(folder)
    os.chmod(folder, folder_mode)
    with open(params["qvr_lock_file"], "w"):
        pass
    os.chmod(params["qvr_lock_file"], mode)
    return params["qvr_lock_file"]


ATTACKS = [
    # name, the attack (work, params, uid), verdict, the path or setting that the message names.
    ("the client is the user's", lambda w, p, u: os.chown(w + "/lib/libkervclient.so", u, -1),
     "unsafe client", "{w}/lib/libkervclient.so is not owned by root"),
    ("the client is 0666", lambda w, p, u: os.chmod(w + "/lib/libkervclient.so", 0o666),
     "unsafe client", "{w}/lib/libkervclient.so is writable by others; make a new file in its place "
     "(install -o root -g root -m 0644 SRC {w}/lib/libkervclient.so) rather than chown or chmod"),
    ("the client has an ACL entry for the user",
     lambda w, p, u: os.setxattr(w + "/lib/libkervclient.so", qvr.ACL_XATTR, acl_blob(u, 6)),
     "unsafe client", "{w}/lib/libkervclient.so has an ACL entry that lets user {u} write to it"),
    ("the client is root's link to the user's file",
     lambda w, p, u: (os.unlink(w + "/lib/libkervclient.so"),
                      os.symlink(users_copy(w, u, CLIENTS.marker), w + "/lib/libkervclient.so")),
     "unsafe client", "{w}/user/libkervclient.so is not owned by root"),
    ("a tls folder of the user's under the client's folder",
     lambda w, p, u: (os.mkdir(w + "/lib/tls"), os.chown(w + "/lib/tls", u, -1)),
     "unsafe client", "{w}/lib/tls is not owned by root"),
    ("a glibc-hwcaps/x86-64-v2 folder of the user's under the client's folder",
     lambda w, p, u: (os.makedirs(w + "/lib/glibc-hwcaps/x86-64-v2"),
                      os.chown(w + "/lib/glibc-hwcaps/x86-64-v2", u, -1)),
     "unsafe client", "{w}/lib/glibc-hwcaps/x86-64-v2 is not owned by root"),
    ("the tool is the user's", lambda w, p, u: os.chown(p["qvr_provision_tool"], u, -1),
     "unsafe tool", "{w}/tool is not owned by root; make a new file in its place "
     "(install -o root -g root -m 0755 SRC {w}/tool)"),
    ("a library that the client needs, in a folder of the user's",
     lambda w, p, u: (shutil.copy(CLIENTS.needs_dep, w + "/lib/libkervclient.so"),
                      os.chown(CLIENTS.dep_dir, u, -1)),
     "unsafe client", "{d} is not owned by root"),
    ("a library that the client needs, through a relative RUNPATH, in a folder of the user's",
     lambda w, p, u: (shutil.copy(CLIENTS.needs_dep_relative, w + "/lib/libkervclient.so"),
                      os.chown(CLIENTS.dep_dir, u, -1)),
     "unsafe client", "unsafe client: {r}/"),
    ("root's link to a client not yet there in a folder of the user's",
     lambda w, p, u: (os.unlink(w + "/lib/libkervclient.so"),
                      os.symlink(w + "/user/libkervclient.so", w + "/lib/libkervclient.so")),
     "unsafe client", "{w}/user is not owned by root"),
    ("a missing tool in a folder of the user's",
     lambda w, p, u: (os.mkdir(w + "/user/bin"), os.chown(w + "/user/bin", u, -1),
                      p.update(qvr_provision_tool=w + "/user/bin/tool")),
     "unsafe tool", "{w}/user/bin is not owned by root"),
    ("a library that the client needs by a path with a space, in a folder of the user's",
     lambda w, p, u: (shutil.copy(CLIENTS.needs_by_path["space"], w + "/lib/libkervclient.so"),
                      give_away(u, CLIENTS.by_path_dir["space"])),
     "unsafe client", "{b[space]}/libqvrabs.so is not owned by root"),
    ("a library that the client needs by a path that is not UTF-8, in a folder of the user's",
     lambda w, p, u: (shutil.copy(CLIENTS.needs_by_path["not UTF-8"], w + "/lib/libkervclient.so"),
                      give_away(u, CLIENTS.by_path_dir["not UTF-8"])),
     "unsafe client", "/libqvrabs.so is not owned by root"),
    ("a library that the client needs by a path with a newline, in a folder of the user's",
     lambda w, p, u: (shutil.copy(CLIENTS.needs_by_path["newline"], w + "/lib/libkervclient.so"),
                      give_away(u, CLIENTS.by_path_dir["newline"])),
     "unsafe client", "the loader's trace has a line that cannot be read exactly"),
    ("the tool's DT_RPATH names a folder of the user's, searched before the library path",
     lambda w, p, u: (shutil.copy(CLIENTS.rpath_tool, p["qvr_provision_tool"]),
                      give_away(u, CLIENTS.tool_dir["rpath"], CLIENTS.marker)),
     "unsafe client", "{t[rpath]} is not owned by root"),
    ("the tool's DT_RUNPATH names a folder of the user's, where no library path finds a client",
     lambda w, p, u: (shutil.copy(CLIENTS.runpath_tool, p["qvr_provision_tool"]),
                      os.unlink(w + "/lib/libkervclient.so"), p.update(qvr_library_path=""),
                      give_away(u, CLIENTS.tool_dir["runpath"], CLIENTS.marker)),
     "unsafe client", "{t[runpath]} is not owned by root"),
    ("a ; in the library path",
     lambda w, p, u: p.update(qvr_library_path=w + "/lib;" + w + "/user"),
     "unsafe library path", "qvr_library_path {w}/lib;{w}/user has a ;"),
    ("a $LIB in the library path",
     lambda w, p, u: p.update(qvr_library_path=w + "/lib:" + w + "/$LIB"),
     "unsafe library path", "qvr_library_path {w}/lib:{w}/$LIB has a $"),
    ("a lock file at 0602", lambda w, p, u: lock_file_of(p, 0o602),
     "unsafe lock file", "{w}/locks/lock can be opened by others"),
    ("a lock file at 0600 with an ACL entry for the user",
     lambda w, p, u: os.setxattr(lock_file_of(p, 0o600), qvr.ACL_XATTR, acl_blob(u, 4)),
     "unsafe lock file", "{w}/locks/lock has an ACL entry that lets user {u} open it"),
    ("a lock that the user opened at 0644 and holds",
     lambda w, p, u: ATTACKS_HELD.append(hold_lock_as(u, lock_file_of(p, 0o644))),
     "unsafe lock file", "{w}/locks/lock is held by pid"),
]
ATTACKS_HELD = []


@pytest.mark.parametrize("check", [False, True], ids=["run", "check mode"])
@pytest.mark.parametrize("name,attack,verdict,names", ATTACKS, ids=[a[0] for a in ATTACKS])
def test_attack(sound_host, name, attack, verdict, names, check):
    work, params, uid = sound_host
    if "tls" in name and not searched("tls"):
        pytest.skip("this host's loader does not search tls/ (glibc 2.37 and later): no attack")
    if "x86-64-v2" in name and not searched("glibc-hwcaps/x86-64-v2"):
        pytest.skip("this host's loader does not search glibc-hwcaps/x86-64-v2 on this processor")
    params["qvr_timeout"] = 5
    try:
        attack(work, params, uid)
        result, took = run(params, check)
    finally:
        while ATTACKS_HELD:
            held = ATTACKS_HELD.pop()
            os.killpg(held.pid, 9)
            held.wait()
    assert result["verdict"] == verdict, result
    assert names.format(w=work, u=uid, d=CLIENTS.dep_dir, r=CLIENTS.dep_dir.lstrip("/"),
                        b={k: os.fsdecode(v) for k, v in CLIENTS.by_path_dir.items()},
                        t=CLIENTS.tool_dir) in result["msg"], result["msg"]
    assert not os.path.exists(CLIENTS.marks + "/ran"), "root ran the client"
    if "held" in name:
        assert "user " + pwd.getpwuid(uid).pw_name in result["msg"]


CONTROLS = [
    ("the tool", lambda w, p: None),
    ("a client that needs a library by a path with a space",
     lambda w, p: shutil.copy(CLIENTS.needs_by_path["space"], w + "/lib/libkervclient.so")),
    ("a client that needs a library by a path that is not UTF-8",
     lambda w, p: shutil.copy(CLIENTS.needs_by_path["not UTF-8"], w + "/lib/libkervclient.so")),
    ("a tool with a DT_RPATH", lambda w, p: shutil.copy(CLIENTS.rpath_tool, p["qvr_provision_tool"])),
    ("a tool with a DT_RUNPATH",
     lambda w, p: shutil.copy(CLIENTS.runpath_tool, p["qvr_provision_tool"])),
]


@pytest.mark.parametrize("name,change", CONTROLS, ids=[c[0] for c in CONTROLS])
def test_control_sound_host_runs_the_client(sound_host, name, change):
    """The attack table proves something only if the same host, made root's, runs the client."""
    work, params, dummy = sound_host
    change(work, params)
    assert run(params, check=True)[0]["verdict"] == "would run"
    assert not os.path.exists(CLIENTS.marks + "/ran"), "check mode ran the client's code"
    result, dummy = run(params)
    assert result["verdict"] == "provisioned", result
    with open(CLIENTS.marks + "/ran") as f:
        # The library needed by its path marks its loading too.
        assert f.read() == ("lli" if "by a path" in name else "li")


def test_log_that_is_a_link_to_a_root_only_file(sound_host):
    work, params, uid = sound_host
    shutil.copy(CLIENTS.failing, work + "/lib/libkervclient.so")
    # A log folder that the client's installer left open: the user swaps the log for a link.
    os.mkdir(work + "/log")
    os.chmod(work + "/log", 0o777)
    os.symlink("/etc/shadow", work + "/log/kervClient.log")
    params["qvr_kervclient_log"] = work + "/log/kervClient.log"
    result, dummy = run(params)
    assert result["verdict"] == "client failed", result
    assert result["log_lines"] == ["(not shown: %s/log is writable by others)" % work]
    os.chmod(work + "/log", 0o755)
    result, dummy = run(params)
    assert result["log_lines"] == ["(not shown: %s is a symbolic link)" % params["qvr_kervclient_log"]]


@pytest.mark.parametrize("folder_mode,verdict", [(0o777, "unsafe client"), (0o755, "provisioned")],
                         ids=["open folder", "sound folder"])
def test_folder_that_the_loader_cache_names(sound_host, folder_mode, verdict):
    """An empty qvr_library_path, and a folder that /etc/ld.so.conf.d names: the loader's cache
    leads there. The cache is made with ldconfig -C and mounted over /etc/ld.so.cache in a mount
    namespace of the test's own, so that the machine's own loader configuration is untouched."""
    work, params, dummy = sound_host
    system_client = subprocess.run(
        ["sh", os.path.join(HERE, "..", "..", "..", "support", "system_client.sh")],
        capture_output=True, text=True, check=False)
    if system_client.returncode != 1:
        # With no library path of its own, the tool could reach the machine's own client.
        pytest.skip("this machine's loader can reach a client, or cannot tell: "
                    + system_client.stdout.strip())
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True, text=True, check=False)
    if probe.returncode != 0:
        pytest.skip("cannot make a mount namespace here: " + probe.stderr.strip())
    cached = work + "/cached"
    os.mkdir(cached)
    os.chmod(cached, folder_mode)
    os.rename(work + "/lib/libkervclient.so", cached + "/libkervclient.so")
    with open(work + "/ld.so.conf", "w") as f:
        f.write(cached + "\n")
    subprocess.run(["ldconfig", "-C", work + "/ld.so.cache", "-f", work + "/ld.so.conf"], check=True)
    params["qvr_library_path"] = ""
    got = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                          'mount --bind "$0" /etc/ld.so.cache && exec "$@"', work + "/ld.so.cache",
                          sys.executable, MODULE_FILE, args_file(work, params)],
                         capture_output=True, text=True, check=False)
    result = answer_of_program(got)
    assert result["verdict"] == verdict, result
    if verdict == "unsafe client":
        assert result["msg"] == ("unsafe client: %s is writable by others; the tool was not run on "
                                 "this host." % cached)
        assert not os.path.exists(CLIENTS.marks + "/ran")
    else:
        assert os.path.exists(CLIENTS.marks + "/ran")


HOLDER = r"""
import ctypes, fcntl, os, socket, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
if sys.argv[2] == "hidden":
    # The descriptor, sent to a socket that no one reads, is in no process's table.
    a, b = socket.socketpair()
    socket.send_fds(a, [b"x"], [fd])
    os.close(fd)
else:
    ctypes.CDLL(None).prctl(15, sys.argv[2].encode("latin-1"), 0, 0, 0)
print("held", flush=True)
time.sleep(60)
"""


@pytest.mark.parametrize("how,verdict,words", [
    ("\xff\xfename", "busy", "(\ufffd\ufffdname, user root)"),
    ("\x1b[2Jname", "busy", "(\\x1b[2Jname, user root)"),
    ("hidden", "unsafe lock file", "is held by a process that cannot be named"),
], ids=["a holder whose name is not UTF-8", "a holder whose name erases the screen",
        "a holder that sent its descriptor away"])
def test_lock_holders_hard_to_name(host, how, verdict, words):
    work, params = host
    place_tool(params["qvr_provision_tool"], "touch %s/ran; exit 0" % work)
    lock = lock_file_of(params, 0o600, 0o700)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, lock, how], stdout=subprocess.PIPE,
                              start_new_session=True)
    try:
        assert holder.stdout.readline() == b"held\n"
        result, took = run(params)
    finally:
        os.killpg(holder.pid, 9)
        holder.wait()
    assert result["verdict"] == verdict, result
    assert words in result["msg"], result["msg"]
    if how == "hidden":
        assert "removing %s ends it" % lock in result["msg"]
    assert not os.path.exists(work + "/ran")


def test_check_mode_leaves_the_lock_free_while_it_looks(host, monkeypatch):
    """A cron job's flock -n during check mode's loader probe must get the lock."""
    work, params = host
    place_tool(params["qvr_provision_tool"], "exit 0")
    lock = lock_file_of(params, 0o600, 0o700)
    taken = []
    real_view = qvr.loader_view

    def view(env, judged, tool=None):
        taken.append(subprocess.call(["flock", "-n", lock, "true"]))
        return real_view(env, judged, tool)

    monkeypatch.setattr(qvr, "loader_view", view)
    result, dummy = run(params, check=True)
    assert result["verdict"] in ("would run", "client missing"), result
    assert taken == [0], "flock -n failed while check mode looked"


def run_main(params, check=False):
    """The module as Ansible runs it: its file, its arguments on standard input, its answer."""
    args = dict(params, _ansible_check_mode=check)
    out = subprocess.run([sys.executable, MODULE_FILE], input=json.dumps({"ANSIBLE_MODULE_ARGS": args}),
                         capture_output=True, text=True, check=False).stdout
    return json.loads(out)


# name, the tool's script, check mode, the verdict, and what Ansible is told: changed, failed.
ANSWERS = [
    ("a sound host in check mode", "exit 0", True, "would run", True, False),
    ("a sound host", "exit 0", False, "provisioned", True, False),
    ("a failing client", printf(ERROR) + "; exit 3", False, "client failed", False, True),
    ("a tool whose interpreter is missing, in check mode", None, True, "not executable", False, True),
]


@pytest.mark.parametrize("name,script,check,verdict,changed,failed", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_what_ansible_is_told(host, clients, name, script, check, verdict, changed, failed):
    """ansible-core fails a result whose rc is set and not 0, null included: a host that check
    mode finds sound must still say failed false."""
    work, params = host
    if clients is None:
        pytest.skip("needs cc")
    shutil.copy(CLIENTS.marker, work + "/lib/libkervclient.so")
    if script is None:
        with open(params["qvr_provision_tool"], "w") as f:
            f.write("#!/nonexistent/sh\nexit 0\n")
        os.chmod(params["qvr_provision_tool"], 0o755)
    else:
        place_tool(params["qvr_provision_tool"], script)
    answer = run_main(params, check)
    # failed must be there, false included: the controller would set it from rc otherwise.
    got = (answer["verdict"], answer.get("changed", False), answer.get("failed"))
    assert got == (verdict, changed, failed), answer
    assert set(yaml.safe_load(qvr.RETURN)) <= set(answer)


def test_a_bad_setting_that_the_argument_spec_refuses_has_its_verdict(host):
    work, params = host
    answer = run_main(dict(params, qvr_timeout="ten"))
    assert (answer["verdict"], answer["failed"]) == ("bad setting", True)
    assert answer["msg"].startswith("bad setting: argument 'qvr_timeout' is of type"), answer["msg"]


def test_without_root_the_run_is_refused_first(host):
    """As an ordinary user, a folder of root's could not even be opened: the verdict says why."""
    work, params = host
    place_tool(params["qvr_provision_tool"], "touch %s/ran; exit 0" % work)
    # A copy that the user can read: a checkout under /root, as in CI's roots, is root's alone.
    module_file = os.path.join(work, "qvr_provision.py")
    shutil.copyfile(MODULE_FILE, module_file)
    os.chmod(module_file, 0o644)
    got = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          sys.executable, module_file, args_file(work, params)],
                         capture_output=True, text=True, check=False, cwd="/")
    result = answer_of_program(got)
    assert result["verdict"] == "refused", result
    assert result["msg"] == ("refused: the module runs as user %s (user ID 65534), not root; the tool "
                             "needs the real user ID 0, so run this play with become. Nothing was "
                             "run." % pwd.getpwuid(65534).pw_name)
    assert not os.path.exists(work + "/ran")


# name, the mount under the host's folder, the setting that points into it, verdict, reason.
UNAVAILABLE = [
    ("lock folder on a read-only file system", "ro,mode=0755", "qvr_lock_file", "/locks/lock",
     "lock unavailable", "its folder {m}/locks cannot be made (Read-only file system)"),
    ("lock folder on a file system out of inodes", "nr_inodes=1,mode=0755", "qvr_lock_file",
     "/locks/lock", "lock unavailable", "its folder {m}/locks cannot be made (No space left on device)"),
    ("record folder on a read-only file system", "ro,mode=0755", "qvr_state_dir", "/state",
     "record unavailable", "its folder {m}/state cannot be made (Read-only file system)"),
]


@pytest.mark.parametrize("name,options,setting,below,verdict,reason", UNAVAILABLE,
                         ids=[u[0] for u in UNAVAILABLE])
def test_a_folder_that_the_system_cannot_make(host, name, options, setting, below, verdict, reason):
    """In a mount namespace of the test's own, so that nothing is left mounted."""
    work, params = host
    if subprocess.call(["unshare", "--mount", "--propagation", "private", "true"]) != 0:
        pytest.skip("cannot make a mount namespace here")
    place_tool(params["qvr_provision_tool"], "touch %s/ran; exit 0" % work)
    mounted = work + "/mounted"
    os.mkdir(mounted)
    params[setting] = mounted + below
    got = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                          'mount -t tmpfs -o "$1" tmpfs "$0" && shift && exec "$@"', mounted,
                          options, sys.executable, MODULE_FILE, args_file(work, params)],
                         capture_output=True, text=True, check=False)
    result = answer_of_program(got)
    assert result["verdict"] == verdict, result
    assert result["msg"] == "%s: %s; the tool was not run on this host." % (verdict, reason.format(m=mounted))
    assert not os.path.exists(work + "/ran")


def elf_with_loader(path, loader):
    subprocess.run(["cc", "-o", path, "-x", "c", "-", "-Wl,--dynamic-linker=" + loader],
                   input="int main(void) { return 0; }\n", text=True, check=True)


# name, how the row makes the tool, the reason that check mode and a run both give.
UNRUNNABLE = [
    ("a #! interpreter that is missing",
     lambda t: place_tool(t, "exit 0") or open(t, "w").write("#!/nonexistent/sh\nexit 0\n"),
     "its interpreter /nonexistent/sh is not there"),
    ("a program whose loader is missing", lambda t: elf_with_loader(t, "/nonexistent/ld.so"),
     "its interpreter /nonexistent/ld.so is not there"),
    ("a text with no #! line", lambda t: open(t, "w").write("not a program\n"),
     "it is neither a program nor a script with a #! line"),
]


@pytest.mark.parametrize("check", [False, True], ids=["run", "check mode"])
@pytest.mark.parametrize("name,make,reason", UNRUNNABLE, ids=[u[0] for u in UNRUNNABLE])
def test_check_mode_and_a_run_agree_on_a_tool_that_cannot_start(host, name, make, reason, check):
    work, params = host
    if shutil.which("cc") is None:
        pytest.skip("needs cc")
    make(params["qvr_provision_tool"])
    os.chmod(params["qvr_provision_tool"], 0o755)
    result, dummy = run(params, check)
    assert result["verdict"] == "not executable", result
    assert result["msg"] == "not executable: %s is there but cannot be executed: %s." % (
        params["qvr_provision_tool"], reason)


def record_of(params):
    with open(os.path.join(params["qvr_state_dir"], "last-run.json")) as f:
        return json.load(f)


def test_the_record_of_a_run(host, clients):
    work, params = host
    if clients is None:
        pytest.skip("needs cc")
    place_tool(params["qvr_provision_tool"], "echo run >>%s/runs; exit 0" % work)
    shutil.copy(CLIENTS.marker, work + "/lib/libkervclient.so")
    assert run(params, check=True)[0]["verdict"] == "would run"
    assert not os.path.exists(params["qvr_state_dir"]), "check mode made the record's folder"
    result, dummy = run(params)
    assert (result["verdict"], result["last_run"]) == ("provisioned", None), result
    folder = os.stat(params["qvr_state_dir"])
    st = os.stat(os.path.join(params["qvr_state_dir"], "last-run.json"))
    assert (stat.S_IMODE(folder.st_mode), stat.S_IMODE(st.st_mode), st.st_uid) == (0o700, 0o600, 0)
    record = record_of(params)
    with open(params["qvr_provision_tool"], "rb") as f:
        tool = f.read()
    assert (record["verdict"], record["rc"]) == ("provisioned", 0)
    assert record["tool"]["sha256"] == __import__("hashlib").sha256(tool).hexdigest()
    assert record["client"]["path"] == work + "/lib/libkervclient.so"
    assert os.listdir(params["qvr_state_dir"]) == ["last-run.json"]
    again, dummy = run(params)
    assert again["last_run"] == record
    assert "The last run here, started %s, ended provisioned (exit status 0)" % record["started"] in again["msg"]


# name, what the row does between a first run and the second, the second's verdict, runs in all.
ONCE = [
    ("qvr_once", lambda w, p: p.update(qvr_once=True), "already provisioned", 1),
    ("qvr_once in check mode", lambda w, p: p.update(qvr_once=True), "already provisioned", 1),
    ("qvr_once and qvr_force", lambda w, p: p.update(qvr_once=True, qvr_force=True), "provisioned", 2),
    ("qvr_once and a new client file",
     lambda w, p: (p.update(qvr_once=True), os.unlink(w + "/lib/libkervclient.so"),
                   shutil.copy(CLIENTS.failing, w + "/lib/libkervclient.so")), "provisioned", 2),
    ("without qvr_once", lambda w, p: None, "provisioned", 2),
]


@pytest.mark.parametrize("name,between,verdict,runs", ONCE, ids=[o[0] for o in ONCE])
def test_once(host, clients, name, between, verdict, runs):
    work, params = host
    if clients is None:
        pytest.skip("needs cc")
    place_tool(params["qvr_provision_tool"], "echo run >>%s/runs; exit 0" % work)
    shutil.copy(CLIENTS.marker, work + "/lib/libkervclient.so")
    assert run(params)[0]["verdict"] == "provisioned"
    between(work, params)
    result, dummy = run(params, check="check mode" in name)
    assert result["verdict"] == verdict, result
    with open(work + "/runs") as f:
        assert len(f.readlines()) == runs


# name, how the row changes the record's folder or file, verdict, reason ({s}: the folder).
RECORDS = [
    ("a record that others can write", lambda s: os.chmod(s + "/last-run.json", 0o666),
     "unsafe record", "{s}/last-run.json is writable by others"),
    ("a record of another user's", lambda s: os.chown(s + "/last-run.json", 65534, -1),
     "unsafe record", "{s}/last-run.json is not owned by root"),
    ("a record that is a symbolic link",
     lambda s: (os.unlink(s + "/last-run.json"), os.symlink(s + "/elsewhere", s + "/last-run.json")),
     "unsafe record", "{s}/last-run.json is a symbolic link"),
    ("a record folder that others can write", lambda s: os.chmod(s, 0o777),
     "unsafe record", "{s} is writable by others"),
    ("a record that is not JSON", lambda s: open(s + "/last-run.json", "w").write("{half"),
     "record unavailable", "{s}/last-run.json is not a record that this module wrote; remove it, "
     "and the next run writes a new one"),
]


@pytest.mark.parametrize("name,change,verdict,reason", RECORDS, ids=[r[0] for r in RECORDS])
def test_a_record_that_is_not_root_alone(host, name, change, verdict, reason):
    work, params = host
    place_tool(params["qvr_provision_tool"], "echo run >>%s/runs; exit 0" % work)
    assert run(params)[0]["verdict"] == "provisioned"
    change(params["qvr_state_dir"])
    result, dummy = run(params)
    assert result["verdict"] == verdict, result
    assert result["msg"] == "%s: %s; the tool was not run on this host." % (
        verdict, reason.format(s=params["qvr_state_dir"]))
    with open(work + "/runs") as f:
        assert len(f.readlines()) == 1


def test_the_module_outlives_a_hang_up_and_records_the_outcome(host):
    """A cut connection hangs up on the module while the client runs: the tool finishes, and the
    record says so for the next play."""
    work, params = host
    place_tool(params["qvr_provision_tool"], "touch %s/began; sleep 1; echo run >>%s/runs; exit 0"
               % (work, work))
    module = module_process(work, params, at_default(signal.SIGHUP, signal.SIGINT))
    while not os.path.exists(work + "/began") and module.poll() is None:
        time.sleep(0.05)
    assert record_of(params)["verdict"] == "running"
    module.send_signal(signal.SIGHUP)
    module.send_signal(signal.SIGINT)
    out = module.communicate()[0]
    assert (module.returncode, json.loads(out)["verdict"]) == (0, "provisioned")
    assert record_of(params)["verdict"] == "provisioned"
    result, dummy = run(params)
    assert "ended provisioned (exit status 0)" in result["msg"], result["msg"]


def test_a_run_cut_short_is_told_by_the_next(host):
    work, params = host
    place_tool(params["qvr_provision_tool"], "exit 0")
    assert run(params)[0]["verdict"] == "provisioned"
    record = record_of(params)
    record.update(verdict="running", rc=None, seconds=None)
    with open(os.path.join(params["qvr_state_dir"], "last-run.json"), "w") as f:
        json.dump(record, f)
    result, dummy = run(params)
    assert result["last_run"]["verdict"] == "running"
    assert ("The last run here, started %s, left no outcome: it was cut short before the tool "
            "returned" % record["started"]) in result["msg"], result["msg"]


@pytest.mark.parametrize("script,words", [
    ("printf '\\033[2Jwiped\\n' >&2; exit 7", "which the tool never gives: \\x1b[2Jwiped"),
    (printf(ERROR) + "; exit 3", "log line 30 / the log \\x1b]0;retitled\\x07 line"),
], ids=["a line on standard error", "a line of the client's log"])
def test_text_from_the_host_is_made_visible(host, script, words):
    work, params = host
    with open(params["qvr_kervclient_log"], "a") as f:
        f.write("the log \x1b]0;retitled\x07 line\n")
    params["qvr_log_lines"] = 2
    place_tool(params["qvr_provision_tool"], script)
    result, dummy = run(params)
    assert words in result["msg"], result["msg"]
    assert "\x1b" not in result["msg"] and "\x1b" not in "".join(result["log_lines"])
