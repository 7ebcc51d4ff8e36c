#!/bin/sh
# The packages hold the tool, its manual page and its documents, and nothing else: no stand-in
# client, no fixture, no library at all.  Usage: check_contents.sh OUT_DIR
set -eu
out=$1
status=0

expected_deb='./usr/
./usr/sbin/
./usr/sbin/qvr_provision_tool
./usr/share/
./usr/share/doc/
./usr/share/doc/qvr-provision-tool/
./usr/share/doc/qvr-provision-tool/README.md
./usr/share/doc/qvr-provision-tool/changelog.gz
./usr/share/doc/qvr-provision-tool/copyright
./usr/share/man/
./usr/share/man/man8/
./usr/share/man/man8/qvr_provision_tool.8.gz'
expected_rpm='/usr/sbin/qvr_provision_tool
/usr/share/doc/qvr-provision-tool
/usr/share/doc/qvr-provision-tool/README.md
/usr/share/doc/qvr-provision-tool/changelog.gz
/usr/share/doc/qvr-provision-tool/copyright
/usr/share/man/man8/qvr_provision_tool.8.gz'

compare() { # what expected actual
    if [ "$2" != "$3" ]; then
        printf '%s: expected\n%s\ngot\n%s\n' "$1" "$2" "$3"
        status=1
    fi
}

compare ".deb contents" "$expected_deb" "$(dpkg-deb --fsys-tarfile "$out"/*.deb | tar -t | sort)"
compare ".rpm contents" "$expected_rpm" "$(rpm -qlp "$out"/*.rpm 2>/dev/null | sort)"
compare ".deb name" "qvr-provision-tool" "$(dpkg-deb -f "$out"/*.deb Package)"
compare ".deb section" "admin" "$(dpkg-deb -f "$out"/*.deb Section)"
# The C library, found by shlibdeps, and no dependency on the client that no package provides.
compare ".deb dependencies" "libc6 (>= 2.34)" "$(dpkg-deb -f "$out"/*.deb Depends)"
if rpm -qp --requires "$out"/*.rpm 2>/dev/null | grep -i kerv; then
    echo ".rpm depends on the client"
    status=1
fi
exit $status
