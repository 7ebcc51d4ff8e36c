/* The floor for the tool's start-up cost: the same job, written in plain C and built with the
 * same flags. It records what standard error is, keeps a copy of it where descriptors are
 * plentiful (with the same fork hook, which tells the copy by its file and access mode) and fills
 * closed standard descriptors, loads the client, resolves kervInit and calls it once it has found
 * it to be code, closes the client, reports with the same texts and statuses in one write to that
 * copy, or to descriptor 2, while it still holds the caller's file and the write cannot go over
 * what that held, with SIGXFSZ ignored around the report, and it carries the same dlopen note.
 * Only the benchmark builds it. */
#define _GNU_SOURCE /* dladdr1 and dl_iterate_phdr */
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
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

static int floor_segment(struct dl_phdr_info *info, size_t size, void *address)
{
    (void)size;
    ElfW(Addr) wanted = (ElfW(Addr))address;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) *segment = &info->dlpi_phdr[i];
        ElfW(Addr) start = info->dlpi_addr + segment->p_vaddr;
        if (segment->p_type == PT_LOAD && wanted >= start && wanted - start < segment->p_memsz)
            return (segment->p_flags & PF_X) ? 1 : -1;
    }
    return 0;
}

static bool floor_is_code(void *address)
{
    Dl_info info = {0};
    void *entry = NULL;
    if (dladdr1(address, &info, &entry, RTLD_DL_SYMENT) != 0 && entry != NULL &&
        info.dli_sname != NULL && strcmp(info.dli_sname, "kervInit") == 0) {
        unsigned char type = ELF64_ST_TYPE(((const ElfW(Sym) *)entry)->st_info);
        if (type == STT_OBJECT || type == STT_TLS || type == STT_COMMON)
            return false;
    }
    return dl_iterate_phdr(floor_segment, address) == 1;
}

static uint32_t floor_init(void)
{
    uint32_t status = 0;
    void *hmodule = dlopen("libkervclient.so", RTLD_LAZY);
    if (hmodule == NULL)
        return 2;
    (void)dlerror();
    void *address = dlsym(hmodule, "kervInit");
    kervInit_t init;
    *(void **)&init = address;
    if (dlerror() != NULL || address == NULL || !floor_is_code(address))
        status = 2;
    else if (init(NULL) != 0)
        status = 3;
    (void)dlclose(hmodule);
    return status;
}

struct open_file {
    dev_t device;
    ino_t inode;
    int flags;
    off_t offset;
};

static bool known;
static struct open_file at_start;
static int copy = -1;

static bool describe(int fd, struct open_file *file)
{
    struct stat info;
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fstat(fd, &info) != 0)
        return false;
    file->device = info.st_dev;
    file->inode = info.st_ino;
    file->flags = flags & (O_ACCMODE | O_APPEND);
    file->offset = lseek(fd, 0, SEEK_CUR);
    return true;
}

static bool holds_callers_file(int fd, struct open_file *now)
{
    return known && describe(fd, now) && now->device == at_start.device &&
           now->inode == at_start.inode && (now->flags & O_ACCMODE) == (at_start.flags & O_ACCMODE);
}

static bool is_destination(int fd)
{
    struct open_file now;
    return holds_callers_file(fd, &now) &&
           ((now.flags & O_APPEND) || (!(at_start.flags & O_APPEND) &&
                                       (at_start.offset == -1 || now.offset >= at_start.offset)));
}

static void drop_copy_in_child(void)
{
    struct open_file now;
    if (copy != -1 && holds_callers_file(copy, &now))
        (void)close(copy);
    copy = -1;
}

static void keep_caller_stderr(void)
{
    struct rlimit files;
    known = describe(2, &at_start);
    if (!known || getrlimit(RLIMIT_NOFILE, &files) != 0)
        return;
    int fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (fd == -1)
        return;
    if ((rlim_t)fd + 64 >= files.rlim_cur || pthread_atfork(NULL, NULL, drop_copy_in_child) != 0) {
        (void)close(fd);
        return;
    }
    copy = fd;
}

static void floor_open_standard_fds(void)
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd != fd) {
            if (null_fd != -1)
                (void)close(null_fd);
            return;
        }
    }
}

int main(int argc, char **argv)
{
    (void)argv;
    keep_caller_stderr();
    floor_open_standard_fds();
    uint32_t status = 1;
    if (argc == 1 && getuid() == 0)
        status = floor_init();
    const char *text = status == 1   ? USAGE_STRING
                       : status == 2 ? MISSING_STRING
                       : status == 3 ? ERR_STRING
                                     : NULL;
    if (text != NULL) {
        struct sigaction ignore = {0}, callers;
        ignore.sa_handler = SIG_IGN;
        bool ignored = sigaction(SIGXFSZ, &ignore, &callers) == 0;
        int fd = copy != -1 && is_destination(copy) ? copy : is_destination(2) ? 2 : -1;
        if (fd != -1) {
            ssize_t written = write(fd, text, strlen(text));
            (void)written;
        }
        if (ignored)
            (void)sigaction(SIGXFSZ, &callers, NULL);
    }
    return (int)status;
}
