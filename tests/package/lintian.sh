#!/bin/sh
# lintian --pedantic on everything that dpkg-buildpackage made (the source package, the .deb and
# its debugging symbols' .deb) finds no error and no warning; what it would say and must not is
# overridden in debian/, each tag with its reason. One warning is allowed: a lintian older than
# the Debian Policy that debian/control follows (Debian 12's knows 4.6.2) says
# newer-standards-version, as it must, since it cannot check what it does not know.
# Usage: lintian.sh OUT_DIR (build_deb.sh's)
set -eu
out=$1
command -v lintian >/dev/null 2>&1 || { echo "skipped: needs lintian"; exit 77; }
standards=$(sed -n 's/^Standards-Version: *//p' "$out"/qvr-provision-tool-*/debian/control)

# lintian's own status counts the allowed warning too; the findings below decide.
report=$(lintian --pedantic --info --fail-on none "$out"/*.changes 2>&1) ||
    { printf '%s\n' "$report"; echo "lintian failed"; exit 1; }
printf '%s\n' "$report"
findings=$(printf '%s\n' "$report" | grep -E '^[EW]: ' |
    grep -v -E "^W: qvr-provision-tool source: newer-standards-version $standards \(current is [0-9.]+\)\$" || true)
if [ -n "$findings" ]; then
    printf 'lintian found:\n%s\n' "$findings"
    exit 1
fi
