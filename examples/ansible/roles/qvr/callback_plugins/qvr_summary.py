# One summary of the qvr role's outcome on every host once a play ends, and, with qvr_report set,
# one JSON line per host in that file. It reads Ansible's own results, so that the hosts that the
# role's module never reached (unreachable, become failed) are named too.
from __future__ import absolute_import, division, print_function

import datetime
import json
import os
import re
import sys
import tempfile
import time

from ansible.plugins.callback import CallbackBase


def _leave_no_bytecode():
    """This file is loaded from the role's folder, which may be a package's (the examples of
    /usr/share/doc): Python has already cached its bytecode beside it when this runs, so take
    that away, and write no more for what is imported after it."""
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
  - Loads with the qvr role, without being enabled in ansible.cfg.
  - When a play that ran the role ends, prints one line for each verdict with its hosts, then one
    line for each host that was not provisioned with its verdict and reason. Hosts that the role's
    module never reached are named from Ansible's own results, as C(unreachable) or
    C(become failed); a host of the play with no result at all is C(no outcome).
options:
  qvr_report:
    description:
      - Not an option of ansible.cfg but a variable, set with C(-e qvr_report=FILE) or in the
        inventory's vars for all. When set, the controller writes one JSON object a line to FILE
        for every host of the play after C(--limit), with the keys C(host), C(verdict), C(rc),
        C(message), C(started) (UTC, ISO 8601) and C(seconds); the file is replaced whole when
        the play ends, with mode 0600.
    type: path
    default: null
"""

MODULE = "qvr_provision"
BECOME_FAILURE = re.compile(r"(?i)sudo|password|become|privilege|\bsu:|authentication failure")
BAD_SETTING = re.compile(r"argument '?qvr_|^qvr_[a-z_]+: |Unsupported parameters")


def _get(result, name):
    # ansible-core 2.19 names them without the underscore; 2.14 has only these.
    return getattr(result, name[1:], None) if hasattr(result, name[1:]) else getattr(result, name)


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "qvr_summary"
    CALLBACK_NEEDS_ENABLED = False

    def __init__(self, *args, **kwargs):
        super(CallbackModule, self).__init__(*args, **kwargs)
        self._play = None
        self._records = {}
        self._started = {}

    # One play's records at a time: the summary and the file cover the play that just ended.
    def v2_playbook_on_play_start(self, play):
        self._finish()
        self._play = play

    def v2_playbook_on_stats(self, stats):
        self._finish()

    def v2_runner_on_start(self, host, task):
        if self._ours(task):
            self._started[host.get_name()] = (time.time(), time.monotonic())

    def v2_runner_on_ok(self, result):
        self._record(result, "unexpected")

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, None)

    def v2_runner_on_unreachable(self, result):
        self._record(result, "unreachable")

    @staticmethod
    def _ours(task):
        return task.action.rsplit(".", 1)[-1] == MODULE

    def _record(self, result, verdict):
        task, fields = _get(result, "_task"), _get(result, "_result")
        if not self._ours(task):
            return
        host = _get(result, "_host").get_name()
        text = fields.get("msg") or ""
        if fields.get("module_stderr"):
            text = ("%s %s" % (text, fields["module_stderr"].strip())).strip()
        if "verdict" in fields and verdict != "unreachable":
            verdict = fields["verdict"]
        elif verdict is None:
            # The module never answered: Ansible could not start it as root, or it was handed a
            # setting that its argument_spec refused.
            verdict = "bad setting" if BAD_SETTING.search(text) else \
                "become failed" if BECOME_FAILURE.search(text) else "unexpected"
            text = "%s: %s" % (verdict, text)
        elif verdict == "unreachable":
            text = "unreachable: %s" % text
        wall, started = self._started.pop(host, (time.time(), time.monotonic()))
        self._records[host] = dict(
            host=host, verdict=verdict, rc=fields.get("rc") if "verdict" in fields else None,
            message=text,
            started=datetime.datetime.fromtimestamp(wall, datetime.timezone.utc)
            .strftime("%Y-%m-%dT%H:%M:%SZ"),
            seconds=round(time.monotonic() - started, 3))

    @staticmethod
    def _play_hosts(play):
        """The play's hosts after --limit, in inventory order."""
        try:
            inventory = play.get_variable_manager()._inventory
            return [h.get_name() for h in inventory.get_hosts(play.hosts)]
        except Exception:  # an inventory API of another ansible-core: the hosts seen will do
            return []

    @staticmethod
    def _report_file(play, hosts):
        """qvr_report as -e or the inventory's vars for all set it, or None."""
        manager = play.get_variable_manager()
        value = manager.extra_vars.get("qvr_report")
        if value is None and hosts:
            variables = manager.get_vars(play=play, host=manager._inventory.get_host(hosts[0]),
                                         include_hostvars=False)
            value = variables.get("qvr_report")
            if value and "{" in str(value):
                from ansible.template import Templar
                value = Templar(loader=manager._loader, variables=variables).template(value)
        return str(value) if value else None

    def _finish(self):
        play, records = self._play, self._records
        self._play, self._records, self._started = None, {}, {}
        if play is None or not records:
            return  # a play that did not run the role
        hosts = self._play_hosts(play)
        hosts += [h for h in records if h not in hosts]
        rows = [records.get(h) or dict(host=h, verdict="no outcome", rc=None, message="",
                                       started=None, seconds=None) for h in hosts]
        self._summary(rows)
        path = self._report_file(play, hosts)
        if path:
            self._write(path, rows)

    def _summary(self, rows):
        self._display.banner("QVR SUMMARY")
        verdicts = sorted(set(r["verdict"] for r in rows))
        for verdict in verdicts:
            named = [r["host"] for r in rows if r["verdict"] == verdict]
            self._display.display("%s (%d): %s" % (verdict, len(named), " ".join(named)))
        for row in rows:
            if row["verdict"] != "provisioned":
                self._display.display("%s: %s" % (row["host"], row["message"] or row["verdict"]))

    def _write(self, path, rows):
        """Replaces PATH whole with one JSON line per host, mode 0600: it may hold the clients'
        log lines."""
        folder = os.path.dirname(os.path.abspath(path))
        temporary = None
        try:
            # mkstemp makes the file 0600, whatever the umask.
            fd, temporary = tempfile.mkstemp(dir=folder, prefix=".qvr-report.")
            with os.fdopen(fd, "w") as f:
                for row in rows:
                    f.write(json.dumps(row) + "\n")
            os.replace(temporary, path)
        except OSError as e:
            self._display.warning("qvr_report: cannot write %s: %s" % (path, e))
            if temporary is not None and os.path.exists(temporary):
                os.unlink(temporary)
