#!/bin/sh
# Makes the release tarball of the commit checked out: qvr-provision-tool-VERSION.tar.gz, with
# every file that git tracks under qvr-provision-tool-VERSION/ but debian/, dated by the commit,
# plus MANIFEST, the list of those files, which the suite reads where there is no .git.
# It is the upstream release: debian/ is the Debian package's, which a Debian source package
# adds to this tarball as its .orig.tar.gz. Two runs on one commit give the same bytes. In an
# unpacked release (no .git), it packs the files that MANIFEST lists again, as they are, dated
# as they are dated.
# -w packs the files that git tracks as they are in the working tree, changes not yet committed
# included, as the package tests do to build the packages of what is being tested; they are
# dated by the last commit too.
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
    chmod 0644 "$out/$name.tar.gz"
    echo "$out/$name.tar.gz"
    exit 0
fi
git -C "$src" rev-parse --verify -q HEAD >/dev/null ||
    { echo "release-tarball.sh: git cannot read a commit in $src, and it is no unpacked release (no MANIFEST); git's reason, if it gave one, is above" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A commit of the working tree that no branch holds, dated as HEAD; with no changes, HEAD itself.
# It works on a copy of the index, which git would otherwise lock: several package tests make
# their tarballs at the same moment.
if [ "$commit" = worktree ]; then
    date=$(git -C "$src" log -1 --format=%cI)
    cp "$(git -C "$src" rev-parse --path-format=absolute --git-path index)" "$work/index"
    # A file that was only touched is unchanged: refreshed first, or stash create sees a change,
    # finds none to save and exits 1 without a word.
    GIT_INDEX_FILE=$work/index git -C "$src" update-index -q --refresh >/dev/null || :
    commit=$(GIT_INDEX_FILE=$work/index GIT_AUTHOR_DATE=$date GIT_COMMITTER_DATE=$date \
        git -C "$src" stash create) ||
        { echo "release-tarball.sh: git stash create failed in $src, so the working tree cannot be packed (git's reason is above)" >&2; exit 2; }
fi
[ -n "$commit" ] || commit=HEAD

git -C "$src" ls-tree -r --name-only "$commit" >"$work/files" ||
    { echo "release-tarball.sh: git ls-tree failed on $commit in $src (git's reason is above)" >&2; exit 2; }
grep -v '^debian/' "$work/files" >"$work/MANIFEST"
echo MANIFEST >>"$work/MANIFEST"
LC_ALL=C sort -o "$work/MANIFEST" "$work/MANIFEST"
# tar.umask: modes as a distribution ships them, whatever the committer's umask.
git -C "$src" -c tar.umask=022 archive --format=tar.gz --prefix="$name/" \
    --add-file="$work/MANIFEST" -o "$out/$name.tar.gz" "$commit" -- . ':(exclude)debian'
# Readable by all, as it is published, whatever the umask.
chmod 0644 "$out/$name.tar.gz"
echo "$out/$name.tar.gz"
