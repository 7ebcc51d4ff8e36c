# The callback ansible_collections/qvr/provision/plugins/callback/qvr_summary.py: the verdict
# that it gives a host from the hook that fired and the result's fields, the summary and report
# of a play fed through its hooks, its option as Ansible's loader declares it, and the rules for
# the report's folder and file on real folders.
# Run as root (the folder rows give folders to another user), from CTest or with
#   python3 -m pytest ansible_collections/qvr/provision/tests/unit/plugins/callback/test_qvr_summary.py
import errno
import importlib.util
import json
import os
import shutil
import stat
import struct
import tempfile

import pytest

pytest.importorskip("ansible", reason="needs ansible-core (Debian package ansible-core)")

HERE = os.path.dirname(os.path.abspath(__file__))
PLUGINS = os.path.join(HERE, "..", "..", "..", "..", "plugins", "callback")
_found = importlib.util.spec_from_file_location("qvr_summary", os.path.join(PLUGINS, "qvr_summary.py"))
summary = importlib.util.module_from_spec(_found)
_found.loader.exec_module(summary)

NOBODY = 65534

# hook, the result's fields, the verdict and message that the summary gives.
OUTCOMES = [
    ("unreachable", {"msg": "Failed to connect to the host via ssh: Connection refused", "unreachable": True},
     "unreachable", "unreachable: Failed to connect to the host via ssh: Connection refused"),
    ("failed", {"verdict": "client failed", "msg": "client failed: the client's kervInit reported an error.", "rc": 3},
     "client failed", "client failed: the client's kervInit reported an error."),
    ("ok", {"verdict": "would run", "msg": "would run: client at /x; nothing was run.", "changed": True},
     "would run", "would run: client at /x; nothing was run."),
    ("failed", {"verdict": "bad setting", "msg": "bad setting: argument 'qvr_timeout' is of type <class 'str'>"},
     "bad setting", "bad setting: argument 'qvr_timeout' is of type <class 'str'>"),
    # Over ssh, Ansible names a refused become itself.
    ("failed", {"msg": "Missing sudo password"}, "become failed", "become failed: Missing sudo password"),
    # On a local connection, sudo's own words stand where the module's answer should be.
    ("failed", {"msg": "MODULE FAILURE\nSee stdout/stderr for the exact error", "rc": 1, "module_stdout": "",
                "module_stderr": "Sorry, try again.\n[sudo via ansible, key=abc] password:\nsudo: 1 incorrect password attempt\n"},
     "become failed", "become failed: Sorry, try again. / [sudo via ansible, key=abc] password: / sudo: 1 incorrect password attempt"),
    # ansible-core 2.19's shapes of the same: the text of what the task raised after "Task failed: ",
    # and on a local connection sudo's words in the text.
    ("unreachable", {"msg": "Task failed: Failed to connect to the host via ssh: Connection refused", "unreachable": True},
     "unreachable", "unreachable: Failed to connect to the host via ssh: Connection refused"),
    ("failed", {"msg": "Task failed: Missing sudo password"}, "become failed", "become failed: Missing sudo password"),
    ("failed", {"msg": "Task failed: Premature end of stream waiting for become success.\n>>> Standard Error\n"
                       "[sudo via ansible, key=abc] password:\nsudo: 1 incorrect password attempt"},
     "become failed", "become failed: Premature end of stream waiting for become success. / >>> Standard Error / "
                      "[sudo via ansible, key=abc] password: / sudo: 1 incorrect password attempt"),
    ("failed", {"msg": "MODULE FAILURE", "rc": 127, "module_stdout": "",
                "module_stderr": "/bin/sh: 1: /usr/bin/python3: not found\n"},
     "unexpected", "unexpected: /bin/sh: 1: /usr/bin/python3: not found"),
]


@pytest.mark.parametrize("hook,fields,verdict,text", OUTCOMES, ids=[o[2] + ": " + o[3][:40] for o in OUTCOMES])
def test_outcome(hook, fields, verdict, text):
    assert summary.outcome(hook, fields) == (verdict, text)


class Display:
    verbosity = 0

    def __init__(self):
        self.lines = []

    def display(self, text, **_):
        self.lines.append(text)

    def banner(self, text, **_):
        self.lines.append("== " + text)

    def warning(self, text, **_):
        self.lines.append("[WARNING] " + text)


class Named:
    def __init__(self, name):
        self.name = name

    def get_name(self):
        return self.name


class Task:
    action = "qvr_provision"


class Result:
    def __init__(self, host, fields):
        self._host, self._result, self._task = Named(host), fields, Task()


class Play:
    """What the callback asks of a play: Ansible's own variables, as the play's variable manager
    gives them, the host's already templated in hostvars."""

    def __init__(self, hosts, variables):
        self.hosts, self.variables = hosts, variables

    def get_variable_manager(self):
        return self

    def get_vars(self, play=None, host=None, **_):
        found = dict(self.variables, ansible_play_hosts_all=self.hosts)
        if host is not None:
            found["hostvars"] = {host.get_name(): self.variables}
        return found


class Stats:
    def __init__(self, failures=None, dark=None):
        self.failures, self.dark = failures or {}, dark or {}


@pytest.fixture
def folder():
    top = tempfile.mkdtemp(prefix="qvr-summary-test.", dir="/run" if os.geteuid() == 0 else None)
    os.chmod(top, 0o755)
    yield top
    shutil.rmtree(top)


def loaded(**kwargs):
    """The callback as ansible-core loads it, which gives it its options' declarations."""
    from ansible.plugins.loader import callback_loader
    callback_loader.add_directory(PLUGINS)
    return callback_loader.get("qvr_summary", **kwargs)


def play_through(variables, results, stats, hosts=("h1", "h2", "h3")):
    display = Display()
    callback = loaded(display=display)
    callback.set_options()
    callback.v2_playbook_on_play_start(Play(list(hosts), variables))
    for hook, host, fields in results:
        getattr(callback, "v2_runner_on_" + hook)(Result(host, fields))
    callback.v2_playbook_on_stats(stats)
    return display.lines


def test_a_play_through_the_hooks(folder):
    report = os.path.join(folder, "run.jsonl")
    lines = play_through({"qvr_report": report}, [
        ("ok", "h1", {"verdict": "provisioned", "msg": "provisioned: ok.", "rc": 0, "changed": True,
                      "last_run": {"verdict": "running", "started": "2026-12-19T00:00:00Z"}}),
        ("failed", "h2", {"verdict": "unexpected", "msg": "unexpected: exit status 7: \x1b[2Jwiped", "rc": 7}),
    ], Stats(failures={"h2": 1}))
    assert lines == ["== QVR SUMMARY", "no outcome (1): h3", "provisioned (1): h1", "unexpected (1): h2",
                     "h2: unexpected: exit status 7: \\x1b[2Jwiped", "h3: no outcome",
                     "qvr_report: 3 records written to %s" % report]
    rows = [json.loads(line) for line in open(report)]
    assert [(r["host"], r["verdict"], r["rc"]) for r in rows] == \
        [("h1", "provisioned", 0), ("h2", "unexpected", 7), ("h3", "no outcome", None)]
    assert rows[0]["last_run"]["verdict"] == "running"
    assert rows[1]["message"] == "unexpected: exit status 7: \\x1b[2Jwiped"
    assert stat.S_IMODE(os.stat(report).st_mode) == 0o600


def test_a_report_that_cannot_be_written_fails_a_sound_play(folder):
    os.chmod(folder, 0o777)
    with pytest.raises(SystemExit) as ended:
        play_through({"qvr_report": folder + "/run.jsonl"},
                     [("ok", "h1", {"verdict": "provisioned", "msg": "provisioned: ok.", "rc": 0})],
                     Stats(), hosts=["h1"])
    assert ended.value.code == 1


def test_the_option_as_ansible_declares_it(monkeypatch):
    """The environment, then the play's variables over it, as Ansible orders them."""
    callback = loaded()
    monkeypatch.delenv("QVR_REPORT", raising=False)
    callback.set_options()
    assert callback.get_option("qvr_report") is None
    monkeypatch.setenv("QVR_REPORT", "/from/env")
    callback.set_options()
    assert callback.get_option("qvr_report") == "/from/env"
    callback.set_options(var_options={"qvr_report": "/from/vars"})
    assert callback.get_option("qvr_report") == "/from/vars"


def acl_blob(uid, perm):
    entries = [(0x01, 7, 0xFFFFFFFF), (0x02, perm, uid), (0x04, 5, 0xFFFFFFFF),
               (0x10, 7, 0xFFFFFFFF), (0x20, 5, 0xFFFFFFFF)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


def other_users_file(path):
    with open(path, "w") as f:
        f.write("forged\n")
    os.chown(path, NOBODY, -1)


# name, how the row makes the report's folder (in a folder of the test's), the fault, or None.
FOLDERS = [
    ("the user's own folder", lambda d: os.chmod(d, 0o700), None),
    ("a folder of another user", lambda d: os.chown(d, NOBODY, -1), "{d} belongs to user 65534, who can let anyone write there"),
    ("a folder open to all", lambda d: os.chmod(d, 0o777), "{d} can be written by others"),
    ("a folder its group can write", lambda d: os.chmod(d, 0o775), "{d} can be written by others"),
    ("a folder with an ACL entry that lets another user write",
     lambda d: os.setxattr(d, "system.posix_acl_access", acl_blob(NOBODY, 7)), "{d} can be written by others"),
    ("a sticky folder open to all", lambda d: os.chmod(d, 0o1777), None),
    ("a sticky folder of another user", lambda d: (os.chmod(d, 0o1777), os.chown(d, NOBODY, -1)),
     "{d} belongs to user 65534, who can let anyone write there"),
    ("a folder below one open to all",
     lambda d: (os.chmod(os.path.dirname(d), 0o777)), "{p} can be written by others"),
    ("another user's report in a sticky folder",
     lambda d: (os.chmod(d, 0o1777), other_users_file(d + "/report.jsonl")),
     "{d}/report.jsonl is not a file of this user's (user 0)"),
    # The link's target is a decoy of the test's own: a fault here must not write a real file.
    ("a link at the report's name",
     lambda d: (open(d + "/../decoy", "w").close(), os.symlink(d + "/../decoy", d + "/report.jsonl")),
     "{d}/report.jsonl is not a file of this user's (user 0)"),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root, to give folders and files to another user")
@pytest.mark.parametrize("name,make,fault", FOLDERS, ids=[f[0] for f in FOLDERS])
def test_report_folder(folder, name, make, fault):
    parent = os.path.join(folder, "parent")
    os.mkdir(parent, 0o755)
    reports = os.path.join(parent, "reports")
    os.mkdir(reports, 0o755)
    make(reports)
    before = sorted(os.listdir(reports))
    path = os.path.join(reports, "report.jsonl")
    got = summary.write_report(path, [{"host": "h1"}])
    if fault is None:
        assert got is None
        assert open(path).read() == '{"host": "h1"}\n'
        assert stat.S_IMODE(os.lstat(path).st_mode) == 0o600
        assert sorted(os.listdir(reports)) == ["report.jsonl"]
    else:
        assert got == fault.format(d=reports, p=parent)
        assert sorted(os.listdir(reports)) == before, "a refused folder was written"
        os.chmod(parent, 0o755)


def test_a_failed_write_removes_the_old_report(folder, monkeypatch):
    path = os.path.join(folder, "report.jsonl")
    with open(path, "w") as f:
        f.write('{"host": "old"}\n')

    def full(fd):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(summary.os, "fsync", full)
    got = summary.write_report(path, [{"host": "h1"}])
    assert got == "%s cannot be written (No space left on device); the old report there was removed" % path
    assert os.listdir(folder) == []


def test_visible():
    assert summary.visible("a\x1b[2Jb\x07\x9b\u202e\ttab\nline") == "a\\x1b[2Jb\\x07\\x9b\\u202e\\x09tab\\x0aline"
    assert summary.visible("plain text, ünïcode") == "plain text, ünïcode"
