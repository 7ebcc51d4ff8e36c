#!/bin/sh
# The tool under memcheck, with one client fixture on the loader's path: no memory error and no
# leak, and every block that the loader allocated for the client given back by the end.
# Usage: memcheck.sh TOOL CLIENT_DIR EXPECTED_STATUS
set -eu
tool=$1
client_dir=$2
expected=$3
# No path of the tool, of unshare or of the shell ends with this status: it can only be memcheck's.
memcheck_error=99

command -v valgrind >/dev/null 2>&1 || { echo "skipped: valgrind is not installed"; exit 77; }
# Should the fixture not load, the loader would go on to the machine's own folders.
if client=$(sh "$(dirname "$0")/../support/system_client.sh"); then
    echo "skipped: this machine's loader can reach $client, which a test must never run"
    exit 77
elif [ $? -ne 1 ]; then
    echo "skipped: $client"
    exit 77
fi
# The tool does its work only for a real user ID of 0.
as_root=
if [ "$(id -u)" != 0 ]; then
    if ! why=$(unshare --map-root-user true 2>&1); then
        echo "skipped: needs root, or a user namespace that maps the caller to 0: $why"
        exit 77
    fi
    as_root="unshare --map-root-user"
fi

status=0
# shellcheck disable=SC2086 # as_root is a command and its option, or nothing
env -i LD_LIBRARY_PATH="$client_dir" $as_root valgrind --quiet --error-exitcode=$memcheck_error \
    --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all "$tool" || status=$?
if [ "$status" != "$expected" ]; then
    echo "memcheck.sh: exit status $status, expected $expected ($memcheck_error means memcheck found errors)"
    exit 1
fi
