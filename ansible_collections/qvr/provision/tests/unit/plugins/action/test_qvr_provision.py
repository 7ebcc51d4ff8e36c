# The action ansible_collections/qvr/provision/plugins/action/qvr_provision.py on a table of tasks:
# the role qvr's task or another, with the task's arguments and the host's variables, and what the
# module is given, or the verdict that the action gives without running it. The module's own work
# is its tests' (plugins/modules); here the module's run is recorded, not made.
# Run from CTest (ansible-test units), or from the source's top folder with
#   python3 -m pytest ansible_collections/qvr/provision/tests/unit/plugins/action/test_qvr_provision.py
from __future__ import absolute_import, division, print_function

import pytest

__metaclass__ = type

pytest.importorskip("ansible", reason="needs ansible-core (Debian package ansible-core)")

# pylint: disable=wrong-import-position
from ansible.parsing.dataloader import DataLoader
from ansible.playbook.play_context import PlayContext
from ansible.playbook.role import Role
from ansible.playbook.task import Task
from ansible import template
from ansible.template import Templar
from ansible.vars.manager import VariableManager

from ansible_collections.qvr.provision.plugins.action.qvr_provision import ActionModule

# ansible-core 2.19 templates only what the inventory, a play or -e gave, each marked trusted as
# a template; 2.14 templates any string.
trusted = getattr(template, "trust_as_template", lambda value: value)

MODULE_ANSWER = {"verdict": "provisioned", "msg": "provisioned: client at /x.", "changed": True}


class Shell:
    tmpdir = None


class Connection:
    """What the action asks of a connection when the module's run is recorded."""
    has_native_async = False
    _shell = Shell()


def role(collection, name):
    found = Role()
    found._role_collection, found._role_name = collection, name
    return found


def run_action(task_role, args, host_vars, check=False, async_val=0):
    """The action's result and the module's runs (their arguments and wrap_async) for a task of
    TASK_ROLE with ARGS, on a host whose variables are HOST_VARS and Ansible's own (omit)."""
    loader = DataLoader()
    task_vars = VariableManager(loader=loader).get_vars()
    task_vars.update((name, trusted(value) if isinstance(value, str) else value)
                     for name, value in host_vars.items())
    task = Task()
    task.action, task.args, task._role = "qvr.provision.qvr_provision", dict(args), task_role
    task.check_mode, task.async_val = check, async_val
    action = ActionModule(task, Connection(), PlayContext(), loader,
                          Templar(loader=loader, variables=task_vars), None)
    runs = []

    def execute_module(module_args=None, task_vars=None, wrap_async=False):
        runs.append((module_args, wrap_async))
        return dict(MODULE_ANSWER)

    action._execute_module = execute_module
    return action.run(task_vars=task_vars), runs


THE_ROLE = role("qvr.provision", "qvr")
# name, the task's role, the task's arguments (module_defaults among them), the host's
# variables, what the module gets.
PASSED = [
    ("the role: the host's settings", THE_ROLE, {},
     {"qvr_timeout": 120, "qvr_library_path": "/opt/Orvan/kervClient/lib", "qvr_once": True},
     {"qvr_timeout": 120, "qvr_library_path": "/opt/Orvan/kervClient/lib", "qvr_once": True}),
    ("the role: a setting that is a template", THE_ROLE, {},
     {"client_dir": "/opt/vendor", "qvr_library_path": "{{ client_dir }}/lib"},
     {"qvr_library_path": "/opt/vendor/lib"}),
    ("the role: none set, the module's defaults", THE_ROLE, {}, {}, {}),
    ("the role: a setting that comes to omit", THE_ROLE, {}, {"qvr_timeout": "{{ omit }}"}, {}),
    ("the role: variables that are not the module's", THE_ROLE, {},
     {"qvr_report": "/srv/report.jsonl", "ansible_become": True}, {}),
    # The module's own words name a null setting.
    ("the role: a null setting", THE_ROLE, {}, {"qvr_timeout": None}, {"qvr_timeout": None}),
    ("the role: the host's setting over module_defaults", THE_ROLE,
     {"qvr_timeout": 0, "qvr_log_lines": 2}, {"qvr_timeout": 5},
     {"qvr_timeout": 5, "qvr_log_lines": 2}),
    # A task of the user's own gets its arguments alone, as a module without an action would.
    ("a play's own task", None, {"qvr_timeout": 7},
     {"qvr_timeout": 1, "qvr_lock_file": "relative/lock"}, {"qvr_timeout": 7}),
    ("a task of another role", role("site.provision", "qvr"), {},
     {"qvr_timeout": 0}, {}),
    ("a role qvr outside the collection", role(None, "qvr"), {"qvr_once": "yes"},
     {"qvr_once": False}, {"qvr_once": "yes"}),
]


@pytest.mark.parametrize("task_role,args,host_vars,module_args", [c[1:] for c in PASSED],
                         ids=[c[0] for c in PASSED])
def test_what_the_module_gets(task_role, args, host_vars, module_args):
    result, runs = run_action(task_role, args, host_vars)
    assert runs == [(module_args, False)]
    assert {k: result[k] for k in MODULE_ANSWER} == MODULE_ANSWER


def test_a_setting_that_cannot_be_templated_is_a_bad_setting():
    result, runs = run_action(THE_ROLE, {}, {"qvr_timeout": 30, "qvr_log_lines": "{{ log_linez }}"})
    assert runs == []
    assert result["failed"] is True and result["changed"] is False
    assert result["verdict"] == "bad setting"
    # ansible-core 2.14 says it twice.
    assert result["msg"].startswith("bad setting: qvr_log_lines: 'log_linez' is undefined")
    assert (result["rc"], result["stdout"], result["stderr"], result["log_lines"], result["client"],
            result["last_run"], result["run_group"]) == (None, "", "", [], "", None, None)


def test_check_mode_is_the_module_s():
    result, runs = run_action(THE_ROLE, {}, {"qvr_timeout": 30}, check=True)
    assert runs == [({"qvr_timeout": 30}, False)]
    assert result["verdict"] == "provisioned"


def test_async_as_the_plain_module():
    dummy, runs = run_action(None, {"qvr_timeout": 30}, {}, async_val=60)
    assert runs == [({"qvr_timeout": 30}, True)]
