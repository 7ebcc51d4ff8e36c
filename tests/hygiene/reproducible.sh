#!/bin/sh
# Two builds of the .deb from the same commit, in different folders and at different times,
# must be byte-identical, and neither may name the folder it was built in.
# Usage: reproducible.sh SOURCE_DIR
set -eu
src=$1

git -C "$src" rev-parse HEAD >/dev/null 2>&1 || { echo "skipped: $src is not a git checkout"; exit 77; }
for tool in cmake cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The packaging must find the commit's date by itself, not take it from whoever runs the build.
unset SOURCE_DATE_EPOCH

build_deb() { # folder
    git clone --quiet --no-hardlinks "$src" "$1/source"
    cmake -S "$1/source" -B "$1/build" -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$1/build" >/dev/null
    cpack --config "$1/build/CPackConfig.cmake" -G DEB -B "$1/packages" >/dev/null
}

build_deb "$work/first"
sleep 1 # the clock moves on: nothing in the package may depend on when it was built
build_deb "$work/second-build-in-another-folder"

first=$(sha256sum "$work"/first/packages/*.deb | cut -d' ' -f1)
second=$(sha256sum "$work"/second-build-in-another-folder/packages/*.deb | cut -d' ' -f1)
echo "first:  $first"
echo "second: $second"
status=0
if [ "$first" != "$second" ]; then
    echo "the two packages differ"
    status=1
fi
dpkg-deb -x "$work"/first/packages/*.deb "$work/unpacked"
if grep -r -l -F "$work" "$work/unpacked"; then
    echo "the files above name the build folder"
    status=1
fi
exit $status
