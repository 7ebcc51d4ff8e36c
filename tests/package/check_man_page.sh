#!/bin/sh
# The packaged manual page renders without a single warning, names the folder where the package
# installs the README, and never breaks a file or symbol name across lines.
# Usage: check_man_page.sh PAGE README_FOLDER
set -eu
page=$1
readme=$2
if ! command -v man >/dev/null 2>&1; then
    echo "skipped: man is not installed (Debian package man-db)"
    exit 77
fi
status=0
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings"
    status=1
fi
text=$(MANWIDTH=80 man -l "$page")
printf '%s\n' "$text" | grep -q '^EXIT STATUS' || { echo "no EXIT STATUS section"; status=1; }
printf '%s\n' "$text" | grep -q -F -x "              $readme" ||
    { echo "the page does not name $readme on a line of its own"; status=1; }
for width in 60 80 100; do
    # A word hyphenated at the end of a line that, joined again, holds a dot, slash or
    # underscore: a file or symbol name broken in two.
    broken=$(MANWIDTH=$width man -l "$page" | awk '
        held != "" { word = held $1; sub(/[.,;:)]+$/, "", word); if (word ~ /[._\/]/) print word; held = "" }
        /[^ ](‐|-)$/ { held = $NF; sub(/(‐|-)$/, "", held) }')
    if [ -n "$broken" ]; then
        printf 'broken across lines at %s columns: %s\n' "$width" "$broken"
        status=1
    fi
done
exit $status
