#!/bin/sh
# debian/control, debian/copyright and the rpm build recipe say what the project's own packages
# say: the fields that packaging/CMakeLists.txt writes out from its settings (expected-control,
# expected-rpm-recipe), and the copyright file that it makes.
# Usage: check_settings.sh SOURCE_DIR PACKAGING_BUILD_DIR
set -eu
src=$1
settings=$2
status=0

compare() { # what expected actual
    if [ "$2" != "$3" ]; then
        printf '%s does not say what the packages say; expected\n%s\ngot\n%s\n' "$1" "$2" "$3"
        status=1
    fi
}

compare debian/control "$(cat "$settings/expected-control")" "$(awk '
    /^(Section|Priority|Maintainer|Homepage):/ { print; next }
    /^Description:/ { description = 1; print; next }
    description && /^ / { print; next }
    { description = 0 }' "$src/debian/control")"
compare debian/copyright "$(cat "$settings/copyright")" "$(cat "$src/debian/copyright")"
recipe=$src/packaging/qvr-provision-tool.rpmbuild
compare "$recipe" "$(cat "$settings/expected-rpm-recipe")" "$(
    sed -n 's/^\(Version\|Release\|Summary\|License\|URL\|Group\): *\(.*\)$/\1: \2/p' "$recipe"
    sed -n '/^%description$/,/^$/p' "$recipe" | sed '$ { /^$/d; }'
    sed -n '/^%changelog$/,$p' "$recipe")"
exit $status
