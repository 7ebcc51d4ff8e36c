#!/usr/bin/python
# Runs qvr_provision_tool once on this host and names what happened. The role's one task: every
# check, the lock and the run happen here, in one round trip, so that nothing can change between
# a check and what it guards.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: qvr_provision
short_description: Run qvr_provision_tool once on this host and name what happened
description:
  - Takes the lock first and holds it through the checks and the run; checks that the lock, the
    library path, the tool and everything that the loader would map or try for the client are
    root's alone; runs the tool with an environment of its own under a time bound; and gives the
    host one verdict.
  - A run without root (no C(become), or C(ansible_become=false)) is C(refused) before anything
    else, with the user that the module runs as.
  - C(provisioned) changes the host. In check mode it runs nothing of the client and creates
    nothing, and reports a host that a run would change as changed, with the verdict
    C(would run); a host that a run would refuse fails with that verdict, as a run would. With
    C(qvr_once), C(already provisioned) leaves the host unchanged. Every other verdict fails the
    host.
  - Each run of the tool is recorded on the host in C(qvr_state_dir)/last-run.json, root's alone
    (0600, in a folder judged as the lock's is, made 0700 where missing), replaced whole (a new
    file, synced, renamed over it). The record holds C(verdict), C(rc), C(started) (UTC, ISO
    8601), C(seconds) and, for the C(tool) and the C(client) that the loader found, their
    C(path), C(size), C(mtime) and C(sha256). It says C(running) from just before the tool starts
    until it returns. The module outlives a controller that dies or a connection that is cut (it
    does not end on a hang-up), so the tool runs to its end and its outcome is recorded. The next
    play's message, and C(last_run), say what that last run did and when, or that it was cut
    short (C(running), as the host went down or the module was killed) before the tool returned.
    Check mode reads the record and writes none; a run that a check refuses writes none.
  - Everything from the host that a message shows (a client's line, a log line, a process's
    name, a path) has its control characters made visible (C(\x1b)).
  - The option names are the role's variables, so that an error names the setting as the
    inventory or C(-e) wrote it.
options:
  qvr_provision_tool:
    description: The tool to run, as an absolute path.
    type: str
    default: /usr/sbin/qvr_provision_tool
  qvr_timeout:
    description:
      - Whole seconds, at least 1, to wait for the lock, and then again for the run. A run past
        it is ended, with every process that it started.
    type: int
    default: 600
  qvr_lock_file:
    description:
      - The lock held around the run, the same one that cron jobs and scripts take with
        flock(1), as an absolute path. Its folder and every one above it must be root's and
        writable by no one else, and no one else may open the file. A run makes the folder
        (0700) and the file (0600) where they are missing.
    type: str
    default: /run/qvr-provision-tool/lock
  qvr_library_path:
    description:
      - LD_LIBRARY_PATH for the run, for a client that the loader's cache does not list; empty
        for the loader's own rules alone. Each folder, and every one above it, must be owned by
        root and writable by no one else.
    type: str
    default: ""
  qvr_kervclient_log:
    description: The client's log, whose last lines a failure shows, as an absolute path.
    type: str
    default: /opt/Orvan/kervClient/log/kervClient.log
  qvr_log_lines:
    description: How many of the log's last lines a failure shows.
    type: int
    default: 20
  qvr_provision_readme:
    description: The folder of the tool's README, which a failure names.
    type: str
    default: /usr/share/doc/qvr-provision-tool/
  qvr_state_dir:
    description:
      - The folder of the run's record, C(last-run.json), as an absolute path. It and every folder
        above it must be root's and writable by no one else; a run makes it (0700) where it is
        missing.
    type: str
    default: /var/lib/qvr-provision-tool
  qvr_once:
    description:
      - When the record says that the host was provisioned by the same tool and client files
        (path, size, modification time and SHA-256 alike), report C(already provisioned),
        unchanged, and run nothing; a new tool or client file runs again.
    type: bool
    default: false
  qvr_force:
    description: Run even where C(qvr_once) would not.
    type: bool
    default: false
attributes:
  check_mode:
    description: Runs nothing of the client and creates nothing on the host; says what a run would do.
    support: full
notes:
  - The tool needs the real user ID 0, so the task runs with C(become).
# !UNKNOWN: the project's developers have no GitHub account to name.
author: QVR provisioning tool developers <qvr-provision-tool@example.com> (!UNKNOWN)
"""

EXAMPLES = r"""
- name: Provision this host
  become: true
  qvr_provision:
    qvr_timeout: 120
    qvr_library_path: /opt/Orvan/kervClient/lib
"""

RETURN = r"""
verdict:
  description:
    - One of C(provisioned), C(already provisioned), C(refused), C(client missing),
      C(client failed), C(client exited), C(timed out), C(busy), C(killed by a signal),
      C(not installed), C(not executable), C(unsafe lock file), C(lock unavailable),
      C(unsafe record), C(record unavailable), C(unsafe library path), C(unsafe tool),
      C(unsafe client), C(would run), C(bad setting), C(unexpected).
    - C(provisioned) and, in check mode, C(would run) report the host changed, C(already
      provisioned) ok and unchanged; every other verdict fails the host.
    - C(lock unavailable) and C(record unavailable) are a folder or file that the system could not
      make or open (a read-only or full file system), with the system's reason.
  returned: always
  type: str
  sample: client failed
msg:
  description: The verdict in a sentence, with what to check next.
  returned: always
  type: str
rc:
  description: The tool's exit status, negative for the signal that ended it; null where it did not run.
  returned: always
  type: int
  sample: 3
stderr:
  description:
    - What the tool and its client wrote on standard error, up to the tool's exit; of more than
      64 KiB, the first and the last 32 KiB, with the count of the bytes left out between.
  returned: always
  type: str
stdout:
  description: What the client wrote on standard output (the tool writes none), kept as stderr is.
  returned: always
  type: str
log_lines:
  description: The last lines of the client's log, for C(client failed), C(client exited) and C(timed out).
  returned: always
  type: list
  elements: str
run_group:
  description:
    - How the run's processes were held together, to be ended all at once however fast they
      fork, C(systemd-run) (a transient scope unit with a runtime limit, where systemd manages
      the host), C(cgroup.kill) (a cgroup v2 of the module's own) or C(freeze-then-kill) (every
      process below the module stopped, then killed, where the host gives no cgroup); null
      where the tool did not run.
  returned: always
  type: str
  sample: cgroup.kill
client:
  description: The libkervclient.so that the loader found, which a run loads.
  returned: always
  type: str
last_run:
  description:
    - The host's record of the run before this one (see the description), or null where there is
      none or the module stopped before reading it.
  returned: always
  type: dict
  sample:
    verdict: provisioned
    rc: 0
    started: "2026-12-19T00:19:58Z"
    seconds: 0.004
    tool: {path: /usr/sbin/qvr_provision_tool, size: 14480, mtime: "2026-12-18T10:00:00Z",
           sha256: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08}
    client: {path: /opt/Orvan/kervClient/lib/libkervclient.so, size: 20480,
             mtime: "2026-12-18T10:00:00Z",
             sha256: 60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752}
"""

import datetime
import errno
import fcntl
import hashlib
import json
import os
import pwd
import re
import select
import signal
import stat
import struct
import shutil
import subprocess
import termios
import time

from ansible.module_utils.basic import AnsibleModule

# The first line of each of the tool's messages, which tells its statuses 1 to 3 apart from the
# same numbers given by a client that ends the process itself.
USAGE_LINE = "Usage: qvr_provision_tool"
MISSING_LINE = "Optional modules libkervclient.so or kervInit() cannot be found."
ERROR_LINE = "Optional modules kervInit() returned error."

CLIENT_NAME = "libkervclient.so"
# The system loader, run explicitly to ask where it finds the client, over a program of root's
# that it maps but does not run.
LOADER = "/lib64/ld-linux-x86-64.so.2"
PROBE_PROGRAMS = ("/usr/bin/true", "/bin/true")
TRACE_SECONDS = 10
PT_INTERP = 3
# What the loader reads before it maps anything.
LOADER_FILES = ("/etc/ld.so.preload", "/etc/ld.so.cache")
ACL_XATTR = "system.posix_acl_access"
# One name a line: ansible-doc cannot read a tuple assigned at the top of a module.
ACL_USER = 0x02
ACL_GROUP = 0x08
ACL_MASK = 0x10
TOOL_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# After the bound, a tool that SIGTERM does not end is killed this many seconds later.
KILL_GRACE = 5
PR_SET_CHILD_SUBREAPER = 36
# The signals that stop the module: the run is ended at once, before the lock is let go. su
# passes a controller's Ctrl-C on as SIGTERM and kills 2 s later. SIGHUP and SIGINT, a controller
# or a connection that went away, are outlived instead (outlive_the_controller).
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGQUIT)
# How long an ended run's processes may take to be gone.
GONE_SECONDS = 5
RUN_GROUP_PREFIX = "qvr-provision-tool."
# How much of each of the tool's output streams a result keeps: the first and the last part.
KEEP_HEAD = 32 * 1024
KEEP_TAIL = 32 * 1024
# The files that root runs or maps, and the mode that a new copy of each is installed with.
NEW_FILE_MODES = {"unsafe tool": "0755", "unsafe client": "0644"}

ARGUMENT_SPEC = dict(
    qvr_provision_tool=dict(type="str", default="/usr/sbin/qvr_provision_tool"),
    qvr_timeout=dict(type="int", default=600),
    qvr_lock_file=dict(type="str", default="/run/qvr-provision-tool/lock"),
    qvr_library_path=dict(type="str", default=""),
    qvr_kervclient_log=dict(type="str", default="/opt/Orvan/kervClient/log/kervClient.log"),
    qvr_log_lines=dict(type="int", default=20),
    qvr_provision_readme=dict(type="str", default="/usr/share/doc/qvr-provision-tool/"),
    qvr_state_dir=dict(type="str", default="/var/lib/qvr-provision-tool"),
    qvr_once=dict(type="bool", default=False),
    qvr_force=dict(type="bool", default=False),
)


class Refused(Exception):
    """A host on which the tool must not run: its verdict and the reason."""

    def __init__(self, verdict, reason):
        Exception.__init__(self, reason)
        self.verdict = verdict
        self.reason = reason


def settings_errors(params):
    """What the argument_spec cannot say about the settings, one text per bad setting."""
    errors = []
    # An explicit null in the inventory reaches the module as None, past the argument_spec.
    nulls = [name for name in ("qvr_timeout", "qvr_log_lines", "qvr_provision_tool",
                               "qvr_lock_file", "qvr_kervclient_log", "qvr_state_dir",
                               "qvr_once", "qvr_force") if params[name] is None]
    errors.extend("%s: must be set; got null" % name for name in nulls)
    if nulls:
        return errors
    if params["qvr_timeout"] < 1:
        errors.append("qvr_timeout: must be whole seconds, at least 1; got %d" % params["qvr_timeout"])
    if params["qvr_log_lines"] < 0:
        errors.append("qvr_log_lines: must be 0 or more; got %d" % params["qvr_log_lines"])
    for name in ("qvr_provision_tool", "qvr_lock_file", "qvr_kervclient_log", "qvr_state_dir"):
        if not params[name].startswith("/"):
            errors.append("%s: must be an absolute path, starting with /" % name)
    return errors


def acl_entries(target):
    """The named users and groups of TARGET's access ACL (a path, not followed, or a
    descriptor), each with the permissions that the mask leaves it: [("user 1001", 6)]. Root's
    own user entry is left out; a group entry counts whatever its group, as the mode's group bits
    do."""
    try:
        if isinstance(target, int):
            data = os.getxattr(target, ACL_XATTR)
        else:
            data = os.getxattr(target, ACL_XATTR, follow_symlinks=False)
    except OSError as e:
        if e.errno in (errno.ENODATA, errno.ENOTSUP, errno.EOPNOTSUPP, errno.ENOENT):
            return []
        raise
    entries = [struct.unpack_from("<HHI", data, offset) for offset in range(4, len(data) - 7, 8)]
    mask = next((perm for tag, perm, dummy in entries if tag == ACL_MASK), 7)
    return [("%s %d" % ("user" if tag == ACL_USER else "group", ident), perm & mask)
            for tag, perm, ident in entries
            if (tag == ACL_GROUP or (tag == ACL_USER and ident != 0)) and perm & mask]


def safe_path(what, path, judged=None):
    """Raises Refused unless PATH and every folder above it, as named and as resolved, are owned
    by root and writable by no one else (a sticky folder that everyone can write counts), as
    OpenSSH's safe_path judges a file and its folders; a name that is not there is passed over.
    JUDGED holds the paths already found sound in this run."""
    judged = set() if judged is None else judged
    for chain in (path, os.path.realpath(path)):
        while chain not in judged:
            try:
                safe_path_fd(what, chain, chain, os.lstat(chain))
            except FileNotFoundError:
                pass
            except OSError as e:
                raise Refused(what, "%s cannot be examined (%s)" % (chain, e.strerror))
            judged.add(chain)
            if chain == "/":
                break
            chain = os.path.dirname(chain)


def safe_path_fd(what, shown, fd, st=None):
    """Raises Refused unless the file open on FD, which SHOWN names, is root's and writable by no
    one else, by its mode or by an ACL entry, as OpenSSH's safe_path_fd judges a file that it
    opened. ST is FD's fstat where the caller has it; safe_path gives a path, not followed, for
    FD and its lstat. A symbolic link's own mode means nothing: its folder and its target
    decide."""
    st = os.fstat(fd) if st is None else st
    if st.st_uid != 0:
        reason = "is not owned by root"
    elif stat.S_ISLNK(st.st_mode):
        return
    else:
        writer = next((who for who, perm in acl_entries(fd) if perm & 2), None)
        if writer is not None:
            reason = "has an ACL entry that lets %s write to it" % writer
        elif st.st_mode & stat.S_IWOTH:
            reason = "is writable by others"
        elif st.st_mode & stat.S_IWGRP:
            reason = "is writable by its group"
        else:
            return
    # A descriptor opened for writing while the file was open to others outlives a chown or a
    # chmod, and no check by path can see it: only a new file is sure.
    if stat.S_ISREG(st.st_mode) and what in NEW_FILE_MODES:
        reason += ("; make a new file in its place (install -o root -g root -m %s SRC %s) rather "
                   "than chown or chmod this one, which a process that opened it for writing "
                   "before can still write" % (NEW_FILE_MODES[what], shown))
    raise Refused(what, "%s %s" % (shown, reason))


def check_library_path(library_path, judged):
    """qvr_library_path as the loader reads it: it splits at ; as well as :, expands $ORIGIN,
    $LIB and $PLATFORM, and reads an empty or relative element from the current folder; a value
    that it would read otherwise than the folders checked here is refused."""
    what = "unsafe library path"
    if not library_path:
        return
    if ";" in library_path:
        raise Refused(what, "qvr_library_path %s has a ;, where the loader splits it too" % library_path)
    if "$" in library_path:
        raise Refused(what, "qvr_library_path %s has a $, which the loader expands ($ORIGIN, $LIB, "
                            "$PLATFORM)" % library_path)
    for element in library_path.split(":"):
        if element == "":
            raise Refused(what, "an empty element in qvr_library_path %s names the current folder"
                          % library_path)
        if not element.startswith("/"):
            raise Refused(what, "%s in qvr_library_path is not an absolute path" % element)
        safe_path(what, element, judged)


def open_folder(folder, create, judged, what, unavailable):
    """A descriptor on FOLDER, which must be root's alone (WHAT names a refusal), made 0700 when
    missing and CREATE; None where it is missing and not CREATE. A folder that the system cannot
    make or open (a read-only or full file system) is UNAVAILABLE, with the system's reason: it
    says nothing about safety."""
    safe_path(what, folder, judged)
    if create and not os.path.isdir(folder):
        try:
            os.mkdir(folder, 0o700)
        except FileExistsError:
            pass
        except OSError as e:
            raise Refused(unavailable, "its folder %s cannot be made (%s)" % (folder, e.strerror))
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        if create:
            raise Refused(unavailable, "its folder %s cannot be opened (it went away)" % folder)
        return None
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise Refused(what, "its folder %s is a symbolic link" % folder)
        raise Refused(unavailable, "its folder %s cannot be opened (%s)" % (folder, e.strerror))
    try:
        safe_path_fd(what, folder, fd)
    except Refused:
        os.close(fd)
        raise
    return fd


def open_lock(lock_file, create, judged):
    """Checks the lock's folders, makes the folder and the file where missing (when CREATE), and
    returns a descriptor on the lock, opened without following links in a folder found root's
    alone and judged by that descriptor; None in check mode where there is no lock yet."""
    what = "unsafe lock file"
    folder, name = os.path.split(lock_file)
    folder_fd = open_folder(folder, create, judged, what, "lock unavailable")
    if folder_fd is None:
        return None
    try:
        folder_st = os.fstat(folder_fd)
        folder_open = bool(folder_st.st_mode & (stat.S_IXGRP | stat.S_IXOTH)) or \
            any(perm & 1 for dummy, perm in acl_entries(folder_fd))
        flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK
        try:
            fd = os.open(name, flags, dir_fd=folder_fd)
        except FileNotFoundError:
            if not create:
                return None
            # Made here, for root alone, rather than by flock(1), which would leave it open to all.
            try:
                fd = os.open(name, flags | os.O_CREAT | os.O_EXCL, 0o600, dir_fd=folder_fd)
            except OSError as e:
                raise Refused("lock unavailable", "%s cannot be made (%s)" % (lock_file, e.strerror))
        except OSError as e:
            if e.errno == errno.ELOOP:
                raise Refused(what, "%s is a symbolic link" % lock_file)
            raise Refused("lock unavailable", "%s cannot be opened (%s)" % (lock_file, e.strerror))
    finally:
        os.close(folder_fd)
    try:
        judge_lock(lock_file, os.fstat(fd), fd, folder_open)
    except Refused:
        os.close(fd)
        raise
    return fd


def judge_lock(lock_file, st, fd, folder_open):
    """Holding the lock takes only a descriptor, open for reading or for writing: no one else may
    open the file. Reading is allowed by its mode only where no one else may enter its folder
    (FOLDER_OPEN false), as with a lock that flock(1) made in the folder of root's alone."""
    what = "unsafe lock file"
    if not stat.S_ISREG(st.st_mode):
        raise Refused(what, "%s is not a regular file" % lock_file)
    if st.st_uid != 0:
        raise Refused(what, "%s is not owned by root" % lock_file)
    # Another name, made while the file was open to others, can be in a folder of theirs.
    if st.st_nlink != 1:
        raise Refused(what, "%s has %d hard links, not 1" % (lock_file, st.st_nlink))
    entries = acl_entries(fd)
    if entries:
        raise Refused(what, "%s has an ACL entry that lets %s open it" % (lock_file, entries[0][0]))
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise Refused(what, "%s can be opened by others" % lock_file)
    if st.st_mode & (stat.S_IRGRP | stat.S_IROTH) and folder_open:
        raise Refused(what, "%s can be opened by others" % lock_file)


def lock_holders(st):
    """The processes whose descriptors hold a lock on the file of ST, as (pid, command, user ID),
    also one that inherited the lock from a process that has exited since. /proc/locks names the
    process that took each lock; only it and the processes below it are read first, so that
    another user's processes with many descriptors cost nothing. The whole of /proc is read only
    where none of those holds it any longer (it passed its descriptor on, or exited), or where
    /proc/locks names the file by another device (btrfs, overlayfs)."""
    takers = lock_takers(st)
    if takers:
        holders = holders_among(takers + below(takers), st)
        if holders:
            return holders
    return holders_among([int(pid) for pid in os.listdir("/proc") if pid.isdigit()], st)


def lock_takers(st):
    """The process IDs that /proc/locks gives for the flock locks on the file of ST; waiters,
    shown with ->, hold nothing."""
    wanted = b"%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    takers = []
    try:
        with open("/proc/locks", "rb") as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 6 and fields[1] == b"FLOCK" and fields[5] == wanted \
                        and fields[4].isdigit():
                    takers.append(int(fields[4]))
    except OSError:
        return []
    return takers


def below(pids):
    """Every living process below any of PIDS, from one pass over /proc/PID/stat."""
    parents = process_parents()
    found, todo = [], list(pids)
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def holders_among(pids, st):
    """Those of PIDS with a descriptor that holds a lock on the file of ST. A descriptor counts
    when it is open on the same file, compared by stat, as the device that fdinfo shows may
    differ (btrfs), and its fdinfo lists a lock. Names are read as bytes: any user can give a
    process a name that is not UTF-8."""
    holders = []
    for pid in dict.fromkeys(pids):
        if pid == os.getpid() or not holds(pid, st):
            continue
        try:
            with open("/proc/%d/comm" % pid, "rb") as f:
                command = f.read().strip().decode("utf-8", "replace")
            uid = os.stat("/proc/%d" % pid).st_uid
        except OSError:
            continue
        holders.append((pid, command, uid))
    return holders


def holds(pid, st):
    try:
        fds = os.scandir("/proc/%d/fd" % pid)
    except OSError:
        return False
    with fds:
        for fd in fds:
            try:
                held = os.stat(fd.path)
                if (held.st_dev, held.st_ino) != (st.st_dev, st.st_ino):
                    continue
                with open("/proc/%d/fdinfo/%s" % (pid, fd.name), "rb") as f:
                    if any(line.startswith(b"lock:") for line in f.read().splitlines()):
                        return True
            except OSError:
                continue
    return False


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def named(holders):
    return ", ".join("pid %d (%s, user %s)" % (pid, command, user_name(uid))
                     for pid, command, uid in holders) or "a process that has gone since"


def take_lock(lock_file, fd, seconds, wait=True):
    """Takes the lock, waiting at most SECONDS while only root holds it; returns None once held,
    or the holders when it stayed taken. A holder that is not root is refused at once."""
    deadline = time.monotonic() + seconds
    st = os.fstat(fd)
    holders_checked = False
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return None
        except BlockingIOError:
            pass
        if not holders_checked:
            holders = lock_holders(st)
            if not holders:
                # Gone between the two looks, or hidden: a descriptor in flight in a socket, or
                # registered with io_uring, is in no process's fd table.
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    return None
                except BlockingIOError:
                    holders = lock_holders(st)
            if not holders:
                raise Refused("unsafe lock file",
                              "%s is held by a process that cannot be named (its descriptor is in "
                              "no process's table); if no run is going, removing %s ends it"
                              % (lock_file, lock_file))
            others = [h for h in holders if h[2] != 0]
            if others:
                raise Refused("unsafe lock file", "%s is held by %s, not root" % (lock_file, named(others)))
            holders_checked = True
        if not wait or time.monotonic() >= deadline:
            return lock_holders(st)
        time.sleep(0.05)


def check_tool(tool, judged):
    # Also when it is missing: a folder of another user's could gain one after the checks.
    safe_path("unsafe tool", tool, judged)


def loader_view(env, judged, tool=None):
    """What this host's loader maps for the client, and every file that it tries first, as its
    own trace states them: the system loader run explicitly in list mode over the tool itself,
    with the client preloaded and the tool's environment, so that the search is the one that the
    tool's dlopen makes, its own DT_RPATH and DT_RUNPATH included. List mode maps the objects
    and runs none of their code. A tool that is not a dynamic program (a script that starts it,
    say) has nothing of its own to search: a root-owned program stands in for it. Returns the
    client's path, "" for none; raises Refused for a file or folder that is not root's alone, or
    a path that the trace does not give exactly."""
    what = "unsafe client"
    program = tool if tool is not None and dynamic_program(tool, judged) else \
        next((p for p in PROBE_PROGRAMS if os.path.exists(p)), PROBE_PROGRAMS[0])
    argv, env = trace_command(program, env)
    try:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, cwd="/", start_new_session=True)
    except OSError as e:
        raise Refused(what, "the loader %s cannot be run (%s)" % (LOADER, e.strerror))
    try:
        out, err = proc.communicate(timeout=TRACE_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise Refused(what, "the loader did not finish finding the client's libraries in %d s "
                            "(is one of them a FIFO?)" % TRACE_SECONDS)
    files, client = parse_loader_trace(out, err, proc.pid)
    # A relative RUNPATH element is read from the current folder, the same / as the tool's, but
    # any relative path is refused: no folder that a process starts in is a sound place for it.
    for path in LOADER_FILES + tuple(os.fsdecode(f) for f in files):
        if not path.startswith("/"):
            raise Refused(what, "%s, in the loader's trace, is not an absolute path: the loader "
                                "reads it from the current folder" % path)
        safe_path(what, path, judged)
    return os.fsdecode(client)


def trace_command(program, env):
    """The loader's trace of the search that PROGRAM's dlopen of the client makes, in ENV, the
    tool's environment: the command and its environment, run from /. The tests' recorded traces
    are made with it."""
    return [LOADER, "--preload", CLIENT_NAME, "--list", program], dict(env, LD_DEBUG="libs")


def dynamic_program(path, judged):
    """Whether PATH is an x86-64 program that names an interpreter that is there: the loader's
    list mode gives its search. Raises Refused for an interpreter that is not root's alone, or
    another loader than the one asked, whose search would be another's."""
    try:
        with open(path, "rb") as f:
            header = f.read(64)
            if len(header) < 64 or header[:6] != b"\x7fELF\x02\x01" or \
                    struct.unpack_from("<H", header, 18)[0] != 62:
                return False
            phoff, = struct.unpack_from("<Q", header, 32)
            phentsize, phnum = struct.unpack_from("<HH", header, 54)
            for n in range(phnum):
                f.seek(phoff + n * phentsize)
                entry = f.read(56)
                if len(entry) < 56 or struct.unpack_from("<I", entry)[0] != PT_INTERP:
                    continue
                offset, = struct.unpack_from("<Q", entry, 8)
                size, = struct.unpack_from("<Q", entry, 32)
                f.seek(offset)
                interpreter = f.read(min(size, 4096)).split(b"\0")[0]
                # The loader that the kernel would map for the tool: root's alone, as what it maps.
                safe_path("unsafe tool", os.fsdecode(interpreter), judged)
                if not os.path.exists(interpreter):
                    return False  # the tool cannot start: not executable
                if os.path.realpath(interpreter) != os.path.realpath(os.fsencode(LOADER)):
                    raise Refused("unsafe tool", "%s names the loader %s, not %s, whose search the "
                                                 "module reads" % (path, os.fsdecode(interpreter), LOADER))
                return True
    except OSError:
        return False
    return False


# The loader's list mode: "\tNAME => PATH (0xADDRESS)", "\tPATH (0xADDRESS)" for an object named
# by its path (and the vDSO), "\tNAME => not found", which maps nothing.
LISTED = re.compile(rb"\t(.+) \(0x[0-9a-f]+\)")
NOT_FOUND = re.compile(rb"\t.+ => not found")
PRELOAD_MISSING = re.compile(rb"ERROR: ld\.so: object '%s' from --preload cannot be preloaded "
                             rb"\([^\n]*\): ignored\." % re.escape(CLIENT_NAME.encode()))


def parse_loader_trace(out, err, pid):
    """The files that the loader tried or mapped, as bytes in the order of its trace, then of its
    list, and the client's path (b"" for none), from its list (OUT) and its LD_DEBUG=libs trace
    (ERR) as process PID; it reads nothing else. Every line must have one meaning only: a path
    with a newline, or a " => " that could split a line in two ways, is refused (Refused), since
    the path judged would not be the one opened."""
    what = "unsafe client"
    unreadable = "the loader's trace has a line that cannot be read exactly (%s)"
    files, client = [], b""
    prefix = b"%10d:\t" % pid
    for line in err.split(b"\n")[:-1]:
        if line.startswith(prefix):
            # "  trying file=PATH": the rest of the line is the path, spaces and all.
            message = line[len(prefix):]
            if message.startswith(b"  trying file="):
                files.append(message[len(b"  trying file="):])
        elif not PRELOAD_MISSING.fullmatch(line):
            raise Refused(what, unreadable % os.fsdecode(line))
    for line in out.split(b"\n")[:-1]:
        if NOT_FOUND.fullmatch(line):
            continue
        listed = LISTED.fullmatch(line)
        if not listed:
            raise Refused(what, unreadable % os.fsdecode(line))
        parts = listed.group(1).split(b" => ")
        if len(parts) > 2 or (len(parts) == 2 and b"/" in parts[0]):
            raise Refused(what, unreadable % os.fsdecode(line))
        if len(parts) == 2:
            files.append(parts[1])
            if parts[0] == CLIENT_NAME.encode():
                client = parts[1]
        elif b"/" in parts[0]:
            files.append(parts[0])
    return files, client


class Interrupted(BaseException):
    """A signal that came while the tool ran: the run has been ended by then, the lock is let go
    on the way out, and the module then ends as that signal would have ended it. Not an
    Exception, which main would answer as an unexpected verdict."""

    def __init__(self, signum):
        BaseException.__init__(self, "signal %d" % signum)
        self.signum = signum


def die_of(signum):
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)


def subreaper(on):
    """Makes this process the one that orphans of the tool's helpers are given to (ON), so that a
    helper that detached from the tool can still be found and ended, or no longer."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_CHILD_SUBREAPER, 1 if on else 0, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def process_table():
    """Every living process, from /proc: {pid: (parent's pid, state letter, process group)}."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            table[int(entry)] = (int(fields[1]), fields[0].decode("ascii", "replace"),
                                 int(fields[2]))
        except (OSError, IndexError, ValueError):
            continue
    return table


def process_parents():
    parents = {}
    for pid, (parent, dummy, dummy) in process_table().items():
        parents.setdefault(parent, []).append(pid)
    return parents


def descendants(pid, table=None):
    """Every living process below PID."""
    parents = {}
    for child, (parent, dummy, dummy) in (table or process_table()).items():
        parents.setdefault(parent, []).append(child)
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def reap(but):
    """Reaps the exited children of this process but BUT, the tool, whose status the run's
    result is: the orphans that a subreaper is given would fill the process table."""
    while True:
        try:
            child = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return
        if child is None or child.si_pid == but:
            return
        try:
            os.waitpid(child.si_pid, 0)
        except ChildProcessError:
            return


def reap_below(proc):
    """Reaps the tool, then the orphans of an ended run, which came here, until none is left."""
    proc.wait()
    deadline = time.monotonic() + GONE_SECONDS
    while time.monotonic() < deadline:
        reap(None)
        if not descendants(os.getpid()):
            return
        time.sleep(0.01)


def kill_quietly(pid, signum):
    try:
        os.kill(pid, signum)
    except OSError:
        pass


def startable(tool):
    """Whether TOOL is a file that exec would start: a program or a script with a #! line."""
    try:
        with open(tool, "rb") as f:
            magic = f.read(4)
    except OSError:
        return False
    return os.access(tool, os.X_OK) and (magic == b"\x7fELF" or magic[:2] == b"#!")


class Group:
    """The processes of one run, however fast they fork, and how to end them all. A method that
    this host cannot give raises Unavailable when made."""

    method = ""
    # Whether this module must be the subreaper of the run's orphans to find them.
    subreaper = False

    class Unavailable(Exception):
        pass

    def popen(self, argv, **kwargs):
        return subprocess.Popen(argv, **kwargs)

    def signal_all(self, signum):
        raise NotImplementedError

    def end(self, proc):
        """Kills every process of the run, reaps the tool, and waits until all are gone."""
        raise NotImplementedError

    def release(self, proc):
        """After the tool's own exit: the helpers that it left are the client's, and stay."""

    def discard(self):
        """When the tool could not be started."""


class SystemdScope(Group):
    """A transient scope unit where systemd manages the host: systemd ends it at its runtime
    limit even where this module is gone (a SIGKILL, which no process can catch)."""

    method = "systemd-run"

    def __init__(self, seconds):
        if not os.path.isdir("/run/systemd/system"):
            raise Group.Unavailable()
        self.systemd_run, self.systemctl, self.busctl = (
            shutil.which(name, path=TOOL_PATH) for name in ("systemd-run", "systemctl", "busctl"))
        if not (self.systemd_run and self.systemctl):
            raise Group.Unavailable()
        # systemd-run's own failure would read as the tool's status: it must work before.
        if subprocess.call([self.systemd_run, "--scope", "--quiet", "--collect", "--", "true"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=TRACE_SECONDS) != 0:
            raise Group.Unavailable()
        self.unit = "qvr-provision-tool-%d-%d.scope" % (os.getpid(), time.monotonic_ns())
        self.limit = seconds + KILL_GRACE + GONE_SECONDS

    def popen(self, argv, **kwargs):
        if not startable(argv[0]):
            # Started plainly, so that the error is exec's own: not installed, not executable.
            return subprocess.Popen(argv, **kwargs)
        return subprocess.Popen([self.systemd_run, "--scope", "--quiet", "--collect",
                                 "--unit=" + self.unit[:-len(".scope")],
                                 "--property=RuntimeMaxSec=%d" % self.limit, "--"] + argv, **kwargs)

    def systemctl_quietly(self, *args):
        subprocess.call([self.systemctl] + list(args), stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def signal_all(self, signum):
        self.systemctl_quietly("kill", "--signal=%d" % signum, self.unit)

    def end(self, proc):
        # systemd kills the unit's cgroup again until no process is left in it.
        self.signal_all(signal.SIGKILL)
        deadline = time.monotonic() + GONE_SECONDS
        while time.monotonic() < deadline and subprocess.call(
                [self.systemctl, "is-active", "--quiet", self.unit]) == 0:
            time.sleep(0.05)
        reap_below(proc)

    def release(self, proc):
        # An abandoned scope has no runtime limit: the helpers stay, as elsewhere.
        if self.busctl and subprocess.call([self.systemctl, "is-active", "--quiet", self.unit]) == 0:
            subprocess.call([self.busctl, "call", "org.freedesktop.systemd1",
                             "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                             "AbandonScope", "s", self.unit], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class OwnCgroup(Group):
    """A cgroup v2 of this module's own, below its own cgroup, where systemd does not manage the
    host: the tool is moved there before it starts, and cgroup.kill ends all that is in it at
    once, also a process that forks faster than any list could follow."""

    method = "cgroup.kill"

    def __init__(self, seconds):
        parent = own_cgroup_folder()
        if parent is None:
            raise Group.Unavailable()
        namespace = pid_namespace()
        if namespace is None:
            raise Group.Unavailable()
        self.parent, self.held = parent, None
        sweep_earlier_runs(parent, namespace)
        self.path = os.path.join(parent, "%s%s.%d.%d" % (RUN_GROUP_PREFIX, namespace, os.getpid(),
                                                         start_time("self")))
        try:
            os.mkdir(self.path, 0o755)
        except OSError:
            raise Group.Unavailable()
        # Held until the folder is removed: the kernel lets go of it only when this module is
        # gone, which tells a later sweep so for certain, whatever its /proc shows.
        self.held = lock_run_group(self.path)
        if self.held is None or not os.path.exists(os.path.join(self.path, "cgroup.kill")):
            self.discard()
            raise Group.Unavailable()

    def popen(self, argv, **kwargs):
        procs = os.open(os.path.join(self.path, "cgroup.procs"), os.O_WRONLY | os.O_CLOEXEC)
        try:
            # In the child, before exec: nothing of the tool runs outside the cgroup.
            return subprocess.Popen(argv, preexec_fn=lambda: os.write(procs, b"0"), **kwargs)
        except subprocess.SubprocessError:
            raise Group.Unavailable()
        finally:
            os.close(procs)

    def signal_all(self, signum):
        for pid in cgroup_members(self.path):
            kill_quietly(pid, signum)

    def end(self, proc):
        end_cgroup(self.path)
        reap_below(proc)
        self.discard()

    def release(self, proc):
        # Back to the module's own cgroup, where they would have been without this one.
        for dummy in range(1000):
            left = cgroup_members(self.path)
            if not left:
                break
            for pid in left:
                try:
                    with open(os.path.join(self.parent, "cgroup.procs"), "w") as f:
                        f.write(str(pid))
                except OSError:
                    pass
        self.discard()

    def discard(self):
        try:
            os.rmdir(self.path)
        except OSError:
            pass
        if self.held is not None:
            os.close(self.held)
            self.held = None


class FrozenTree(Group):
    """Where the host gives no cgroup: every process below this module, made the subreaper of
    the run's orphans, is stopped with SIGSTOP until none is left running (a stopped process
    cannot fork), and then all are killed. Each is stopped through its process group too, which
    the kernel signals whole, also a child being forked: a helper whose process ID changes
    faster than /proc can be read is stopped at once, unless it makes a new group each time."""

    method = "freeze-then-kill"
    subreaper = True

    def __init__(self, seconds):
        pass

    def signal_all(self, signum):
        for pid in descendants(os.getpid()):
            kill_quietly(pid, signum)

    def end(self, proc):
        seen, before, deadline = None, set(), time.monotonic() + GONE_SECONDS
        while time.monotonic() < deadline:
            table = process_table()
            below = descendants(os.getpid(), table)
            running = [pid for pid in below if table[pid][1] not in ("T", "t", "Z", "X")]
            # A zombie's group too, and the groups of the pass before, milliseconds ago: a member
            # that exited since may have left a child born after /proc was listed. No older group:
            # once its last member is reaped, its number may be another's anywhere on the host.
            groups = run_groups(table, below)
            for group in groups | before:
                try:
                    os.killpg(group, signal.SIGSTOP)
                except OSError:
                    pass
            before = groups
            for pid in running:
                kill_quietly(pid, signal.SIGSTOP)
            # Done when nothing ran since the pass before: a process that exited since may have
            # left a child born after /proc was listed.
            states = dict((pid, table[pid][1]) for pid in below)
            if not running and states == seen:
                break
            seen = states
            time.sleep(0.001)
        # Each group that still has a stopped member below, from /proc read again.
        table = process_table()
        below = descendants(os.getpid(), table)
        for group in run_groups(table, below):
            try:
                os.killpg(group, signal.SIGKILL)
            except OSError:
                pass
        for pid in below:
            kill_quietly(pid, signal.SIGKILL)
        reap_below(proc)


def run_groups(table, below):
    """The process groups of the processes BELOW in TABLE, but this module's own."""
    return set(table[pid][2] for pid in below) - set([os.getpgrp()])


def own_cgroup_folder():
    """The folder of this process's own cgroup in a cgroup v2 file system mounted here
    (/sys/fs/cgroup, or /sys/fs/cgroup/unified beside cgroup v1), or None."""
    try:
        with open("/proc/self/cgroup") as f:
            own = [line[3:].rstrip("\n") for line in f if line.startswith("0::")]
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split() for line in f]
    except OSError:
        return None
    if not own:
        return None
    for fields in mounts:
        if "-" not in fields[6:]:
            continue
        if fields[fields.index("-", 6) + 1] != "cgroup2":
            continue
        root, point = (re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)
                       for field in fields[3:5])
        root = root.rstrip("/")
        if own[0] == root or own[0].startswith(root + "/"):
            folder = point + own[0][len(root):]
            if os.access(folder, os.W_OK):
                return folder
    return None


def pid_namespace():
    """This process's PID namespace as DEV-INO of /proc/self/ns/pid, or None: the process IDs
    that a run's cgroup is named by mean something only in that namespace."""
    try:
        st = os.stat("/proc/self/ns/pid")
    except OSError:
        return None
    return "%d-%d" % (st.st_dev, st.st_ino)


def lock_run_group(path):
    """The folder PATH opened and locked, or None where another holds it."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


def start_time(pid):
    """The start time of process PID ("self": this one) in clock ticks since boot, or -1."""
    try:
        with open("/proc/%s/stat" % pid, "rb") as f:
            return int(f.read().rsplit(b")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return -1


def cgroup_members(path):
    try:
        with open(os.path.join(path, "cgroup.procs")) as f:
            return [int(line) for line in f if line.strip()]
    except OSError:
        return []


def end_cgroup(path):
    """Kills all that is in the cgroup PATH and waits until it is empty."""
    try:
        with open(os.path.join(path, "cgroup.kill"), "w") as f:
            f.write("1")
    except OSError:
        pass
    deadline = time.monotonic() + GONE_SECONDS
    while time.monotonic() < deadline:
        try:
            with open(os.path.join(path, "cgroup.events")) as f:
                if "populated 0\n" in f.read():
                    return
        except OSError:
            return
        time.sleep(0.005)


def sweep_earlier_runs(parent, namespace):
    """Ends what an earlier run left in its cgroup when its module was killed before it could
    end the run itself (SIGKILL, which no process can catch), and removes that cgroup. This
    module holds the lock, so that run was no longer held by any: it ends before this one
    starts. Swept is only a cgroup whose module is gone for certain: one of this PID namespace
    NAMESPACE (others, such as containers' that share this folder, have process IDs that this
    /proc does not show, and each sweeps its own), whose module's process ID and start time are
    not found here, and whose folder no module holds locked. The lock alone is not enough: a
    module makes the folder before it locks it. The process ID alone is not either: another
    time namespace reads start times otherwise, and a /proc may be another PID namespace's.
    A cgroup named without a namespace, by a module of before, is left alone."""
    try:
        names = os.listdir(parent)
    except OSError:
        return
    for name in names:
        fields = name[len(RUN_GROUP_PREFIX):].split(".")
        if not name.startswith(RUN_GROUP_PREFIX) or len(fields) != 3 or fields[0] != namespace:
            continue
        try:
            pid, started = int(fields[1]), int(fields[2])
        except ValueError:
            continue
        if start_time(pid) == started:
            continue
        path = os.path.join(parent, name)
        held = lock_run_group(path)
        if held is None:
            continue
        try:
            end_cgroup(path)
            os.rmdir(path)
        except OSError:
            pass
        finally:
            os.close(held)


# The ways to end a run, the first that this host gives.
GROUPS = (SystemdScope, OwnCgroup, FrozenTree)


class Capture:
    """One of the tool's output streams, read from a pipe while the tool runs: the first
    KEEP_HEAD bytes, the last KEEP_TAIL, and the count of those between, read and dropped."""

    def __init__(self, fd):
        self.fd, self.open, self.left_out = fd, True, 0
        self.head, self.tail = bytearray(), bytearray()
        os.set_blocking(fd, False)

    def read(self, limit=65536):
        try:
            data = os.read(self.fd, limit)
        except BlockingIOError:
            return 0
        if not data:
            self.open = False
            return 0
        room = KEEP_HEAD - len(self.head)
        self.head += data[:max(room, 0)]
        self.tail += data[max(room, 0):]
        if len(self.tail) > KEEP_TAIL:
            self.left_out += len(self.tail) - KEEP_TAIL
            del self.tail[:-KEEP_TAIL]
        return len(data)

    def drain(self):
        """What the pipe holds now, which is all that the tool wrote before it exited; a helper
        that holds the pipe open and writes on is not waited for."""
        try:
            waiting = struct.unpack("i", fcntl.ioctl(self.fd, termios.FIONREAD, b"\0" * 4))[0]
        except OSError:
            return
        while self.open and waiting > 0:
            got = self.read(min(waiting, 65536))
            if not got:
                return
            waiting -= got

    def text(self):
        if not self.left_out:
            return bytes(self.head + self.tail).decode("utf-8", "replace")
        return "%s\n[... %d bytes left out: the module keeps the first %d KiB and the last %d KiB " \
               "...]\n%s" % (bytes(self.head).decode("utf-8", "replace"), self.left_out,
                             KEEP_HEAD // 1024, KEEP_TAIL // 1024,
                             bytes(self.tail).decode("utf-8", "replace"))


def tool_environment(library_path):
    """The environment that the tool runs with: nothing of the connection's, so that no
    LD_PRELOAD or LD_AUDIT of a login reaches a process of root's."""
    env = {"PATH": TOOL_PATH}
    if library_path:
        env["LD_LIBRARY_PATH"] = library_path
    return env


def start_grouped(argv, seconds, **kwargs):
    """Starts ARGV in the first group that this host gives; returns (group, process)."""
    for kind in GROUPS:
        try:
            group = kind(seconds)
            if group.subreaper:
                subreaper(True)
            try:
                return group, group.popen(argv, **kwargs)
            except (OSError, Group.Unavailable):
                group.discard()
                if group.subreaper:
                    subreaper(False)
                raise
        except Group.Unavailable:
            continue
    raise AssertionError("FrozenTree is always available")


def run_tool(tool, env, seconds):
    """Runs the tool; returns (rc, stdout, stderr, timed_out, method), METHOD naming how the
    run's processes were held together to be ended; raises OSError when the tool cannot be
    started, and Interrupted, with every process of the run ended, for a signal that came
    meanwhile.

    The lock stays held until the run is over, whatever happens to the controller or the
    connection: the module lets go of it only once the run is over, by itself, at the bound, or
    ended at once for a signal that stops the module. The run is not given the lock's descriptor
    to hold instead: a helper that the client leaves would then hold the lock
    for ever, one that closes its descriptors (as a daemon does) would run on without it, and the
    client could drop it for all with flock(LOCK_UN), since they would share one open file.

    The output comes through pipes that only this module reads, in bounded memory, and the run
    ends with the tool's exit, not with the end of its output, which a helper may hold open."""
    came = []
    wake_r, wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    # A signal ignored on entry (a controller run with nohup, or in the background) stays so.
    handlers = {signum: signal.signal(signum, lambda signum, frame: came.append(signum))
                for signum in ENDING_SIGNALS if signal.getsignal(signum) is not signal.SIG_IGN}
    # An orphan's exit wakes the loop below, which reaps it.
    handlers[signal.SIGCHLD] = signal.signal(signal.SIGCHLD, lambda signum, frame: None)
    wakeup = signal.set_wakeup_fd(wake_w)
    pipes = [os.pipe2(os.O_CLOEXEC), os.pipe2(os.O_CLOEXEC)]
    group = None
    try:
        try:
            group, proc = start_grouped([tool], seconds, stdin=subprocess.DEVNULL,
                                        stdout=pipes[0][1], stderr=pipes[1][1], env=env, cwd="/",
                                        close_fds=True, start_new_session=True)
        finally:
            for dummy, write_end in pipes:
                os.close(write_end)
        captures = [Capture(read_end) for read_end, dummy in pipes]
        poller = select.poll()
        for fd in [wake_r] + [c.fd for c in captures]:
            poller.register(fd, select.POLLIN)
        try:
            exit_fd = os.pidfd_open(proc.pid)
            poller.register(exit_fd, select.POLLIN)
        except (AttributeError, OSError):
            exit_fd = None

        def pump(until):
            """Reads the output until the tool exits, a signal comes or UNTIL passes; returns
            whether the tool has exited."""
            while not came:
                if proc.poll() is not None:
                    return True
                left = until - time.monotonic()
                if left <= 0:
                    return False
                wait = left if exit_fd is not None else min(left, 0.05)
                for fd, dummy in poller.poll(max(1, int(wait * 1000))):
                    if fd == wake_r and group.subreaper:
                        reap(proc.pid)
                    if fd == wake_r:
                        try:
                            while os.read(wake_r, 64):
                                pass
                        except BlockingIOError:
                            pass
                        continue
                    for capture in captures:
                        if capture.fd == fd:
                            capture.read()
                            if not capture.open:
                                poller.unregister(fd)
            return False

        exited = pump(time.monotonic() + seconds)
        timed_out = not exited and not came
        if timed_out:
            group.signal_all(signal.SIGTERM)
            exited = pump(time.monotonic() + KILL_GRACE)
        if exited and not timed_out:
            proc.wait()
            for capture in captures:
                capture.drain()
            group.release(proc)
        else:
            group.end(proc)
            for capture in captures:
                capture.drain()
        if exit_fd is not None:
            os.close(exit_fd)
        if came:
            raise Interrupted(came[0])
        return proc.returncode, captures[0].text(), captures[1].text(), timed_out, group.method
    finally:
        if group is not None and group.subreaper:
            subreaper(False)
        signal.set_wakeup_fd(wakeup)
        for signum, handler in handlers.items():
            signal.signal(signum, handler)
        for fd in [wake_r, wake_w] + [read_end for read_end, dummy in pipes]:
            try:
                os.close(fd)
            except OSError:
                pass


def log_end(log_file, lines, judged):
    """The last LINES lines of the client's log, read only where it and every folder above it
    are root's alone, without following a link; or why they are not shown."""
    if lines == 0:
        return []
    try:
        safe_path("unsafe log", os.path.dirname(log_file), judged)
        fd = os.open(log_file, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except Refused as r:
        return ["(not shown: %s)" % r.reason]
    except OSError as e:
        if e.errno == errno.ELOOP:
            return ["(not shown: %s is a symbolic link)" % log_file]
        return ["(%s cannot be read: %s)" % (log_file, e.strerror)]
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(fd)
        try:
            if not stat.S_ISREG(st.st_mode):
                raise Refused("unsafe log", "%s is not a regular file" % log_file)
            safe_path_fd("unsafe log", log_file, fd, st)
        except Refused as r:
            return ["(not shown: %s)" % r.reason]
        f.seek(max(0, st.st_size - 64 * 1024 * (1 + lines // 100)))
        text = f.read().decode("utf-8", "replace")
    return text.splitlines()[-lines:]


RECORD_NAME = "last-run.json"
# A record that says a run began and nothing more: its module was ended before the tool returned.
RUNNING = "running"


def visible(text):
    """TEXT with every character that a terminal would act on written out (\x1b, \x0a, \u202e):
    a host's text, such as a client's line or a process's name, must not move the cursor or
    rewrite the administrator's screen."""
    return "".join(c if c.isprintable() else "\\x%02x" % ord(c) if ord(c) < 0x100 else
                   "\\u%04x" % ord(c) if ord(c) < 0x10000 else "\\U%08x" % ord(c) for c in text)


def utc(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def identity(path):
    """The record's name for the file at PATH, whose folders were found root's alone: its path,
    size, modification time and SHA-256; None where there is no regular file."""
    if not path:
        return None
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            return None
        digest = hashlib.sha256()
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return dict(path=path, size=st.st_size, mtime=utc(st.st_mtime), sha256=digest.hexdigest())


def open_state(state_dir, create, judged):
    """The folder of the run's record, judged as the lock's folder is and made 0700 when missing
    and CREATE."""
    return open_folder(state_dir, create, judged, "unsafe record", "record unavailable")


def read_record(folder_fd, path):
    """The last run's record, or None where there is none. It is believed only where it is root's
    alone, as the module writes it: another user's text would tell the next play a run that never
    was."""
    try:
        fd = os.open(RECORD_NAME, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                     dir_fd=folder_fd)
    except FileNotFoundError:
        return None
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise Refused("unsafe record", "%s is a symbolic link" % path)
        raise Refused("record unavailable", "%s cannot be opened (%s)" % (path, e.strerror))
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise Refused("unsafe record", "%s is not a regular file" % path)
        safe_path_fd("unsafe record", path, fd, st)
        if st.st_nlink != 1:
            raise Refused("unsafe record", "%s has %d hard links, not 1" % (path, st.st_nlink))
        data = f.read(1 << 20)
    try:
        record = json.loads(data.decode("utf-8"))
        if not isinstance(record, dict) or not isinstance(record.get("verdict"), str):
            raise ValueError("no verdict")
    except ValueError:
        raise Refused("record unavailable", "%s is not a record that this module wrote; remove it, "
                                            "and the next run writes a new one" % path)
    return record


def write_record(folder_fd, record):
    """Replaces the record whole: a temporary file of root's alone in the same folder, synced,
    then renamed over it, so that a reader or a crash meets the old record or the new, never
    half of one."""
    temporary = ".%s.%d" % (RECORD_NAME, os.getpid())
    try:
        os.unlink(temporary, dir_fd=folder_fd)  # left by a run that was killed
    except FileNotFoundError:
        pass
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                 0o600, dir_fd=folder_fd)
    try:
        with os.fdopen(fd, "w") as f:
            f.write(json.dumps(record, sort_keys=True) + "\n")
            f.flush()
            os.fsync(f.fileno())
        os.rename(temporary, RECORD_NAME, src_dir_fd=folder_fd, dst_dir_fd=folder_fd)
        os.fsync(folder_fd)
    except BaseException:
        try:
            os.unlink(temporary, dir_fd=folder_fd)
        except OSError:
            pass
        raise


def already_provisioned(last, files):
    """Whether LAST, the record, says that these very tool and client files provisioned the host."""
    return bool(last) and last.get("verdict") == "provisioned" and None not in files.values() and \
        all(last.get(name) == files[name] for name in files)


def outlive_the_controller():
    """A controller that dies, or whose connection is cut, hangs up on the module: the module
    lives on to let the tool finish and to record its outcome for the next play. A handler rather
    than SIG_IGN, which the tool would inherit."""
    for signum in (signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, lambda *dummy: None)


def interpreter_fault(tool):
    """Why the kernel cannot start TOOL, a file that is there and executable, where the file says
    it: a #! interpreter or an ELF loader that is missing, or a file that is neither; else None.
    Check mode and a run name the same fault."""
    try:
        with open(tool, "rb") as f:
            head = f.read(256)
            interpreter = None
            if head.startswith(b"#!"):
                words = head[2:].split(b"\n", 1)[0].split()
                interpreter = words[0] if words else b""
            elif head.startswith(b"\x7fELF") and head[4:5] == b"\x02":
                phoff, = struct.unpack_from("<Q", head, 0x20)
                size, count = struct.unpack_from("<HH", head, 0x36)
                for n in range(min(count, 256)):
                    f.seek(phoff + n * size)
                    header = f.read(56)
                    if len(header) == 56 and struct.unpack_from("<I", header)[0] == 3:  # PT_INTERP
                        offset, = struct.unpack_from("<Q", header, 8)
                        length, = struct.unpack_from("<Q", header, 0x20)
                        f.seek(offset)
                        interpreter = f.read(min(length, 4096)).split(b"\0")[0]
                        break
            elif not head.startswith(b"\x7fELF"):
                return "it is neither a program nor a script with a #! line"
    except OSError as e:
        return "it cannot be read (%s)" % e.strerror
    if interpreter is None:
        return None
    shown = interpreter.decode("utf-8", "replace")
    if not interpreter:
        return "its #! line names no interpreter"
    if not os.path.exists(os.path.join(b"/", interpreter)):
        return "its interpreter %s is not there" % shown
    if not os.access(os.path.join(b"/", interpreter), os.X_OK):
        return "its interpreter %s cannot be executed" % shown
    return None


def ends_with(text, line):
    # The tool's line may end a line that the client left unfinished.
    return any(got.endswith(line) for got in text.splitlines())


def verdict_of(rc, stderr, timed_out):
    if timed_out:
        return "timed out"
    if rc == 0:
        return "provisioned"
    if rc == 1 and ends_with(stderr, USAGE_LINE):
        return "refused"
    if rc == 2 and ends_with(stderr, MISSING_LINE):
        return "client missing"
    if rc == 3 and ends_with(stderr, ERROR_LINE):
        return "client failed"
    if rc in (1, 2, 3):
        return "client exited"
    # Negative: the signal that ended the tool; 128 + N: a shell between passed one on.
    if rc < 0 or 128 < rc < 128 + 65:
        return "killed by a signal"
    return "unexpected"


# Every verdict that the module gives: (whether it fails the host, whether it changed it). A run
# calls the client's kervInit, which changes the host; check mode reports the host that a run
# would change as changed, as Ansible's own modules do. RETURN, the callback's settled verdicts
# and the table in doc/automation.md are checked against this one (tests/unit).
VERDICTS = {
    "provisioned": (False, True),
    "already provisioned": (False, False),
    "refused": (True, False),
    "client missing": (True, False),
    "client failed": (True, False),
    "client exited": (True, False),
    "timed out": (True, False),
    "busy": (True, False),
    "killed by a signal": (True, False),
    "not installed": (True, False),
    "not executable": (True, False),
    "unsafe lock file": (True, False),
    "lock unavailable": (True, False),
    "unsafe record": (True, False),
    "record unavailable": (True, False),
    "unsafe library path": (True, False),
    "unsafe tool": (True, False),
    "unsafe client": (True, False),
    "would run": (False, True),
    "bad setting": (True, False),
    "unexpected": (True, False),
}


def last_run_text(last):
    """What the record says of the run before this one, for the message."""
    if not last:
        return ""
    started = last.get("started", "at an unknown time")
    if last.get("verdict") == RUNNING:
        return (" The last run here, started %s, left no outcome: it was cut short before the tool "
                "returned (the host went down, or its module was killed)." % started)
    status = "the tool did not start" if last.get("rc") is None else "exit status %s" % last["rc"]
    return " The last run here, started %s, ended %s (%s) after %s s." % (
        started, last.get("verdict"), status, last.get("seconds"))


def message(verdict, p, rc=None, stderr="", log_lines=(), reason="", client="", check=False):
    """The verdict in a sentence, with what to check next."""
    log = "The end of %s: %s" % (p["qvr_kervclient_log"], " / ".join(log_lines))
    readme = 'See "Troubleshooting a missing client" in the README in %s.' % p["qvr_provision_readme"]
    tool = p["qvr_provision_tool"]
    if verdict.startswith("unsafe ") or verdict.endswith(" unavailable"):
        return "%s: %s; the tool was not run on this host." % (verdict, reason)
    if verdict == "would run":
        return "would run: client at %s; nothing was run." % client
    if verdict == "already provisioned":
        return ("already provisioned: the record says that this tool and client provisioned this "
                "host (qvr_once); nothing was run. qvr_force=true runs it again.")
    if verdict == "provisioned":
        return "provisioned: the client's kervInit succeeded."
    if verdict == "refused" and reason:
        return ("refused: %s; the tool needs the real user ID 0, so run this play with become. "
                "Nothing was run." % reason)
    if verdict == "refused":
        return "refused: the tool needs the real user ID 0 and no arguments; run this play with become."
    if verdict == "client missing" and check:
        return ("client missing: the loader can see no libkervclient.so (in LD_LIBRARY_PATH, its cache "
                "or its default folders), so a run would give status 2. " + readme)
    if verdict == "client missing":
        return ("client missing: libkervclient.so or its kervInit cannot be found, so the trusted "
                "platform service is unavailable. " + readme)
    if verdict == "client failed":
        return "client failed: the client's kervInit reported an error. " + log
    if verdict == "client exited":
        return ("client exited: exit status %s without the tool's message: the client library ended "
                "the process itself. %s" % (rc, log))
    if verdict == "timed out":
        return ("timed out after %d s: the tool was ended on this host, with whatever it had "
                "started. %s" % (p["qvr_timeout"], log))
    if verdict == "busy":
        return "busy: another run held %s for %d s (%s); the tool was not run." % (
            p["qvr_lock_file"], p["qvr_timeout"], reason)
    if verdict == "killed by a signal":
        number = abs(rc) if rc < 0 else rc - 128
        return ("killed by a signal: signal %d ended the tool while it ran, most likely inside the "
                "client library." % number)
    if verdict == "not installed":
        how = "is not there" if check else "could not be started (%s)" % reason
        return "not installed: %s %s. Is the qvr-provision-tool package installed?" % (tool, how)
    if verdict == "not executable" and reason:
        return "not executable: %s is there but cannot be executed: %s." % (tool, reason)
    if verdict == "not executable":
        return ("not executable: %s is there but cannot be executed: check its mode, and whether its "
                "file system is mounted noexec." % tool)
    output = " / ".join(line for line in stderr.splitlines() if line.strip())
    return "unexpected: exit status %s, which the tool never gives: %s" % (rc, output or reason)


def blank_result():
    # Every field that RETURN promises always, filled before anything can fail.
    return dict(verdict="", msg="", rc=None, stderr="", stdout="", log_lines=[], client="",
                last_run=None, run_group=None)


def provision(p, check):
    """The host's work; returns the result's fields, and the reason for the message. The lock is
    taken first and held while the checks and the run go on, so that nothing can change between
    them."""
    result = blank_result()
    if os.getuid() != 0:
        # Before the lock: without root its folder cannot even be opened, which says nothing.
        result.update(verdict="refused", reason="the module runs as user %s (user ID %d), not root"
                      % (user_name(os.getuid()), os.getuid()))
        return result
    judged = set()
    env = tool_environment(p["qvr_library_path"])
    lock_fd = state_fd = None
    try:
        lock_fd = open_lock(p["qvr_lock_file"], not check, judged)
        if lock_fd is not None:
            holders = take_lock(p["qvr_lock_file"], lock_fd, p["qvr_timeout"], wait=not check)
            if holders is not None and not check:
                result.update(verdict="busy", reason=named(holders))
                return result
            if holders is None and check:
                # Only a test: a cron job's flock -n must not fail while check mode looks around.
                fcntl.flock(lock_fd, fcntl.LOCK_UN)
        # Read under the lock: no other run of the module is writing it.
        record_path = os.path.join(p["qvr_state_dir"], RECORD_NAME)
        state_fd = open_state(p["qvr_state_dir"], not check, judged)
        if state_fd is not None:
            result["last_run"] = read_record(state_fd, record_path)
        check_library_path(p["qvr_library_path"], judged)
        check_tool(p["qvr_provision_tool"], judged)
        result["client"] = loader_view(env, judged, p["qvr_provision_tool"])
        files = dict(tool=identity(p["qvr_provision_tool"]), client=identity(result["client"]))
        if p["qvr_once"] and not p["qvr_force"] and already_provisioned(result["last_run"], files):
            result["verdict"] = "already provisioned"
            return result
        if check:
            return foresee(p, result)
        record = dict(files, verdict=RUNNING, rc=None, started=utc(time.time()), seconds=None)
        try:
            write_record(state_fd, record)
        except OSError as e:
            raise Refused("record unavailable", "%s cannot be written (%s)" % (record_path, e.strerror))
        outlive_the_controller()
        started = time.monotonic()
        try:
            rc, out, err, timed_out, group = run_tool(p["qvr_provision_tool"], env,
                                                      p["qvr_timeout"])
        except OSError as e:
            result["verdict"], result["reason"] = not_started(p["qvr_provision_tool"], e)
        else:
            result.update(rc=rc, stdout=out, stderr=err, verdict=verdict_of(rc, err, timed_out),
                          run_group=group)
        record.update(verdict=result["verdict"], rc=result["rc"],
                      seconds=round(time.monotonic() - started, 3))
        try:
            write_record(state_fd, record)
        except OSError as e:
            result["record_error"] = "%s cannot be written (%s)" % (record_path, e.strerror)
        if result["verdict"] in ("client failed", "client exited", "timed out"):
            result["log_lines"] = log_end(p["qvr_kervclient_log"], p["qvr_log_lines"], judged)
        return result
    except Refused as r:
        result.update(verdict=r.verdict, reason=r.reason, client="")
        return result
    finally:
        for fd in (lock_fd, state_fd):
            if fd is not None:
                os.close(fd)


def not_started(tool, e):
    """The verdict and reason for a tool that the kernel would not start, as check mode names it:
    a missing #! interpreter gives ENOENT too, for a tool that is there."""
    if e.errno == errno.ENOENT and not os.path.exists(tool):
        return "not installed", e.strerror
    if e.errno in (errno.ENOENT, errno.EACCES, errno.ENOEXEC, errno.EPERM):
        return "not executable", interpreter_fault(tool) or ""
    return "unexpected", e.strerror


def foresee(p, result):
    """Check mode: what a run would need, looked at and not run."""
    tool = p["qvr_provision_tool"]
    if not os.path.exists(tool):
        result["verdict"] = "not installed"
    elif not os.access(tool, os.X_OK) or not os.path.isfile(tool):
        result["verdict"] = "not executable"
    elif interpreter_fault(tool):
        result.update(verdict="not executable", reason=interpreter_fault(tool))
    else:
        result["verdict"] = "would run" if result["client"] else "client missing"
    return result


def result_of(p, check):
    """The whole result that the play is given: the host's work, its message and the last run's
    record, with everything that came from the host made visible."""
    result = provision(p, check)
    text = message(result["verdict"], p, rc=result["rc"], stderr=result["stderr"],
                   log_lines=result["log_lines"], reason=result.pop("reason", ""),
                   client=result["client"], check=check)
    result["msg"] = visible(text + last_run_text(result["last_run"]))
    result["log_lines"] = [visible(line) for line in result["log_lines"]]
    return result


class Module(AnsibleModule):
    """AnsibleModule, whose own refusal of an argument (a type, an unknown option) carries the
    verdict too, so that the play names a bad setting as the module's other verdicts."""

    def fail_json(self, msg, **kwargs):
        if "verdict" not in kwargs:
            kwargs = dict(blank_result(), **kwargs)
            kwargs.update(verdict="bad setting")
            msg = visible("bad setting: %s" % msg)
        kwargs.pop("msg", None)
        AnsibleModule.fail_json(self, msg=msg, **kwargs)


def main():
    module = Module(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    p = module.params
    errors = settings_errors(p)
    if errors:
        answer = blank_result()
        answer.update(verdict="bad setting", msg=visible("bad setting: " + "; ".join(errors)))
        module.fail_json(**answer)
    try:
        result = result_of(p, module.check_mode)
    except Exception as e:  # the play must still get a verdict, not a traceback
        result = dict(blank_result(), verdict="unexpected",
                      msg=visible("unexpected: the module failed on this host: %r" % e))
    if "record_error" in result:
        module.warn(visible("the run's record was not written: %s" % result.pop("record_error")))
    fails, changed = VERDICTS.get(result["verdict"], (True, False))
    if not fails:
        # failed as well: ansible-core fails a result whose rc is set and not 0, null included.
        module.exit_json(changed=changed, failed=False, **result)
    module.fail_json(**result)


if __name__ == "__main__":
    try:
        main()
    except Interrupted as interrupted:
        die_of(interrupted.signum)
