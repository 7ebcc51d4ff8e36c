// Starting the tool in a child process as a chosen kind of caller, and collecting what it did.
#ifndef QVR_TESTS_CHILD_H
#define QVR_TESTS_CHILD_H

#include <string>
#include <vector>

namespace qvr_test {

// Each is a real caller: util-linux's setpriv drops the suite's root to "nobody" or to another
// group, and when the suite is not root, unshare maps it to the IDs wanted in a user namespace.
enum class Caller {
    Root,            // real user ID 0, group 0
    RootOtherGroup,  // real user ID 0, real and only group that of "nobody"
    User,            // "nobody" (the suite's own user when it is not root)
    UserInRootGroup, // "nobody", with group 0
    Setuid,          // "nobody" running a set-user-ID-root program: effective ID 0, real ID not 0
};

// How the child's standard descriptors are set up.
enum class Streams {
    Captured,              // 0 from /dev/null; 1 and 2 captured
    StdinClosed,           // as Captured, but 0 closed
    StdoutClosed,          // 1 closed
    StderrClosed,          // 2 closed
    AllClosed,             // 0, 1 and 2 closed
    StderrFull,            // 2 is /dev/full: every write fails
    StderrClosedNoDevNull, // 2 closed, and /dev is an empty folder in the child's mount namespace
    StderrMessages,        // 2 is a SOCK_SEQPACKET socket: each write a message of its own
    StderrAppendedLog,     // 2 is a log opened for appending, which already holds CALLER_LOG_LINE
    StderrDeletedFile,     // 2 is the file Launch::deleted_stderr, deleted once the child has it
                           // open, so that the child holds its last reference; not read
    StdinClosedNoDevNull,  // 0 closed, and /dev is an empty folder in the child's mount namespace
    StderrWrittenLog,      // 2 already holds CALLER_LOG_LINE and is written at its own offset
    StderrFile,            // 2 is Launch::stderr_file, opened for appending; read from there
    ExtraInherited,        // as Captured, and 3 to 8 open on /dev/null, inherited
    StderrReadWriteFile,   // 2 already holds CALLER_FILE_TEXT, opened for reading and writing at
                           // its start: `2<>file`
};

// What a log that the caller appends standard error to holds before the child starts.
inline const std::string CALLER_LOG_LINE = "caller: earlier line\n";
// What a file that the caller opens for reading and writing as standard error holds: longer than
// any of the tool's texts, so that what a text is written over shows.
inline const std::string CALLER_FILE_TEXT = "caller: first line of the file\n"
                                            "caller: second line of the file\n"
                                            "caller: third line of the file\n"
                                            "caller: fourth line of the file\n"
                                            "caller: fifth line of the file\n";

struct Launch {
    std::string program;
    std::vector<std::string> args; // after argv[0], which is always the program's path
    std::vector<std::string> env;  // the child's whole environment, less the sanitizers' options
    Caller caller = Caller::Root;
    Streams streams = Streams::Captured;
    bool empty_argv = false;         // start the program with no argument vector at all
    std::string deleted_stderr = ""; // with StderrDeletedFile, in a folder that only root can write
    std::string stderr_file = "";    // with StderrFile
    int deadline_ms = 0;             // kill the child if it runs longer; 0: wait for it
    int file_limit = 0;              // the child's open-file limit (RLIMIT_NOFILE); 0: unchanged
    int soft_file_limit = 0;         // the soft open-file limit alone, the hard one kept; 0: none
    long file_size_limit = 0;        // the file-size limit in bytes (RLIMIT_FSIZE); 0: none
    std::vector<std::string> deny = {}; // denied questions about descriptors (support/deny.c)
};

struct Outcome {
    std::string failure;        // why the child could not be started, or "" when it was
    int exit_status = -1;       // -1 when the child did not exit normally
    int signal = 0;             // the signal that ended it, if one did
    std::string out;            // what it wrote, where the descriptor was captured
    std::string err;            // with StderrMessages, the messages one after the other
    int err_messages = 0;       // with StderrMessages, how many writes reached standard error
    bool past_deadline = false; // it was still running at Launch::deadline_ms, and was killed
};

// Why this child cannot be started as asked here (its caller, its streams), or "" when it can.
std::string cannot_start(const Launch &launch);

Outcome run(const Launch &launch);

// Why a child whose loader may look beyond its own folder must not be started here, or "" when
// it may: the loader would find this machine's own libkervclient.so, and the test would run it.
std::string system_client_in_reach();

} // namespace qvr_test

#endif
