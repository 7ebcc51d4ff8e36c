// Which tool binary the suite runs: the one this build made, or another copy of it (the one
// unpacked from a package, say) named by QVR_TOOL_UNDER_TEST.
#ifndef QVR_TESTS_PATHS_H
#define QVR_TESTS_PATHS_H

#include <cstdlib>
#include <string>

namespace qvr_test {

inline std::string tool_under_test()
{
    const char *other = std::getenv("QVR_TOOL_UNDER_TEST");
    return other != nullptr && other[0] != '\0' ? other : QVR_TOOL;
}

} // namespace qvr_test

#endif
