/* Starts a program under a seccomp filter that denies a few questions about one descriptor with
 * EPERM, as a service manager's or a container's system call filter can:
 *   deny RULE... -- PROGRAM [ARG...]
 * where RULE is fstat=FD (fstat, newfstatat and statx on FD), F_GETFD=FD or F_GETFL=FD (that fcntl
 * command on FD). Every other call, and these on other descriptors, go to the kernel. */
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static struct sock_filter program[128];
static unsigned short length;

static void emit(unsigned short code, unsigned int k, unsigned char jt, unsigned char jf)
{
    if (length == sizeof program / sizeof program[0]) {
        (void)fputs("deny: too many rules\n", stderr);
        exit(125);
    }
    program[length++] = (struct sock_filter)BPF_JUMP(code, k, jt, jf);
}

#define ARG(n) (unsigned int)offsetof(struct seccomp_data, args[n])

/* The call NR on descriptor FD (and, where CMD is not -1, with that second argument) fails. */
static void deny(unsigned int nr, unsigned int fd, long cmd)
{
    unsigned char rest = cmd == -1 ? 3 : 5;
    emit(BPF_LD | BPF_W | BPF_ABS, (unsigned int)offsetof(struct seccomp_data, nr), 0, 0);
    emit(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, rest);
    emit(BPF_LD | BPF_W | BPF_ABS, ARG(0), 0, 0);
    emit(BPF_JMP | BPF_JEQ | BPF_K, fd, 0, (unsigned char)(rest - 2));
    if (cmd != -1) {
        emit(BPF_LD | BPF_W | BPF_ABS, ARG(1), 0, 0);
        emit(BPF_JMP | BPF_JEQ | BPF_K, (unsigned int)cmd, 0, 1);
    }
    emit(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM, 0, 0);
}

int main(int argc, char **argv)
{
    int arg = 1;
    emit(BPF_LD | BPF_W | BPF_ABS, (unsigned int)offsetof(struct seccomp_data, arch), 0, 0);
    emit(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    emit(BPF_RET | BPF_K, SECCOMP_RET_ALLOW, 0, 0);
    for (; arg < argc && strcmp(argv[arg], "--") != 0; ++arg) {
        const char *equals = strchr(argv[arg], '=');
        unsigned int fd = equals == NULL ? 0 : (unsigned int)atoi(equals + 1);
        size_t name = equals == NULL ? 0 : (size_t)(equals - argv[arg]);
        if (name == 5 && strncmp(argv[arg], "fstat", name) == 0) {
            deny(SYS_fstat, fd, -1);
            deny(SYS_newfstatat, fd, -1);
            deny(SYS_statx, fd, -1);
        } else if (name == 7 && strncmp(argv[arg], "F_GETFD", name) == 0) {
            deny(SYS_fcntl, fd, F_GETFD);
        } else if (name == 7 && strncmp(argv[arg], "F_GETFL", name) == 0) {
            deny(SYS_fcntl, fd, F_GETFL);
        } else {
            (void)fprintf(stderr, "deny: unknown rule %s\n", argv[arg]);
            return 125;
        }
    }
    emit(BPF_RET | BPF_K, SECCOMP_RET_ALLOW, 0, 0);
    if (arg + 1 >= argc) {
        (void)fputs("usage: deny RULE... -- PROGRAM [ARG...]\n", stderr);
        return 125;
    }
    struct sock_fprog filter = {length, program};
    /* Without no_new_privs only a process with CAP_SYS_ADMIN may install a filter. */
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        (void)fprintf(stderr, "deny: cannot install the filter: %s\n", strerror(errno));
        return 125;
    }
    execvp(argv[arg + 1], &argv[arg + 1]);
    (void)fprintf(stderr, "deny: cannot start %s: %s\n", argv[arg + 1], strerror(errno));
    return 127;
}
