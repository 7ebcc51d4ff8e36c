#!/bin/sh
# The collection as a package installs it, found where ansible-core looks (the root's
# /usr/share/ansible/collections, alone): ansible-galaxy lists it with the project's version,
# ansible-doc lists and shows the module and the callback by their full names, without a
# warning, and the plays resolve their roles and module by theirs.
# Usage: check_collection.sh ROOT VERSION
set -eu
root=$(cd "$1" && pwd)
version=$2
command -v ansible-doc >/dev/null 2>&1 || { echo "skipped: needs ansible-doc (Debian package ansible-core)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Ansible insists on a UTF-8 locale and keeps its own files under HOME.
export LC_ALL=C.UTF-8 HOME="$work" ANSIBLE_NOCOLOR=1 \
    ANSIBLE_COLLECTIONS_PATH="$root/usr/share/ansible/collections" ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=0
status=0

# run WHAT EXPECTED COMMAND...: COMMAND succeeds, says nothing on standard error (but for the
# play: ansible-core 2.14 notes that it runs a play inside a collection), and its output has a
# line that holds EXPECTED.
run() {
    what=$1 expected=$2
    shift 2
    if ! "$@" >"$work/out" 2>"$work/err"; then
        printf '%s: %s failed:\n%s\n%s\n' "$what" "$*" "$(cat "$work/out")" "$(cat "$work/err")"
        status=1
    elif grep -v -x -F '[WARNING]: running playbook inside collection qvr.provision' "$work/err" | grep -q .; then
        printf '%s: %s said on standard error:\n%s\n' "$what" "$*" "$(cat "$work/err")"
        status=1
    elif ! grep -q -i -F -- "$expected" "$work/out"; then
        printf '%s: expected a line with %s in:\n%s\n' "$what" "$expected" "$(cat "$work/out")"
        status=1
    else
        echo "$what: passed"
    fi
}
run "collection list" "qvr.provision $version" sh -c 'ansible-galaxy collection list qvr.provision | tr -s " "'
run "module list" "qvr.provision.qvr_provision " ansible-doc -l qvr.provision
run "callback list" "qvr.provision.qvr_summary " ansible-doc -t callback -l qvr.provision
run "module page" "qvr.provision.qvr_provision" ansible-doc qvr.provision.qvr_provision
run "callback page" "qvr.provision.qvr_summary" ansible-doc -t callback qvr.provision.qvr_summary
printf '[all]\nlocalhost ansible_connection=local\n' >"$work/inventory"
for play in provision install_and_provision; do
    run "play $play" "playbook: $root/usr/share/ansible/collections/ansible_collections/qvr/provision/playbooks/$play.yml" \
        ansible-playbook -i "$work/inventory" --syntax-check "qvr.provision.$play"
done
exit $status
