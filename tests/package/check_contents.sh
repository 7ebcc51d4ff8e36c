#!/bin/sh
# The tool's package holds the tool, its manual page and its documents, and nothing else: no
# stand-in client, no fixture, no library at all. It depends on the C library alone, never on the
# client that no package provides, and the .rpm is not relocatable and marks its licence file.
# The collection's package, qvr-provision-tool-ansible, holds the collection where ansible-core
# looks by default and nothing of it among the documents; it is built for every architecture at
# once and depends on ansible-core alone, not on the tool, which the hosts need and it does not.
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
    deb=$(ls "$out"/qvr-provision-tool-ansible_*_all.deb)
    compare "the collection's .deb contents" "$(cat "$here/deb-ansible-contents.txt")" \
        "$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sort)"
    compare "the collection's .deb architecture" all "$(dpkg-deb -f "$deb" Architecture)"
    compare "the collection's .deb dependencies" "ansible-core (>= 2.14) | ansible" \
        "$(dpkg-deb -f "$deb" Depends)"
    ;;
rpm)
    # rpm's own failures must fail the test, not vanish into an empty list.
    query() { rpm -qp "$@" "$rpm" || echo "(rpm -qp $* failed)"; }
    # The files but the build-id link that rpm adds and the licence folder, whose name rpm's
    # configuration chooses (qvr-provision-tool on Fedora, qvr-provision-tool-VERSION on
    # Debian), and the licence file marked as one there.
    files() { query --list | grep -v -e '^/usr/lib/\.build-id' -e '^/usr/share/licenses/' | sort; }
    licence() { # NAME
        query --queryformat '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' |
            sed -n "s|^[a-z]*l[a-z]* \\(/usr/share/licenses/$1\\)[^/]*/|\\1*/|p"
    }
    rpm=$(ls "$out"/rpmbuild/RPMS/x86_64/qvr-provision-tool-[0-9]*.rpm)
    compare ".rpm contents" "$(cat "$here/rpm-contents.txt")" "$(files)"
    compare ".rpm licence file" "/usr/share/licenses/qvr-provision-tool*/LICENSE" "$(licence qvr-provision-tool)"
    compare ".rpm relocations" "(none)" "$(query --queryformat '%{PREFIXES}')"
    # rpm's automatic dependencies: the C library's soname and symbol versions, the newest 2.34,
    # and rpm's own features.
    requires=$(query --requires)
    compare ".rpm dependencies but the C library and rpm's own" "" \
        "$(printf '%s\n' "$requires" | grep -v -E '^(libc\.so\.6\(.*\)\(64bit\)|rtld\(GNU_HASH\)|rpmlib\(.*\) <= .*)$' || true)"
    compare ".rpm's newest C library version" "libc.so.6(GLIBC_2.34)(64bit)" \
        "$(printf '%s\n' "$requires" | grep '^libc\.so\.6(GLIBC_' | sort -V | tail -n 1)"
    rpm=$(ls "$out"/rpmbuild/RPMS/noarch/qvr-provision-tool-ansible-[0-9]*.noarch.rpm)
    compare "the collection's .rpm contents" "$(cat "$here/rpm-ansible-contents.txt")" "$(files)"
    compare "the collection's .rpm licence file" "/usr/share/licenses/qvr-provision-tool-ansible*/LICENSE" \
        "$(licence qvr-provision-tool-ansible)"
    compare "the collection's .rpm dependencies but rpm's own" "ansible-core >= 2.14" \
        "$(query --requires | grep -v -E '^rpmlib\(.*\) <= .*$' || true)"
    ;;
*)
    echo "usage: check_contents.sh deb|rpm OUT_DIR" >&2
    exit 2
    ;;
esac
exit $status
