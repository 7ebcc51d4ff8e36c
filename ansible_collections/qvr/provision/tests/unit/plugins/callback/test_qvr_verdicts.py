# The module's one table of verdicts (VERDICTS: whether each fails the host, whether it changed
# it) against what is written of them elsewhere: the module's RETURN, the callback's verdicts
# that need no line of their own, and the project's doc/automation.md, its table and the sentence
# above it.
# It is a controller's test, as the callback is: ansible-test lets a module's tests import nothing
# of the controller's.
# Run from CTest or with
#   python3 -m pytest ansible_collections/qvr/provision/tests/unit/plugins/callback/test_qvr_verdicts.py
from __future__ import absolute_import, division, print_function

import importlib.util
import os
import re

import pytest

__metaclass__ = type

pytest.importorskip("ansible", reason="needs ansible-core (Debian package ansible-core)")
yaml = pytest.importorskip("yaml")

HERE = os.path.dirname(os.path.abspath(__file__))
PLUGINS = os.path.join(HERE, "..", "..", "..", "..", "plugins")


def load(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    loaded = importlib.util.module_from_spec(found)
    found.loader.exec_module(loaded)
    return loaded


qvr = load("qvr_provision", os.path.join(PLUGINS, "modules", "qvr_provision.py"))
summary = load("qvr_summary", os.path.join(PLUGINS, "callback", "qvr_summary.py"))
# The project's doc/automation.md, where the verdicts' table is: the copy that ansible_test.sh
# places beside this file, since ansible-test runs a copy of the collection alone, or the checkout's.
TABLE = next((p for p in [os.path.join(HERE, "files", "automation.md"),
                          os.path.join(HERE, *[".."] * 7 + ["doc", "automation.md"])] if os.path.isfile(p)), None)
# The verdicts that the callback gives where the module gave none, which the table shows
# too (its "no outcome" is told of below the table).
CALLBACK_OWN = {"become failed", "unreachable"}

SUCCEEDING = sorted(v for v, (fails, changed) in qvr.VERDICTS.items() if not fails)
CHANGING = sorted(v for v, (fails, changed) in qvr.VERDICTS.items() if not fails and changed)
UNCHANGED = sorted(v for v, (fails, changed) in qvr.VERDICTS.items() if not fails and not changed)


def named(text):
    """The verdicts named in TEXT, as C(...) in the documentation or `...` in doc/automation.md."""
    return sorted(a or b for a, b in re.findall(r"C\(([^)]*)\)|`([^`]*)`", re.sub(r"\s+", " ", text)))


def test_no_verdict_changes_a_host_that_it_fails():
    assert not [v for v, (fails, changed) in qvr.VERDICTS.items() if fails and changed]


def test_return_lists_every_verdict_and_what_each_does():
    verdict = yaml.safe_load(qvr.RETURN)["verdict"]["description"]
    assert named(verdict[0].split("One of ", 1)[1]) == sorted(qvr.VERDICTS)
    what = [line for line in verdict if "fails the host" in line]
    assert len(what) == 1, verdict
    done = re.match(r"(.*) report the host changed, (.*) ok and unchanged; every other verdict fails "
                    r"the host\.$", re.sub(r"\s+", " ", what[0]))
    assert done, what[0]
    assert (named(done.group(1)), named(done.group(2))) == (CHANGING, UNCHANGED)


def test_the_callback_settles_only_verdicts_that_do_not_fail_the_host():
    # A settled verdict's host gets no line of its own in the summary: one that failed would hide.
    assert set(summary.SETTLED) <= set(SUCCEEDING)
    assert not set(summary.SETTLED) & CALLBACK_OWN


@pytest.mark.skipif(TABLE is None, reason="the project's doc/automation.md is neither beside this "
                    "file nor in a checkout above it")
def test_the_documents_table_shows_every_verdict_and_what_each_does():
    with open(TABLE, encoding="utf-8") as f:
        text = f.read()
    intro = re.search(r"Each host's verdict is one of these; (.*?) count the host\s+as changed, "
                      r"(.*?) as ok and unchanged, and every other verdict fails the host:", text, re.S)
    assert intro, "no sentence of what each verdict does above the table of verdicts"
    assert (named(intro.group(1)), named(intro.group(2))) == (CHANGING, UNCHANGED)
    table = text[intro.end():].lstrip("\n").split("\n\n", 1)[0]
    rows = [line for line in table.splitlines() if line.startswith("| ")][1:]
    words = sorted(set(qvr.VERDICTS) | CALLBACK_OWN, key=len, reverse=True)
    shown = []
    for row in rows:
        says = re.findall(r"`([^`]*)`", row.split(" | ", 1)[1])
        word = next((w for s in says for w in words if s == w or s.startswith((w + ":", w + " after "))),
                    None)
        assert word, "a row of the table of verdicts names no verdict: " + row
        shown.append(word)
    assert sorted(shown) == sorted(set(qvr.VERDICTS) | CALLBACK_OWN)
