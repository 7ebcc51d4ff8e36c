#!/bin/sh
# Two builds of the packages from the same commit (or the same release tarball), in different
# folders and at different times, must give byte-identical .deb and .rpm files that do not name
# the folder they were built in;
# a third build under umask 077 must give the same modes and owners. (Its .deb differs only in
# the modes of the archive members that CPack writes, which dpkg does not use.)
# Usage: reproducible.sh SOURCE_DIR
set -eu
src=$1

for tool in cmake cpack dpkg-deb dpkg-shlibdeps rpmbuild rpm; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The packaging must find the commit's date by itself, not take it from whoever runs the build.
unset SOURCE_DATE_EPOCH

# A checkout is cloned, so that the packages are dated by its last commit; a release tarball's
# files are copied, and then the changelog dates them.
files=$(sh "$src/tests/support/source_files.sh" "$src") || { echo "$files"; exit 77; }
copy_source() { # folder
    if [ -e "$src/.git" ]; then
        git clone --quiet --no-hardlinks "$src" "$1"
    else
        mkdir -p "$1"
        printf '%s\n' "$files" | tar -C "$src" -cf - -T - | tar -C "$1" -xf -
    fi
}

build_packages() { # folder
    copy_source "$1/source"
    cmake -S "$1/source" -B "$1/build" -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$1/build" >/dev/null
    cpack --config "$1/build/CPackConfig.cmake" -G "DEB;RPM" -B "$1/packages" >/dev/null
}

first=$work/first
second=$work/second-build-in-another-folder
private=$work/third-under-umask-077
build_packages "$first"
sleep 1 # the clock moves on: nothing in the packages may depend on when they were built
build_packages "$second"
(umask 077 && build_packages "$private")

status=0
for kind in deb rpm; do
    one=$(sha256sum "$first"/packages/*."$kind" | cut -d' ' -f1)
    two=$(sha256sum "$second"/packages/*."$kind" | cut -d' ' -f1)
    echo ".$kind: $one"
    echo ".$kind: $two"
    [ "$one" = "$two" ] || { echo "the two .$kind files differ"; status=1; }
done

# Modes and owners, listed as package managers show them.
list() { # folder
    dpkg-deb -c "$1"/packages/*.deb
    rpm -qlvp "$1"/packages/*.rpm
}
list "$first" >"$work/first.list"
list "$private" >"$work/private.list"
if ! diff -u "$work/first.list" "$work/private.list"; then
    echo "modes or owners differ under umask 077"
    status=1
fi
if grep -q '^d......---' "$work/first.list"; then
    echo "a folder in the packages is closed to other users"
    status=1
fi

mkdir "$work/unpacked"
dpkg-deb -x "$first"/packages/*.deb "$work/unpacked"
if grep -r -l -F "$work" "$work/unpacked"; then
    echo "the files above name the build folder"
    status=1
fi
exit $status
