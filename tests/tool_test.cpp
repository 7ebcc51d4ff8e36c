// The tool as its callers see it. Each case starts the built binary in a child process, as a
// given caller, with one client fixture alone on the loader's path, and checks the exit status,
// the exact standard error, an empty standard output, and what the fixture saw happen.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

enum class Client {
    None,
    Succeeds,
    Fails,
    NoSymbol,
    NullSymbol,
    UnresolvedSymbol,
    NotALibrary,
    MissingDependency,
    WithDependency,
    StandIn
};

struct Case {
    const char *name;
    std::vector<std::string> args; // after argv[0]
    Caller caller;
    Client client;
    int status;
    std::string err;
    std::string trace;       // what the fixtures recorded, in order
    std::string result = ""; // the failing fixture's return value
};

// A private folder per run, readable by the unprivileged user the child may drop to: the tool,
// the client under its real file name, the exit probe and the trace file.
class Sandbox {
public:
    Sandbox()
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
        fs::copy_file(qvr_test::tool_under_test(), tool());
        fs::copy_file(FIXTURE_EXIT_PROBE, probe());
    }
    ~Sandbox() { fs::remove_all(dir_); }
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    fs::path lib() const { return dir_ / "lib"; }
    fs::path bin() const { return dir_ / "bin"; }
    fs::path tool() const { return bin() / "qvr_provision_tool"; }
    fs::path probe() const { return dir_ / "libexitprobe.so"; }
    fs::path trace() const { return dir_ / "trace"; }
    fs::path dir() const { return dir_; }

    void add_library(const char *source, const char *name = "libkervclient.so") const
    {
        fs::copy_file(source, lib() / name);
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
        l.argv = {tool().string()};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        l.env = {"LD_LIBRARY_PATH=" + lib().string(), "LD_PRELOAD=" + probe().string(),
                 "KERV_FIXTURE_TRACE=" + trace().string()};
        l.caller = caller;
        return l;
    }

private:
    fs::path dir_;
};

// The file that stands in for libkervclient.so, or nullptr for none.
const char *client_file(Client client)
{
    switch (client) {
    case Client::None:
        return nullptr;
    case Client::Succeeds:
        return FIXTURE_SUCCEEDS;
    case Client::Fails:
        return FIXTURE_FAILS;
    case Client::NoSymbol:
        return FIXTURE_NO_SYMBOL;
    case Client::NullSymbol:
        return FIXTURE_NULL_SYMBOL;
    case Client::UnresolvedSymbol:
        return FIXTURE_UNRESOLVED_SYMBOL;
    case Client::NotALibrary:
        return FIXTURE_NOT_A_LIBRARY;
    case Client::MissingDependency:
    case Client::WithDependency:
        return FIXTURE_MISSING_DEPENDENCY;
    case Client::StandIn:
        return STANDIN_CLIENT;
    }
    return nullptr;
}

void put_client(const Sandbox &box, Client client)
{
    if (const char *file = client_file(client))
        box.add_library(file);
    if (client == Client::WithDependency)
        box.add_library(FIXTURE_DEPENDENCY, "libkervdep.so");
}

// Skips the calling test when this environment cannot produce the caller it needs.
#define SKIP_UNLESS_CAN_RUN_AS(caller)                                                             \
    do {                                                                                           \
        std::string why_not = qvr_test::cannot_run_as(caller);                                     \
        if (!why_not.empty())                                                                      \
            GTEST_SKIP() << why_not;                                                               \
    } while (false)

void make_setuid_root(const Sandbox &box)
{
    struct statvfs mount {};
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
    SKIP_UNLESS_CAN_RUN_AS(c.caller);
    Sandbox box;
    put_client(box, c.client);
    if (c.caller == Caller::Setuid) {
        make_setuid_root(box);
        if (IsSkipped() || HasFatalFailure())
            return;
    }
    qvr_test::Launch launch = box.launch(c.caller, c.args);
    if (!c.result.empty())
        launch.env.push_back("KERV_FIXTURE_RESULT=" + c.result);

    qvr_test::Outcome got = qvr_test::run(launch);

    EXPECT_EQ(got.signal, 0) << "killed by signal " << got.signal;
    EXPECT_EQ(got.exit_status, c.status);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(box.read_trace(), c.trace);
}

// A refused call gets the working client, so a gate that let it through would show "load".
// clang-format off
const Case CASES[] = {
    // name                         arguments        caller          client                    status  standard error  trace                 client's value
    // The gate: any argument at all.
    {"OneArgument",                 {"now"},         Caller::Root,   Client::Succeeds,         1, USAGE_TEXT,   CLOSED_AT_EXIT},
    {"SeveralArguments",            {"a", "b", "c"}, Caller::Root,   Client::Succeeds,         1, USAGE_TEXT,   CLOSED_AT_EXIT},
    {"EmptyStringArgument",         {""},            Caller::Root,   Client::Succeeds,         1, USAGE_TEXT,   CLOSED_AT_EXIT},
    {"HelpRequest",                 {"--help"},      Caller::Root,   Client::Succeeds,         1, USAGE_TEXT,   CLOSED_AT_EXIT},
    // The gate: a caller whose real user ID is not 0.
    {"OrdinaryUser",                {},              Caller::User,   Client::Succeeds,         1, USAGE_TEXT,   CLOSED_AT_EXIT},
    {"OrdinaryUserWithArgument",    {"-h"},          Caller::User,   Client::Succeeds,         1, USAGE_TEXT,   CLOSED_AT_EXIT},
    // Effective ID 0, real ID not. The loader's secure mode drops LD_PRELOAD and LD_LIBRARY_PATH,
    // so the empty trace also shows the set-user-ID bit took effect; a tool that checked the
    // effective ID would go on to fail the load and print the missing-client text instead.
    {"SetUserIdRootCopyRunByUser",  {},              Caller::Setuid, Client::Succeeds,         1, USAGE_TEXT,   ""},

    // Loading and calling the client.
    {"ClientSucceeds",              {},              Caller::Root,   Client::Succeeds,         0, "",           OPENED_CALLED_CLOSED},
    {"ClientFailsWith1",            {},              Caller::Root,   Client::Fails,            3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "1"},
    {"ClientFailsWith2",            {},              Caller::Root,   Client::Fails,            3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "2"},
    {"ClientFailsWith3",            {},              Caller::Root,   Client::Fails,            3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "3"},
    {"ClientFailsWithLargest32BitValue", {},         Caller::Root,   Client::Fails,            3, ERROR_TEXT,   OPENED_CALLED_CLOSED, "0xffffffff"},
    {"NoClientOnLoaderPath",        {},              Caller::Root,   Client::None,             2, MISSING_TEXT, CLOSED_AT_EXIT},
    {"ClientIsNotALibrary",         {},              Caller::Root,   Client::NotALibrary,      2, MISSING_TEXT, CLOSED_AT_EXIT},
    {"ClientDependencyMissing",     {},              Caller::Root,   Client::MissingDependency, 2, MISSING_TEXT, CLOSED_AT_EXIT},
    {"ClientDependencyPresent",     {},              Caller::Root,   Client::WithDependency,   0, "",           OPENED_CALLED_CLOSED},
    {"ClientWithoutKervInit",       {},              Caller::Root,   Client::NoSymbol,         2, MISSING_TEXT, OPENED_CLOSED},
    {"KervInitResolvesToNull",      {},              Caller::Root,   Client::NullSymbol,       2, MISSING_TEXT, OPENED_CLOSED},
    // Lazy binding: what kervInit does not use need not resolve.
    {"ClientWithUnresolvedUnusedSymbol", {},         Caller::Root,   Client::UnresolvedSymbol, 0, "",           OPENED_CALLED_CLOSED},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, ToolRun, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case> &run) { return run.param.name; });

TEST(ToolRun, UsageNamesTheToolWhateverItIsCalled)
{
    SKIP_UNLESS_CAN_RUN_AS(Caller::Root);
    Sandbox box;
    put_client(box, Client::Succeeds);
    qvr_test::Launch launch = box.launch(Caller::Root, {"--version"});
    launch.argv[0] = "provision";

    qvr_test::Outcome got = qvr_test::run(launch);

    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.err, USAGE_TEXT);
    EXPECT_EQ(got.out, "");
}

// Linux 5.18 and later give a program started with no argument vector one empty argument, so
// argc 0 only reaches the tool on older kernels; ask the kernel what it does before relying on it.
TEST(ToolRun, EmptyArgumentVectorIsRefused)
{
    SKIP_UNLESS_CAN_RUN_AS(Caller::Root);
    qvr_test::Outcome probe = qvr_test::run({ARGC_PROBE, {}, {}, Caller::Root});
    ASSERT_EQ(probe.signal, 0);
    if (probe.exit_status != 0)
        GTEST_SKIP() << "this kernel starts a program given no argument vector with argc "
                     << probe.exit_status << ", so argc 0 cannot be produced here";
    Sandbox box;
    put_client(box, Client::Succeeds);
    qvr_test::Launch launch = box.launch(Caller::Root, {});
    launch.argv.clear();

    qvr_test::Outcome got = qvr_test::run(launch);

    EXPECT_EQ(got.exit_status, 1);
    EXPECT_EQ(got.err, USAGE_TEXT);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(box.read_trace(), CLOSED_AT_EXIT);
}

// The stand-in client that demos use: it logs one line per call and fails when it cannot.
TEST(StandInClient, LogsOneLineAndSucceeds)
{
    SKIP_UNLESS_CAN_RUN_AS(Caller::Root);
    Sandbox box;
    put_client(box, Client::StandIn);
    fs::path log = box.dir() / "log" / "kervClient.log";
    qvr_test::Launch launch = box.launch(Caller::Root, {});
    launch.env.push_back("KERVCLIENT_STANDIN_LOG=" + log.string());

    qvr_test::Outcome got = qvr_test::run(launch);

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
    SKIP_UNLESS_CAN_RUN_AS(Caller::Root);
    Sandbox box;
    put_client(box, Client::StandIn);
    // A regular file where the log's folder should be: not even root can create the log.
    qvr_test::Launch launch = box.launch(Caller::Root, {});
    launch.env.push_back("KERVCLIENT_STANDIN_LOG=" + box.trace().string() + "/kervClient.log");

    qvr_test::Outcome got = qvr_test::run(launch);

    EXPECT_EQ(got.exit_status, 3);
    EXPECT_EQ(got.err, ERROR_TEXT);
    EXPECT_EQ(got.out, "");
}

} // namespace
