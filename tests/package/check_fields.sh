#!/bin/sh
# What a vendor edits to ship the packages under its own name says the same wherever it is
# written: debian/control, debian/copyright, the rpm recipe, the collection's galaxy.yml and the
# licence file LICENSE (which the collection's LICENSE links to). Each
# row names the fact, and the files that disagree on it.
# Usage: check_fields.sh SOURCE_DIR
set -eu
src=$1
control=$src/debian/control
copyright=$src/debian/copyright
recipe=$src/packaging/qvr-provision-tool.rpmbuild
galaxy=$src/ansible_collections/qvr/provision/galaxy.yml
[ -d "$src/debian" ] ||
    { echo "skipped: $src has no debian/ (a release tarball carries none), so there is nothing to compare the recipe with"; exit 77; }
status=0

compare() { # fact file-a value-a file-b value-b
    if [ "$3" != "$5" ]; then
        printf '%s: %s says\n%s\nbut %s says\n%s\n' "$1" "$2" "$3" "$4" "$5"
        status=1
    fi
}
# The first line of a deb822 field (FILE NAME), from the first stanza that has it.
field() { sed -n "s/^$2: *//p" "$1" | head -n 1; }
# The continuation lines of a deb822 field, unindented, " ." as an empty line.
continuation() {
    awk -v name="$2" '
        index($0, name ": ") == 1 { inside = 1; next }
        inside && /^ / { line = substr($0, 2); print (line == "." ? "" : line); next }
        inside { exit }' "$1"
}
recipe_tag() { sed -n "s/^$1: *//p" "$recipe" | head -n 1; }
first_upper() { printf '%s' "$1" | sed 's/^./\U&/'; }

maintainer=$(field "$control" Maintainer)
compare "maintainer" debian/control "$maintainer" debian/copyright "$(field "$copyright" Upstream-Contact)"
# " -- Name <address>  Fri, 18 Dec 2026 11:00:00 +0000"
compare "maintainer" debian/control "$maintainer" "debian/changelog's newest entry" \
    "$(sed -n 's/^ -- \(.*\)  [A-Z][a-z][a-z], .*/\1/p' "$src/debian/changelog" | head -n 1)"
compare "maintainer" debian/control "$maintainer" "the recipe's newest %changelog entry" \
    "$(sed -n '/^%changelog/,$ s/^\* [A-Z][a-z]* [A-Z][a-z]* [0-9]* [0-9]* \(.*\) - [^ ]*$/\1/p' "$recipe" | head -n 1)"
# galaxy.yml's authors, a list of one.
compare "maintainer" debian/control "$maintainer" "galaxy.yml's authors" \
    "$(sed -n '/^authors:/,/^[^ ]/ s/^  - //p' "$galaxy")"

homepage=$(field "$control" Homepage)
compare "home page" "debian/control Homepage" "$homepage" "debian/copyright Source" "$(field "$copyright" Source)"
compare "home page" "debian/control Homepage" "$homepage" "the recipe's URL" "$(recipe_tag URL)"
compare "home page" "debian/control Homepage" "$homepage" "galaxy.yml's homepage" \
    "$(sed -n 's/^homepage: *//p' "$galaxy")"
compare "source" "debian/copyright Source" "$(field "$copyright" Source)" "galaxy.yml's repository" \
    "$(sed -n 's/^repository: *//p' "$galaxy")"
compare "licence file" LICENSE "$(cat "$src/LICENSE")" "the collection's LICENSE" \
    "$(cat "$src/ansible_collections/qvr/provision/LICENSE")"

compare "licence" "debian/copyright License" "$(field "$copyright" License)" "the recipe's License" "$(recipe_tag License)"
# LICENSE: the copyright line, an empty line, the terms.
compare "licence terms" debian/copyright "$(continuation "$copyright" License)" LICENSE "$(sed '1,2d' "$src/LICENSE")"
compare "copyright" debian/copyright "Copyright $(field "$copyright" Copyright)" LICENSE "$(sed -n 1p "$src/LICENSE")"

# Debian's synopsis starts in lower case, rpm's Summary in upper case; otherwise they are one text.
compare "summary" "debian/control Description" "$(first_upper "$(field "$control" Description)")" \
    "the recipe's Summary" "$(recipe_tag Summary)"
compare "description" "debian/control Description" "$(continuation "$control" Description)" \
    "the recipe's %description" "$(sed -n '/^%description$/,/^$/p' "$recipe" | sed -e '1d' -e '/^$/d')"
# The collection's package, qvr-provision-tool-ansible, in its own stanza and subpackage.
ansible=$(awk 'BEGIN { RS = "" } /(^|\n)Package: qvr-provision-tool-ansible\n/ { print; exit }' "$control")
compare "the collection's package's summary" "debian/control Description" \
    "$(first_upper "$(printf '%s\n' "$ansible" | field - Description)")" "the recipe's Summary" \
    "$(sed -n '/^%package *ansible$/,/^$/ s/^Summary: *//p' "$recipe")"
compare "the collection's package's description" "debian/control Description" \
    "$(printf '%s\n' "$ansible" | continuation - Description)" "the recipe's %description ansible" \
    "$(sed -n '/^%description *ansible$/,/^$/p' "$recipe" | sed -e '1d' -e '/^$/d')"
exit $status
