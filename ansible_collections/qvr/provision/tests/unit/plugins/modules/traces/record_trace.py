# Records a trace of the loader as the module reads it, by the module's own command, for the
# tests of its parser (test_loader_trace.py):
#   python3 record_trace.py NAME PROGRAM [LIBRARY_PATH]
# writes NAME.stdout and NAME.stderr, the loader's list and trace, and NAME.pid, the process ID
# that begins each line of the trace.
from __future__ import absolute_import, division, print_function

import importlib.util
import os
import subprocess
import sys

__metaclass__ = type

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_FILE = os.path.join(HERE, "..", "..", "..", "..", "..", "plugins", "modules", "qvr_provision.py")


def main():
    name, program = sys.argv[1:3]
    library_path = sys.argv[3] if len(sys.argv) > 3 else ""
    found = importlib.util.spec_from_file_location("qvr_provision", MODULE_FILE)
    qvr = importlib.util.module_from_spec(found)
    found.loader.exec_module(qvr)
    argv, env = qvr.trace_command(program, qvr.tool_environment(library_path))
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, cwd="/")
    out, err = proc.communicate(timeout=qvr.TRACE_SECONDS)
    for ending, data in ((".stdout", out), (".stderr", err), (".pid", b"%d\n" % proc.pid)):
        with open(name + ending, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
