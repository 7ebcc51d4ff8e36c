#!/bin/sh
# Makes this build's .deb and .rpm with CPack and unpacks the .deb into a private root, as the
# package tests expect to find them. Where they cannot be made here, it says why in OUT_DIR/skipped,
# and every package test is skipped with that reason (after_packages.sh).
# Usage: make_packages.sh BUILD_DIR OUT_DIR
set -eu
build=$1
out=$2

rm -rf "$out"
mkdir -p "$out"
for tool in cpack dpkg-deb dpkg-shlibdeps rpmbuild; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: the packages cannot be made, since $tool is not installed (Debian packages dpkg-dev and rpm)" |
            tee "$out/skipped"
        exit 77
    fi
done

cpack --config "$build/CPackConfig.cmake" -B "$out" -G "DEB;RPM"
dpkg-deb -x "$out"/*.deb "$out/root"
