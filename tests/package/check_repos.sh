#!/usr/bin/env bash
# packaging/vendor-repos.sh publishes both repositories signed: with a throwaway key, building the
# packages itself from the checkout (without their tests), and with a named key over the packages
# that build_deb.sh and build_rpm.sh made. Each repository must verify against the key published
# beside it, and nothing of a throwaway key may be left. Then a table of keys and packages that a
# run cannot use: each must fail with status 2 and its message, and leave the repositories as
# they were. Installing from the repositories is .ci/repos's, in fresh Debian roots.
# Usage: check_repos.sh SOURCE_DIR DEB_OUT RPM_OUT WORK_DIR
set -euo pipefail
src=$1
deb=$(ls "$2"/qvr-provision-tool_*_amd64.deb)
rpm=$(ls "$3"/rpmbuild/RPMS/x86_64/qvr-provision-tool-[0-9]*.rpm)
ansible_deb=$(ls "$2"/qvr-provision-tool-ansible_*_all.deb)
ansible_rpm=$(ls "$3"/rpmbuild/RPMS/noarch/qvr-provision-tool-ansible-[0-9]*.rpm)
work=$4
for tool in reprepro createrepo_c rpmsign gpgv; do
    command -v "$tool" >/dev/null ||
        { echo "skipped: needs $tool (Debian packages reprepro, createrepo-c, rpm, gpgv)"; exit 77; }
done
rm -rf "$work"
mkdir -p "$work/tmp"
work=$(cd "$work" && pwd)
status=0
fail() {
    echo "FAIL: $*"
    status=1
}
# Every temporary file of a run is to be made here, and removed.
export TMPDIR=$work/tmp
publish() { bash "$src/packaging/vendor-repos.sh" "$@"; }

# verify OUT FINGERPRINT: both repositories signed by that key, as published beside them.
verify() {
    local out=$1 fpr=$2 apt=$1/apt rpm=$1/rpm field value
    local keyring=$apt/qvr-provision-tool-archive-keyring.pgp
    for field in "Origin: QVR provisioning tool developers" "Label: qvr-provision-tool" "Suite: stable" \
        "Codename: stable" "Components: main" "Architectures: amd64"; do
        value=$(grep "^${field%%:*}: " "$apt/dists/stable/Release" || true)
        [ "$value" = "$field" ] || fail "$out: Release has '$value', not '$field'"
    done
    signed_by() { gpgv --status-fd 1 --keyring "$keyring" "$@" 2>/dev/null | awk '$2 == "VALIDSIG" { print $3 }'; }
    [ "$(signed_by "$apt/dists/stable/InRelease")" = "$fpr" ] || fail "$out: InRelease is not signed by $fpr"
    [ "$(signed_by "$apt/dists/stable/Release.gpg" "$apt/dists/stable/Release")" = "$fpr" ] ||
        fail "$out: Release.gpg is not a signature of Release by $fpr"
    [ "$(signed_by "$rpm/repodata/repomd.xml.asc" "$rpm/repodata/repomd.xml")" = "$fpr" ] ||
        fail "$out: repomd.xml.asc is not a signature of repomd.xml by $fpr"
    grep -q -e '-----BEGIN PGP SIGNATURE-----' "$rpm/repodata/repomd.xml.asc" ||
        fail "$out: repomd.xml.asc is not armored"
    local packages
    packages=$(awk '/^Package: / { p = $2 } /^Version: / { print p, $2 }' "$apt/dists/stable/main/binary-amd64/Packages" | sort)
    [ "$packages" = "qvr-provision-tool 1.0.0-1
qvr-provision-tool-ansible 1.0.0-1
qvr-provision-tool-archive-keyring 2026.12.18" ] || fail "$out: the apt repository holds '$packages'"
    # The keyring package holds the very key that the repository is signed with.
    local keyring_deb=$apt/pool/main/q/qvr-provision-tool-archive-keyring/qvr-provision-tool-archive-keyring_2026.12.18_all.deb
    dpkg-deb --fsys-tarfile "$keyring_deb" | tar -xOf - ./usr/share/keyrings/qvr-provision-tool-archive-keyring.pgp |
        cmp -s - "$keyring" || fail "$out: the keyring package does not hold the published key"
    # Every rpm is signed by the key, as rpm checks it with the key that the repository publishes.
    local db=$work/rpmdb-${out##*/} file
    rpm --dbpath "$db" --initdb
    rpm --dbpath "$db" --import "$rpm/RPM-GPG-KEY-qvr-provision-tool"
    for file in "$rpm"/*.rpm; do
        rpm --dbpath "$db" --checksig "$file" | grep -q ': digests signatures OK$' ||
            fail "$file: $(rpm --dbpath "$db" -Kv "$file" 2>&1)"
    done
    [ "$(cd "$rpm" && printf '%s\n' *.rpm)" = "qvr-provision-tool-1.0.0-1.x86_64.rpm
qvr-provision-tool-ansible-1.0.0-1.noarch.rpm
qvr-provision-tool-release-2026.12.18-1.noarch.rpm" ] || fail "$out: the rpm repository holds $(ls "$rpm")"
    # The repository's rpm: the .repo that the repository publishes, and the key under /etc/pki/rpm-gpg/.
    local release=$work/release-${out##*/}
    mkdir -p "$release"
    rpm2archive - <"$rpm/qvr-provision-tool-release-2026.12.18-1.noarch.rpm" | tar -C "$release" -xzf -
    cmp -s "$release/etc/yum.repos.d/qvr-provision-tool.repo" "$rpm/qvr-provision-tool.repo" ||
        fail "$out: the release rpm's .repo is not the published one"
    cmp -s "$release/etc/pki/rpm-gpg/RPM-GPG-KEY-qvr-provision-tool" "$rpm/RPM-GPG-KEY-qvr-provision-tool" ||
        fail "$out: the release rpm's key is not the published one"
    for setting in gpgcheck=1 repo_gpgcheck=1 skip_if_unavailable=False "baseurl=$3/rpm" \
        gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-qvr-provision-tool; do
        grep -q -x -e "$setting" "$rpm/qvr-provision-tool.repo" || fail "$out: the .repo has no $setting"
    done
    [ -z "$(ls -A "$TMPDIR")" ] || fail "a run left $(ls -A "$TMPDIR") in its temporary folder"
    [ -z "$(find "$out" -maxdepth 1 -name '.vendor-repos.*')" ] || fail "$out: a run left its staging folder"
}
key_of() { GNUPGHOME=$1 gpg --batch --with-colons --list-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }'; }
newkey() { # home uid [gpg option...]
    local home=$1 uid=$2
    shift 2
    [ -d "$home" ] || mkdir -m 0700 "$home"
    GNUPGHOME=$home gpg --batch --quiet --pinentry-mode loopback --passphrase '' "$@" \
        --quick-gen-key "$uid" ed25519 sign 1d 2>/dev/null
}

# A throwaway key, the packages built here from the commit checked out. Its fingerprint is only
# in what the run says.
said=$(env -u QVR_SIGNING_KEY DEB_BUILD_OPTIONS=nocheck QVR_REPO_URL=https://repo.example.net/qvr \
    bash "$src/packaging/vendor-repos.sh" "$work/throwaway") || fail "the throwaway run exited $?"
fpr=$(echo "$said" | sed -n 's/.*signed by \([0-9A-F]\{40\}\) (a throwaway key)$/\1/p')
[ -n "$fpr" ] || fail "the throwaway run said '$said'"
verify "$work/throwaway" "$fpr" https://repo.example.net/qvr
# The key, named, from the caller's GnuPG home.
home=$work/gnupg
newkey "$home" 'Vendor signing key <vendor@example.com>'
named=$(key_of "$home")
GNUPGHOME=$home QVR_SIGNING_KEY=vendor@example.com QVR_REPO_URL=file:///srv/qvr \
    publish "$work/named" "$deb" "$ansible_deb" "$rpm" "$ansible_rpm" >/dev/null || fail "the named key's run exited $?"
verify "$work/named" "$named" file:///srv/qvr
[ -z "$fpr" ] || ! GNUPGHOME=$home gpg --batch --list-keys "$fpr" >/dev/null 2>&1 ||
    fail "the throwaway key reached the caller's GnuPG home"

# Keys and packages that a run cannot use. Each row: a name, the GnuPG home, QVR_SIGNING_KEY,
# the packages, and how the message on standard error begins; status 2, and the named key's
# repositories as they were.
newkey "$work/expired" 'Expired key <expired@example.com>' --faked-system-time 20200101T000000
expired=$(key_of "$work/expired")
mkdir -m 0700 "$work/public-only"
GNUPGHOME=$home gpg --batch --export "$named" | GNUPGHOME=$work/public-only gpg --batch --quiet --import
cp -a "$home" "$work/two-keys"
newkey "$work/two-keys" 'Vendor signing key, another <vendor@example.com>'
echo "not a package" >"$work/notes.txt"
cp "$rpm" "$work/tool.src.rpm"
cp "$deb" "$work/broken.deb" && truncate -s 100 "$work/broken.deb"
cp "$rpm" "$work/broken.rpm" && truncate -s 100 "$work/broken.rpm"
me=vendor-repos.sh
rows=(
    "unknown key|$home|nobody@example.com|$deb|$me: QVR_SIGNING_KEY=nobody@example.com: no key of that name in the GnuPG home $home"
    "public part only|$work/public-only|$named|$deb|$me: QVR_SIGNING_KEY=$named: the GnuPG home $work/public-only has its public part only; signing needs its secret part"
    "expired key|$work/expired|expired@example.com|$deb|$me: QVR_SIGNING_KEY=expired@example.com ($expired) cannot sign here: gpg: "
    "two keys of one name|$work/two-keys|vendor@example.com|$deb|$me: QVR_SIGNING_KEY=vendor@example.com names 2 keys in the GnuPG home $work/two-keys: name one by its fingerprint"
    "not a package|$home|$named|$work/notes.txt|$me: $work/notes.txt: neither a .deb nor an .rpm"
    "a broken .deb|$home|$named|$work/broken.deb|$me: $work/broken.deb: not a Debian package (dpkg-deb: error: "
    "a broken .rpm|$home|$named|$work/broken.rpm|$me: $work/broken.rpm: not an rpm ("
    "no such file|$home|$named|$work/gone.rpm|$me: $work/gone.rpm: no such file"
    "a source rpm|$home|$named|$work/tool.src.rpm|$me: $work/tool.src.rpm: a source rpm; the repository is of binary packages"
)
before=$(cd "$work/named" && find . -type f -exec sha256sum {} + | sort)
for row in "${rows[@]}"; do
    IFS='|' read -r name row_home key package message <<<"$row"
    got=0
    err=$(GNUPGHOME=$row_home QVR_SIGNING_KEY=$key publish "$work/named" "$package" 2>&1 >"$work/stdout") || got=$?
    if [ "$got" != 2 ] || [ "${err#"$message"}" = "$err" ] || [ "$(echo "$err" | wc -l)" != 1 ] ||
        [ -s "$work/stdout" ]; then
        fail "$name: status $got, standard output '$(cat "$work/stdout")', standard error '$err', not 2 and one line beginning '$message'"
    else
        echo "refused: $name: $err"
    fi
done
[ "$(cd "$work/named" && find . -type f -exec sha256sum {} + | sort)" = "$before" ] ||
    fail "a refused run changed the repositories"
for home in "$home" "$work/expired" "$work/public-only" "$work/two-keys"; do
    gpgconf --homedir "$home" --kill all 2>/dev/null || true
done
[ "$status" = 0 ] && echo "both repositories published and signed, with a throwaway key and with a named one"
exit "$status"
