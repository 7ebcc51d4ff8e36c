# One summary of the qvr role's outcome on every host once a play ends, and, with qvr_report set,
# one JSON line per host in that file. It reads Ansible's own results, so that the hosts that the
# role's module never reached (unreachable, become failed) are named too.
from __future__ import absolute_import, division, print_function

import datetime
import json
import os
import stat
import struct
import sys
import time

from ansible.plugins.callback import CallbackBase


def _leave_no_bytecode():
    """This file is loaded from the collection's folder, which may be a package's
    (/usr/share/ansible/collections): Python has already cached its bytecode beside it when this
    runs, so take that away, and write no more for what is imported after it."""
    sys.dont_write_bytecode = True
    cached = globals().get("__cached__")
    here = os.path.dirname(os.path.abspath(__file__))
    if cached and os.path.dirname(os.path.abspath(cached)) == os.path.join(here, "__pycache__"):
        try:
            os.unlink(cached)
            os.rmdir(os.path.dirname(cached))
        except OSError:
            pass  # not written, another run's, or a folder with more in it


_leave_no_bytecode()

__metaclass__ = type

DOCUMENTATION = r"""
name: qvr_summary
type: aggregate
short_description: One summary of every host's qvr verdict, and a JSON Lines record of each
description:
  - Runs only when enabled, as every callback of a collection does, by
    C(ANSIBLE_CALLBACKS_ENABLED=qvr.provision.qvr_summary) or by C(callbacks_enabled =
    qvr.provision.qvr_summary) in the C([defaults]) of C(ansible.cfg).
  - When a play that ran the role ends, prints one line for each verdict with its hosts, then one
    line for each host that was neither provisioned nor already provisioned with its verdict and
    reason, then, with C(qvr_report) set, whether the report was written. Hosts that the role's
    module never reached are named from the hook that Ansible called and the result's fields. An
    unreachable host is C(unreachable); a host that Ansible reached but where the module gave no
    answer of its own is C(become failed) (the module answers every run, a bad setting included,
    so what failed is the step between, becoming root), or C(unexpected) where the host's shell
    could not start its Python (status 126 or 127). A host of the play with no result at all is
    C(no outcome).
  - Everything from a host (verdicts, messages, Ansible's text of a failure) is shown and written
    with its control characters made visible (C(\x1b)).
options:
  qvr_report:
    description:
      - A file on the controller to write one JSON object a line to, for every host of the play
        after C(--limit), with the keys C(host), C(verdict), C(rc), C(message), C(started) (UTC,
        ISO 8601), C(seconds) and C(last_run) (the host's record of the run before, or null).
      - It is written when the play ends, whole, mode 0600, through a new file in the same folder
        that is then renamed over it. Its folder, and every folder above it, must belong to the
        controller's user or root and be writable by no one else, except a sticky folder such as
        C(/tmp), where no one else can rename or remove the file; a file of another user's at the
        path is refused.
      - A report that cannot be written fails the play (C(ansible-playbook) exits 1 where it
        would have exited 0), the summary says why, and an old report of the controller's user at
        that path is removed rather than left looking like this play's.
    type: path
    default: null
    ini:
      - section: callback_qvr_summary
        key: qvr_report
    env:
      - name: QVR_REPORT
    vars:
      - name: qvr_report
"""

MODULE = "qvr_provision"
# The verdicts whose host needs nothing more, and so no line of its own.
SETTLED = ("provisioned", "already provisioned")
ACL_XATTR = "system.posix_acl_access"
TASK_FAILED = "Task failed: "


def _get(result, name):
    # ansible-core 2.19 names them without the underscore; 2.14 has only these.
    return getattr(result, name[1:], None) if hasattr(result, name[1:]) else getattr(result, name)


def visible(text):
    """TEXT with every character that a terminal would act on written out (\x1b), as the module
    writes its own: what a host sent must not move the cursor or rewrite the summary."""
    return "".join(c if c.isprintable() else "\\x%02x" % ord(c) if ord(c) < 0x100 else
                   "\\u%04x" % ord(c) if ord(c) < 0x10000 else "\\U%08x" % ord(c) for c in text)


def outcome(hook, fields):
    """A host's verdict and message, from the hook that Ansible called and the result's fields."""
    text = str(fields.get("msg") or "")
    if "verdict" not in fields:
        # Ansible's text, on one line as the module's own. ansible-core 2.19 puts "Task failed: "
        # before the text of whatever the task raised (unreachable, become); 2.14 gives it alone.
        text = " / ".join(line.strip() for line in text.splitlines() if line.strip())
        text = text[len(TASK_FAILED):] if text.startswith(TASK_FAILED) else text
    if hook == "unreachable":
        return "unreachable", "unreachable: " + text
    if "verdict" in fields:
        return str(fields["verdict"]), text
    # The module answers every run with a verdict; here it gave none. What Ansible had to say is
    # the output that stood in for the module's answer, when there was any.
    output = "%s\n%s" % (fields.get("module_stdout") or "", fields.get("module_stderr") or "")
    said = " / ".join(line.strip() for line in output.splitlines() if line.strip()) or text
    if hook == "failed" and fields.get("rc") not in (126, 127):
        return "become failed", "become failed: " + said
    return "unexpected", "unexpected: " + said


def folder_fault(folder, uid):
    """Why another user could replace a file in FOLDER, or None: it and every folder above it
    must be UID's or root's and writable by no one else, as a folder's mode or ACL says. A sticky
    folder that others can write passes, since in it only a file's owner (and the folder's, and
    root) can rename or remove the file."""
    while True:
        st = os.lstat(folder)
        if st.st_uid not in (uid, 0):
            return "%s belongs to user %d, who can let anyone write there" % (folder, st.st_uid)
        if not stat.S_ISVTX & st.st_mode:
            if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH) or acl_lets_others_write(folder):
                return "%s can be written by others" % folder
        if folder == "/":
            return None
        folder = os.path.dirname(folder)


def acl_lets_others_write(path):
    """Whether PATH's access ACL has a named user or a group entry with write, as the mask
    leaves it."""
    try:
        data = os.getxattr(path, ACL_XATTR, follow_symlinks=False)
    except OSError:
        return False
    entries = [struct.unpack_from("<HHI", data, offset) for offset in range(4, len(data) - 7, 8)]
    mask = next((perm for tag, perm, dummy in entries if tag == 0x10), 7)
    return any(tag in (0x02, 0x08) and perm & mask & 2 for tag, perm, dummy in entries)


def write_report(path, rows):
    """Replaces PATH whole with one JSON line per host, mode 0600 (it may hold the clients' log
    lines); returns None, or why it was not written."""
    uid = os.geteuid()
    # The folder's links resolved, never the file's: a link at the report's name is refused below.
    name = os.path.basename(path)
    folder = os.path.realpath(os.path.dirname(os.path.abspath(path)))
    try:
        fault = folder_fault(folder, uid)
        if fault:
            return fault
        folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        return "%s cannot be opened (%s)" % (folder, e.strerror)
    temporary = None
    try:
        try:
            old = os.lstat(name, dir_fd=folder_fd)
        except FileNotFoundError:
            old = None
        if old is not None and (not stat.S_ISREG(old.st_mode) or old.st_uid != uid):
            return "%s is not a file of this user's (user %d)" % (path, uid)
        temporary = ".%s.%d.%s" % (name, os.getpid(), os.urandom(4).hex())
        try:
            # O_EXCL and O_NOFOLLOW: never a file or a link that someone else left at that name.
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW |
                         os.O_CLOEXEC, 0o600, dir_fd=folder_fd)
            with os.fdopen(fd, "w") as f:
                for row in rows:
                    f.write(json.dumps(row) + "\n")
                f.flush()
                os.fsync(f.fileno())
            os.rename(temporary, name, src_dir_fd=folder_fd, dst_dir_fd=folder_fd)
            temporary = None
        except OSError as e:
            why = "%s cannot be written (%s)" % (path, e.strerror)
            if old is not None:
                # An old report left there would pass for this play's.
                try:
                    os.unlink(name, dir_fd=folder_fd)
                    why += "; the old report there was removed"
                except OSError as gone:
                    why += "; the old report there could not be removed (%s)" % gone.strerror
            return why
        return None
    finally:
        if temporary is not None:
            try:
                os.unlink(temporary, dir_fd=folder_fd)
            except OSError:
                pass
        os.close(folder_fd)


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "qvr_summary"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self, *args, **kwargs):
        super(CallbackModule, self).__init__(*args, **kwargs)
        self._play = None
        self._records = {}
        self._started = {}
        self._hosts = {}
        self._report_failed = False

    # One play's records at a time: the summary and the file cover the play that just ended.
    def v2_playbook_on_play_start(self, play):
        self._finish()
        self._play = play

    def v2_playbook_on_stats(self, stats):
        self._finish()
        if self._report_failed and not stats.failures and not stats.dark:
            # ansible-playbook would exit 0, and cron or CI would take the old report, or none,
            # for this play's.
            raise SystemExit(1)

    def v2_runner_on_start(self, host, task):
        if self._ours(task):
            self._started[host.get_name()] = (time.time(), time.monotonic())

    def v2_runner_on_ok(self, result):
        self._record(result, "ok")

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, "failed")

    def v2_runner_on_unreachable(self, result):
        self._record(result, "unreachable")

    @staticmethod
    def _ours(task):
        return task.action.rsplit(".", 1)[-1] == MODULE

    def _record(self, result, hook):
        task, fields, host = _get(result, "_task"), _get(result, "_result"), _get(result, "_host")
        if not self._ours(task):
            return
        name = host.get_name()
        self._hosts.setdefault(name, host)
        verdict, text = outcome(hook, fields)
        wall, started = self._started.pop(name, (time.time(), time.monotonic()))
        self._records[name] = dict(
            host=name, verdict=visible(verdict),
            rc=fields.get("rc") if "verdict" in fields else None, message=visible(text),
            started=datetime.datetime.fromtimestamp(wall, datetime.timezone.utc)
            .strftime("%Y-%m-%dT%H:%M:%SZ"),
            seconds=round(time.monotonic() - started, 3), last_run=fields.get("last_run"))

    @staticmethod
    def _play_hosts(play):
        """The play's hosts after --limit, in inventory order: Ansible's own
        ansible_play_hosts_all."""
        try:
            return list(play.get_variable_manager().get_vars(play=play)["ansible_play_hosts_all"])
        except Exception:  # another ansible-core's variables: the hosts seen will do
            return []

    def _report_file(self, play, host):
        """qvr_report as the play's variables give it for HOST, templated as Ansible templates a
        host's variables (hostvars), else as the environment or ansible.cfg set it."""
        variables = play.get_variable_manager().get_vars(play=play, host=host)
        value = None
        if "qvr_report" in variables:
            value = variables["hostvars"][host.get_name()]["qvr_report"]
        self.set_options(var_options={"qvr_report": value} if value is not None else None)
        return self.get_option("qvr_report")

    def _finish(self):
        play, records, hosts_seen = self._play, self._records, self._hosts
        self._play, self._records, self._started, self._hosts = None, {}, {}, {}
        if play is None or not records:
            return  # a play that did not run the role
        hosts = self._play_hosts(play)
        hosts += [h for h in records if h not in hosts]
        rows = [records.get(h) or dict(host=h, verdict="no outcome", rc=None, message="",
                                       started=None, seconds=None, last_run=None) for h in hosts]
        try:
            path = self._report_file(play, next(iter(hosts_seen.values())))
        except Exception as e:  # a variable that cannot be templated, or of another type
            path, fault = None, "qvr_report cannot be read: %s" % e
        else:
            fault = None
        if path:
            fault = write_report(str(path), rows)
        self._summary(rows)
        if fault:
            self._report_failed = True
            self._display.display(visible("qvr_report: not written: %s" % fault))
        elif path:
            self._display.display(visible("qvr_report: %d records written to %s" % (len(rows), path)))

    def _summary(self, rows):
        self._display.banner("QVR SUMMARY")
        verdicts = sorted(set(r["verdict"] for r in rows))
        for verdict in verdicts:
            named = [r["host"] for r in rows if r["verdict"] == verdict]
            self._display.display(visible("%s (%d): %s" % (verdict, len(named), " ".join(named))))
        for row in rows:
            if row["verdict"] not in SETTLED:
                self._display.display(visible("%s: %s" % (row["host"], row["message"] or row["verdict"])))
