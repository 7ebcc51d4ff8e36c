#!/bin/sh
# Runs a test of the packages that make_packages.sh made in OUT_DIR, or skips it with the reason
# that make_packages.sh gave for making none.  Usage: after_packages.sh OUT_DIR COMMAND [ARG...]
set -eu
out=$1
shift
if [ -f "$out/skipped" ]; then
    cat "$out/skipped"
    exit 77
fi
exec "$@"
