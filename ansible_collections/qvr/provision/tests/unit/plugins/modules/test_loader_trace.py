# The parser of the loader's trace, parse_loader_trace, on traces that the loader of Debian 12
# and of Debian 13 wrote (traces/, recorded with traces/record_trace.py, the module's own
# command, over the built tool with the client in LD_LIBRARY_PATH and with no client at all):
# each gives exactly the files that the loader tried and mapped, in order, and the client; and
# the same traces with one line that can be read more than one way, each refused.
# Run from CTest or with
#   python3 -m pytest ansible_collections/qvr/provision/tests/unit/plugins/modules/test_loader_trace.py
from __future__ import absolute_import, division, print_function

import importlib.util
import os

import pytest

__metaclass__ = type

pytest.importorskip("ansible", reason="needs ansible-core (Debian package ansible-core)")

HERE = os.path.dirname(os.path.abspath(__file__))
TRACES = os.path.join(HERE, "traces")
MODULE_FILE = os.path.join(HERE, "..", "..", "..", "..", "plugins", "modules", "qvr_provision.py")
_found = importlib.util.spec_from_file_location("qvr_provision", MODULE_FILE)
qvr = importlib.util.module_from_spec(_found)
_found.loader.exec_module(qvr)

CLIENT = b"/var/tmp/qvr-trace/lib/libkervclient.so"


def trace(name):
    """A recorded trace: the loader's list, its trace and its process ID; and the files that the
    parser must give, one a line in NAME.files (read off the trace by hand)."""
    def read(ending):
        with open(os.path.join(TRACES, name + ending), "rb") as f:
            return f.read()
    return read(".stdout"), read(".stderr"), int(read(".pid")), read(".files").splitlines()


@pytest.mark.parametrize("name, client", [
    ("debian-12-found", CLIENT),
    ("debian-12-missing", b""),
    ("debian-13-found", CLIENT),
    ("debian-13-missing", b""),
])
def test_a_recorded_trace_gives_its_files_and_client(name, client):
    out, err, pid, files = trace(name)
    assert qvr.parse_loader_trace(out, err, pid) == (files, client)


UNREADABLE = "the loader's trace has a line that cannot be read exactly (%s)"


# A row: the recorded trace, what is done to it, and the line that the refusal names.
@pytest.mark.parametrize("name, change, line", [
    # A line on standard error that is neither the trace nor the loader's word on a missing client.
    ("debian-12-found", lambda out, err, pid: (out, err + b"ld.so: a word of its own\n", pid),
     "ld.so: a word of its own"),
    # The trace of another process: none of its lines are this one's.
    ("debian-13-missing", lambda out, err, pid: (out, err, pid + 1),
     "%10d:\tfind library=libkervclient.so [0]; searching" % 13),
    # A path that holds " => " splits its line in two ways.
    ("debian-13-found", lambda out, err, pid: (out.replace(b"/lib/x86_64-linux-gnu/libc.so.6",
                                                           b"/srv/a => /lib/libc.so.6"), err, pid),
     "\tlibc.so.6 => /srv/a => /lib/libc.so.6 (0x00007fc5ae6cb000)"),
    # A name with a / before " => " is a path that the list names otherwise.
    ("debian-12-found", lambda out, err, pid: (out.replace(b"\tlibc.so.6 => ", b"\t/srv/libc.so.6 => "), err, pid),
     "\t/srv/libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007f845a524000)"),
    # A line of the list with no address: a path with a newline in it ends so.
    ("debian-12-missing", lambda out, err, pid: (out.replace(b"\tlibc.so.6 => /lib/x86_64-linux-gnu/",
                                                             b"\tlibc.so.6 => /srv/a\n/lib/x86_64-linux-gnu/"), err, pid),
     "\tlibc.so.6 => /srv/a"),
])
def test_a_line_that_reads_more_than_one_way_is_refused(name, change, line):
    out, err, pid, dummy = trace(name)
    with pytest.raises(qvr.Refused) as refused:
        qvr.parse_loader_trace(*change(out, err, pid))
    assert (refused.value.verdict, refused.value.reason) == ("unsafe client", UNREADABLE % line)
