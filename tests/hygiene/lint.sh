#!/bin/sh
# Static checks of the tool's source, driven from the build's compile database.
# Usage: lint.sh clang-tidy|cppcheck|clang-format SOURCE_DIR BUILD_DIR
set -eu
check=$1
src=$2
build=$3
tool_source=$src/qvr_provision_tool/qvr_provision_tool.cpp

need() {
    command -v "$1" >/dev/null 2>&1 || { echo "skipped: $1 is not installed (Debian package $2)"; exit 77; }
}
need_compile_database() {
    [ -f "$build/compile_commands.json" ] ||
        { echo "skipped: configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON (the presets do)"; exit 77; }
}

case $check in
clang-tidy)
    need clang-tidy clang-tidy
    need_compile_database
    # The configuration, .clang-tidy, makes every finding an error.
    clang-tidy --quiet -p "$build" "$tool_source"
    ;;
cppcheck)
    need cppcheck cppcheck
    need_compile_database
    cd "$src"
    report=$(cppcheck --enable=all --inconclusive --error-exitcode=1 \
        --suppressions-list=tests/hygiene/cppcheck-suppressions.txt \
        --project="$build/compile_commands.json" \
        --file-filter='*qvr_provision_tool/qvr_provision_tool.cpp' 2>&1) || status=$?
    printf '%s\n' "$report"
    # A filter that matches nothing is not an error to cppcheck; it is one here.
    printf '%s\n' "$report" | grep -q '^Checking .*qvr_provision_tool/qvr_provision_tool.cpp' ||
        { echo "cppcheck did not check the tool's source"; exit 1; }
    exit "${status:-0}"
    ;;
clang-format)
    need clang-format clang-format
    # Every C and C++ file of the project follows .clang-format.
    cd "$src"
    find . -path ./build -prune -o -path './build-*' -prune -o -path ./.git -prune -o \
        \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print |
        sort | xargs clang-format --dry-run --Werror
    ;;
*)
    echo "lint.sh: unknown check $check" >&2
    exit 2
    ;;
esac
