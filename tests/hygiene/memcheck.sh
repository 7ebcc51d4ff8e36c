#!/bin/sh
# The tool under memcheck, with one client fixture on the loader's path: no memory error and no
# leak, and every block that the loader allocated for the client given back by the end.
# Usage: memcheck.sh TOOL CLIENT_DIR EXPECTED_STATUS
set -eu
tool=$1
client_dir=$2
expected=$3

command -v valgrind >/dev/null 2>&1 || { echo "skipped: valgrind is not installed"; exit 77; }
# The tool does its work only for a real user ID of 0.
as_root=
if [ "$(id -u)" != 0 ]; then
    as_root="unshare --map-root-user"
fi

status=0
env -i LD_LIBRARY_PATH="$client_dir" $as_root valgrind --quiet --error-exitcode=1 \
    --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all "$tool" || status=$?
if [ "$status" != "$expected" ]; then
    echo "memcheck.sh: exit status $status, expected $expected (1 means valgrind found errors)"
    exit 1
fi
