#!/bin/sh
# The package holds the tool, its manual page and its documents, and nothing else: no stand-in
# client, no fixture, no library at all. It depends on the C library alone, never on the client
# that no package provides, and the .rpm is not relocatable and marks its licence file.
# Usage: check_contents.sh deb|rpm OUT_DIR (build_deb.sh's or build_rpm.sh's)
set -eu
format=$1
out=$2
here=$(dirname "$0")
status=0

compare() { # what expected actual
    if [ "$2" != "$3" ]; then
        printf '%s: expected\n%s\ngot\n%s\n' "$1" "$2" "$3"
        status=1
    fi
}

case $format in
deb)
    deb=$(ls "$out"/qvr-provision-tool_*_amd64.deb)
    compare ".deb contents" "$(cat "$here/deb-contents.txt")" "$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sort)"
    compare ".deb section" admin "$(dpkg-deb -f "$deb" Section)"
    # The C library, found by dpkg-shlibdeps from what the binary links.
    compare ".deb dependencies" "libc6 (>= 2.34)" "$(dpkg-deb -f "$deb" Depends)"
    ;;
rpm)
    rpm=$(ls "$out"/rpmbuild/RPMS/x86_64/qvr-provision-tool-[0-9]*.rpm)
    # rpm's own failures must fail the test, not vanish into an empty list.
    query() { rpm -qp "$@" "$rpm" || echo "(rpm -qp $* failed)"; }
    # The build-id link that rpm adds, and the licence folder, whose name rpm's configuration
    # chooses (qvr-provision-tool on Fedora, qvr-provision-tool-VERSION on Debian), aside.
    compare ".rpm contents" "$(cat "$here/rpm-contents.txt")" \
        "$(query --list | grep -v -e '^/usr/lib/\.build-id' -e '^/usr/share/licenses/' | sort)"
    compare ".rpm licence file" "/usr/share/licenses/qvr-provision-tool*/LICENSE" \
        "$(query --queryformat '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' |
            sed -n 's|^[a-z]*l[a-z]* \(/usr/share/licenses/qvr-provision-tool\)[^/]*/|\1*/|p')"
    compare ".rpm relocations" "(none)" "$(query --queryformat '%{PREFIXES}')"
    # rpm's automatic dependencies: the C library's soname and symbol versions, the newest 2.34,
    # and rpm's own features.
    requires=$(query --requires)
    compare ".rpm dependencies but the C library and rpm's own" "" \
        "$(printf '%s\n' "$requires" | grep -v -E '^(libc\.so\.6\(.*\)\(64bit\)|rtld\(GNU_HASH\)|rpmlib\(.*\) <= .*)$' || true)"
    compare ".rpm's newest C library version" "libc.so.6(GLIBC_2.34)(64bit)" \
        "$(printf '%s\n' "$requires" | grep '^libc\.so\.6(GLIBC_' | sort -V | tail -n 1)"
    ;;
*)
    echo "usage: check_contents.sh deb|rpm OUT_DIR" >&2
    exit 2
    ;;
esac
exit $status
