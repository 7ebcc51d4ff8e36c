#!/usr/bin/env bash
# Publishes the vendor's signed package repositories of qvr-provision-tool:
#   packaging/vendor-repos.sh OUT_DIR [PACKAGE...]
# OUT_DIR/apt  an apt repository made by reprepro: dists/stable/ (Release, signed as InRelease and
#              Release.gpg; suite and codename stable, component main, architecture amd64) and
#              pool/, with the public key as qvr-provision-tool-archive-keyring.pgp (and .asc)
# OUT_DIR/rpm  an rpm repository made by createrepo_c, every package signed with rpmsign,
#              repodata/repomd.xml signed as repomd.xml.asc, with the public key as
#              RPM-GPG-KEY-qvr-provision-tool and the repository's qvr-provision-tool.repo
# PACKAGE: .deb and .rpm files, each published in its own repository; with none, the tool's
# packages are built from the commit checked out as the README builds them (with
# DEB_BUILD_OPTIONS=nocheck, both builds leave their tests out). Every run adds the packages of
# its key, built for it: qvr-provision-tool-archive-keyring (.deb, the key in
# /usr/share/keyrings/) and qvr-provision-tool-release (.rpm, the .repo and the key in
# /etc/pki/rpm-gpg/).
# QVR_SIGNING_KEY names the key, in the caller's GnuPG home (GNUPGHOME, else ~/.gnupg), that signs
# everything. Unset, a throwaway key is made for this run in a temporary GnuPG home, removed at
# the end: only its public part is published, and nothing signed by it can be signed again.
# QVR_REPO_URL is where OUT_DIR is to be served from (default
# https://qvr-provision-tool.example.com/repos); the .repo file names QVR_REPO_URL/rpm.
# Each run publishes OUT_DIR/apt and OUT_DIR/rpm anew from the packages it is given, replacing
# what was there only once both are complete. Exit status 2: a usage error, a tool missing or a
# key that the run cannot use, with nothing changed; 1: a step failed, its log shown.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
me=vendor-repos.sh
url=${QVR_REPO_URL:-https://qvr-provision-tool.example.com/repos}
die() {
    local status=$1
    shift
    printf '%s: %s\n' "$me" "$*" >&2
    exit "$status"
}

if [ $# = 0 ] || [ -z "$1" ]; then
    die 2 "usage: $me OUT_DIR [PACKAGE...] (.deb and .rpm files)"
fi
out=$1
shift
debs=()
rpms=()
for package in "$@"; do
    [ -f "$package" ] || die 2 "$package: no such file"
    case $package in
    *.src.rpm) die 2 "$package: a source rpm; the repository is of binary packages" ;;
    *.deb)
        name=$(dpkg-deb -f "$package" Package 2>&1) || die 2 "$package: not a Debian package (${name%%$'\n'*})"
        debs+=("$(realpath "$package")")
        ;;
    *.rpm)
        name=$(rpm -qp --qf '%{NAME}' "$package" 2>&1) || die 2 "$package: not an rpm (${name%%$'\n'*})"
        rpms+=("$(realpath "$package")")
        ;;
    *) die 2 "$package: neither a .deb nor an .rpm" ;;
    esac
    case $name in
    qvr-provision-tool-archive-keyring | qvr-provision-tool-release)
        die 2 "$package: $name is built by each run for its own key; name the others" ;;
    esac
done

# Each with the Debian package that brings it.
need=(gpg:gpg reprepro:reprepro createrepo_c:createrepo-c rpmsign:rpm rpmbuild:rpm
    dpkg-buildpackage:dpkg-dev dh:debhelper)
for pair in "${need[@]}"; do
    command -v "${pair%%:*}" >/dev/null ||
        die 2 "needs ${pair%%:*} (Debian package ${pair#*:}; the project installs it with .ci/debian-tools)"
done

work=$(mktemp -d)
new=
throwaway=
# shellcheck disable=SC2317 # a false alarm: shellcheck 0.9 does not see that the trap calls it
cleanup() {
    # The throwaway key's agent holds its secret part in memory: end it before the home goes.
    [ -z "$throwaway" ] || gpgconf --homedir "$throwaway" --kill all 2>/dev/null || true
    rm -rf "$work" ${new:+"$new"} ${throwaway:+"$throwaway"}
}
trap cleanup EXIT
# Runs a step with its output in a log of its own, shown when the step fails.
step() {
    local name=$1
    shift
    if ! "$@" >"$work/$name.log" 2>&1; then
        tail -n 40 "$work/$name.log" >&2
        die 1 "$name failed"
    fi
}

# The key: the caller's, named, or one made for this run alone. Every signer here (gpg, reprepro
# through gpgme, rpmsign through gpg) is given its full fingerprint, so that all sign with one key.
if [ -n "${QVR_SIGNING_KEY:-}" ]; then
    key=$QVR_SIGNING_KEY
    home=${GNUPGHOME:-~/.gnupg}
    fprs=$({ gpg --batch --with-colons --list-secret-keys -- "$key" 2>/dev/null || true; } |
        awk -F: '$1 == "sec" { want = 1; next } want && $1 == "fpr" { print $10; want = 0 }')
    if [ -z "$fprs" ]; then
        if gpg --batch --list-keys -- "$key" >/dev/null 2>&1; then
            die 2 "QVR_SIGNING_KEY=$key: the GnuPG home $home has its public part only; signing needs its secret part"
        fi
        die 2 "QVR_SIGNING_KEY=$key: no key of that name in the GnuPG home $home"
    fi
    [ "$(echo "$fprs" | wc -l)" = 1 ] ||
        die 2 "QVR_SIGNING_KEY=$key names $(echo "$fprs" | wc -l) keys in the GnuPG home $home: name one by its fingerprint"
    fpr=$fprs
    echo "$me: checking that $fpr can sign" >"$work/probe"
    if ! gpg --batch --yes --local-user "$fpr" --detach-sign -o "$work/probe.sig" "$work/probe" \
        2>"$work/probe.err"; then
        die 2 "QVR_SIGNING_KEY=$key ($fpr) cannot sign here: $(grep -v '^gpg: using ' "$work/probe.err" |
            tr '\n' ' ' | sed 's/ $//')"
    fi
else
    throwaway=$(mktemp -d)
    export GNUPGHOME=$throwaway
    gpg --batch --quiet --pinentry-mode loopback --passphrase '' --quick-gen-key \
        'qvr-provision-tool repositories (throwaway key of one run) <qvr-provision-tool@example.com>' \
        ed25519 sign 1d 2>"$work/keygen.err" || { cat "$work/keygen.err" >&2; die 1 "could not make a throwaway key"; }
    fpr=$(gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
fi
keys=$work/keys
mkdir "$keys"
gpg --batch --export --export-options export-minimal "$fpr" >"$keys/qvr-provision-tool-archive-keyring.pgp"
gpg --batch --armor --export --export-options export-minimal "$fpr" >"$keys/archive-keyring.asc"

# Published beside what it replaces, on the same file system, so that each is swapped in whole.
mkdir -p "$out"
out=$(cd "$out" && pwd)
new=$(mktemp -d "$out/.vendor-repos.XXXXXX")

# The tool's packages, where none are named: as the README builds them, from the release
# tarball of the commit checked out. On Debian, rpm's database knows none of the build
# dependencies that dpkg installed: --nodeps. What is published of them is the binary packages
# that debian/control and the recipe both name (not their debugging symbols): a new one is one
# more name here.
binary_packages=(qvr-provision-tool qvr-provision-tool-ansible)
if [ $# = 0 ]; then
    build=$work/build
    tarball=$(sh "$src/packaging/release-tarball.sh" "$build")
    version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
    tree=${tarball%.tar.gz}
    ln -s "$(basename "$tarball")" "$build/qvr-provision-tool_${version%-*}.orig.tar.gz"
    tar -C "$build" -xzf "$tarball"
    cp -R "$src/debian" "$tree/"
    # shellcheck disable=SC2016 # expanded by that shell
    step dpkg-buildpackage sh -c 'cd "$1" && dpkg-buildpackage -us -uc' sh "$tree"
    without=()
    case " ${DEB_BUILD_OPTIONS:-} " in *" nocheck "*) without=(--without check) ;; esac
    step rpmbuild rpmbuild -ba --nodeps "${without[@]}" --define "_topdir $build/rpmbuild" \
        --define "_sourcedir $build" "$tree/packaging/qvr-provision-tool.rpmbuild"
    for name in "${binary_packages[@]}"; do
        debs+=("$build/${name}_${version}_"*.deb)
        rpms+=("$build"/rpmbuild/RPMS/*/"$name-${version%-*}-"*.rpm)
    done
    for package in "${debs[@]}" "${rpms[@]}"; do
        [ -f "$package" ] || die 1 "the builds made no $package"
    done
fi

# The key's own packages.
keyring=$work/keyring/qvr-provision-tool-archive-keyring
mkdir -p "$keyring"
cp -R "$src/packaging/archive-keyring/debian" "$keyring/"
cp "$keys/qvr-provision-tool-archive-keyring.pgp" "$keyring/"
# shellcheck disable=SC2016 # expanded by that shell
step keyring-package sh -c 'cd "$1" && dpkg-buildpackage -us -uc -b' sh "$keyring"
debs+=("$work"/keyring/*.deb)
release=$work/release
mkdir -p "$release"
sed "s|@BASEURL@|$url/rpm|" "$src/packaging/qvr-provision-tool.repo" >"$release/qvr-provision-tool.repo"
cp "$keys/archive-keyring.asc" "$release/RPM-GPG-KEY-qvr-provision-tool"
cp "$src/LICENSE" "$release/"
step release-package rpmbuild -bb --define "_topdir $release/rpmbuild" --define "_sourcedir $release" \
    "$src/packaging/qvr-provision-tool-release.rpmbuild"
rpms+=("$release"/rpmbuild/RPMS/noarch/*.rpm)

# apt: reprepro keeps its database and settings outside what is published.
conf=$work/reprepro/conf
mkdir -p "$conf"
cat >"$conf/distributions" <<EOF
Origin: QVR provisioning tool developers
Label: qvr-provision-tool
Suite: stable
Codename: stable
Components: main
Architectures: amd64
Description: The vendor's packages of qvr-provision-tool
SignWith: $fpr
EOF
step reprepro reprepro --basedir "$work/reprepro" --outdir "$new/apt" includedeb stable "${debs[@]}"
cp "$keys/qvr-provision-tool-archive-keyring.pgp" "$new/apt/"
cp "$keys/archive-keyring.asc" "$new/apt/qvr-provision-tool-archive-keyring.asc"

# rpm: the packages are signed first, since the metadata holds their checksums.
mkdir "$new/rpm"
cp "${rpms[@]}" "$new/rpm/"
step rpmsign rpmsign --define "__gpg /usr/bin/gpg" --define "_gpg_name $fpr" --addsign "$new"/rpm/*.rpm
step createrepo_c createrepo_c --quiet "$new/rpm"
step repomd-signature gpg --batch --yes --local-user "$fpr" --armor --detach-sign \
    -o "$new/rpm/repodata/repomd.xml.asc" "$new/rpm/repodata/repomd.xml"
cp "$keys/archive-keyring.asc" "$new/rpm/RPM-GPG-KEY-qvr-provision-tool"
cp "$release/qvr-provision-tool.repo" "$new/rpm/"

# Served as they are: readable by all, whatever the umask.
chmod -R u=rwX,go=rX "$new"
for repository in apt rpm; do
    rm -rf "${out:?}/$repository"
    mv "$new/$repository" "$out/$repository"
done
echo "$me: published $out/apt (${#debs[@]} packages) and $out/rpm (${#rpms[@]} packages), signed by $fpr${throwaway:+ (a throwaway key)}"
