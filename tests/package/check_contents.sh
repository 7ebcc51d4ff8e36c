#!/bin/sh
# The packages hold the tool, its manual page and its documents, and nothing else: no stand-in
# client, no fixture, no library at all; both ship the same binary, and neither is relocatable.
# Usage: check_contents.sh OUT_DIR
set -eu
out=$1
here=$(dirname "$0")
# The lists of what the packages hold, which the distributions' builds are checked against too.
expected_deb=$(cat "$here/deb-contents.txt")
expected_rpm=$(cat "$here/rpm-contents.txt")
status=0

compare() { # what expected actual
    if [ "$2" != "$3" ]; then
        printf '%s: expected\n%s\ngot\n%s\n' "$1" "$2" "$3"
        status=1
    fi
}

# rpm's own failures must fail the test, not vanish into an empty list.
rpm_query() { # query options...
    rpm -qp "$@" "$out"/*.rpm || { echo "rpm -qp $* failed" >&2; echo "(rpm failed)"; }
}

compare ".deb contents" "$expected_deb" "$(dpkg-deb --fsys-tarfile "$out"/*.deb | tar -t | sort)"
compare ".rpm contents" "$expected_rpm" "$(rpm_query --list | sort)"
compare ".rpm relocations" "(none)" "$(rpm_query --queryformat '%{PREFIXES}')"
compare ".rpm licence file" "/usr/share/doc/qvr-provision-tool/copyright" \
    "$(rpm_query --queryformat '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' | sed -n 's/^[a-z]*l[a-z]* //p')"
compare "binary in the .rpm, as in the .deb" \
    "$(sha256sum "$out/root/usr/sbin/qvr_provision_tool" | cut -d' ' -f1)" \
    "$(rpm_query --queryformat '[%{FILEDIGESTS} %{FILENAMES}\n]' | sed -n 's| /usr/sbin/qvr_provision_tool$||p')"
compare ".deb name" "qvr-provision-tool" "$(dpkg-deb -f "$out"/*.deb Package)"
compare ".deb section" "admin" "$(dpkg-deb -f "$out"/*.deb Section)"
# The C library, found by shlibdeps, and no dependency on the client that no package provides.
compare ".deb dependencies" "libc6 (>= 2.34)" "$(dpkg-deb -f "$out"/*.deb Depends)"
requires=$(rpm_query --requires)
if printf '%s\n' "$requires" | grep -i -e kerv -e '(rpm failed)'; then
    echo ".rpm depends on the client, or rpm failed"
    status=1
fi
exit $status
