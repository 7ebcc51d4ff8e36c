#include "child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qvr_test {
namespace {

// The child of fork() runs these. The suite has one thread, so the child may use what the
// parent could; it still avoids stdio and the heap.
void fail_in_child(const char *step)
{
    const char *reason = strerror(errno);
    (void)!write(2, "test harness: ", 14);
    (void)!write(2, step, strlen(step));
    (void)!write(2, ": ", 2);
    (void)!write(2, reason, strlen(reason));
    (void)!write(2, "\n", 1);
    _exit(125);
}

void write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text, strlen(text)) != static_cast<ssize_t>(strlen(text)))
        fail_in_child(path);
    close(fd);
}

// Maps the suite's own user to root in a new user namespace.
void become_namespace_root(const char *uid_map, const char *gid_map)
{
    if (unshare(CLONE_NEWUSER) != 0)
        fail_in_child("unshare(CLONE_NEWUSER)");
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", uid_map);
    write_file("/proc/self/gid_map", gid_map);
}

void become_user(unsigned uid, unsigned gid)
{
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        fail_in_child("dropping to an unprivileged user");
}

// Drains both pipes together, so a child that fills one cannot block while we wait on the other.
void read_both(int out_fd, int err_fd, Outcome &outcome)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&outcome.out, &outcome.err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
}

bool namespace_works(std::string &why)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : errno);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        why = "could not start a probe child";
        return false;
    }
    if (WEXITSTATUS(status) != 0) {
        why = std::string("unshare(CLONE_NEWUSER) failed: ") + strerror(WEXITSTATUS(status));
        return false;
    }
    return true;
}

// The ordinary account that Caller::User and Caller::Setuid drop to when the suite is root.
bool unprivileged_account(unsigned &uid, unsigned &gid)
{
    const passwd *pw = getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0)
        return false;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return true;
}

} // namespace

std::string cannot_run_as(Caller caller)
{
    bool root = getuid() == 0 && geteuid() == 0;
    unsigned uid = 0;
    unsigned gid = 0;
    std::string why;
    switch (caller) {
    case Caller::Root:
        if (!root && !namespace_works(why))
            return "needs root, or a user namespace that maps the caller to 0 (" + why + ")";
        return "";
    case Caller::User:
        if (root && !unprivileged_account(uid, gid))
            return "needs an unprivileged account 'nobody' to drop to";
        return "";
    case Caller::Setuid:
        if (!root)
            return "needs root to make a set-user-ID-root copy of the tool";
        if (!unprivileged_account(uid, gid))
            return "needs an unprivileged account 'nobody' to run the set-user-ID copy";
        if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1)
            return "no_new_privs is set on this process, so set-user-ID has no effect";
        return "";
    }
    return "unknown caller";
}

Outcome run(const Launch &launch)
{
    // Everything the child needs is prepared before fork().
    std::vector<char *> argv;
    for (const auto &arg : launch.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const auto &var : launch.env)
        envp.push_back(const_cast<char *>(var.c_str()));
    envp.push_back(nullptr);

    const bool root = getuid() == 0;
    unsigned user_uid = 0;
    unsigned user_gid = 0;
    const bool drop = root && launch.caller != Caller::Root;
    if (drop && !unprivileged_account(user_uid, user_gid))
        return Outcome{};
    const bool map_to_root = !root && launch.caller == Caller::Root;
    char uid_map[32];
    char gid_map[32];
    snprintf(uid_map, sizeof uid_map, "0 %u 1", static_cast<unsigned>(getuid()));
    snprintf(gid_map, sizeof gid_map, "0 %u 1", static_cast<unsigned>(getgid()));

    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return Outcome{};

    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
            fail_in_child("redirecting standard streams");
        if (map_to_root)
            become_namespace_root(uid_map, gid_map);
        if (drop)
            become_user(user_uid, user_gid);
        execve(launch.program.c_str(), argv.data(), envp.data());
        fail_in_child(launch.program.c_str());
    }
    close(out[1]);
    close(err[1]);

    Outcome outcome;
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return outcome;
    }
    read_both(out[0], err[0], outcome);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        outcome.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    return outcome;
}

} // namespace qvr_test
