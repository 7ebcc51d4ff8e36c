#!/bin/sh
# ansible-test on the collection as Galaxy gets it: ansible-galaxy collection build makes the
# tarball of the source's collection, ansible-galaxy installs it into a folder of its own, and
# ansible-test runs there with Debian's python3 and what Debian packages for it, without reaching
# any network. The folder is outside the source, since ansible-test lists a collection's files
# with git when any folder above it is a git checkout, and is removed at the end.
# Usage: ansible_test.sh SOURCE_DIR COMMAND [ANSIBLE_TEST_ARG...]
#   sanity             every sanity test but validate-modules
#   validate-modules   that one alone: ansible-core 2.19's needs antsibull-docs-parser, which
#                      Debian 13 does not package, and it is skipped where it is missing
#   units              the collection's tests/unit, with the tool QVR_TOOL (the build's) placed
#                      beside the module's tests, whose attack table runs it, and the project's
#                      doc/automation.md beside the callback's, whose table of verdicts they check
#   integration        its tests/integration, as root, every target or those named: each runs
#                      the tool QVR_TOOL and the fixture clients in QVR_FIXTURES (the build's
#                      tests/fixtures), which this script places in the target's files/, and
#                      qvr_fleet its hosts of the project's bench/fleet-hosts, placed there too
#
# ansible-test runs most sanity tests in a virtual environment of their own, which it makes
# with pip from the Python Package Index; these machines reach none. Here each environment is
# made beforehand where ansible-test looks for it, with Debian's python3 and its packages
# (--system-site-packages: pylint, pycodestyle, yamllint, voluptuous), and marked as complete,
# so that ansible-test uses it as it is. ansible-test names the path itself: --prime-venvs
# stops at the first environment that it cannot fill, saying where it is.
set -eu
src=$1
command=$2
shift 2
python=/usr/bin/python3

for program in ansible-test ansible-galaxy "$python"; do
    command -v "$program" >/dev/null 2>&1 ||
        { echo "skipped: needs $program (Debian packages ansible-core, python3)"; exit 77; }
done
# needs MODULE PACKAGE...: Debian's python3 imports each MODULE, else the test skips naming them.
needs() {
    missing=""
    while [ $# -ge 2 ]; do
        "$python" -c "import $1" 2>/dev/null || missing="$missing $2"
        shift 2
    done
    [ -z "$missing" ] || { echo "skipped: needs the Debian packages$missing"; exit 77; }
}
case $command in
sanity | validate-modules)
    needs yaml python3-yaml pylint pylint pycodestyle python3-pycodestyle yamllint yamllint \
        voluptuous python3-voluptuous
    ;;
units) needs pytest python3-pytest xdist python3-pytest-xdist pytest_forked python3-pytest-forked ;;
esac
if [ "$command" = validate-modules ]; then
    # ansible-core 2.17 and later check the documentation's markup with antsibull-docs-parser.
    main=$("$python" -c 'import os, ansible_test; print(os.path.join(os.path.dirname(ansible_test.__file__), "_util", "controller", "sanity", "validate-modules", "validate_modules", "main.py"))')
    if grep -q '^from antsibull_docs_parser ' "$main" && ! "$python" -c 'import antsibull_docs_parser' 2>/dev/null; then
        echo "skipped: validate-modules of ansible-core $("$python" -c 'import ansible.release; print(ansible.release.__version__)') needs the Python package antsibull-docs-parser, which this Debian release does not package"
        exit 77
    fi
fi
# Not under /tmp either: a row of the module's tests covers /tmp with a full tmpfs of its own.
work=$(mktemp -d /var/tmp/qvr-ansible-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
# ansible-test keeps its environments under HOME; Ansible insists on a UTF-8 locale. Debian's
# python3 and tools come first, as on a Debian machine.
export HOME="$work/home" LC_ALL=C.UTF-8 ANSIBLE_NOCOLOR=1 PATH="/usr/sbin:/usr/bin:/sbin:/bin:$PATH"
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')

ansible-galaxy collection build --output-path "$work" "$src/ansible_collections/qvr/provision" \
    >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
# --force: where the collection is installed already (the package's), ansible-galaxy would
# install nothing here.
ansible-galaxy collection install --offline --force -p "$work/collections" "$work"/qvr-provision-*.tar.gz \
    >>"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
cd "$work/collections/ansible_collections/qvr/provision"

# Each round makes the environment that ansible-test named, until it has all it needs. An
# environment is complete for ansible-test with marker.txt, the pip commands that it would have
# run (none), and whether its PyYAML has libyaml.
prime_venvs() {
    made=""
    while :; do
        if ansible-test sanity --prime-venvs --python "$version" "$@" >"$work/prime.log" 2>&1; then
            return 0
        fi
        venv=$(sed -n 's/^FATAL: Python [0-9.]* at "\(.*\)\/bin\/python" does not have pip available\.$/\1/p' \
            "$work/prime.log")
        case $venv in
        "$HOME"/.ansible/test/venv/*) ;;
        *)
            cat "$work/prime.log"
            echo "ansible-test --prime-venvs failed, and not for want of an environment under $HOME"
            return 1
            ;;
        esac
        case " $made " in
        *" $venv "*)
            cat "$work/prime.log"
            echo "ansible-test does not take the environment made at $venv"
            return 1
            ;;
        esac
        rm -rf "$venv"
        "$python" -m venv --system-site-packages --without-pip "$venv"
        echo '{}' >"$venv/meta.install.json"
        "$venv/bin/python" -c 'import yaml; print("true" if yaml.__with_libyaml__ else "false")' \
            >"$venv/meta.yaml.json"
        : >"$venv/marker.txt"
        made="$made $venv"
        echo "made ${venv#"$HOME"/}"
    done
}

status=0
case $command in
sanity)
    prime_venvs "$@"
    ansible-test sanity --python "$version" --color no --skip-test validate-modules "$@" || status=$?
    ;;
validate-modules)
    prime_venvs "$@"
    ansible-test sanity --python "$version" --color no --test validate-modules "$@" || status=$?
    ;;
units)
    # The real tool that the module's attack table runs (QVR_TOOL, the build's).
    if [ -n "${QVR_TOOL:-}" ]; then
        mkdir -p tests/unit/plugins/modules/files
        cp "$QVR_TOOL" tests/unit/plugins/modules/files/qvr_provision_tool
    fi
    # The document whose table of verdicts the verdicts' test reads.
    mkdir -p tests/unit/plugins/callback/files
    cp "$src/doc/automation.md" tests/unit/plugins/callback/files/
    ansible-test units --python "$version" --color no "$@" || status=$?
    ;;
integration)
    if [ -z "${QVR_TOOL:-}" ] || [ -z "${QVR_FIXTURES:-}" ]; then
        echo "ansible_test.sh integration: set QVR_TOOL and QVR_FIXTURES" >&2
        exit 2
    fi
    # ansible-test would leave out a target that needs root, and pass.
    [ "$(id -u)" = 0 ] || { echo "skipped: needs root, since the play's target becomes root"; exit 77; }
    # The targets named, or all.
    targets=""
    for arg in "$@"; do
        case $arg in -*) ;; *) targets="$targets $arg" ;; esac
    done
    [ -n "$targets" ] || targets=$(ls tests/integration/targets)
    for target in $targets; do
        files=tests/integration/targets/$target/files
        mkdir -p "$files"
        cp "$QVR_TOOL" "$files/qvr_provision_tool"
        for client in "$QVR_FIXTURES"/*/libkervclient.so; do
            mkdir -p "$files/fixtures/$(basename "$(dirname "$client")")"
            cp "$client" "$files/fixtures/$(basename "$(dirname "$client")")/"
        done
    done
    [ ! -d tests/integration/targets/qvr_fleet/files ] ||
        cp "$src/bench/fleet-hosts" tests/integration/targets/qvr_fleet/files/
    ansible-test integration --python "$version" --color no --allow-destructive "$@" \
        >"$work/integration.log" 2>&1 || status=$?
    cat "$work/integration.log"
    # A target that cannot run here says why and exits 77, which ansible-test takes for a failure.
    if [ "$status" != 0 ] && grep -q '^FATAL: .*returned exit status 77\.$' "$work/integration.log"; then
        grep '^skipped: ' "$work/integration.log" | tail -n 1
        exit 77
    fi
    for target in $targets; do
        if [ "$status" = 0 ] && ! grep -q "^Running $target integration test" "$work/integration.log"; then
            echo "ansible-test did not run the target $target"
            status=1
        fi
    done
    ;;
*)
    echo "ansible_test.sh: unknown command $command" >&2
    exit 2
    ;;
esac
exit $status
