#!/bin/sh
# Runs a test of the package that build_deb.sh or build_rpm.sh made in OUT_DIR, or skips it with
# the reason that it gave for making none.  Usage: after_packages.sh OUT_DIR COMMAND [ARG...]
set -eu
out=$1
shift
if [ -f "$out/skipped" ]; then
    cat "$out/skipped"
    exit 77
fi
exec "$@"
