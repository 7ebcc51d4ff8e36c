#!/bin/sh
# Builds the Debian package as a maintainer does: the release tarball as the .orig.tar.gz,
# debian/ added to it unpacked, dpkg-buildpackage. Unpacks the .debs (the tool's and the
# collection's) into OUT_DIR/root, where the tests of the packages find them. Where it cannot be built here, it says why in OUT_DIR/skipped,
# and every test of the .deb is skipped with that reason (after_packages.sh).
# It builds with nocheck, which must leave the test suite unconfigured: the tests of the package
# run the suite against the packaged tool, and CI's sbuild (.ci/package) builds it with its tests.
# Usage: build_deb.sh SOURCE_DIR OUT_DIR
set -eu
src=$1
out=$2

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
skip() {
    echo "skipped: $*" | tee "$out/skipped"
    exit 77
}
[ -d "$src/debian" ] || skip "$src has no debian/ (a release tarball carries none; the Debian package adds it)"
for tool in dpkg-buildpackage dh dpkg-parsechangelog; do
    command -v "$tool" >/dev/null 2>&1 || skip "needs $tool (Debian packages dpkg-dev, debhelper)"
done

[ -e "$src/.git" ] || [ -f "$src/MANIFEST" ] ||
    skip "$src has neither .git nor MANIFEST, so the release tarball that the package is built from cannot be made"
# The tracked files as they are now, so that a change is tested before it is committed.
tarball=$(sh "$src/packaging/release-tarball.sh" -w "$out")
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
upstream=${version%-*}
ln -s "$(basename "$tarball")" "$out/qvr-provision-tool_$upstream.orig.tar.gz"
# -p: the modes that the tarball gives, whatever the umask.
tar -C "$out" -xpzf "$tarball"
tree=${tarball%.tar.gz}
cp -R "$src/debian" "$tree/"

log=$out/build.log
if ! (cd "$tree" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -Pnocheck) >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "dpkg-buildpackage failed; its log: $log"
    exit 1
fi
if ! grep -q -e '-DBUILD_TESTING=OFF' "$log" || grep -q -e 'qvr_tests' "$log"; then
    echo "nocheck: the build configured or built the test suite"
    exit 1
fi
dpkg-deb -x "$out/qvr-provision-tool_${version}_amd64.deb" "$out/root"
dpkg-deb -x "$out/qvr-provision-tool-ansible_${version}_all.deb" "$out/root"
(cd "$out" && echo built ./*.deb ./*.dsc)
