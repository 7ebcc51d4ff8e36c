# The role's module, examples/ansible/roles/qvr/library/qvr_provision.py, on a table of host
# situations: each row places a tool (a small script standing in for the tool and its client,
# which the row writes itself), a lock and folders, runs the module's host work in this process,
# and checks the verdict, the status, the message and what was left running.
# Run as root (the module refuses anything that is not root's), from CTest or with
#   python3 -m pytest tests/automation/test_qvr_provision.py
import fcntl
import importlib.util
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest

pytest.importorskip("ansible", reason="needs ansible-core (Debian package ansible-core)")
yaml = pytest.importorskip("yaml")

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_FILE = os.path.join(HERE, "..", "..", "examples", "ansible", "roles", "qvr", "library",
                           "qvr_provision.py")
spec = importlib.util.spec_from_file_location("qvr_provision", MODULE_FILE)
qvr = importlib.util.module_from_spec(spec)
spec.loader.exec_module(qvr)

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
                  qvr_provision_readme="/usr/share/doc/qvr-provision-tool/")
    yield work, params
    subprocess.call(["pkill", "-KILL", "-f", work])
    shutil.rmtree(work)


def place_tool(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


def run(params, check=False):
    started = time.monotonic()
    result = qvr.provision(params, check, lambda: [])
    result["msg"] = qvr.message(result["verdict"], params, rc=result["rc"], stderr=result["stderr"],
                                log_lines=result["log_lines"], reason=result.pop("reason", ""),
                                client=result["client"], check=check)
    return result, time.monotonic() - started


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
    # A run that does not hang takes no wait; one that hangs takes the bound, and the grace for
    # one that ignores SIGTERM.
    limit = params["qvr_timeout"] + (qvr.KILL_GRACE + 2 if "SIGTERM" in name else 2)
    assert took < (limit if verdict == "timed out" else 1.5)
    assert not subprocess.call(["pgrep", "-f", work], stdout=subprocess.DEVNULL) == 0, \
        "left running: " + subprocess.run(["pgrep", "-a", "-f", work], capture_output=True,
                                          text=True).stdout


def test_not_executable(host):
    work, params = host
    with open(params["qvr_provision_tool"], "w") as f:
        f.write("not a program\n")
    os.chmod(params["qvr_provision_tool"], 0o644)
    result, _ = run(params)
    assert result["verdict"] == "not executable", result
    os.chmod(params["qvr_provision_tool"], 0o755)
    assert run(params)[0]["verdict"] == "not executable"  # no #! line: ENOEXEC


def helper_of(work, name):
    """A helper that leaves the tool's process group and parent, and keeps its output open."""
    return "setsid -f sh -c 'while sleep 1; do :; done' %s/helper-%s" % (work, name)


def test_helper_left_by_a_client_that_returned(host):
    work, params = host
    place_tool(params["qvr_provision_tool"], helper_of(work, "ok") + "; exit 0")
    result, took = run(params)
    assert result["verdict"] == "provisioned"
    # The helper holds the tool's output: the run waits for the tool's exit, not for that.
    assert took < 1.5
    assert subprocess.call(["pgrep", "-f", work + "/helper-ok"], stdout=subprocess.DEVNULL) == 0, \
        "a helper of a client that returned was ended"


def test_helpers_of_a_client_that_hangs(host):
    work, params = host
    # Two levels of helpers, each detached from the one that started it.
    place_tool(params["qvr_provision_tool"], "%s; setsid -f sh -c '%s; sleep 60'; exec sleep 60" % (
        helper_of(work, "one"), helper_of(work, "two").replace("'", "")))
    result, took = run(params)
    assert result["verdict"] == "timed out"
    assert took < params["qvr_timeout"] + 2
    time.sleep(0.2)
    assert subprocess.call(["pgrep", "-f", work], stdout=subprocess.DEVNULL) != 0, \
        "left running: " + subprocess.run(["pgrep", "-a", "-f", work], capture_output=True,
                                          text=True).stdout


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
    with open(params["qvr_lock_file"]) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        result, took = run(params)
    assert result["verdict"] == "busy", result
    assert "held %s for 2 s" % params["qvr_lock_file"] in result["msg"]
    assert params["qvr_timeout"] <= took < params["qvr_timeout"] + 1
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
     "unsafe library path", "an empty element in {w}/lib::/usr/lib names the current folder"),
    ("library path with a relative element",
     lambda w, p: p.update(qvr_library_path="lib"), "unsafe library path",
     "lib is not an absolute path"),
    ("library folder through a link into a folder open to all",
     lambda w, p: (os.mkdir(w + "/open"), os.chmod(w + "/open", 0o1777), os.mkdir(w + "/open/lib"),
                   os.symlink(w + "/open/lib", w + "/linked"),
                   p.update(qvr_library_path=w + "/linked")),
     "unsafe library path", "{w}/open is writable by others"),
]


@pytest.mark.parametrize("check", [False, True], ids=["run", "check mode"])
@pytest.mark.parametrize("name,change,verdict,reason", UNSAFE, ids=[r[0] for r in UNSAFE])
def test_unsafe(host, name, change, verdict, reason, check):
    work, params = host
    place_tool(params["qvr_provision_tool"], "touch %s/ran; exit 0" % work)
    change(work, params)
    result, _ = run(params, check)
    assert result["verdict"] == verdict, result
    assert result["msg"] == "%s: %s; the tool was not run on this host." % (
        verdict, reason.format(w=work))
    assert not os.path.exists(work + "/ran")
    assert not os.path.exists(work + "/elsewhere")


# name, how the row makes the host, verdict, words of the message.
CHECKS = [
    ("a tool and a client", lambda w, p: open(w + "/lib/libkervclient.so", "w").close(),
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
    if verdict == "client missing" and qvr.find_client("", []) != "":
        pytest.skip("this machine's loader can reach a libkervclient.so")
    result, _ = run(params, check=True)
    assert result["verdict"] == verdict, result
    assert words.format(w=work) in result["msg"]
    assert not os.path.exists(work + "/ran")
    assert not os.path.exists(params["qvr_lock_file"]), "check mode made the lock"


@pytest.mark.parametrize("setting,value,words", [
    ("qvr_timeout", 0, "qvr_timeout: must be whole seconds, at least 1; got 0"),
    ("qvr_timeout", -5, "qvr_timeout: must be whole seconds, at least 1; got -5"),
    ("qvr_log_lines", -1, "qvr_log_lines: must be 0 or more"),
    ("qvr_provision_tool", "bin/qvr_provision_tool", "qvr_provision_tool: must be an absolute path"),
    ("qvr_lock_file", "lock", "qvr_lock_file: must be an absolute path"),
    ("qvr_kervclient_log", "", "qvr_kervclient_log: must be an absolute path"),
])
def test_settings(setting, value, words):
    params = {name: spec["default"] for name, spec in qvr.ARGUMENT_SPEC.items()}
    assert qvr.settings_errors(params) == []
    params[setting] = value
    errors = qvr.settings_errors(params)
    assert len(errors) == 1 and errors[0].startswith(words), errors


def test_documentation_declares_every_setting_as_the_argument_spec_does():
    documented = yaml.safe_load(qvr.DOCUMENTATION)["options"]
    assert {name: (o["type"], o["default"]) for name, o in documented.items()} == \
        {name: (s["type"], s["default"]) for name, s in qvr.ARGUMENT_SPEC.items()}
    yaml.safe_load(qvr.EXAMPLES)
    assert "verdict" in yaml.safe_load(qvr.RETURN)

