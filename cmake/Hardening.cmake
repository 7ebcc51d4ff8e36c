# Usage requirements shared by the tool and anything that must be built the way the tool is.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

add_library(qvr_warnings INTERFACE)
target_compile_options(qvr_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wformat=2
    -Wcast-qual -Wundef)

# The usual distribution hardening, plus what a privileged command needs: a position-independent
# executable whose imports are all bound at start and whose relocations are read-only afterwards.
add_library(qvr_hardening INTERFACE)
target_compile_definitions(qvr_hardening INTERFACE _FORTIFY_SOURCE=2)
target_compile_options(qvr_hardening INTERFACE
    -fstack-protector-strong -fstack-clash-protection -fcf-protection)
target_link_options(qvr_hardening INTERFACE
    -pie LINKER:-z,now LINKER:-z,relro LINKER:-z,noexecstack LINKER:--as-needed)
