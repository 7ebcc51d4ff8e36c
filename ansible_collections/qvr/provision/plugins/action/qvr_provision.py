# Runs the module qvr_provision. For the role qvr's task, which carries no arguments, it gives the
# module each of its settings that the host's variables set, templated where a value is a
# template: ten "{{ qvr_x | default(omit) }}" arguments cost the controller about 20 ms a host,
# as much as the rest of the play. Anywhere else the task's own arguments go as they are.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible import errors
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase
from ansible.utils.vars import merge_hash

from ansible_collections.qvr.provision.plugins.modules.qvr_provision import (
    ARGUMENT_SPEC, blank_result, visible)

ROLE = "qvr.provision.qvr"
# ansible-core 2.19 raises this for a template that comes to omit; 2.14 gives the omit variable's
# value instead.
OMITTED = getattr(errors, "AnsibleValueOmittedError", ())


class BadSetting(Exception):
    pass


class ActionModule(ActionBase):

    def run(self, tmp=None, task_vars=None):
        self._supports_check_mode = True
        self._supports_async = True

        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp  # tmp no longer has any effect

        task_vars = task_vars or {}
        args = self._task.args
        if self.for_the_role():
            try:
                # What module_defaults gave the task stays under the host's own settings.
                args = dict(args, **self.settings(task_vars))
            except BadSetting as e:
                # The module's answer to a setting that it cannot take; nothing ran on the host.
                result.update(blank_result(), verdict="bad setting", msg=visible("bad setting: %s" % e),
                              changed=False, failed=True, stdout_lines=[], stderr_lines=[])
                return result
        wrap_async = self._task.async_val and not self._connection.has_native_async
        result = merge_hash(result, self._execute_module(module_args=args, task_vars=task_vars,
                                                         wrap_async=wrap_async))
        if not wrap_async:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result

    def for_the_role(self):
        """Whether this is the role qvr's own task, whose settings are the host's variables."""
        role = self._task._role
        return role is not None and role.get_name() == ROLE

    def settings(self, task_vars):
        """The module's settings that the host's variables set, none that came to omit. A value
        that cannot be templated (an undefined variable in it) is a BadSetting: the role's task
        named each setting with default(omit), which took such a value for unset, silently."""
        omit = task_vars.get("omit")
        settings = {}
        for name in ARGUMENT_SPEC:
            if name not in task_vars:
                continue
            try:
                value = self._templar.template(task_vars[name])
            except OMITTED:
                continue
            except errors.AnsibleError as e:
                raise BadSetting("%s: %s" % (name, to_text(e)))
            if omit is None or value != omit:
                settings[name] = value
        return settings
