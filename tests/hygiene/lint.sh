#!/bin/sh
# Static checks of the project's own files: the tool's source through the build's compile
# database, and every C, C++, shell and Ansible file of the project's own.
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
# Sets $files to the project's own files that match the patterns (source_files.sh: what git
# tracks, or a release tarball's MANIFEST), so that a build folder of any name inside the tree is
# never checked. Where there is no list, it ends the check with the listing's status (77: skipped)
# and its reason. Not called in a subshell, so that its exit ends the check.
list_own_files() {
    files=$(sh "$src/tests/support/source_files.sh" "$src" "$@") || {
        status=$?
        printf '%s\n' "$files"
        exit "$status"
    }
}
# Shell scripts by their first line, whatever their names.
shell_scripts() {
    for file in $files; do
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
    list_own_files '*.c' '*.cpp' '*.h'
    cd "$src"
    # shellcheck disable=SC2086 # one word per tracked file; the project has no spaces in names
    clang-format --dry-run --Werror $files
    ;;
shellcheck)
    need shellcheck shellcheck
    list_own_files
    files=$(shell_scripts)
    [ -n "$files" ] || { echo "no shell scripts found"; exit 1; }
    cd "$src"
    # shellcheck disable=SC2086 # as above
    shellcheck $files
    ;;
ansible-lint)
    need ansible-lint ansible-lint
    list_own_files 'ansible_collections/*.yml'
    cd "$src"
    # Ansible insists on a UTF-8 locale; --offline: nothing is fetched from Galaxy. The play's role
    # and module are the collection's in this tree.
    # shellcheck disable=SC2086 # as above
    LC_ALL=C.UTF-8 ANSIBLE_COLLECTIONS_PATH=$src ansible-lint --offline --profile production --nocolor $files
    ;;
*)
    echo "lint.sh: unknown check $check" >&2
    exit 2
    ;;
esac
