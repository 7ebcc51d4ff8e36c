#!/bin/sh
# Static checks of the project's own files: the tool's source through the build's compile
# database, and every C, C++, shell and Ansible file that git tracks.
# Usage: lint.sh clang-tidy|cppcheck|clang-format|shellcheck|ansible-lint SOURCE_DIR BUILD_DIR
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
# The files that git tracks, so that a build folder of any name inside the tree is never checked.
tracked() {
    need git git
    git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || { echo "skipped: $src is not a git checkout"; exit 77; }
    git -C "$src" ls-files "$@"
}
# Shell scripts by their first line, whatever their names.
shell_scripts() {
    tracked | while IFS= read -r file; do
        case $(head -n 1 "$src/$file") in
        '#!/bin/sh'* | '#!/bin/bash'* | '#!/usr/bin/env bash'* | '#!/usr/bin/env sh'*) echo "$file" ;;
        esac
    done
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
    files=$(tracked '*.c' '*.cpp' '*.h')
    cd "$src"
    # shellcheck disable=SC2086 # one word per tracked file; the project has no spaces in names
    clang-format --dry-run --Werror $files
    ;;
shellcheck)
    need shellcheck shellcheck
    files=$(shell_scripts)
    [ -n "$files" ] || { echo "no shell scripts found"; exit 1; }
    cd "$src"
    # shellcheck disable=SC2086 # as above
    shellcheck $files
    ;;
ansible-lint)
    need ansible-lint ansible-lint
    files=$(tracked 'examples/ansible/*.yml')
    cd "$src"
    # Ansible insists on a UTF-8 locale; --offline: nothing is fetched from Galaxy.
    # shellcheck disable=SC2086 # as above
    LC_ALL=C.UTF-8 ansible-lint --offline --profile production --nocolor $files
    ;;
*)
    echo "lint.sh: unknown check $check" >&2
    exit 2
    ;;
esac
