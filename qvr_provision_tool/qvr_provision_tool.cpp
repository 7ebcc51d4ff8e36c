// qvr_provision_tool: run the kervclient's initialisation once, as root, and report how it went.
//
// The client library is optional and is not linked in: it is looked up by the platform loader
// at run time, so a machine without it still runs the tool and gets a clear status.

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exit statuses and the texts that go with them are what calling scripts test: never change them.
constexpr uint32_t STATUS_OK = 0;      // the client's init returned 0; nothing is written
constexpr uint32_t STATUS_USAGE = 1;   // arguments given, or the real user is not root
constexpr uint32_t STATUS_MISSING = 2; // the library did not load or has no usable kervInit
constexpr uint32_t STATUS_ERROR = 3;   // kervInit returned non-zero

// One literal per line of output, as the caller sees it.
// clang-format off
constexpr char USAGE_STRING[] =
    "Usage: qvr_provision_tool\n"
    "Invoke kervclient to provision QVR Fw. Root privilege is required.\n";
constexpr char MISSING_STRING[] =
    "Optional modules libkervclient.so or kervInit() cannot be found.\n"
    "Trusted platform service is unavailable. Refer to README for details.\n";
constexpr char ERR_STRING[] =
    "Optional modules kervInit() returned error.\n"
    "Trusted platform service is unavailable. Check log in /opt/Orvan/kervClient/log/kervClient.log.\n";
// clang-format on

// No directory part: where the client lives is the platform loader's decision alone.
constexpr char KERV_LIB_NAME[] = "libkervclient.so";
constexpr char KERV_INIT_FUNC_NAME[] = "kervInit";

// The copy of standard error costs one descriptor, so it is kept only where at least this many
// stay free after it. The loader needs one at a time for the client and each of its libraries, and
// a client a few for its log and devices; no distribution's default limit (1024) comes near. A
// limit this low is set on purpose, for a program known to need few: there the client gets every
// descriptor that it would have had without the tool's copy.
constexpr rlim_t SPARE_FILES = 64;

// An ELF note that tells packaging tools which library the tool loads at run time, since no
// NEEDED entry names it. "recommended": the tool runs without the client, reporting it missing,
// and no package provides the client, so a hard dependency would make the tool uninstallable.
#define KERV_DLOPEN_JSON                                                                           \
    "[{\"soname\":[\"libkervclient.so\"],\"feature\":\"provisioning\","                            \
    "\"description\":\"Provisions the QVR firmware through the kervclient\","                      \
    "\"priority\":\"recommended\"}]"

// The note type, under owner "FDO". C libraries from glibc 2.41 on define it in <elf.h>.
#ifndef NT_FDO_DLOPEN_METADATA
#define NT_FDO_DLOPEN_METADATA 0x407c0c0a
#endif

struct DlopenNote {
    Elf64_Nhdr header;
    char name[4];
    char desc[(sizeof KERV_DLOPEN_JSON + 3) & ~size_t{3}]; // the JSON, zero-padded to 4 bytes
};

// Aligned on the variable itself: GCC would otherwise give an object this size 32-byte alignment,
// which breaks the packed sequence of 4-byte-aligned notes that readers expect.
[[gnu::used, gnu::section(".note.dlopen")]] alignas(4) const DlopenNote KERV_DLOPEN_NOTE = {
    {4, sizeof KERV_DLOPEN_JSON, NT_FDO_DLOPEN_METADATA}, "FDO", KERV_DLOPEN_JSON};

} // namespace

using kervInit_t = uint32_t (*)(const void *);

namespace {

// For dl_iterate_phdr: 1 when the object's segment that holds the address is executable, -1 when
// it is not, and 0, which goes on to the next object, when no segment of this one holds it.
int qvr_find_segment(struct dl_phdr_info *info, size_t /* size */, void *address)
{
    const auto wanted = reinterpret_cast<ElfW(Addr)>(address);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        const ElfW(Addr) start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && wanted >= start && wanted - start < segment.p_memsz) {
            return (segment.p_flags & PF_X) != 0 ? 1 : -1;
        }
    }
    return 0;
}

// Whether an address may be called: it lies in an executable segment of an object that the loader
// mapped (the client or a library of its), and the loader's entry for it, where that is named
// kervInit, is not data. A kervInit that is a variable would otherwise have its bytes run as code,
// or crash the tool.
bool qvr_is_code(void *address)
{
    Dl_info info = {};
    void *entry = nullptr;
    if (dladdr1(address, &info, &entry, RTLD_DL_SYMENT) != 0 && entry != nullptr &&
        info.dli_sname != nullptr && strcmp(info.dli_sname, KERV_INIT_FUNC_NAME) == 0) {
        const unsigned char type = ELF64_ST_TYPE(static_cast<const ElfW(Sym) *>(entry)->st_info);
        if (type == STT_OBJECT || type == STT_TLS || type == STT_COMMON) {
            return false;
        }
    }
    return dl_iterate_phdr(qvr_find_segment, address) == 1;
}

} // namespace

// Loads the client, calls its kervInit once with a null pointer and closes it again.
// Returns STATUS_OK, STATUS_MISSING or STATUS_ERROR; the handle never outlives the call.
uint32_t tamo_kervInit()
{
    uint32_t status = STATUS_OK;
    void *hmodule = nullptr;

    do {
        hmodule = dlopen(KERV_LIB_NAME, RTLD_LAZY);
        if (hmodule == nullptr) {
            status = STATUS_MISSING;
            break;
        }

        // Clear any stale error first, so that the dlerror() below speaks of this dlsym only.
        (void)dlerror();
        void *address = dlsym(hmodule, KERV_INIT_FUNC_NAME);
        // Either sign is enough: an error text, or an address that resolved but cannot be called.
        if (dlerror() != nullptr || address == nullptr || !qvr_is_code(address)) {
            status = STATUS_MISSING;
            break;
        }

        // The client's own code is opaque to the tool: zero is success, anything else is failure.
        auto kervInit = reinterpret_cast<kervInit_t>(address);
        uint32_t status_provision = kervInit(nullptr);
        if (status_provision != 0) {
            status = STATUS_ERROR;
        }
    } while (false);

    if (hmodule != nullptr) {
        (void)dlclose(hmodule);
    }
    return status;
}

namespace {

// What descriptor 2 held at start: the file and its access mode, which tell the caller's open file
// as far as a process can, and what decides where a write through it lands.
struct OpenFile {
    dev_t device;
    ino_t inode;
    int flags;    // the access mode and O_APPEND, which decide where a write goes
    off_t offset; // -1 where the file has none: a pipe, a socket, a terminal
};

struct CallerStderr {
    bool known;    // descriptor 2 was open at start and could be asked about
    OpenFile file; // what it was then
    int copy;      // a close-on-exec copy above 2, or -1
};

CallerStderr caller_stderr = {false, {}, -1};

bool qvr_describe(int descriptor, OpenFile *file)
{
    struct stat info = {};
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags == -1 || fstat(descriptor, &info) != 0) {
        return false;
    }
    *file = {info.st_dev, info.st_ino, flags & (O_ACCMODE | O_APPEND),
             lseek(descriptor, 0, SEEK_CUR)};
    return true;
}

// The copy is told by what the client cannot change through the open file that it shares with
// the tool: the file and the access mode. Its status flags and offset are shared, and the copy's
// close-on-exec flag is the client's to clear. Which open file a number holds cannot be asked
// without holding that open file under another number (kcmp), which the client may change too:
// so the caller's file opened again, with the same access mode, passes for the copy.
bool qvr_holds_callers_file(int descriptor, OpenFile *now)
{
    const OpenFile &then = caller_stderr.file;
    return caller_stderr.known && qvr_describe(descriptor, now) && now->device == then.device &&
           now->inode == then.inode && (now->flags & O_ACCMODE) == (then.flags & O_ACCMODE);
}

// A write must not go over what the caller's file held: it appends, or, where the caller's file
// is written at an offset of its own, lands where that offset was at start or later. A log opened
// for appending may have grown since through other open files, so only appending is safe there.
bool qvr_is_report_destination(int descriptor)
{
    OpenFile now = {};
    const OpenFile &then = caller_stderr.file;
    return qvr_holds_callers_file(descriptor, &now) &&
           ((now.flags & O_APPEND) != 0 ||
            ((then.flags & O_APPEND) == 0 && (then.offset == -1 || now.offset >= then.offset)));
}

// A child that the client forks for a helper must not keep the copy, or a caller that reads the
// tool's standard error through a pipe waits for that helper to end. The number stays with the
// child where the client has put a file of its own under it.
void qvr_drop_copy_in_child()
{
    OpenFile now = {};
    if (caller_stderr.copy != -1 && qvr_holds_callers_file(caller_stderr.copy, &now)) {
        (void)close(caller_stderr.copy);
    }
    caller_stderr.copy = -1;
}

// Records what descriptor 2 is, and keeps a copy of it where the client cannot get at it through
// descriptor 2 or the shared stderr stream, when descriptors are plentiful enough to spare one.
void qvr_keep_caller_stderr()
{
    caller_stderr.known = qvr_describe(STDERR_FILENO, &caller_stderr.file);
    struct rlimit files = {};
    if (!caller_stderr.known || getrlimit(RLIMIT_NOFILE, &files) != 0) {
        return;
    }
    const int copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (copy == -1) {
        return;
    }
    // Lower numbers are all taken, so at most the limit less the copy's number and one are free.
    if (static_cast<rlim_t>(copy) + SPARE_FILES >= files.rlim_cur ||
        pthread_atfork(nullptr, nullptr, qvr_drop_copy_in_child) != 0) {
        (void)close(copy);
        return;
    }
    caller_stderr.copy = copy;
}

// A caller may start the tool with standard descriptors closed (`2>&-`, a daemon). The client's
// first open() would then get one of them, and whatever the client, or a program it starts, writes
// there would land in its own file. Fill each closed one with /dev/null, lowest first, so that
// each open() gets the one wanted.
void qvr_open_standard_fds()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd != fd) {
            if (null_fd != -1) {
                (void)close(null_fd);
            }
            return;
        }
    }
}

// Where the text goes: the copy while it still holds the caller's file, else descriptor 2 while
// that does; nowhere rather than into a file of anyone else's. -1 for nowhere.
int qvr_report_descriptor()
{
    if (caller_stderr.copy != -1 && qvr_is_report_destination(caller_stderr.copy)) {
        return caller_stderr.copy;
    }
    return qvr_is_report_destination(STDERR_FILENO) ? STDERR_FILENO : -1;
}

// One write of the whole text, not through stderr, which the client may have left wide, buffered,
// locked or pointed elsewhere; a failed or short write leaves the status to tell the caller. At
// the caller's file-size limit the write would also raise SIGXFSZ, which ends the process as if it
// had crashed: the report alone ignores it, the client having run as the caller set it.
void qvr_report(const char *text)
{
    struct sigaction ignore = {};
    struct sigaction callers = {};
    ignore.sa_handler = SIG_IGN;
    const bool ignored = sigaction(SIGXFSZ, &ignore, &callers) == 0;
    const int descriptor = qvr_report_descriptor();
    if (descriptor != -1) {
        const ssize_t written = write(descriptor, text, strlen(text));
        (void)written;
    }
    if (ignored) {
        (void)sigaction(SIGXFSZ, &callers, nullptr);
    }
}

const char *qvr_status_text(uint32_t status)
{
    switch (status) {
    case STATUS_USAGE:
        return USAGE_STRING;
    case STATUS_MISSING:
        return MISSING_STRING;
    case STATUS_ERROR:
        return ERR_STRING;
    default:
        return nullptr;
    }
}

} // namespace

int main(int argc, char ** /* argv */)
{
    // Before anything can open a file: standard error is described and copied while it is still
    // the caller's, and no closed descriptor is left for the client's first open() to take over.
    qvr_keep_caller_stderr();
    qvr_open_standard_fds();

    // The real user ID, not the effective one: a set-user-ID copy run by an ordinary user is
    // refused. The count is tested first, so a wrong command line never asks who the caller is.
    uint32_t status_provision = STATUS_USAGE;
    if (argc == 1 && getuid() == 0) {
        status_provision = tamo_kervInit();
    }

    const char *text = qvr_status_text(status_provision);
    if (text != nullptr) {
        qvr_report(text);
    }
    return static_cast<int>(status_provision);
}
