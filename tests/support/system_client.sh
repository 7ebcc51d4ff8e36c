#!/bin/sh
# Tells whether this machine's loader can find a libkervclient.so on its own: in its cache (as
# `ldconfig -p` shows it) or in its default folders. Whatever runs the tool without a client of
# its own asks this first, so that the real client is never run by a test.
# Prints the file found and exits 0; exits 1 when there is none; exits 2 when it cannot tell.
set -u

ldconfig=$(command -v ldconfig || echo /sbin/ldconfig)
if ! cache=$("$ldconfig" -p 2>&1); then
    echo "cannot read the loader cache: $ldconfig -p: $cache"
    exit 2
fi
found=$(printf '%s\n' "$cache" | sed -n 's/^[[:space:]]*libkervclient\.so ([^)]*) => //p' | head -n 1)
if [ -n "$found" ]; then
    echo "$found"
    exit 0
fi

for dir in /lib /usr/lib /lib64 /usr/lib64 /lib/*-linux-gnu* /usr/lib/*-linux-gnu*; do
    for file in "$dir"/libkervclient.so "$dir"/glibc-hwcaps/*/libkervclient.so; do
        if [ -e "$file" ] || [ -L "$file" ]; then
            echo "$file"
            exit 0
        fi
    done
done
exit 1
