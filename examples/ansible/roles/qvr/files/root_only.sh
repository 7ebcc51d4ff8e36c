#!/bin/sh
# What root is pointed at must stay root's: prints the first reason why the lock file or a folder
# of the client's library path is not, and exits 1; prints nothing and exits 0 when all are. Each
# folder from the named one up to /, and again from its real path, must be owned by root and not
# writable by group or others (a sticky folder that everyone can write counts as writable).
# In a real run it also makes the lock's folder (mode 0700) and the lock file (0600) where they
# are missing.
# Usage: sh root_only.sh run|check LOCK_FILE LIBRARY_PATH
set -u
mode=$1 lock=$2 library_path=$3

# held_by_root WHAT PATH: PATH and every folder above it, as named and as resolved.
held_by_root() {
    what=$1 path=$2
    for chain in "$path" "$(realpath -m -- "$path")"; do
        while :; do
            if [ -e "$chain" ] || [ -L "$chain" ]; then
                if ! owner=$(stat -c %u -- "$chain") || ! perms=$(stat -c %A -- "$chain"); then
                    echo "$what: $chain cannot be examined"
                    return 1
                fi
                [ "$owner" = 0 ] || { echo "$what: $chain is not owned by root"; return 1; }
                # A symbolic link's own mode means nothing: its folder and its target decide.
                case $perms in
                l*) ;;
                ????????w*) echo "$what: $chain is writable by others"; return 1 ;;
                ?????w*) echo "$what: $chain is writable by its group"; return 1 ;;
                esac
            fi
            [ "$chain" != / ] || break
            chain=$(dirname -- "$chain")
        done
    done
}

case $lock in
/*) ;;
*) echo "unsafe lock file: $lock is not an absolute path"; exit 1 ;;
esac
folder=$(dirname -- "$lock")
held_by_root "unsafe lock file" "$folder" || exit 1
if [ -L "$lock" ]; then
    echo "unsafe lock file: $lock is a symbolic link"
    exit 1
elif [ -e "$lock" ]; then
    [ "$(stat -c %u -- "$lock")" = 0 ] || { echo "unsafe lock file: $lock is not owned by root"; exit 1; }
    # Holding the lock takes only a descriptor open for reading: no one else may open the file,
    # or enter its folder.
    # stat's %A: type, then owner, group and others, three letters each.
    case $(stat -c %A -- "$lock"),$(stat -c %A -- "$folder") in
    ????r*,??????[xs]* | ????r*,?????????[xt]* | ???????r*,??????[xs]* | ???????r*,?????????[xt]*)
        echo "unsafe lock file: $lock can be opened by others"
        exit 1
        ;;
    esac
elif [ "$mode" = run ]; then
    # Made here, for root alone, rather than by flock, which would leave it open to everyone.
    if [ ! -d "$folder" ] && ! mkdir -m 0700 -- "$folder" 2>/dev/null; then
        echo "unsafe lock file: its folder $folder cannot be made"
        exit 1
    fi
    (umask 077 && : >>"$lock") 2>/dev/null || {
        echo "unsafe lock file: $lock cannot be made"
        exit 1
    }
fi

# An empty element, or a relative one, names a folder relative to wherever the tool runs.
[ -n "$library_path" ] || exit 0
rest=$library_path:
while [ -n "$rest" ]; do
    element=${rest%%:*}
    rest=${rest#*:}
    case $element in
    /*) held_by_root "unsafe library path" "$element" || exit 1 ;;
    '') echo "unsafe library path: an empty element in $library_path names the current folder"; exit 1 ;;
    *) echo "unsafe library path: $element is not an absolute path"; exit 1 ;;
    esac
done
exit 0
