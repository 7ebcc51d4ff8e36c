#!/bin/sh
# The Debian source package as a maintainer builds it from the release tarball: dpkg-buildpackage
# makes the source and binary packages, lintian --pedantic finds no error and no warning in them,
# and the .deb holds the files of the project's own .deb, its README compressed as debhelper
# compresses documents. This build is the one without tests (nocheck), which must leave the test
# suite unconfigured; .ci/autopkgtest builds it with them.
# Usage: debian_source.sh SOURCE_DIR OUT_DIR
set -eu
src=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
for tool in dpkg-buildpackage dh lintian; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "skipped: needs $tool (Debian packages dpkg-dev, debhelper, lintian)"; exit 77; }
done

rm -rf "$out"
mkdir -p "$out"
# The tracked files as they are now, so that a change is tested before it is committed.
tarball=$(sh "$src/packaging/release-tarball.sh" -w "$out")
tar -C "$out" -xzf "$tarball"
tree=${tarball%.tar.gz}
log=$out/build.log
if ! (cd "$tree" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -Pnocheck) >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "dpkg-buildpackage failed; its log: $log"
    exit 1
fi
status=0
if ! grep -q -e '-DBUILD_TESTING=OFF' "$log" || grep -q -e 'qvr_tests' "$log"; then
    echo "nocheck: the build configured or built the test suite"
    status=1
fi

# Everything that dpkg-buildpackage made: the .dsc, the .deb, the debugging symbols' .deb.
lintian --pedantic --info --fail-on error,warning "$out"/*.changes || status=1

deb=$(ls "$out"/qvr-provision-tool_*_amd64.deb)
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v -x -F ./ | sort >"$out/files"
sed 's|/README\.md$|/README.md.gz|' "$here/deb-contents.txt" >"$out/expected-files"
if ! diff "$out/expected-files" "$out/files"; then
    echo "the .deb holds other files than the project's own .deb (<) holds"
    status=1
fi
depends=$(dpkg-deb -f "$deb" Depends)
[ "$depends" = "libc6 (>= 2.34)" ] || { echo "the .deb depends on '$depends'"; status=1; }

# The tool as this build made it, with the distribution's flags: hardened as the project's own.
dpkg-deb -x "$deb" "$out/root"
sh "$here/hardening.sh" "$out/root/usr/sbin/qvr_provision_tool" || status=1
exit $status
