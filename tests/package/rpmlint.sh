#!/bin/sh
# rpmlint finds no error and no warning in the given packages and recipes but for the false
# alarms listed here, each of Debian's rpmlint (2.4 in Debian 12, 2.7 in 13) and its
# configuration rather than of the package, and those that the caller lists as EXTRA patterns
# with -a (extended regular expressions, matched against "E: tag details"). A FOLDER stands for
# the .rpm files in it; a FILE ending .rpmbuild is a recipe.
# Usage: rpmlint.sh [-a EXTRA]... FILE|FOLDER...
set -eu
command -v rpmlint >/dev/null 2>&1 || { echo "skipped: needs rpmlint"; exit 77; }

# Its spelling check (Enchant, where installed) learns the product's own names from the word
# list in rpmlint-config/enchant/en_US.dic, and goes on checking every other word.
XDG_CONFIG_HOME=$(cd "$(dirname "$0")" && pwd)/rpmlint-config
export XDG_CONFIG_HOME

# no-signature: packages are signed by whoever publishes them, not by the build.
# no-manual-page-for-binary: a fault of rpmlint 2.4 with manual sections (2.7 finds the page);
#   the package ships qvr_provision_tool(8) as /usr/share/man/man8/qvr_provision_tool.8.gz.
# manpage-not-compressed bz2: Debian's configuration expects bz2; Fedora's, like the .deb, gz.
# invalid-license: Debian's configuration lists no licences at all, so every licence is invalid.
# no-group-tag: the configuration that Debian's rpmlint ships asks for Group:, which Fedora's
#   guidelines dropped (rpm ignores the tag), so the recipe has none.
# package-with-huge-docs: the tool is one small binary, and the package also carries the README
#   and the changelog, which are most of its bytes by design.
alarms='W: package-with-huge-docs [0-9]+%|E: no-group-tag|E: no-signature|W: no-manual-page-for-binary qvr_provision_tool|W: manpage-not-compressed bz2 /usr/share/man/man8/qvr_provision_tool.8.gz|W: invalid-license [^ ]+'

while getopts a: option; do
    case $option in
    a) alarms="$alarms|$OPTARG" ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))

# rpmlint knows a recipe by the name ending .spec: the project's (.rpmbuild) is checked as a copy
# of that name.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
packages=0
recipes=0
for file do
    shift
    case $file in
    *.rpmbuild)
        cp "$file" "$work/$(basename "$file" .rpmbuild).spec"
        set -- "$@" "$work/$(basename "$file" .rpmbuild).spec"
        recipes=$((recipes + 1))
        ;;
    *)
        if [ -d "$file" ]; then
            for rpm in "$file"/*.rpm; do set -- "$@" "$rpm"; packages=$((packages + 1)); done
        else
            set -- "$@" "$file"
            packages=$((packages + 1))
        fi
        ;;
    esac
done

report=$(rpmlint "$@" 2>&1) || true
printf '%s\n' "$report"
if ! printf '%s\n' "$report" | grep -q " $packages packages and $recipes specfiles checked"; then
    echo "rpmlint did not check the $packages packages and $recipes recipes"
    exit 1
fi
findings=$(printf '%s\n' "$report" | grep -E ': [EW]: ' | grep -Ev ": ($alarms)\$" || true)
if [ -n "$findings" ]; then
    printf 'not false alarms:\n%s\n' "$findings"
    exit 1
fi
