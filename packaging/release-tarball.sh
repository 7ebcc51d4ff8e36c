#!/bin/sh
# Makes the release tarball of the commit checked out: qvr-provision-tool-VERSION.tar.gz, with
# every file that git tracks under qvr-provision-tool-VERSION/, dated by the commit, plus
# MANIFEST, the list of those files, which the suite reads where there is no .git.
# Two runs on one commit give the same bytes. In an unpacked release (no .git), it packs the
# files that MANIFEST lists again, as they are, dated as they are dated.
# -w packs the files that git tracks as they are in the working tree, changes not yet committed
# included, as the suite does to build the packages of what is being tested.
# Usage: release-tarball.sh [-w] [OUT_DIR]
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
commit=HEAD
if [ "${1:-}" = -w ]; then
    commit=worktree
    shift
fi
out=${1:-.}

# The version that project() declares, which the packages carry too.
version=$(sed -n '/^project(/,/)/s/^ *VERSION \([0-9][0-9.]*\)$/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || { echo "release-tarball.sh: no VERSION in project()" >&2; exit 2; }
name=qvr-provision-tool-$version
mkdir -p "$out"
out=$(cd "$out" && pwd)

if [ ! -e "$src/.git" ] && [ -f "$src/MANIFEST" ]; then
    # Files that a Debian source package leaves out (.gitignore) are left out here too.
    (cd "$src" && while IFS= read -r file; do [ ! -e "$file" ] || echo "$file"; done <MANIFEST) |
        tar -C "$src" --transform="s|^|$name/|" --sort=name --owner=0 --group=0 --numeric-owner \
            --mode=go-w --no-recursion -cf - -T - | gzip -9n >"$out/$name.tar.gz"
    echo "$out/$name.tar.gz"
    exit 0
fi
git -C "$src" rev-parse --verify -q HEAD >/dev/null ||
    { echo "release-tarball.sh: $src is neither a git checkout with a commit nor a release" >&2; exit 2; }
# A commit of the working tree that no branch holds; with no changes, HEAD itself.
[ "$commit" != worktree ] || commit=$(git -C "$src" stash create)
[ -n "$commit" ] || commit=HEAD

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git -C "$src" ls-files >"$work/MANIFEST"
echo MANIFEST >>"$work/MANIFEST"
LC_ALL=C sort -o "$work/MANIFEST" "$work/MANIFEST"
# tar.umask: modes as a distribution ships them, whatever the committer's umask.
git -C "$src" -c tar.umask=022 archive --format=tar.gz --prefix="$name/" \
    --add-file="$work/MANIFEST" -o "$out/$name.tar.gz" "$commit"
echo "$out/$name.tar.gz"
