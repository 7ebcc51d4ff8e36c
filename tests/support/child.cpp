#include "child.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qvr_test {
namespace {

struct Account {
    std::string uid;
    std::string gid;
};

// The ordinary account that the suite, when it is root, drops to.
bool nobody(Account &account)
{
    const passwd *pw = getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0)
        return false;
    account = {std::to_string(pw->pw_uid), std::to_string(pw->pw_gid)};
    return true;
}

bool suite_is_root()
{
    return getuid() == 0 && geteuid() == 0;
}

// The command that starts what follows it as `caller`; empty when the suite already is that
// caller. setpriv and unshare exec the program, so its status and signal reach us unchanged.
std::vector<std::string> become(Caller caller)
{
    if (suite_is_root()) {
        Account n;
        if (caller != Caller::Root && !nobody(n))
            return {"/nonexistent/account-nobody"};
        switch (caller) {
        case Caller::Root:
            return {};
        case Caller::RootOtherGroup:
            return {"setpriv", "--regid=" + n.gid, "--clear-groups", "--"};
        case Caller::User:
        case Caller::Setuid:
            return {"setpriv", "--reuid=" + n.uid, "--regid=" + n.gid, "--clear-groups", "--"};
        case Caller::UserInRootGroup:
            return {"setpriv", "--reuid=" + n.uid, "--regid=0", "--clear-groups", "--"};
        }
    }
    const std::string self = std::to_string(getuid());
    switch (caller) {
    case Caller::Root:
        return {"unshare", "--map-root-user", "--"};
    case Caller::RootOtherGroup:
        return {"unshare", "--map-user=0", "--map-group=65534", "--"};
    case Caller::User:
    case Caller::Setuid:
        return {};
    case Caller::UserInRootGroup:
        return {"unshare", "--map-user=" + self, "--map-group=0", "--"};
    }
    return {};
}

std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    off_t at = 0;
    ssize_t n = 0;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

// Each message waiting on a SOCK_SEQPACKET socket, in order: one per write() of the peer's.
void read_messages(int fd, Outcome &outcome)
{
    std::vector<char> buf(65536);
    ssize_t n = 0;
    while ((n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
        outcome.err.append(buf.data(), static_cast<size_t>(n));
        ++outcome.err_messages;
    }
}

// What the caller's file on descriptor 2 holds before the child starts, where it holds anything.
std::string held_before(Streams streams)
{
    switch (streams) {
    case Streams::StderrAppendedLog:
    case Streams::StderrWrittenLog:
        return CALLER_LOG_LINE;
    case Streams::StderrReadWriteFile:
        return CALLER_FILE_TEXT;
    default:
        return "";
    }
}

// Starts argv with the standard descriptors that `streams` asks for and no other descriptor of
// the suite's, and waits for it.
Outcome spawn(const std::vector<std::string> &args, const std::vector<std::string> &env,
              Streams streams, bool empty_argv, int deadline_ms = 0,
              const std::string &stderr_file = "")
{
    Outcome outcome;
    std::vector<char *> argv;
    if (!empty_argv)
        for (const auto &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const auto &var : env)
        envp.push_back(const_cast<char *>(var.c_str()));
    envp.push_back(nullptr);

    int out = memfd_create("child-stdout", MFD_CLOEXEC);
    int err = memfd_create("child-stderr", MFD_CLOEXEC);
    if (out < 0 || err < 0) {
        outcome.failure = std::string("memfd_create: ") + strerror(errno);
        return outcome;
    }
    const std::string held = held_before(streams);
    if (!held.empty() &&
        (write(err, held.data(), held.size()) != static_cast<ssize_t>(held.size()) ||
         (streams == Streams::StderrAppendedLog && fcntl(err, F_SETFL, O_APPEND) != 0) ||
         (streams == Streams::StderrReadWriteFile && lseek(err, 0, SEEK_SET) != 0))) {
        outcome.failure = std::string("caller's log: ") + strerror(errno);
        return outcome;
    }
    int messages[2] = {-1, -1};
    if (streams == Streams::StderrMessages &&
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, messages) != 0) {
        outcome.failure = std::string("socketpair: ") + strerror(errno);
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (streams == Streams::StderrFull)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/full", O_WRONLY, 0);
    else if (streams == Streams::StderrMessages)
        posix_spawn_file_actions_adddup2(&actions, messages[1], 2);
    else if (streams == Streams::StderrFile)
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                         O_WRONLY | O_APPEND | O_CREAT, 0644);
    else
        posix_spawn_file_actions_adddup2(&actions, err, 2);
    if (streams == Streams::StdinClosed || streams == Streams::AllClosed ||
        streams == Streams::StdinClosedNoDevNull)
        posix_spawn_file_actions_addclose(&actions, 0);
    if (streams == Streams::StdoutClosed || streams == Streams::AllClosed)
        posix_spawn_file_actions_addclose(&actions, 1);
    if (streams == Streams::StderrClosed || streams == Streams::AllClosed ||
        streams == Streams::StderrClosedNoDevNull)
        posix_spawn_file_actions_addclose(&actions, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (streams == Streams::ExtraInherited)
        for (int fd = 3; fd <= 8; ++fd)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDONLY, 0);

    pid_t pid = 0;
    int error = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (messages[1] != -1)
        close(messages[1]);
    if (error != 0) {
        outcome.failure = "cannot start " + args[0] + ": " + strerror(error);
    } else {
        int status = 0;
        // With a deadline, a child still running at it is killed, and the outcome says so.
        for (int waited_ms = 0; deadline_ms > 0 && waitpid(pid, &status, WNOHANG) == 0;
             waited_ms += 10) {
            if (waited_ms >= deadline_ms) {
                outcome.past_deadline = true;
                kill(pid, SIGKILL);
                break;
            }
            usleep(10000);
        }
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status))
            outcome.exit_status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            outcome.signal = WTERMSIG(status);
        outcome.out = read_all(out);
        if (messages[0] != -1) {
            read_messages(messages[0], outcome);
        } else if (streams == Streams::StderrFile) {
            int file = open(stderr_file.c_str(), O_RDONLY | O_CLOEXEC);
            outcome.err = file == -1 ? "" : read_all(file);
            if (file != -1)
                close(file);
        } else {
            outcome.err = read_all(err);
        }
    }
    if (messages[0] != -1)
        close(messages[0]);
    close(out);
    close(err);
    return outcome;
}

// Run by sh in a mount namespace of the child's own: /dev becomes an empty folder there, so the
// child finds no /dev/null. The mounts are made private first, so that nothing reaches the
// machine's own /dev; a chroot's "/" is no mount point, so its /dev is made private instead.
// LD_PRELOAD= keeps the test's preloaded probe out of mount.
constexpr char HIDE_DEV[] = "{ LD_PRELOAD= mount --make-rprivate / || "
                            "LD_PRELOAD= mount --make-rprivate /dev; } 2>/dev/null && "
                            "LD_PRELOAD= mount -t tmpfs tmpfs /dev && exec \"$@\"";

// Everything that goes before the program: the caller's wrapper and, for a child that must find
// no /dev/null, the namespace that hides it.
std::vector<std::string> wrapper(const Launch &launch)
{
    std::vector<std::string> args;
    if (launch.streams == Streams::StderrDeletedFile) {
        // In the child itself, so that nothing else holds the file by the time the tool runs.
        args = {"/bin/sh", "-c", "exec 2>\"$0\" && LD_PRELOAD= rm -- \"$0\" && exec \"$@\"",
                launch.deleted_stderr};
    } else if (launch.streams == Streams::StderrClosedNoDevNull ||
               launch.streams == Streams::StdinClosedNoDevNull) {
        args = {"unshare", "--mount", "--propagation=unchanged"};
        if (!suite_is_root())
            args.emplace_back("--map-root-user");
        args.insert(args.end(), {"--", "/bin/sh", "-c", HIDE_DEV, "sh"});
    }
    std::vector<std::string> caller = become(launch.caller);
    args.insert(args.end(), caller.begin(), caller.end());
    std::vector<std::string> limits;
    if (launch.file_limit != 0)
        limits.push_back("--nofile=" + std::to_string(launch.file_limit));
    if (launch.soft_file_limit != 0)
        limits.push_back("--nofile=" + std::to_string(launch.soft_file_limit) + ":");
    if (launch.file_size_limit != 0)
        limits.push_back("--fsize=" + std::to_string(launch.file_size_limit));
    if (!limits.empty()) {
        args.emplace_back("prlimit");
        args.insert(args.end(), limits.begin(), limits.end());
        args.emplace_back("--");
    }
    // Last, so that the filter holds for the tool alone and not for the wrappers before it.
    if (!launch.deny.empty()) {
        args.emplace_back(DENY_PROGRAM);
        args.insert(args.end(), launch.deny.begin(), launch.deny.end());
        args.emplace_back("--");
    }
    return args;
}

} // namespace

std::string cannot_start(const Launch &launch)
{
    if (launch.caller == Caller::Setuid) {
        if (!suite_is_root())
            return "needs root to make a set-user-ID-root copy of the tool";
        if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1)
            return "no_new_privs is set on this process, so set-user-ID has no effect";
    }
    Account n;
    if (suite_is_root() && launch.caller != Caller::Root && !nobody(n))
        return "needs an unprivileged account 'nobody' to drop to";
    std::vector<std::string> args = wrapper(launch);
    if (args.empty())
        return "";
    if (launch.empty_argv)
        return "needs root: an empty argument vector cannot be passed on through " + args[0];
    // The same wrappers around a program that does nothing show whether they work here. Under a
    // limit of 3, nothing starts with all three standard descriptors open.
    args.emplace_back("/bin/true");
    Outcome probe =
        spawn(args, {}, launch.file_limit == 3 ? Streams::AllClosed : Streams::Captured, false);
    if (!probe.failure.empty())
        return probe.failure;
    if (probe.exit_status != 0)
        return "'" + args[0] + "' cannot set up this child here: " +
               (probe.err.empty() ? "exit status " + std::to_string(probe.exit_status) +
                                        ", nothing on standard error"
                                  : probe.err);
    return "";
}

Outcome run(const Launch &launch)
{
    std::vector<std::string> args = wrapper(launch);
    args.push_back(launch.program);
    args.insert(args.end(), launch.args.begin(), launch.args.end());

    // A sanitized build reports through its own exit status, which its options set.
    std::vector<std::string> env = launch.env;
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = getenv(name))
            env.push_back(std::string(name) + "=" + value);
    return spawn(args, env, launch.streams, launch.empty_argv, launch.deadline_ms,
                 launch.stderr_file);
}

std::string system_client_in_reach()
{
    static const std::string reason = [] {
        Outcome found =
            spawn({"/bin/sh", SYSTEM_CLIENT_SCRIPT},
                  {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}, Streams::Captured, false);
        std::string said = found.out.substr(0, found.out.find('\n'));
        if (found.exit_status == 1)
            return std::string();
        if (found.exit_status == 0)
            return "this machine's loader can reach " + said +
                   ", which a test must never run; remove it from the loader's reach to run this";
        return "cannot tell whether this machine's loader can reach a libkervclient.so (" +
               found.failure + said + found.err + ")";
    }();
    return reason;
}

} // namespace qvr_test
