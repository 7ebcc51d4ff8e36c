// qvr_provision_tool: run the kervclient's initialisation once, as root, and report how it went.
//
// The client library is optional and is not linked in: it is looked up by the platform loader
// at run time, so a machine without it still runs the tool and gets a clear status.

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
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
        auto kervInit = reinterpret_cast<kervInit_t>(dlsym(hmodule, KERV_INIT_FUNC_NAME));
        // Either sign is enough: an error text, or an address that resolved but cannot be called.
        if (dlerror() != nullptr || kervInit == nullptr) {
            status = STATUS_MISSING;
            break;
        }

        // The client's own code is opaque to the tool: zero is success, anything else is failure.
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

// A caller may start the tool with standard descriptors closed (`2>&-`, a daemon). The client's
// first open() would then get one of them, and whatever the client, or a program it starts, writes
// there would land in its own file. Fill each closed one with /dev/null, lowest first, so that
// each open() gets the one wanted.
// Returns false when that fails, or when a descriptor cannot be asked about (a filter that denies
// fcntl): then a descriptor the tool writes to may belong to someone else.
bool qvr_open_standard_fds()
{
    bool all_known = true;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            continue;
        }
        if (errno != EBADF) {
            all_known = false;
            continue;
        }
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd != fd) {
            if (null_fd != -1) {
                (void)close(null_fd);
            }
            return false;
        }
    }
    return all_known;
}

// The caller's standard error, kept where the client cannot get at it through descriptor 2 or the
// shared stderr stream: a close-on-exec copy above 2, made before anything else can open a file.
// Returns -1 when there is none: descriptor 2 was closed, or fcntl is denied.
int qvr_keep_caller_stderr(struct stat *at_start)
{
    int descriptor = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (descriptor != -1 && fstat(descriptor, at_start) != 0) {
        (void)close(descriptor);
        descriptor = -1;
    }
    return descriptor;
}

// A client that closes descriptors it did not open may leave a file of its own under the copy's
// number. While the copy is held the caller's file cannot be freed, so its identity cannot pass
// to a new one.
bool qvr_same_file(int descriptor, const struct stat *at_start)
{
    struct stat now = {};
    return fstat(descriptor, &now) == 0 && now.st_dev == at_start->st_dev &&
           now.st_ino == at_start->st_ino;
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
    // Before anything can open a file: the copy is taken while descriptor 2 is still the caller's,
    // and no closed descriptor is left for the client's first open() to take over.
    struct stat stderr_at_start = {};
    const int caller_stderr = qvr_keep_caller_stderr(&stderr_at_start);
    const bool can_report = qvr_open_standard_fds() && caller_stderr != -1;

    // The real user ID, not the effective one: a set-user-ID copy run by an ordinary user is
    // refused. The count is tested first, so a wrong command line never asks who the caller is.
    uint32_t status_provision = STATUS_USAGE;
    if (argc == 1 && getuid() == 0) {
        status_provision = tamo_kervInit();
    }

    // One write of the whole text, not through stderr: the client may have left that stream wide,
    // buffered, locked or pointed elsewhere. A short write is not retried, and a failed one is not
    // reported: the status still tells the caller what happened.
    const char *text = qvr_status_text(status_provision);
    if (text != nullptr && can_report && qvr_same_file(caller_stderr, &stderr_at_start)) {
        const ssize_t written = write(caller_stderr, text, strlen(text));
        (void)written;
    }
    return static_cast<int>(status_provision);
}
