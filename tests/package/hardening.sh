#!/bin/sh
# Debian's hardening-check on the packaged binary.  Usage: hardening.sh BINARY
# Off, each for its reason:
# - control flow: Debian 12's start-up files carry no CET marking, so the check cannot pass;
# - stack protector: it misfires on a program with no arrays on its stack;
# - branch protection (devscripts 2.23.5 and later, Debian 13): arm64's BTI and PAC, which no
#   x86-64 binary has; x86-64's counterpart is the control-flow check above.
set -eu
command -v hardening-check >/dev/null 2>&1 || { echo "skipped: needs devscripts"; exit 77; }
set -- --nocfprotection --nostackprotector "$1"
if [ "$(uname -m)" = x86_64 ] && hardening-check --help 2>&1 | grep -q -e --nobranchprotection; then
    set -- --nobranchprotection "$@"
fi
hardening-check "$@"
