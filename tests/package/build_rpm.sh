#!/bin/sh
# Builds the rpm as a vendor's build farm does: rpmbuild -ba on the recipe in the unpacked release
# tarball, with the tarball as its source, the behaviour tests in %check, and a debugsource
# package where rpm makes debuginfo packages (rpm 4.20, Debian 13). Unpacks the tool's package and
# the collection's (noarch) into OUT_DIR/root, where the tests of the packages find them. Where it cannot be built here, it says
# why in OUT_DIR/skipped, and every test of the .rpm is skipped with that reason.
# Further arguments go to rpmbuild (--without check, --define ...).
# Usage: build_rpm.sh SOURCE_DIR OUT_DIR [RPMBUILD_ARG...]
set -eu
src=$1
out=$2
shift 2

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
skip() {
    echo "skipped: $*" | tee "$out/skipped"
    exit 77
}
# eu-strip: Debian 13's rpmbuild splits off the debugging information with it.
for tool in rpmbuild rpm2archive eu-strip; do
    command -v "$tool" >/dev/null 2>&1 || skip "needs $tool (Debian packages rpm, rpm2cpio, elfutils)"
done

[ -e "$src/.git" ] || [ -f "$src/MANIFEST" ] ||
    skip "$src has neither .git nor MANIFEST, so the release tarball that the package is built from cannot be made"
# The tracked files as they are now, so that a change is tested before it is committed.
tarball=$(sh "$src/packaging/release-tarball.sh" -w "$out")
# -p: the modes that the tarball gives, whatever the umask.
tar -C "$out" -xpzf "$tarball"
# --nodeps: on Debian, rpm's database knows none of the build dependencies that dpkg installed.
# The packager is named by whoever builds, as a build farm names itself: here, whoever made the
# newest %changelog entry.
recipe=${tarball%.tar.gz}/packaging/qvr-provision-tool.rpmbuild
packager=$(sed -n '/^%changelog/,$ s/^\* [A-Z][a-z]* [A-Z][a-z]* [0-9]* [0-9]* \(.*\) - [^ ]*$/\1/p' "$recipe" | head -n 1)
log=$out/build.log
if ! rpmbuild -ba --nodeps --define "_topdir $out/rpmbuild" --define "_sourcedir $out" \
    --define "packager $packager" --define '_debugsource_packages 1' \
    "$@" "$recipe" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "rpmbuild -ba failed; its log: $log"
    exit 1
fi
case " $* " in
*" --without check "*) ;;
*) grep -F -e '% tests passed' "$log" || { echo "%check ran no tests"; exit 1; } ;;
esac
mkdir "$out/root"
for rpm in "$out"/rpmbuild/RPMS/x86_64/qvr-provision-tool-[0-9]*.rpm \
    "$out"/rpmbuild/RPMS/noarch/qvr-provision-tool-ansible-[0-9]*.noarch.rpm; do
    # From standard input, rpm2archive writes to standard output on every rpm (4.20 always does).
    rpm2archive - <"$rpm" | tar -C "$out/root" -xzf -
done
(cd "$out/rpmbuild" && echo built RPMS/*/*.rpm SRPMS/*.rpm)
