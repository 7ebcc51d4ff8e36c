// The tool as its callers see it. Each case starts the built binary in a child process, as a
// given caller, with one client fixture alone on the loader's path, and checks the exit status,
// the exact standard error, an empty standard output, and what the fixture saw happen.
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "paths.h"

namespace fs = std::filesystem;
using qvr_test::Caller;
using qvr_test::Streams;

namespace {

// The texts exactly as a caller must see them, typed out again rather than shared with the tool.
// clang-format off
const std::string USAGE_TEXT =
    "Usage: qvr_provision_tool\n"
    "Invoke kervclient to provision QVR Fw. Root privilege is required.\n";
const std::string MISSING_TEXT =
    "Optional modules libkervclient.so or kervInit() cannot be found.\n"
    "Trusted platform service is unavailable. Refer to README for details.\n";
const std::string ERROR_TEXT =
    "Optional modules kervInit() returned error.\n"
    "Trusted platform service is unavailable. Check log in /opt/Orvan/kervClient/log/kervClient.log.\n";
// clang-format on

// The exit probe's last line: written after main returned, when the client is no longer loaded.
const std::string CLOSED_AT_EXIT = "exit: client not resident\n";
// What the fixtures record when the tool opens them, calls kervInit with NULL and closes them.
const std::string OPENED_CALLED_CLOSED = "load\nkervInit(NULL)\nunload\n" + CLOSED_AT_EXIT;
const std::string OPENED_CLOSED = "load\nunload\n" + CLOSED_AT_EXIT;

// What a case puts on the loader's path: a fixture's libkervclient.so (none when null), and
// files from the fixture's folder that go beside it.
struct Client {
    const char *fixture = nullptr;
    std::vector<std::string> beside = {};
};

struct Case {
    const char *name;
    std::vector<std::string> args; // after argv[0]
    Caller caller;
    Client client;
    int status;
    std::string err;                     // "" also where standard error is not captured
    std::string trace;                   // what the fixtures recorded, in order
    std::string result = "";             // the failing fixture's return value
    Streams streams = Streams::Captured; // the child's standard descriptors
    const char *preload = nullptr;       // a fixture preloaded into the tool
    std::string client_log = "";         // the log that the client creates, if it does
    int file_limit = 0;                  // the child's open-file limit; 0 leaves it
    std::vector<std::string> deny = {};  // questions about descriptors that a filter denies
    int soft_file_limit = 0;             // the soft open-file limit alone, below the hard one
    long file_size_limit = 0;            // the child's file-size limit in bytes; 0 for none
};

fs::path fixture_file(const char *fixture, const std::string &file = "libkervclient.so")
{
    return fs::path(FIXTURE_DIR) / fixture / file;
}

// A private folder per run, readable by the unprivileged user the child may drop to: the tool,
// the client under its real file name, the preloaded fixtures and the trace file.
class Sandbox {
public:
    explicit Sandbox(const char *tool_name = "qvr_provision_tool")
    {
        std::string templ = (fs::temp_directory_path() / "qvr-test-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr)
            throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
        dir_ = templ;
        fs::create_directories(lib());
        fs::create_directories(bin());
        for (const auto &d : {dir_, lib(), bin()})
            fs::permissions(d, fs::perms(0755));
        std::ofstream{trace()};
        fs::permissions(trace(), fs::perms(0666));
        tool_ = bin() / tool_name;
        fs::copy_file(qvr_test::tool_under_test(), tool_);
        preload("exit_probe");
    }
    ~Sandbox() { fs::remove_all(dir_); }
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    fs::path lib() const { return dir_ / "lib"; }
    fs::path bin() const { return dir_ / "bin"; }
    fs::path tool() const { return tool_; }
    fs::path trace() const { return dir_ / "trace"; }
    fs::path client_log() const { return dir_ / "client.log"; }
    fs::path dir() const { return dir_; }

    void add_client(const Client &client) const
    {
        if (client.fixture == nullptr)
            return;
        fs::copy_file(fixture_file(client.fixture), lib() / "libkervclient.so");
        for (const auto &file : client.beside)
            fs::copy_file(fixture_file(client.fixture, file), lib() / file);
    }

    void add_client_file(const fs::path &file) const
    {
        fs::copy_file(file, lib() / "libkervclient.so");
    }

    // Outside lib/, under a name of its own, so that the loader never takes it for the client.
    void preload(const char *fixture)
    {
        fs::path copy = dir_ / ("lib" + std::string(fixture) + ".so");
        fs::copy_file(fixture_file(fixture), copy);
        preloads_ += (preloads_.empty() ? "" : ":") + copy.string();
    }

    std::string read_trace() const { return read(trace()); }

    static std::string read(const fs::path &path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    qvr_test::Launch launch(Caller caller, std::vector<std::string> args) const
    {
        qvr_test::Launch l;
        l.program = tool().string();
        l.args = std::move(args);
        l.env = {"LD_LIBRARY_PATH=" + lib().string(), "LD_PRELOAD=" + preloads_,
                 "KERV_FIXTURE_TRACE=" + trace().string(),
                 "KERV_FIXTURE_CLIENT_LOG=" + client_log().string()};
        l.caller = caller;
        l.deleted_stderr = (dir_ / "stderr").string();
        return l;
    }

private:
    fs::path dir_;
    fs::path tool_;
    std::string preloads_;
};

// Skips the calling test when this machine cannot start the child that it asks for.
#define SKIP_UNLESS_STARTABLE(launch)                                                              \
    do {                                                                                           \
        std::string why_not = qvr_test::cannot_start(launch);                                      \
        if (!why_not.empty())                                                                      \
            GTEST_SKIP() << why_not;                                                               \
    } while (false)

// Where the case's own folder holds no client that the loader accepts, or the loader ignores that
// folder (set-user-ID), the loader goes on to the machine's own folders. Such a case may run only
// where no libkervclient.so is in the loader's reach: the suite must never run the real client.
bool loader_looks_elsewhere(const Case &c)
{
    return c.client.fixture == nullptr || std::string(c.client.fixture) == "not_a_library" ||
           c.caller == Caller::Setuid;
}

// The C library that the tool runs with here, which is the suite's own.
bool glibc_at_least(int major, int minor)
{
    int got_major = 0;
    int got_minor = 0;
    if (std::sscanf(gnu_get_libc_version(), "%d.%d", &got_major, &got_minor) != 2)
        return false;
    return got_major > major || (got_major == major && got_minor >= minor);
}

void make_setuid_root(const Sandbox &box)
{
    struct statvfs mount = {};
    if (statvfs(box.dir().c_str(), &mount) == 0 && (mount.f_flag & ST_NOSUID) != 0)
        GTEST_SKIP() << box.dir() << " is on a nosuid mount";
    ASSERT_EQ(chown(box.tool().c_str(), 0, 0), 0) << strerror(errno);
    ASSERT_EQ(chmod(box.tool().c_str(), 04755), 0) << strerror(errno);
}

// Failure messages name the case, not its bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class ToolRun : public testing::TestWithParam<Case> {};

TEST_P(ToolRun, ReportsByStatusAndText)
{
    const Case &c = GetParam();
    if (loader_looks_elsewhere(c) && !qvr_test::system_client_in_reach().empty())
        GTEST_SKIP() << qvr_test::system_client_in_reach();
    Sandbox box;
    box.add_client(c.client);
    if (c.preload != nullptr)
        box.preload(c.preload);
    qvr_test::Launch launch = box.launch(c.caller, c.args);
    launch.streams = c.streams;
    launch.file_limit = c.file_limit;
    launch.deny = c.deny;
    launch.soft_file_limit = c.soft_file_limit;
    launch.file_size_limit = c.file_size_limit;
    if (!c.result.empty())
        launch.env.push_back("KERV_FIXTURE_RESULT=" + c.result);
    SKIP_UNLESS_STARTABLE(launch);
#ifdef QVR_SANITIZED_BUILD
    if (c.file_limit != 0 && c.file_limit < 16)
        GTEST_SKIP() << "the sanitizer runtime never finishes starting with " << c.file_limit
                     << " descriptors";
#endif
    struct rlimit files = {};
    if (c.soft_file_limit != 0 && (getrlimit(RLIMIT_NOFILE, &files) != 0 ||
                                   files.rlim_max <= static_cast<rlim_t>(c.soft_file_limit)))
        GTEST_SKIP() << "the hard open-file limit here is not above " << c.soft_file_limit;
    if (c.caller == Caller::Setuid) {
        make_setuid_root(box);
        if (IsSkipped() || HasFatalFailure())
            return;
    }

    qvr_test::Outcome got = qvr_test::run(launch);

    ASSERT_EQ(got.failure, "");
    EXPECT_EQ(got.signal, 0) << "killed by signal " << got.signal;
    EXPECT_EQ(got.exit_status, c.status);
    EXPECT_EQ(got.err, c.err);
    if (c.streams == Streams::StderrMessages) {
        EXPECT_EQ(got.err_messages, c.err.empty() ? 0 : 1) << "writes to standard error";
    }
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(box.read_trace(), c.trace);
    EXPECT_EQ(Sandbox::read(box.client_log()), c.client_log);
}

const Client SUCCEEDS = {"succeeds"};
const Client FAILS = {"fails"};
const Client KEEPS_FILES = {"keeps_files_open"};
const Client NONE = {};
const Client SEES_FDS = {"sees_standard_fds"};
// What sees_standard_fds finds, in the order 0, 1, 2, where the tool filled a closed descriptor.
const std::string STDIN_FILLED = "fd 0: /dev/null, read-write, inherited\n";
const std::string STDIN_FROM_SUITE = "fd 0: /dev/null, read-only, inherited\n";
const std::string STDOUT_FILLED = "fd 1: /dev/null, read-write, inherited\n";
const std::string STDOUT_FROM_SUITE = "fd 1: other file, read-write, inherited\n";
const std::string STDERR_FILLED = "fd 2: /dev/null, read-write, inherited\n";
const std::string STDERR_FROM_SUITE = "fd 2: other file, read-write, inherited\n";
const std::string SAW_FDS_CALLED_CLOSED =
    "above 2: none inherited\nkervInit(NULL)\nunload\n" + CLOSED_AT_EXIT;
// The tool's calls to getuid and the loader, as loader_calls records them, around the client's.
const std::string LOADER_CALLS_IN_ORDER = "getuid\ndlopen\nload\ndlerror\ndlsym\ndlerror\n"
                                          "kervInit(NULL)\ndlclose\nunload\n" +
                                          CLOSED_AT_EXIT;
const std::string PLUGIN_DID_NOT_SEE_CLIENT =
    "load\nkervInit(NULL)\nplugin: client symbols not visible\nunload\n" + CLOSED_AT_EXIT;
const std::string HELPER_HOLDS_NO_COPY = "helper: no descriptor above 2\n";
const std::string TOOK_STDERR =
    "load\nkervInit(NULL)\nclient: log on descriptor 2\nunload\n" + CLOSED_AT_EXIT;
// meets_file_size_limit's line brings the caller's log to the limit. The limit holds for every
// file that the tool's process writes, so it must stay above what the trace gets (88 bytes).
const std::string FILLING_LINE =
    "client: this line brings the caller's log to the file-size limit that it set\n";
const long LOG_AT_LIMIT = static_cast<long>(qvr_test::CALLER_LOG_LINE.size() + FILLING_LINE.size());

// A refused call gets the working client, so a gate that let it through would show "load".
// clang-format off
const Case CASES[] = {
    // name                         arguments        caller                   client                      status  standard error  trace                 client's value
    // The gate: any argument at all.
    {"OneArgument",                 {"now"},         Caller::Root,            SUCCEEDS,                   1, USAGE_TEXT,   CLOSED_AT_EXIT},
    {"SeveralArguments",            {"a", "b", "c"}, Caller::Root,            SUCCEEDS,                   1, USAGE_TEXT,   CLOSED_AT_EXIT},
    {"EmptyStringArgument",         {""},            Caller::Root,            SUCCEEDS,                   1, USAGE_TEXT,   CLOSED_AT_EXIT},
    {"HelpRequest",                 {"--help"},      Caller::Root,            SUCCEEDS,                   1, USAGE_TEXT,   CLOSED_AT_EXIT},
    // The gate: a caller whose real user ID is not 0, whatever its group; root in any group.
    {"OrdinaryUser",                {},              Caller::User,            SUCCEEDS,                   1, USAGE_TEXT,   CLOSED_AT_EXIT},
    {"OrdinaryUserWithArgument",    {"-h"},          Caller::User,            SUCCEEDS,                   1, USAGE_TEXT,   CLOSED_AT_EXIT},
    {"OrdinaryUserInRootGroup",     {},              Caller::UserInRootGroup, SUCCEEDS,                   1, USAGE_TEXT,   CLOSED_AT_EXIT},
    {"RootInAnotherGroup",          {},              Caller::RootOtherGroup,  SUCCEEDS,                   0, "",           OPENED_CALLED_CLOSED},
    // Effective ID 0, real ID not. The loader's secure mode drops LD_PRELOAD and LD_LIBRARY_PATH,
    // so the empty trace also shows the set-user-ID bit took effect; a tool that checked the
    // effective ID would go on to fail the load and print the missing-client text instead.
    {"SetUserIdRootCopyRunByUser",  {},              Caller::Setuid,          SUCCEEDS,                   1, USAGE_TEXT,   ""},

    // Loading and calling the client.
    {"ClientSucceeds",              {},              Caller::Root,            SUCCEEDS,                   0, "",           OPENED_CALLED_CLOSED},
    {"ClientFailsWith1",            {},              Caller::Root,            FAILS,                      3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "1"},
    {"ClientFailsWith2",            {},              Caller::Root,            FAILS,                      3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "2"},
    {"ClientFailsWith3",            {},              Caller::Root,            FAILS,                      3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "3"},
    {"ClientFailsWith256",          {},              Caller::Root,            FAILS,                      3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "256"},
    {"ClientFailsWith0x10000",      {},              Caller::Root,            FAILS,                      3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "0x10000"},
    {"ClientFailsWithTopBitOnly",   {},              Caller::Root,            FAILS,                      3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "0x80000000"},
    {"ClientFailsWithLargest32BitValue", {},         Caller::Root,            FAILS,                      3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "0xffffffff"},
    {"NoClientOnLoaderPath",        {},              Caller::Root,            NONE,                       2, MISSING_TEXT, CLOSED_AT_EXIT},
    {"ClientIsNotALibrary",         {},              Caller::Root,            {"not_a_library"},          2, MISSING_TEXT, CLOSED_AT_EXIT},
    {"ClientDependencyMissing",     {},              Caller::Root,            {"missing_dependency"},     2, MISSING_TEXT, CLOSED_AT_EXIT},
    {"ClientDependencyPresent",     {},              Caller::Root,            {"missing_dependency", {"libkervdep.so"}}, 0, "", OPENED_CALLED_CLOSED},
    {"ClientWithoutKervInit",       {},              Caller::Root,            {"no_symbol"},              2, MISSING_TEXT, OPENED_CLOSED},
    {"KervInitResolvesToNull",      {},              Caller::Root,            {"null_symbol"},            2, MISSING_TEXT, OPENED_CLOSED},
    // dlsym gives an address and dlerror() an error text for the same lookup: the error wins.
    {"KervInitResolvesWithError",   {},              Caller::Root,            {"pending_error"},          2, MISSING_TEXT, OPENED_CLOSED},
    // A kervInit elsewhere in the process is not the client's: it must not stand in for it.
    {"NoClientButKervInitPreloaded", {},             Caller::Root,            NONE,                       2, MISSING_TEXT, CLOSED_AT_EXIT, "", Streams::Captured, "preloaded_kervinit"},
    // Lazy binding: what kervInit does not use need not resolve.
    {"ClientWithUnresolvedUnusedSymbol", {},         Caller::Root,            {"unresolved_symbol"},      0, "",           OPENED_CALLED_CLOSED},
    // A function that the caller preloaded stands in for the C library's in the client too.
    {"ClientReachesPreloadedFunction", {},           Caller::Root,            {"calls_interposed"},       0, "",           "load\nkervInit(NULL)\nclient: reached the preloaded function\nunload\n" + CLOSED_AT_EXIT, "", Streams::Captured, "interposed"},
    // Symbol versions: the default version is the one called; a lone non-default one is not found.
    {"KervInitDefaultVersionCalled", {},             Caller::Root,            {"versioned"},              0, "",           "load\nkervInit(NULL)\nclient: kervInit@@V2\nunload\n" + CLOSED_AT_EXIT},
    {"KervInitOnlyOldVersion",      {},              Caller::Root,            {"versioned_old_only"},     2, MISSING_TEXT, OPENED_CLOSED},
    // A kervInit that is data is never run: by its symbol's type, or because it lies in no
    // executable segment.
    {"KervInitIsData",              {},              Caller::Root,            {"kervinit_data"},          2, MISSING_TEXT, OPENED_CLOSED},
    {"KervInitIsDataInCode",        {},              Caller::Root,            {"kervinit_data_in_text"},  2, MISSING_TEXT, OPENED_CLOSED},
    {"KervInitUntypedInData",       {},              Caller::Root,            {"kervinit_notype_in_data"}, 2, MISSING_TEXT, OPENED_CLOSED},
    {"KervInitIsThreadLocal",       {},              Caller::Root,            {"kervinit_tls"},           2, MISSING_TEXT, OPENED_CLOSED},
    // Headers that no linker writes: kervInit just past the executable segment's end; an
    // executable PT_NULL header, first in the table, over a kervInit of no type in data; a symbol
    // typed STT_COMMON on code. None is a segment of code, nor the symbol a function's.
    {"KervInitJustPastCodeSegment", {},              Caller::Root,            {"kervinit_past_segment_end"}, 2, MISSING_TEXT, OPENED_CLOSED},
    {"KervInitUnderExecutableNull", {},              Caller::Root,            {"kervinit_under_null_header"}, 2, MISSING_TEXT, OPENED_CLOSED},
    {"KervInitTypedCommon",         {},              Caller::Root,            {"kervinit_common"},        2, MISSING_TEXT, OPENED_CLOSED},
    // Code that is not an ordinary function of the client's own is still called.
    {"KervInitUntypedInCode",       {},              Caller::Root,            {"kervinit_notype_in_text"}, 0, "",          OPENED_CALLED_CLOSED},
    {"KervInitAliasedByData",       {},              Caller::Root,            {"kervinit_data_alias"},    0, "",           OPENED_CALLED_CLOSED},
    // At the executable segment's first byte; in a client linked with -z noseparate-code, where
    // the executable segment is the first program header.
    {"KervInitAtCodeSegmentStart",  {},              Caller::Root,            {"kervinit_at_segment_start"}, 0, "",        OPENED_CALLED_CLOSED},
    {"ClientWithoutSeparateCode",   {},              Caller::Root,            {"noseparate_code"},        0, "",           OPENED_CALLED_CLOSED},
    {"KervInitInDependency",        {},              Caller::Root,            {"defined_in_dependency", {"libkervimpl.so"}}, 0, "", "load\nkervInit(NULL)\ndependency: kervInit\nunload\n" + CLOSED_AT_EXIT},
    {"KervInitResolvedIntoDependency", {},           Caller::Root,            {"defined_in_dependency_ifunc", {"libkervimpl.so"}}, 0, "", "load\nkervInit(NULL)\ndependency: kervInit\nunload\n" + CLOSED_AT_EXIT},
    // Opened privately: a library that the client loads does not see the client's symbols.
    {"ClientSymbolsStayPrivate",    {},              Caller::Root,            {"private_symbols", {"libkervplugin.so"}}, 0, "", PLUGIN_DID_NOT_SEE_CLIENT},

    // Standard descriptors that the caller closed or made unwritable. The client keeps files open,
    // so a closed descriptor would become one of them: its trace must hold only what it wrote, and
    // the status is the usual one. Standard error is not captured in these rows.
    {"StdinClosed",                 {},              Caller::Root,            KEEPS_FILES,                3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "", Streams::StdinClosed},
    {"StdoutClosed",                {},              Caller::Root,            KEEPS_FILES,                3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "", Streams::StdoutClosed},
    {"StderrClosed",                {},              Caller::Root,            KEEPS_FILES,                3, "",           OPENED_CALLED_CLOSED, "", Streams::StderrClosed},
    {"AllStandardStreamsClosed",    {},              Caller::Root,            KEEPS_FILES,                3, "",           OPENED_CALLED_CLOSED, "", Streams::AllClosed},
    {"AllClosedAndNoKervInit",      {},              Caller::Root,            {"keeps_files_open_no_symbol"}, 2, "",       OPENED_CLOSED,        "", Streams::AllClosed},
    {"StderrClosedRefused",         {"now"},         Caller::Root,            KEEPS_FILES,                1, "",           CLOSED_AT_EXIT,       "", Streams::StderrClosed},
    {"StderrFull",                  {},              Caller::Root,            KEEPS_FILES,                3, "",           OPENED_CALLED_CLOSED, "", Streams::StderrFull},
    // No /dev/null to fill standard error with: the tool writes nothing rather than into the
    // client's file.
    {"StderrClosedAndNoDevNull",    {},              Caller::Root,            KEEPS_FILES,                3, "",           OPENED_CALLED_CLOSED, "", Streams::StderrClosedNoDevNull},
    // A missing /dev/null leaves standard input closed, but standard error is still the caller's.
    {"StdinClosedAndNoDevNull",     {},              Caller::Root,            KEEPS_FILES,                3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "", Streams::StdinClosedNoDevNull},
    // The open-file limit: the filled descriptor leaves the loader none for the client, so it is
    // missing, and the caller hears of it where there is a standard error to write to.
    {"StderrClosedAndNoFileToSpare", {},             Caller::Root,            SUCCEEDS,                   2, "",           "",                   "", Streams::StderrClosed, nullptr, "", 3},
    {"StdinClosedAndNoFileToSpare", {},              Caller::Root,            SUCCEEDS,                   2, MISSING_TEXT, "",                   "", Streams::StdinClosed,  nullptr, "", 3},
    // Descriptors scarce: the tool keeps no copy, and the client has every descriptor it would
    // have had without the tool. One free (limit 4), or one free above six inherited (limit 10).
    {"OneDescriptorLeftForClient",  {},              Caller::Root,            {"opens_its_log"},          0, "",           OPENED_CALLED_CLOSED, "", Streams::Captured,       nullptr, "client: own log\n", 4},
    {"OneLeftAboveInherited",       {},              Caller::Root,            {"opens_its_log"},          0, "",           OPENED_CALLED_CLOSED, "", Streams::ExtraInherited, nullptr, "client: own log\n", 10},
    {"FailureReportedWithoutCopy",  {},              Caller::Root,            FAILS,                      3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "", Streams::Captured,       nullptr, "", 4},
    // The copy is kept only where 64 descriptors stay free after it, with the copy at 3: at 68 it
    // carries the text past a client that took descriptor 2; at 67 there is no copy, and no text
    // rather than one in the client's log.
    {"CopyKeptWithSpareDescriptors", {},             Caller::Root,            {"takes_stderr"},           3, ERROR_TEXT,   "load\nkervInit(NULL)\nclient: log on descriptor 2\nunload\n" + CLOSED_AT_EXIT, "", Streams::Captured, nullptr, "", 68},
    {"NoCopyBelowSpareDescriptors", {},              Caller::Root,            {"takes_stderr"},           3, "",           "load\nkervInit(NULL)\nclient: log on descriptor 2\nunload\n" + CLOSED_AT_EXIT, "", Streams::Captured, nullptr, "", 67},
    // The soft limit is the one that counts: 67 with a higher hard limit keeps no copy either.
    {"SoftFileLimitBelowHard",      {},              Caller::Root,            {"takes_stderr"},           3, "",           TOOK_STDERR,          "", Streams::Captured, nullptr, "", 0, {}, 67},
    // How a closed descriptor is filled, as the client finds it when it is loaded: on /dev/null,
    // lowest first, for reading and writing, and inherited by what the client starts.
    {"StdinClosedFilledForClient",  {},              Caller::Root,            SEES_FDS,                   0, "",           STDIN_FILLED + STDOUT_FROM_SUITE + STDERR_FROM_SUITE + SAW_FDS_CALLED_CLOSED, "", Streams::StdinClosed},
    {"StdoutClosedFilledForClient", {},              Caller::Root,            SEES_FDS,                   0, "",           STDIN_FROM_SUITE + STDOUT_FILLED + STDERR_FROM_SUITE + SAW_FDS_CALLED_CLOSED, "", Streams::StdoutClosed},
    {"StderrClosedFilledForClient", {},              Caller::Root,            SEES_FDS,                   0, "",           STDIN_FROM_SUITE + STDOUT_FROM_SUITE + STDERR_FILLED + SAW_FDS_CALLED_CLOSED, "", Streams::StderrClosed},
    {"AllClosedFilledForClient",    {},              Caller::Root,            SEES_FDS,                   0, "",           STDIN_FILLED + STDOUT_FILLED + STDERR_FILLED + SAW_FDS_CALLED_CLOSED, "", Streams::AllClosed},
    // A closed standard error is filled after it was found closed: no copy of that /dev/null is
    // kept, which would cost the client a descriptor, so the client's log still gets 3.
    {"StderrClosedGetsNoCopy",      {},              Caller::Root,            {"opens_its_log_numbered"}, 0, "",           OPENED_CALLED_CLOSED, "", Streams::StderrClosed, nullptr, "client: own log on descriptor 3\n"},
    // F_GETFD denied on descriptor 0 (a filter): only what is known to be closed is filled. A
    // closed one that cannot be asked about is left as it is; an open one does not stop the tool
    // from filling a closed standard error after it.
    {"ClosedStdinUnaskable",        {},              Caller::Root,            SEES_FDS,                   0, "",           "fd 0: closed\n" + STDOUT_FROM_SUITE + STDERR_FROM_SUITE + SAW_FDS_CALLED_CLOSED, "", Streams::StdinClosed, nullptr, "", 0, {"F_GETFD=0"}},
    {"OpenStdinUnaskable",          {},              Caller::Root,            SEES_FDS,                   0, "",           "fd 0: /dev/null, read-only, descriptor flags denied\n" + STDOUT_FROM_SUITE + STDERR_FILLED + SAW_FDS_CALLED_CLOSED, "", Streams::StderrClosed, nullptr, "", 0, {"F_GETFD=0"}},
    // What the client does to descriptor 2 or to the stderr stream: the message still reaches the
    // caller's standard error, once and whole, and never the client's log, which keeps only what
    // the client wrote there.
    {"ClientMovesItsLogOntoStderr", {},              Caller::Root,            {"takes_stderr"},           3, ERROR_TEXT,   "load\nkervInit(NULL)\nclient: log on descriptor 2\nunload\n" + CLOSED_AT_EXIT},
    {"ClientReopensStderrOntoItsLog", {},            Caller::Root,            {"takes_stderr_freopen"},   3, ERROR_TEXT,   "load\nkervInit(NULL)\nclient: log on standard error\nunload\n" + CLOSED_AT_EXIT},
    {"ClientCreatesItsLogOnStderr", {},              Caller::Root,            {"creates_log_on_stderr"},  3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "", Streams::Captured, nullptr, "client: own log\n"},
    // The caller's file is gone but for descriptor 2: the client's new log may get its inode number.
    {"ClientLogMayReuseDeletedStderr", {},           Caller::Root,            {"creates_log_on_stderr"},  3, "",           OPENED_CALLED_CLOSED, "", Streams::StderrDeletedFile, nullptr, "client: own log\n"},
    {"ClientAssignsStderrVariable", {},              Caller::Root,            {"assigns_stderr"},         3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "", Streams::Captured, nullptr, "client: own log\n"},
    // `2>>log`: a client that opened standard error again at offset 0 must not make the message
    // overwrite what the log held.
    {"ClientReopensStderrByName",   {},              Caller::Root,            {"reopens_stderr"},         3, qvr_test::CALLER_LOG_LINE + ERROR_TEXT, OPENED_CALLED_CLOSED, "", Streams::StderrAppendedLog},
    {"ErrorAppendedToCallersLog",   {},              Caller::Root,            FAILS,                      3, qvr_test::CALLER_LOG_LINE + ERROR_TEXT, OPENED_CALLED_CLOSED, "", Streams::StderrAppendedLog},
    // `2<>file`: the caller's own offset, at the file's start, is where the text goes.
    {"CallerFileOpenedReadWrite",   {},              Caller::Root,            FAILS,                      3, ERROR_TEXT + qvr_test::CALLER_FILE_TEXT.substr(ERROR_TEXT.size()), OPENED_CALLED_CLOSED, "", Streams::StderrReadWriteFile},
    // `2>>log` truncated (a rotation) and written again, shorter: the text is still appended.
    {"AppendedLogTruncatedAndWritten", {},           Caller::Root,            {"truncates_stderr"},       3, "client: cut\n" + ERROR_TEXT, OPENED_CALLED_CLOSED, "", Streams::StderrAppendedLog},
    // `(ulimit -f ...; qvr_provision_tool 2>>log)` with the log at its limit: the text is lost, the
    // status stands, and the client ran with SIGXFSZ as the caller left it.
    {"CallersLogAtFileSizeLimit",   {},              Caller::Root,            {"meets_file_size_limit"},  3, qvr_test::CALLER_LOG_LINE + FILLING_LINE, "load\nkervInit(NULL)\nclient: SIGXFSZ default, unblocked\nunload\n" + CLOSED_AT_EXIT, "", Streams::StderrAppendedLog, nullptr, "", 0, {}, 0, LOG_AT_LIMIT},
    {"ClientLeavesStderrWide",      {},              Caller::Root,            {"wide_stderr"},            3, "client: wide\n" + ERROR_TEXT, OPENED_CALLED_CLOSED},
    // A stream buffer in the library is gone once the library is closed.
    {"ClientBuffersStderrInLibrary", {},             Caller::Root,            {"buffers_stderr_in_library"}, 3, ERROR_TEXT, OPENED_CALLED_CLOSED},
    // The client's unfinished line: the message follows it, as written.
    {"ClientLeavesPartialLine",     {},              Caller::Root,            {"partial_line"},           3, "client: partial" + ERROR_TEXT, OPENED_CALLED_CLOSED},
    // What the client left in the stream's buffer goes out at exit, after the message.
    {"ClientOutputBufferedInStderr", {},             Caller::Root,            {"fully_buffers_stderr"},   3, ERROR_TEXT + "client: buffered line\n", OPENED_CALLED_CLOSED},
    // The client closed the tool's copy of standard error and put its log under that number: the
    // text goes to descriptor 2, which is still the caller's.
    {"ClientClosesDescriptorsItDidNotOpen", {},      Caller::Root,            {"closes_all_descriptors"}, 3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "", Streams::Captured, nullptr, "client: own log\n"},
    // The caller's file opened again under the copy's number: the same file, another open file.
    // Without O_APPEND, or back at offset 0, the copy would overwrite what the caller's file held;
    // descriptor 2 still is the caller's and takes the text.
    {"CallerLogReopenedWithoutAppend", {},           Caller::Root,            {"reopens_caller_stderr_no_append"}, 3, qvr_test::CALLER_LOG_LINE + ERROR_TEXT, OPENED_CALLED_CLOSED, "", Streams::StderrAppendedLog},
    // At the file's end but without O_APPEND, the copy would write over what was added since.
    {"CallerLogReopenedWithoutAppendAtEnd", {},      Caller::Root,            {"reopens_caller_stderr_at_end"}, 3, qvr_test::CALLER_LOG_LINE + "client: line\n" + ERROR_TEXT, OPENED_CALLED_CLOSED, "", Streams::StderrAppendedLog},
    {"CallerFileReopenedAtItsStart", {},             Caller::Root,            {"reopens_caller_stderr_no_append"}, 3, qvr_test::CALLER_LOG_LINE + ERROR_TEXT, OPENED_CALLED_CLOSED, "", Streams::StderrWrittenLog},
    // With descriptor 2 the client's too: under another access mode the caller's file opened again
    // is not taken for the copy, and nothing is written. With the same access mode and O_APPEND it
    // is, its close-on-exec flag cleared or not (a process cannot tell two open files of one file
    // apart): the text is appended to the caller's log through it.
    {"CallerLogReopenedWriteOnly",  {},              Caller::Root,            {"reopens_caller_stderr_write_only"}, 3, qvr_test::CALLER_LOG_LINE, OPENED_CALLED_CLOSED, "", Streams::StderrAppendedLog, nullptr, "client: own log\n"},
    {"CallerLogReopenedInherited",  {},              Caller::Root,            {"reopens_caller_stderr_inherited"},  3, qvr_test::CALLER_LOG_LINE + ERROR_TEXT, OPENED_CALLED_CLOSED, "", Streams::StderrAppendedLog, nullptr, "client: own log\n"},
    // A helper forked without exec: it holds no copy of the caller's standard error once it has
    // closed 0 to 2, and it keeps a log of the client's that took the copy's number.
    {"ForkedHelperHoldsNoCopy",     {},              Caller::Root,            {"forks_helper"},           3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "", Streams::Captured, nullptr, "helper: no descriptor above 2\n"},
    {"ForkedHelperKeepsClientsLog", {},              Caller::Root,            {"forks_helper_own_log"},   3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "", Streams::Captured, nullptr, "client: own log\nhelper: own log kept\n"},
    // Whatever the client did to the open file that the copy shares, or to the copy's close-on-exec
    // flag, the helper holds no copy, and the text reaches the caller: O_APPEND set on `2>file`
    // (the text then goes to the file's end), O_NONBLOCK set, the flag cleared.
    {"HelperForkedAfterAppendSet",  {},              Caller::Root,            {"forks_helper_adds_append"}, 3, qvr_test::CALLER_LOG_LINE + ERROR_TEXT, OPENED_CALLED_CLOSED, "", Streams::StderrWrittenLog, nullptr, HELPER_HOLDS_NO_COPY},
    {"HelperForkedAfterNonBlockSet", {},             Caller::Root,            {"forks_helper_adds_nonblock"}, 3, ERROR_TEXT, OPENED_CALLED_CLOSED, "", Streams::Captured, nullptr, HELPER_HOLDS_NO_COPY},
    {"HelperForkedAfterCopyInheritable", {},         Caller::Root,            {"forks_helper_inheritable"}, 3, ERROR_TEXT, OPENED_CALLED_CLOSED, "", Streams::Captured, nullptr, HELPER_HOLDS_NO_COPY},
    // The copy is closed in the child alone: the tool still has it when the client goes on to take
    // descriptor 2.
    {"HelperForkedThenStderrTaken", {},              Caller::Root,            {"forks_helper_takes_stderr"}, 3, ERROR_TEXT, OPENED_CALLED_CLOSED, "", Streams::Captured, nullptr, HELPER_HOLDS_NO_COPY + "client: own log\n"},
    // Where fork handlers cannot be registered, or descriptor 2 cannot be asked about at start, no
    // copy is kept for a helper to hold; without the copy's number known, nothing is written.
    {"ForkHandlerNotRegistered",    {},              Caller::Root,            {"forks_helper"},           3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "", Streams::Captured, "fails_atfork", HELPER_HOLDS_NO_COPY},
    {"StderrUnknowableThenFork",    {},              Caller::Root,            {"forks_helper"},           3, "",           OPENED_CALLED_CLOSED, "", Streams::Captured, nullptr, HELPER_HOLDS_NO_COPY, 0, {"F_GETFL=2"}},
    // What the client writes while it is closed (an atexit handler of its own runs then) comes
    // before the text, which is written once the library is gone.
    {"ClientWritesWhileUnloading",  {},              Caller::Root,            {"writes_at_unload"},       3, "client: unloading\n" + ERROR_TEXT, OPENED_CALLED_CLOSED},
    // fcntl denied (a seccomp filter): whose descriptors these are is unknown, so nothing is written.
    {"StandardDescriptorsUnknowable", {},            Caller::Root,            FAILS,                      3, "",           OPENED_CALLED_CLOSED, "", Streams::Captured, "denies_fcntl"},
    // The copy can be made, but neither it nor descriptor 2 can be asked what it is.
    {"DescriptorFlagsUnknowable",   {},              Caller::Root,            FAILS,                      3, "",           OPENED_CALLED_CLOSED, "", Streams::Captured, "denies_fcntl_flags"},
    // fstat of descriptor 2 denied (a filter): it cannot be told from any other file.
    {"StderrStatDenied",            {},              Caller::Root,            FAILS,                      3, "",           OPENED_CALLED_CLOSED, "", Streams::Captured, nullptr, "", 0, {"fstat=2"}},

    // Each text goes out in one write: standard error keeps write boundaries here.
    {"UsageInOneWrite",             {"now"},         Caller::Root,            SUCCEEDS,                   1, USAGE_TEXT,   CLOSED_AT_EXIT,       "", Streams::StderrMessages},
    {"MissingInOneWrite",           {},              Caller::Root,            {"no_symbol"},              2, MISSING_TEXT, OPENED_CLOSED,        "", Streams::StderrMessages},
    {"ErrorInOneWrite",             {},              Caller::Root,            FAILS,                      3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "", Streams::StderrMessages},
    {"SuccessWritesNothing",        {},              Caller::Root,            SUCCEEDS,                   0, "",           OPENED_CALLED_CLOSED, "", Streams::StderrMessages},
    // Still one write where the stream is line-buffered: made so by a preloaded library before a
    // refusal, by the client's load-time code, or by its kervInit.
    {"UsageInOneWriteLineBuffered", {"now"},         Caller::Root,            SUCCEEDS,                   1, USAGE_TEXT,   CLOSED_AT_EXIT,       "", Streams::StderrMessages, "line_buffers_stderr_no_symbol"},
    {"MissingInOneWriteLineBuffered", {},            Caller::Root,            {"line_buffers_stderr_no_symbol"}, 2, MISSING_TEXT, CLOSED_AT_EXIT,       "", Streams::StderrMessages},
    {"ErrorInOneWriteLineBuffered", {},              Caller::Root,            {"line_buffers_stderr"},    3, ERROR_TEXT,   "kervInit(NULL)\n" + CLOSED_AT_EXIT, "", Streams::StderrMessages},

    // The calls themselves: the user ID is asked only when the count is right, and the loader is
    // asked in this order, each call once.
    {"ArgumentsRefusedBeforeAskingUid", {"now"},     Caller::Root,            SUCCEEDS,                   1, USAGE_TEXT,   CLOSED_AT_EXIT,       "", Streams::Captured, "loader_calls"},
    {"OrdinaryUserAskedOnce",       {},              Caller::User,            SUCCEEDS,                   1, USAGE_TEXT,   "getuid\n" + CLOSED_AT_EXIT, "", Streams::Captured, "loader_calls"},
    {"LoaderCallsInOrder",          {},              Caller::Root,            SUCCEEDS,                   0, "",           LOADER_CALLS_IN_ORDER, "", Streams::Captured, "loader_calls"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, ToolRun, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case> &run) { return run.param.name; });

// Installed under another name (a link, a renamed copy), the tool still names itself.
TEST(ToolRun, UsageNamesTheToolWhateverItIsCalled)
{
    Sandbox box("provision");
    box.add_client(SUCCEEDS);
    qvr_test::Launch launch = box.launch(Caller::Root, {"--version"});
    SKIP_UNLESS_STARTABLE(launch);

    qvr_test::Outcome got = qvr_test::run(launch);

    ASSERT_EQ(got.failure, "");
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.err, USAGE_TEXT);
    EXPECT_EQ(got.out, "");
}

// A client that closed the tool's copy and created its log under that number has a file that
// matches the caller's standard error in everything but where it lies. Both lie on file systems
// of the test's own, in a mount namespace of this test process: on one file system (the same
// device, another inode), or on two fresh ones whose first files get the same inode number.
TEST(ToolRun, ClientLogToldApartByDeviceAndInode)
{
    if (unshare(CLONE_NEWNS) != 0)
        GTEST_SKIP() << "cannot make a mount namespace here: " << strerror(errno);
    // Private first, so that no mount of the test's reaches the machine's own namespace. A
    // chroot's "/" is no mount point, and cannot be made private.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "cannot make / private in a mount namespace here (a chroot?): "
                     << strerror(errno);
    struct Layout {
        const char *name;
        const char *log_folder;
        bool same_device;
    };
    for (const Layout &layout : {Layout{"one file system", "caller", true},
                                 Layout{"same inode number", "client", false}}) {
        SCOPED_TRACE(layout.name);
        Sandbox box;
        box.add_client({"closes_all_descriptors"});
        for (const char *folder : {"caller", "client"}) {
            fs::path dir = box.dir() / folder;
            fs::create_directory(dir);
            ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        }
        qvr_test::Launch launch = box.launch(Caller::Root, {});
        launch.streams = Streams::StderrFile;
        launch.stderr_file = (box.dir() / "caller" / "stderr").string();
        const fs::path log = box.dir() / layout.log_folder / "client.log";
        std::replace_if(
            launch.env.begin(), launch.env.end(),
            [](const std::string &var) { return var.rfind("KERV_FIXTURE_CLIENT_LOG=", 0) == 0; },
            "KERV_FIXTURE_CLIENT_LOG=" + log.string());

        qvr_test::Outcome got = qvr_test::run(launch);

        ASSERT_EQ(got.failure, "");
        EXPECT_EQ(got.exit_status, 3);
        EXPECT_EQ(got.err, ERROR_TEXT);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(Sandbox::read(log), "client: own log\n");
        // The layout itself: the two files differ in the one way that it means them to.
        struct stat caller = {};
        struct stat client = {};
        ASSERT_EQ(stat(launch.stderr_file.c_str(), &caller), 0);
        ASSERT_EQ(stat(log.c_str(), &client), 0);
        EXPECT_EQ(caller.st_dev == client.st_dev, layout.same_device);
        EXPECT_EQ(caller.st_ino == client.st_ino, !layout.same_device);
        for (const char *folder : {"caller", "client"})
            EXPECT_EQ(umount2((box.dir() / folder).c_str(), MNT_DETACH), 0) << strerror(errno);
    }
}

// Linux 5.18 and later give a program started with no argument vector one empty argument, so
// argc 0 only reaches the tool on older kernels; ask the kernel what it does before relying on it.
TEST(ToolRun, EmptyArgumentVectorIsRefused)
{
    Sandbox box;
    box.add_client(SUCCEEDS);
    qvr_test::Launch launch = box.launch(Caller::Root, {});
    launch.empty_argv = true;
    SKIP_UNLESS_STARTABLE(launch);
    qvr_test::Launch probe_launch;
    probe_launch.program = ARGC_PROBE;
    probe_launch.empty_argv = true;
    qvr_test::Outcome probe = qvr_test::run(probe_launch);
    ASSERT_EQ(probe.failure, "");
    ASSERT_EQ(probe.signal, 0);
    if (probe.exit_status != 0)
        GTEST_SKIP() << "this kernel starts a program given no argument vector with argc "
                     << probe.exit_status << ", so argc 0 cannot be produced here";

    qvr_test::Outcome got = qvr_test::run(launch);

    ASSERT_EQ(got.failure, "");
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.err, USAGE_TEXT);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(box.read_trace(), CLOSED_AT_EXIT);
}

// A thread of the client's that holds the stderr stream's lock for ever. The message does not wait
// for it. From glibc 2.41 on, exit() takes each stream's lock to flush it, so the process then
// never ends, message written, whatever the tool does short of skipping the flush that a client's
// buffered output needs; before, it exits with the status.
TEST(ToolRun, MessageDoesNotWaitForClientHoldingStderrLock)
{
    Sandbox box;
    box.add_client({"locks_stderr"});
    qvr_test::Launch launch = box.launch(Caller::Root, {});
    launch.deadline_ms = 10000;
    SKIP_UNLESS_STARTABLE(launch);

    qvr_test::Outcome got = qvr_test::run(launch);

    ASSERT_EQ(got.failure, "");
    EXPECT_EQ(got.err, ERROR_TEXT);
    EXPECT_EQ(got.out, "");
    if (glibc_at_least(2, 41)) {
        EXPECT_TRUE(got.past_deadline || got.exit_status == 3) << "exit status " << got.exit_status;
    } else {
        EXPECT_FALSE(got.past_deadline) << "still running after 10 s";
        EXPECT_EQ(got.exit_status, 3);
        EXPECT_EQ(box.read_trace(), OPENED_CALLED_CLOSED);
    }
}

// The stand-in client that demos use: it logs one line per call and fails when it cannot.
TEST(StandInClient, LogsOneLineAndSucceeds)
{
    Sandbox box;
    box.add_client_file(STANDIN_CLIENT);
    fs::path log = box.dir() / "log" / "kervClient.log";
    qvr_test::Launch launch = box.launch(Caller::Root, {});
    launch.env.push_back("KERVCLIENT_STANDIN_LOG=" + log.string());
    SKIP_UNLESS_STARTABLE(launch);

    qvr_test::Outcome got = qvr_test::run(launch);

    ASSERT_EQ(got.failure, "");
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, "");
    std::string line = Sandbox::read(log);
    EXPECT_NE(line.find(" kervInit(NULL): stand-in client, nothing provisioned (pid "),
              std::string::npos)
        << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
}

TEST(StandInClient, FailsWhenItCannotWriteItsLog)
{
    Sandbox box;
    box.add_client_file(STANDIN_CLIENT);
    // A regular file where the log's folder should be: not even root can create the log.
    qvr_test::Launch launch = box.launch(Caller::Root, {});
    launch.env.push_back("KERVCLIENT_STANDIN_LOG=" + box.trace().string() + "/kervClient.log");
    SKIP_UNLESS_STARTABLE(launch);

    qvr_test::Outcome got = qvr_test::run(launch);

    ASSERT_EQ(got.failure, "");
    EXPECT_EQ(got.exit_status, 3);
    EXPECT_EQ(got.err, ERROR_TEXT);
    EXPECT_EQ(got.out, "");
}

} // namespace
