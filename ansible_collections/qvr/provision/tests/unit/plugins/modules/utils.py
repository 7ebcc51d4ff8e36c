# The module's main() in the test's own process, as ansible-core's own module tests drive a
# module: its arguments set where AnsibleModule reads them, exit_json and fail_json caught.
from __future__ import absolute_import, division, print_function

import contextlib
import json
from unittest import mock

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes

__metaclass__ = type

try:
    # ansible-core 2.19 and later, whose AnsibleModule also needs the arguments' profile.
    from ansible.module_utils.testing import patch_module_args
except ImportError:
    @contextlib.contextmanager
    def patch_module_args(args=None):
        """ansible-core 2.14's way, as its own tests' set_module_args does it."""
        encoded = to_bytes(json.dumps({"ANSIBLE_MODULE_ARGS": args or {}}))
        with mock.patch.object(basic, "_ANSIBLE_ARGS", encoded):
            yield


class AnsibleExitJson(Exception):
    """exit_json's answer, in args[0]."""


class AnsibleFailJson(Exception):
    """fail_json's answer, in args[0]."""


def exit_json(*args, **kwargs):
    kwargs.setdefault("changed", False)
    raise AnsibleExitJson(kwargs)


def fail_json(*args, **kwargs):
    kwargs["failed"] = True
    raise AnsibleFailJson(kwargs)


def answer_of(main, args):
    """What main() gives Ansible for ARGS: the keyword arguments of its exit_json or fail_json."""
    with patch_module_args(args):
        with mock.patch.multiple(basic.AnsibleModule, exit_json=exit_json, fail_json=fail_json):
            try:
                main()
            except (AnsibleExitJson, AnsibleFailJson) as answered:
                return answered.args[0]
    raise AssertionError("main() returned without calling exit_json or fail_json")
