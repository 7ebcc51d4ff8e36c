#!/bin/sh
# Lists the project's own files, one per line, relative to SOURCE_DIR: what git tracks in a
# checkout, or what MANIFEST lists in a release tarball (packaging/release-tarball.sh writes it).
# Only files whose names match one of the PATTERNs (shell patterns, where * also matches /) are
# listed; with none, all are. Build folders inside the tree are never listed.
# Exits 77, with the reason, where neither is there.  Usage: source_files.sh SOURCE_DIR [PATTERN...]
set -eu
src=$1
shift

if [ -e "$src/.git" ]; then
    command -v git >/dev/null 2>&1 || { echo "skipped: $src is a git checkout, and git is not installed"; exit 77; }
    list=$(git -C "$src" ls-files)
elif [ -f "$src/MANIFEST" ]; then
    list=$(cat "$src/MANIFEST")
else
    echo "skipped: $src has neither .git nor MANIFEST, so its own files cannot be told from others"
    exit 77
fi

printf '%s\n' "$list" | while IFS= read -r file; do
    # A Debian source package leaves out what dpkg-source ignores (.gitignore, say), though
    # MANIFEST lists it.
    [ -e "$src/$file" ] || continue
    [ $# -gt 0 ] || { echo "$file"; continue; }
    for pattern in "$@"; do
        # shellcheck disable=SC2254 # the pattern is meant to match as a pattern
        case $file in $pattern) echo "$file"; break ;; esac
    done
done
