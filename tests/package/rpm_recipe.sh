#!/bin/sh
# The rpm build recipe as a vendor's build farm uses it: rpmbuild -ba on the recipe in the
# unpacked release tarball, with the tarball as its source and the behaviour tests in %check;
# rpmlint on what it made; the files that the project's own .rpm holds.
# Usage: rpm_recipe.sh SOURCE_DIR OUT_DIR PACKAGER
set -eu
src=$1
out=$2
packager=$3
here=$(cd "$(dirname "$0")" && pwd)
# eu-strip: Debian 13's rpmbuild splits off the debugging information with it.
for tool in rpmbuild rpmlint eu-strip; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "skipped: needs $tool (Debian packages rpm, rpmlint, elfutils)"; exit 77; }
done

rm -rf "$out"
mkdir -p "$out"
# The tracked files as they are now, so that a change is tested before it is committed.
tarball=$(sh "$src/packaging/release-tarball.sh" -w "$out")
tar -C "$out" -xzf "$tarball"
# --nodeps: on Debian, rpm's database knows none of the build dependencies that dpkg installed.
# The packager is named by whoever builds, as a build farm names itself.
if ! rpmbuild -ba --nodeps --define "_topdir $out/rpmbuild" --define "_sourcedir $out" \
    --define "packager $packager" "${tarball%.tar.gz}/packaging/qvr-provision-tool.rpmbuild" \
    >"$out/build.log" 2>&1; then
    tail -n 60 "$out/build.log"
    echo "rpmbuild -ba failed; its log: $out/build.log"
    exit 1
fi
grep -F -e '% tests passed' "$out/build.log" || { echo "%check ran no tests"; exit 1; }
rpm=$(ls "$out"/rpmbuild/RPMS/x86_64/qvr-provision-tool-[0-9]*.rpm)

# The package and the source package; not the debuginfo package that Debian 13's rpm adds,
# which is rpm's own work. Besides rpmlint.sh's own false alarms:
# unstripped-binary-or-object: Debian 12's rpm (4.18) makes no debuginfo package, so its
#   brp-strip takes off only the debugging information (strip -g). Debian 13's rpm (4.20), like
#   an rpm distribution's, strips the binary when it splits that off into a debuginfo package.
# no-spec-file: rpmlint looks for the recipe in the source package by the file name ending
#   that rpm's tools use, and the project's recipe ends in .rpmbuild; rpmbuild --rebuild finds
#   it by the flag that the source package's header gives it, and rebuilds the package.
status=0
sh "$here/rpmlint.sh" -a 'W: unstripped-binary-or-object /usr/sbin/qvr_provision_tool' \
    -a 'E: no-spec-file' "$rpm" "$out"/rpmbuild/SRPMS/*.src.rpm || status=1

# The files of the project's own .rpm, the build-id links that rpm adds by default aside.
rpm -qlp "$rpm" >"$out/files.unsorted" || echo "(rpm failed)" >"$out/files.unsorted"
grep -v '^/usr/lib/\.build-id' "$out/files.unsorted" | sort >"$out/files"
if ! diff "$here/rpm-contents.txt" "$out/files"; then
    echo "the .rpm holds other files than the project's own .rpm (<) holds"
    status=1
fi
license=$(rpm -qp --queryformat '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm" |
    sed -n 's/^[a-z]*l[a-z]* //p')
if [ "$license" != /usr/share/doc/qvr-provision-tool/copyright ]; then
    echo "the licence file is '$license', not the copyright file"
    status=1
fi
exit $status
