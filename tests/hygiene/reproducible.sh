#!/bin/sh
# Two builds of the packages from the same source, each with its own tool (build_deb.sh,
# build_rpm.sh), a moment apart and the second under umask 077, must give byte-identical .deb
# and .rpm files, whose contents do not name the folder they were built in. The .deb builds are
# in folders of different names, as Debian's builders choose theirs. The .rpm builds are in the
# same folder, as rpm build farms build (mock's /builddir): rpm records its build folder in the
# source package, and Debian 12's rpm, which makes no debuginfo package, leaves the build
# folder's name in what the binary's build ID is computed from.
# The .rpm builds are given what a reproducible rpm build farm sets (Fedora's configuration
# sets the first three): SOURCE_DATE_EPOCH from the recipe's %changelog, the build time and the
# files' dates from it, and a fixed build host name.
# Usage: reproducible.sh SOURCE_DIR
set -eu
src=$1
package_tests=$(cd "$(dirname "$0")/../package" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every date must come from the source, not from whoever runs the build.
unset SOURCE_DATE_EPOCH

first=$work/first
second=$work/second-build-in-another-folder
build() { # folder
    sh "$package_tests/build_deb.sh" "$src" "$1/deb" >/dev/null || return
    sh "$package_tests/build_rpm.sh" "$src" "$work/rpm" --without check \
        --define 'source_date_epoch_from_changelog 1' \
        --define 'use_source_date_epoch_as_buildtime 1' \
        --define 'clamp_mtime_to_source_date_epoch 1' \
        --define '_buildhost reproducible' >/dev/null || return
    mv "$work/rpm" "$1/rpm"
}
status=0
build "$first" || status=$?
if [ "$status" = 0 ]; then
    sleep 1 # the clock moves on: nothing in the packages may depend on when they were built
    (umask 077 && build "$second") || status=$?
fi
if [ "$status" != 0 ]; then
    # The reason the build gave for being skipped, or its failure, is above.
    cat "$first"/*/skipped "$second"/*/skipped "$work"/*/skipped 2>/dev/null || true
    exit "$status"
fi

packages() { # folder
    (cd "$1" && ls deb/*.deb rpm/rpmbuild/RPMS/*/*.rpm rpm/rpmbuild/SRPMS/*.rpm)
}
[ "$(packages "$first")" = "$(packages "$second")" ] ||
    { printf 'the builds made other packages:\n%s\n--\n%s\n' "$(packages "$first")" "$(packages "$second")"; exit 1; }
for package in $(packages "$first"); do
    one=$(sha256sum "$first/$package" | cut -d' ' -f1)
    two=$(sha256sum "$second/$package" | cut -d' ' -f1)
    echo "$one $package"
    [ "$one" = "$two" ] || { echo "$two $package: the two builds differ"; status=1; }
done

# Only the packages' contents: the build folders hold their own name, of course.
for root in "$first"/deb/root "$first"/rpm/root; do
    if grep -r -l -F -e "$work" -e "$(pwd)" "$root"; then
        echo "the files above name the build folder"
        status=1
    fi
done
exit $status
