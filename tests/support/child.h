// Starting the tool in a child process as a chosen kind of caller, and collecting what it did.
#ifndef QVR_TESTS_CHILD_H
#define QVR_TESTS_CHILD_H

#include <string>
#include <vector>

namespace qvr_test {

enum class Caller {
    Root,   // real user ID 0 (a user namespace maps the caller to 0 when the suite is not root)
    User,   // an ordinary user: "nobody" when the suite runs as root, else the suite's own user
    Setuid, // "nobody" running a set-user-ID-root program: effective ID 0, real ID not 0
};

struct Launch {
    std::string program;
    std::vector<std::string> argv; // argv[0] included; empty means an empty argument vector
    std::vector<std::string> env;  // the child's whole environment
    Caller caller = Caller::Root;
};

struct Outcome {
    int exit_status = -1; // -1 when the child did not exit normally
    int signal = 0;       // the signal that ended it, if one did
    std::string out;
    std::string err;
};

// Why the suite cannot run a child as `caller` here, or "" when it can.
std::string cannot_run_as(Caller caller);

Outcome run(const Launch &launch);

} // namespace qvr_test

#endif
