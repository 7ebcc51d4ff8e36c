#!/bin/sh
# lintian finds no error and no warning in the .deb.  Usage: lintian.sh OUT_DIR
set -eu
command -v lintian >/dev/null 2>&1 || { echo "skipped: needs lintian"; exit 77; }
lintian --fail-on error,warning "$1"/*.deb
