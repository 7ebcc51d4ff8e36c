#!/usr/bin/python3
# Runs qvr_provision_tool once on this host and names what happened. The role's one task: every
# check, the lock and the run happen here, in one round trip, so that nothing can change between
# a check and what it guards.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: qvr_provision
short_description: Run qvr_provision_tool once on this host and name what happened
description:
  - Checks that the lock file and the client's library folders are root's alone, takes the lock,
    runs the tool with a clean environment under a time bound, and gives the host one verdict.
  - Fails the host for every verdict but C(provisioned) and, in check mode, C(would run).
  - In check mode it runs nothing of the client and creates nothing; it says what a run would do.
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
attributes:
  check_mode:
    support: full
notes:
  - The tool needs the real user ID 0, so the task runs with C(become).
author: qvr_provision_tool's developers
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
    - One of C(provisioned), C(refused), C(client missing), C(client failed), C(client exited),
      C(timed out), C(busy), C(killed by a signal), C(not installed), C(not executable),
      C(unsafe lock file), C(unsafe library path), C(would run), C(unexpected).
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
  description: What the tool and its client wrote on standard error.
  returned: always
  type: str
stdout:
  description: What the client wrote on standard output (the tool writes none).
  returned: always
  type: str
log_lines:
  description: The last lines of the client's log, for C(client failed), C(client exited) and C(timed out).
  returned: always
  type: list
  elements: str
client:
  description: In check mode, the libkervclient.so that a run would load.
  returned: always
  type: str
"""

import errno
import fcntl
import os
import signal
import stat
import subprocess
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule

# The first line of each of the tool's messages, which tells its statuses 1 to 3 apart from the
# same numbers given by a client that ends the process itself.
USAGE_LINE = "Usage: qvr_provision_tool"
MISSING_LINE = "Optional modules libkervclient.so or kervInit() cannot be found."
ERROR_LINE = "Optional modules kervInit() returned error."

CLIENT_NAME = "libkervclient.so"
# Where the loader looks when neither LD_LIBRARY_PATH nor its cache names the client.
LOADER_FOLDERS = ("/lib", "/usr/lib", "/lib64", "/usr/lib64",
                  "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu")
# The environment that the tool runs with: nothing of the connection's, so that no LD_PRELOAD or
# LD_AUDIT of a login reaches a process of root's.
TOOL_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# After the bound, a tool that SIGTERM does not end is killed this many seconds later.
KILL_GRACE = 5
PR_SET_CHILD_SUBREAPER = 36

ARGUMENT_SPEC = dict(
    qvr_provision_tool=dict(type="str", default="/usr/sbin/qvr_provision_tool"),
    qvr_timeout=dict(type="int", default=600),
    qvr_lock_file=dict(type="str", default="/run/qvr-provision-tool/lock"),
    qvr_library_path=dict(type="str", default=""),
    qvr_kervclient_log=dict(type="str", default="/opt/Orvan/kervClient/log/kervClient.log"),
    qvr_log_lines=dict(type="int", default=20),
    qvr_provision_readme=dict(type="str", default="/usr/share/doc/qvr-provision-tool/"),
)


class Refused(Exception):
    """A host on which the tool must not run: its verdict and the reason."""

    def __init__(self, verdict, reason):
        Exception.__init__(self, reason)
        self.verdict = verdict
        self.reason = reason


def settings_errors(params):
    """What the argument spec cannot say about the settings, one text per bad setting."""
    errors = []
    if params["qvr_timeout"] < 1:
        errors.append("qvr_timeout: must be whole seconds, at least 1; got %d" % params["qvr_timeout"])
    if params["qvr_log_lines"] < 0:
        errors.append("qvr_log_lines: must be 0 or more; got %d" % params["qvr_log_lines"])
    for name in ("qvr_provision_tool", "qvr_lock_file", "qvr_kervclient_log"):
        if not params[name].startswith("/"):
            errors.append("%s: must be an absolute path, starting with /" % name)
    return errors


def held_by_root(what, path):
    """Raises Refused unless PATH and every folder above it, as named and as resolved, are owned
    by root and writable by no one else (a sticky folder that everyone can write counts)."""
    for chain in (path, os.path.realpath(path)):
        while True:
            try:
                st = os.lstat(chain)
            except FileNotFoundError:
                st = None
            except OSError as e:
                raise Refused(what, "%s cannot be examined (%s)" % (chain, e.strerror))
            if st is not None:
                if st.st_uid != 0:
                    raise Refused(what, "%s is not owned by root" % chain)
                # A symbolic link's own mode means nothing: its folder and its target decide.
                if not stat.S_ISLNK(st.st_mode):
                    if st.st_mode & stat.S_IWOTH:
                        raise Refused(what, "%s is writable by others" % chain)
                    if st.st_mode & stat.S_IWGRP:
                        raise Refused(what, "%s is writable by its group" % chain)
            if chain == "/":
                break
            chain = os.path.dirname(chain)


def check_library_path(library_path):
    if not library_path:
        return
    for element in library_path.split(":"):
        if element == "":
            raise Refused("unsafe library path",
                          "an empty element in %s names the current folder" % library_path)
        if not element.startswith("/"):
            raise Refused("unsafe library path", "%s is not an absolute path" % element)
        held_by_root("unsafe library path", element)


def open_lock(lock_file, create):
    """Checks the lock and its folders, makes them where missing (when CREATE), and returns a
    descriptor open on the lock file, or None in check mode where it does not exist yet."""
    what = "unsafe lock file"
    folder = os.path.dirname(lock_file)
    held_by_root(what, folder)
    if create and not os.path.isdir(folder):
        try:
            os.mkdir(folder, 0o700)
        except OSError:
            raise Refused(what, "its folder %s cannot be made" % folder)
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK
    try:
        fd = os.open(lock_file, flags)
    except FileNotFoundError:
        if not create:
            return None
        # Made here, for root alone, rather than by flock(1), which would leave it open to all.
        try:
            fd = os.open(lock_file, flags | os.O_CREAT | os.O_EXCL, 0o600)
        except OSError:
            raise Refused(what, "%s cannot be made" % lock_file)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise Refused(what, "%s is a symbolic link" % lock_file)
        raise Refused(what, "%s cannot be opened (%s)" % (lock_file, e.strerror))
    st = os.fstat(fd)
    folder_mode = os.stat(folder).st_mode
    if st.st_uid != 0:
        os.close(fd)
        raise Refused(what, "%s is not owned by root" % lock_file)
    # Holding the lock takes only a descriptor open for reading: no one else may open the file,
    # or enter its folder.
    if (st.st_mode & stat.S_IRGRP and folder_mode & stat.S_IXGRP) or \
            (st.st_mode & stat.S_IROTH and folder_mode & stat.S_IXOTH):
        os.close(fd)
        raise Refused(what, "%s can be opened by others" % lock_file)
    return fd


def lock_within(fd, seconds):
    """Takes the lock, waiting at most SECONDS; True once held."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.05)


def find_client(library_path, ldconfig_lines):
    """The client that the loader would find, as it searches: LD_LIBRARY_PATH, its cache, then
    its default folders; "" for none."""
    for folder in [f for f in library_path.split(":") if f]:
        if os.path.exists(os.path.join(folder, CLIENT_NAME)):
            return os.path.join(folder, CLIENT_NAME)
    for line in ldconfig_lines:
        words = line.strip().split(" => ")
        if len(words) == 2 and words[0].startswith(CLIENT_NAME + " ("):
            return words[1]
    for folder in LOADER_FOLDERS:
        if os.path.exists(os.path.join(folder, CLIENT_NAME)):
            return os.path.join(folder, CLIENT_NAME)
    return ""


def become_subreaper():
    """Makes this process the one that orphans of the tool's helpers are given to, so that a
    helper that detached from the tool can still be found and ended."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def descendants(pid):
    """Every living process below PID, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        parents.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def end_everything(proc):
    """Ends the tool's process group, then every process left below this one: the helpers that
    left the group came here when their parents died."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=KILL_GRACE)
    except (OSError, subprocess.TimeoutExpired):
        pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        pass
    # Reaped by its own wait first, so that reaping the orphans below cannot take its status.
    proc.wait()
    for _ in range(100):
        left = descendants(os.getpid())
        if not left:
            break
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        reap()
        time.sleep(0.01)


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def run_tool(tool, library_path, seconds):
    """Runs the tool; returns (rc, stdout, stderr, timed_out) or raises OSError when it cannot be
    started. Waits for the tool's exit, not for the end of its output, which a helper of the
    client may hold open: the output goes to files, not pipes."""
    env = {"PATH": TOOL_PATH}
    if library_path:
        env["LD_LIBRARY_PATH"] = library_path
    become_subreaper()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([tool], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                env=env, cwd="/", close_fds=True, start_new_session=True)
        timed_out = False
        try:
            proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            timed_out = True
            end_everything(proc)
        texts = []
        for f in (out, err):
            f.seek(0)
            texts.append(f.read().decode("utf-8", "replace"))
    return proc.returncode, texts[0], texts[1], timed_out


def log_end(log_file, lines):
    """The last LINES lines of the client's log, or why there are none."""
    if lines == 0:
        return []
    try:
        with open(log_file, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 64 * 1024 * (1 + lines // 100)))
            text = f.read().decode("utf-8", "replace")
    except OSError as e:
        return ["(%s cannot be read: %s)" % (log_file, e.strerror)]
    return text.splitlines()[-lines:]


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


def message(verdict, p, rc=None, stderr="", log_lines=(), reason="", client="", check=False):
    """The verdict in a sentence, with what to check next."""
    log = "The end of %s: %s" % (p["qvr_kervclient_log"], " / ".join(log_lines))
    readme = 'See "Troubleshooting a missing client" in the README in %s.' % p["qvr_provision_readme"]
    tool = p["qvr_provision_tool"]
    if verdict in ("unsafe lock file", "unsafe library path"):
        return "%s: %s; the tool was not run on this host." % (verdict, reason)
    if verdict == "would run":
        return "would run: client at %s; nothing was run." % client
    if verdict == "provisioned":
        return "provisioned: the client's kervInit succeeded."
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
        return "busy: another run held %s for %d s; the tool was not run." % (
            p["qvr_lock_file"], p["qvr_timeout"])
    if verdict == "killed by a signal":
        number = -rc if rc < 0 else rc - 128
        return ("killed by a signal: signal %d ended the tool while it ran, most likely inside the "
                "client library." % number)
    if verdict == "not installed":
        how = "is not there" if check else "could not be started (%s)" % reason
        return "not installed: %s %s. Is the qvr-provision-tool package installed?" % (tool, how)
    if verdict == "not executable":
        return ("not executable: %s is there but cannot be executed: check its mode, and whether its "
                "file system is mounted noexec." % tool)
    return "unexpected: exit status %s, which the tool never gives: %s" % (rc, stderr.strip() or reason)


def provision(p, check, ldconfig=None):
    """The host's work; returns the result's fields. LDCONFIG lists the loader's cache (check
    mode only)."""
    result = dict(verdict="", msg="", rc=None, stderr="", stdout="", log_lines=[], client="")
    lock_fd = None
    try:
        lock_fd = open_lock(p["qvr_lock_file"], create=not check)
        check_library_path(p["qvr_library_path"])
        if check:
            return foresee(p, result, ldconfig)
        if not lock_within(lock_fd, p["qvr_timeout"]):
            result["verdict"] = "busy"
            return result
        try:
            rc, out, err, timed_out = run_tool(p["qvr_provision_tool"], p["qvr_library_path"],
                                               p["qvr_timeout"])
        except OSError as e:
            result["verdict"] = "not installed" if e.errno == errno.ENOENT else \
                "not executable" if e.errno in (errno.EACCES, errno.ENOEXEC, errno.EPERM) else \
                "unexpected"
            result["reason"] = e.strerror
            return result
        result.update(rc=rc, stdout=out, stderr=err, verdict=verdict_of(rc, err, timed_out))
        if result["verdict"] in ("client failed", "client exited", "timed out"):
            result["log_lines"] = log_end(p["qvr_kervclient_log"], p["qvr_log_lines"])
        return result
    except Refused as r:
        result.update(verdict=r.verdict, reason=r.reason)
        return result
    finally:
        if lock_fd is not None:
            os.close(lock_fd)


def foresee(p, result, ldconfig):
    """Check mode: what a run would need, looked at and not run."""
    tool = p["qvr_provision_tool"]
    if not os.path.exists(tool):
        result["verdict"] = "not installed"
    elif not os.access(tool, os.X_OK) or not os.path.isfile(tool):
        result["verdict"] = "not executable"
    else:
        result["client"] = find_client(p["qvr_library_path"], ldconfig() if ldconfig else [])
        result["verdict"] = "would run" if result["client"] else "client missing"
    return result


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    p = module.params
    errors = settings_errors(p)
    if errors:
        module.fail_json(msg="bad setting: " + "; ".join(errors), verdict="bad setting", rc=None)

    def ldconfig():
        rc, out, _ = module.run_command(["ldconfig", "-p"], environ_update={"LC_ALL": "C"})
        return out.splitlines() if rc == 0 else []

    result = provision(p, module.check_mode, ldconfig)
    result["msg"] = message(result["verdict"], p, rc=result["rc"], stderr=result["stderr"],
                            log_lines=result["log_lines"], reason=result.pop("reason", ""),
                            client=result["client"], check=module.check_mode)
    # Each run calls the client's kervInit, so a success has changed the host.
    if result["verdict"] == "provisioned":
        module.exit_json(changed=True, **result)
    if result["verdict"] == "would run":
        module.exit_json(changed=False, **result)
    module.fail_json(**result)


if __name__ == "__main__":
    main()
