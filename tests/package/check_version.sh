#!/bin/sh
# Every file that names the release names the one that project() declares: the newest release in
# CHANGELOG.md, the rpm recipe's Version and its newest %changelog entry, the collection's
# galaxy.yml, and the upstream part of debian/changelog's newest version (1.0.0 of 1.0.0-1). A
# release raises them together.
# Usage: check_version.sh SOURCE_DIR VERSION
set -eu
src=$1
version=$2
recipe=packaging/qvr-provision-tool.rpmbuild
status=0

check() { # file what found
    if [ "$3" = "$version" ]; then
        echo "$1: $2 $3"
    else
        echo "$1: $2 is '$3', but project() declares $version"
        status=1
    fi
}

check CHANGELOG.md "newest release" \
    "$(sed -n 's/^## \([^ ]*\) - .*/\1/p' "$src/CHANGELOG.md" | head -n 1)"
galaxy=ansible_collections/qvr/provision/galaxy.yml
check "$galaxy" version "$(sed -n 's/^version: *//p' "$src/$galaxy")"
check "$recipe" Version "$(sed -n 's/^Version: *//p' "$src/$recipe")"
# "* Fri Dec 18 2026 Name <address> - 1.0.0-1": the version before the release.
check "$recipe" "newest %changelog entry" \
    "$(sed -n '/^%changelog/,$ s/^\* .* - \([^ -]*\)-[^ -]*$/\1/p' "$src/$recipe" | head -n 1)"
if [ -f "$src/debian/changelog" ]; then
    # "qvr-provision-tool (1.0.0-1) unstable; ...": no epoch, no Debian revision.
    check debian/changelog "upstream version" \
        "$(sed -n '1 s/^[^ ]* (\([0-9]*:\)\{0,1\}\(.*\)-[^-]*).*/\2/p' "$src/debian/changelog")"
else
    echo "debian/changelog: not here (a release tarball carries no debian/), so not compared"
fi
exit $status
