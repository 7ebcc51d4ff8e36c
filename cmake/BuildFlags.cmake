# Usage requirements shared by the tool and anything that must be built the way the tool is:
# warnings, distribution hardening, reproducible output, and the optional sanitizers.
include(CheckCXXSourceCompiles)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

add_library(qvr_warnings INTERFACE)
target_compile_options(qvr_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wformat=2
    -Wcast-qual -Wundef)

# The usual distribution hardening, plus what a privileged command needs: a position-independent
# executable (POSITION_INDEPENDENT_CODE on the target, checked above) whose imports are all bound
# at start and whose relocations are read-only afterwards.
add_library(qvr_hardening INTERFACE)
target_compile_options(qvr_hardening INTERFACE
    -fstack-protector-strong -fstack-clash-protection -fcf-protection)
target_link_options(qvr_hardening INTERFACE
    LINKER:-z,now LINKER:-z,relro LINKER:-z,noexecstack)

# A distribution may choose its own fortification level, in CFLAGS/CXXFLAGS
# (-Wp,-D_FORTIFY_SOURCE=3) or in its compiler's defaults; defining it again would be an error
# under -Werror. Add level 2 only where nothing has set one. The probe is quiet: its "Failed",
# the usual answer on a plain build, reads like an error and is none; the line below says which.
string(TOUPPER "${CMAKE_BUILD_TYPE}" qvr_build_type)
set(CMAKE_REQUIRED_FLAGS "${CMAKE_CXX_FLAGS_${qvr_build_type}} -O2")
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([[
#ifndef _FORTIFY_SOURCE
#error "no fortification level set"
#endif
int main() { return 0; }
]] QVR_FORTIFY_SET_BY_FLAGS)
unset(CMAKE_REQUIRED_QUIET)
unset(CMAKE_REQUIRED_FLAGS)
if(QVR_FORTIFY_SET_BY_FLAGS)
    message(STATUS "Fortification: the level that the build flags or the compiler set")
else()
    message(STATUS "Fortification: _FORTIFY_SOURCE=2 (no level set by the build flags)")
    target_compile_definitions(qvr_hardening INTERFACE _FORTIFY_SOURCE=2)
endif()

# Build folders must not leak into the binary, so that two builds of one commit are identical.
# A distribution that deals with the paths itself comes first: dpkg-buildflags passes a prefix
# map of its own, and rpm's debugedit rewrites the paths after the build and collects the sources
# they name into the debug-source package, which a map of ours would hide from it (its recipe
# turns QVR_PREFIX_MAP off).
option(QVR_PREFIX_MAP "Map the source and build folders out of the binary's paths" ON)
add_library(qvr_reproducible INTERFACE)
if(QVR_PREFIX_MAP AND NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-f(file|debug)-prefix-map=")
    target_compile_options(qvr_reproducible INTERFACE
        -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
endif()

# AddressSanitizer and UndefinedBehaviorSanitizer for the tool and the test program (the
# "sanitize" preset). The runtimes are linked statically so that they come first in the process,
# ahead of anything a test preloads. Any report ends the process with an error.
option(QVR_SANITIZE "Build the tool and the test program with ASan and UBSan" OFF)
add_library(qvr_sanitizers INTERFACE)
if(QVR_SANITIZE)
    target_compile_options(qvr_sanitizers INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(qvr_sanitizers INTERFACE
        -fsanitize=address,undefined -static-libasan -static-libubsan)
endif()
