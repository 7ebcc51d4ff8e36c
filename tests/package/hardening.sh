#!/bin/sh
# Debian's hardening-check on the packaged binary.  Usage: hardening.sh BINARY
# Debian 12's start-up files carry no CET marking, so the control-flow check cannot pass, and
# the stack-protector check misfires on a program with no arrays on its stack: both are off.
set -eu
command -v hardening-check >/dev/null 2>&1 || { echo "skipped: needs devscripts"; exit 77; }
hardening-check --nocfprotection --nostackprotector "$1"
