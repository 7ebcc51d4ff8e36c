#!/bin/sh
# The packaged manual page renders without a single warning.  Usage: check_man_page.sh PAGE
set -eu
if ! command -v man >/dev/null 2>&1; then
    echo "skipped: man is not installed (Debian package man-db)"
    exit 77
fi
warnings=$(MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings"
    exit 1
fi
MANWIDTH=80 man -l "$1" | grep -q '^EXIT STATUS'
