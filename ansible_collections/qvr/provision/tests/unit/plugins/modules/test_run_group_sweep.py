# The module's sweep of the run cgroups that killed modules left (cgroup.kill), where two PID
# namespaces share one cgroup folder, as containers on one machine do, or hosts of a fleet that
# have no cgroup namespace of their own: each side's process IDs mean nothing to the other. A run
# in one namespace waits while a module in the other runs; the waiting run must go on and end as
# it would, and that module must still end and remove what a module of its own namespace left
# when it was killed.
# Run as root, from CTest or with
#   python3 -m pytest ansible_collections/qvr/provision/tests/unit/plugins/modules/test_run_group_sweep.py
from __future__ import absolute_import, division, print_function

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

__metaclass__ = type

pytest.importorskip("ansible", reason="needs ansible-core (Debian package ansible-core)")

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_FILE = os.path.join(HERE, "..", "..", "..", "..", "plugins", "modules", "qvr_provision.py")
_found = importlib.util.spec_from_file_location("qvr_provision", MODULE_FILE)
qvr = importlib.util.module_from_spec(_found)
_found.loader.exec_module(qvr)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root: the module refuses "
                                "locks and folders that are not root's, and the row makes cgroups "
                                "and PID namespaces")

# The row itself, in a process of its own (ARGV: the module, the work folder), which it moves
# into a cgroup of its own, so that no sweep of this row's reaches another's runs nor another's
# this row's. A side is a PID namespace with its own /proc; each module's host work runs with
# cgroup.kill alone. Status 77 and a reason where this machine cannot give the row.
ROW = r"""
import importlib.util, json, os, subprocess, sys, time
found = importlib.util.spec_from_file_location("qvr_provision", sys.argv[1])
qvr = importlib.util.module_from_spec(found)
found.loader.exec_module(qvr)
work = sys.argv[2]
parent = qvr.own_cgroup_folder()
if parent is None:
    print("no cgroup v2 is mounted here where this process can write")
    sys.exit(77)
group = os.path.join(parent, "qvr-sweep-test.%d" % os.getpid())
os.mkdir(group)
def run_groups():
    return sorted(name for name in os.listdir(group) if os.path.isdir(os.path.join(group, name)))
def running(name):
    return subprocess.run(["pgrep", "-f", os.path.join(work, name)], stdout=subprocess.DEVNULL,
                          check=False).returncode == 0
def wait_for(name):
    for dummy in range(6000):
        if os.path.exists(os.path.join(work, name)):
            return
        time.sleep(0.01)
    raise AssertionError(name + " was never made")
try:
    if not os.path.exists(os.path.join(group, "cgroup.kill")):
        print("this kernel's cgroup v2 has no cgroup.kill")
        sys.exit(77)
    side = ["unshare", "--pid", "--fork", "--mount-proc"]
    probe = subprocess.run(side + ["true"], capture_output=True, text=True, check=False)
    if probe.returncode != 0:
        print("no PID namespace can be made here: " + (probe.stderr + "\n").splitlines()[0])
        sys.exit(77)
    with open(os.path.join(group, "cgroup.procs"), "w") as f:
        f.write(str(os.getpid()))
    host_work = "import importlib.util, json, sys; " \
        "found = importlib.util.spec_from_file_location('qvr_provision', sys.argv[1]); " \
        "qvr = importlib.util.module_from_spec(found); found.loader.exec_module(qvr); " \
        "qvr.GROUPS = (qvr.OwnCgroup,); " \
        "print(json.dumps(qvr.result_of(json.load(open(sys.argv[2])), False)))"
    module = [sys.executable, "-c", host_work, sys.argv[1]]
    seen = {}
    # One side: a run that waits until it is told to go on.
    first = subprocess.Popen(side + module + [os.path.join(work, "waits.json")],
                             stdout=subprocess.PIPE)
    wait_for("started-waits")
    # The other: a module killed while its tool runs, then the next module there. The namespace
    # lives on until the row has looked: its end would kill all that is left in it.
    other = subprocess.Popen(side + ["sh", "-c", r'''
work=$1; shift
"$@" "$work/left.json" & module=$!
while [ ! -e "$work/started-left" ]; do sleep 0.01; done
kill -KILL $module; wait $module
touch "$work/killed"
while [ ! -e "$work/run-next" ]; do sleep 0.01; done
"$@" "$work/next.json" >"$work/next.json.out"; touch "$work/next-done"
while [ ! -e "$work/looked" ]; do sleep 0.01; done''', "sh", work] + module)
    wait_for("killed")
    seen["groups with the killed module's run left"] = len(run_groups())
    open(os.path.join(work, "run-next"), "w").close()
    wait_for("next-done")
    with open(os.path.join(work, "next.json.out")) as f:
        seen["next"] = json.load(f)
    seen["the killed module's run running after the next"] = running("tool-left")
    seen["groups after the next"] = len(run_groups())
    seen["the waiting run running after the next"] = running("tool-waits")
    open(os.path.join(work, "looked"), "w").close()
    other.wait()
    open(os.path.join(work, "go"), "w").close()
    seen["waiting"] = json.loads(first.communicate()[0])
    seen["groups at the end"] = len(run_groups())
    print(json.dumps(seen))
finally:
    # Whatever the row left, a failing one too, ends here with its cgroup.
    with open(os.path.join(parent, "cgroup.procs"), "w") as f:
        f.write(str(os.getpid()))
    qvr.end_cgroup(group)
    for name in run_groups():
        os.rmdir(os.path.join(group, name))
    os.rmdir(group)
"""

# A root entered with /proc and /sys alone, as CI's fresh roots are, has no cgroup file system
# mounted: there the row runs with cgroup2 mounted at /sys/fs/cgroup in a mount namespace of its
# own, as on a booted host, which leaves this machine's mounts as they are.
MOUNTED_CGROUP2 = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount -t cgroup2 cgroup2 /sys/fs/cgroup && exec "$@"', "sh"]


def place_tool(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


def place_host(work, name, timeout, body):
    """Settings of a host of their own in WORK (lock, record, client's folder and log) and a tool
    that runs BODY after it marks started-NAME; its command line names tool-NAME."""
    folder = os.path.join(work, name)
    os.mkdir(folder, 0o755)
    os.mkdir(os.path.join(folder, "lib"), 0o755)
    with open(os.path.join(folder, "kervClient.log"), "w") as f:
        f.write("log line\n")
    tool = os.path.join(work, "tool-" + name)
    place_tool(tool, "touch %s/started-%s; %s" % (work, name, body))
    params = dict(qvr_provision_tool=tool, qvr_timeout=timeout,
                  qvr_lock_file=os.path.join(folder, "locks", "lock"),
                  qvr_library_path=os.path.join(folder, "lib"),
                  qvr_kervclient_log=os.path.join(folder, "kervClient.log"), qvr_log_lines=3,
                  qvr_provision_readme="/usr/share/doc/qvr-provision-tool/",
                  qvr_state_dir=os.path.join(folder, "state"), qvr_once=False, qvr_force=False)
    with open(os.path.join(work, name + ".json"), "w") as f:
        json.dump(params, f)


@pytest.fixture
def work():
    """A folder of root's alone under /run (the module refuses anything below /tmp)."""
    folder = tempfile.mkdtemp(prefix="qvr-sweep-test.", dir="/run")
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder)


def test_a_sweep_ends_its_own_namespaces_leftover_and_never_another_namespaces_run(work):
    place_host(work, "waits", 120, "while [ ! -e %s/go ]; do sleep 0.01; done; exit 0" % work)
    place_host(work, "left", 120, "exec sh -c 'while sleep 1; do :; done' %s/tool-left" % work)
    place_host(work, "next", 60, "exit 0")
    prefix = [] if qvr.own_cgroup_folder() is not None else MOUNTED_CGROUP2
    # A module that never returns fails the row instead of holding up the suite.
    got = subprocess.run(prefix + [sys.executable, "-c", ROW, MODULE_FILE, work],
                         capture_output=True, text=True, timeout=180, check=False)
    if got.returncode == 77:
        pytest.skip("cgroup.kill: " + got.stdout.strip() + (
            ", nor with cgroup2 mounted at /sys/fs/cgroup" if prefix else ""))
    assert got.returncode == 0, got.stderr
    seen = json.loads(got.stdout)
    waiting, following = seen.pop("waiting"), seen.pop("next")
    assert (waiting["verdict"], waiting["rc"], waiting["run_group"]) == \
        ("provisioned", 0, "cgroup.kill"), waiting["msg"]
    assert seen == {"groups with the killed module's run left": 2,
                    "the killed module's run running after the next": False,
                    "groups after the next": 1,
                    "the waiting run running after the next": True,
                    "groups at the end": 0}, seen
    assert (following["verdict"], following["rc"], following["run_group"]) == \
        ("provisioned", 0, "cgroup.kill"), following["msg"]
