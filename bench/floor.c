/* The floor for the tool's start-up cost: the same job, written in plain C and built with the
 * same flags. It keeps a copy of standard error and fills closed standard descriptors, loads the
 * client, resolves and calls kervInit, closes the client, reports with the same texts and
 * statuses in one write to that copy while it is still the caller's file, and it carries the same
 * dlopen note.
 * Only the benchmark builds it. */
#define _POSIX_C_SOURCE 200809L /* plain C11 declares no POSIX interfaces */
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char USAGE_STRING[] =
    "Usage: qvr_provision_tool\n"
    "Invoke kervclient to provision QVR Fw. Root privilege is required.\n";
static const char MISSING_STRING[] =
    "Optional modules libkervclient.so or kervInit() cannot be found.\n"
    "Trusted platform service is unavailable. Refer to README for details.\n";
static const char ERR_STRING[] = "Optional modules kervInit() returned error.\n"
                                 "Trusted platform service is unavailable. Check log in "
                                 "/opt/Orvan/kervClient/log/kervClient.log.\n";

/* The same dlopen note as the tool's: it is part of the program, and it moves what follows it in
 * the file, which changes the loader's own cost. */
#define KERV_DLOPEN_JSON                                                                           \
    "[{\"soname\":[\"libkervclient.so\"],\"feature\":\"provisioning\","                            \
    "\"description\":\"Provisions the QVR firmware through the kervclient\","                      \
    "\"priority\":\"recommended\"}]"

struct dlopen_note {
    Elf64_Nhdr header;
    char name[4];
    char desc[(sizeof KERV_DLOPEN_JSON + 3) & ~(size_t)3];
};

__attribute__((used, section(".note.dlopen"),
               aligned(4))) static const struct dlopen_note KERV_DLOPEN_NOTE = {
    {4, sizeof KERV_DLOPEN_JSON, 0x407c0c0a}, "FDO", KERV_DLOPEN_JSON};

typedef uint32_t (*kervInit_t)(const void *);

static uint32_t floor_init(void)
{
    uint32_t status = 0;
    void *hmodule = dlopen("libkervclient.so", RTLD_LAZY);
    if (hmodule == NULL)
        return 2;
    (void)dlerror();
    kervInit_t init;
    *(void **)&init = dlsym(hmodule, "kervInit");
    if (dlerror() != NULL || init == NULL)
        status = 2;
    else if (init(NULL) != 0)
        status = 3;
    (void)dlclose(hmodule);
    return status;
}

static bool floor_open_standard_fds(void)
{
    bool all_known = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        if (errno != EBADF) {
            all_known = false;
            continue;
        }
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd != fd) {
            if (null_fd != -1)
                (void)close(null_fd);
            return false;
        }
    }
    return all_known;
}

int main(int argc, char **argv)
{
    (void)argv;
    struct stat at_start = {0};
    int caller_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (caller_stderr != -1 && fstat(caller_stderr, &at_start) != 0)
        caller_stderr = -1;
    bool can_report = floor_open_standard_fds() && caller_stderr != -1;
    uint32_t status = 1;
    if (argc == 1 && getuid() == 0)
        status = floor_init();
    const char *text = status == 1   ? USAGE_STRING
                       : status == 2 ? MISSING_STRING
                       : status == 3 ? ERR_STRING
                                     : NULL;
    struct stat now = {0};
    if (text != NULL && can_report && fstat(caller_stderr, &now) == 0 &&
        now.st_dev == at_start.st_dev && now.st_ino == at_start.st_ino) {
        ssize_t written = write(caller_stderr, text, strlen(text));
        (void)written;
    }
    return (int)status;
}
