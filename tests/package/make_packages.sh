#!/bin/sh
# Makes this build's .deb and .rpm with CPack and unpacks the .deb into a private root, as the
# package tests expect to find them.  Usage: make_packages.sh BUILD_DIR OUT_DIR
set -eu
build=$1
out=$2

for tool in cpack dpkg-deb dpkg-shlibdeps rpmbuild; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool is not installed (Debian packages dpkg-dev and rpm)"
        exit 77
    fi
done

rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" -G "DEB;RPM"
dpkg-deb -x "$out"/*.deb "$out/root"
