#!/usr/bin/env bash
# Builds the host's Linux downloads into dist/ and signs them:
#   dist/Parlowind-Setup-{version}.run         per-user installer (signature inside)
#   dist/parlowind-{version}-linux-x86_64.zip  portable archive
#   dist/parlowind-{version}-linux-x86_64.zip.sig  its detached signature (64 bytes)
#   dist/publisher.pub.pem                     the public key that checks both
#
#   scripts/make-dist.sh --key publisher.pem [--version V] [--build-dir DIR] [--program FILE] [--out DIR]
#
# --key      the publisher's Ed25519 private key (openssl genpkey -algorithm ed25519 -out publisher.pem)
# --version  the program's version: built into the host and the installer, and in the names;
#            default: the project's version
# --build-dir  release build folder; default build/rel. It is configured with the version and
#            the public half of the key, so the host built there accepts the installers signed here.
# --program  package this host program instead of building one (built with the same version)
# --out      output folder; default dist/ in the repository
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
key="" version="" build_dir="$root/build/rel" program="" out="$root/dist"
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --program) program="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "make-dist: unknown argument: $1" >&2; exit 2 ;;
  esac
done

die() { echo "make-dist: $*" >&2; exit 1; }
[ -n "$key" ] || die "--key is required (the publisher's Ed25519 private key)"
[ -f "$key" ] || die "no such key file: $key"
openssl pkey -in "$key" -noout -text 2>/dev/null | grep -q '^ED25519 Private-Key' || die "$key is not an Ed25519 private key"
if [ -z "$version" ]; then
  version="$(sed -n 's/^project(parlowind VERSION \([^ )]*\).*/\1/p' "$root/CMakeLists.txt")"
fi
# The version goes into file names and into the installer's script.
[[ "$version" =~ ^[A-Za-z0-9][A-Za-z0-9._+~-]*$ ]] || die "unusable version: '$version'"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ -z "$program" ]; then
  mkdir -p "$build_dir"
  openssl pkey -in "$key" -pubout -out "$build_dir/publisher-key.pem"
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARLOWIND_TESTS=OFF -DPARLOWIND_BENCH=OFF \
    -DPARLOWIND_VERSION="$version" -DPARLOWIND_PUBLISHER_KEY="$build_dir/publisher-key.pem" >/dev/null
  cmake --build "$build_dir" --target parlowind_host
  program="$build_dir/bin/parlowind_host"
fi
[ -f "$program" ] || die "no host program: $program"

# The program's files, as both downloads carry them.
mkdir -p "$work/tree/parlowind"
install -m 0755 "$program" "$work/tree/parlowind/parlowind_host"
printf '%s\n' "$version" >"$work/tree/parlowind/VERSION"
[ -f "$root/THIRD_PARTY_NOTICES.md" ] && install -m 0644 "$root/THIRD_PARTY_NOTICES.md" "$work/tree/parlowind/"

sign() {  # file -> 64-byte Ed25519 signature of the whole file on stdout
  openssl pkeyutl -sign -inkey "$key" -rawin -in "$1"
}

mkdir -p "$out"

# The public key goes beside the downloads, for anyone to check them with.
openssl pkey -in "$key" -pubout -out "$work/publisher.pub.pem"

# Portable archive: unpack anywhere and run parlowind/parlowind_host.
zip_name="parlowind-$version-linux-x86_64.zip"
(cd "$work/tree" && zip -q -r -X "$work/$zip_name" parlowind)
sign "$work/$zip_name" >"$work/$zip_name.sig"

# Installer: script + payload, then the signature over both and the trailer's mark.
tar -C "$work/tree" --owner=0 --group=0 --numeric-owner -czf "$work/payload.tar.gz" parlowind
payload_bytes="$(stat -c %s "$work/payload.tar.gz")"
payload_sha="$(sha256sum "$work/payload.tar.gz" | cut -d' ' -f1)"
fill_header() {  # header bytes -> script with every placeholder filled (fixed widths)
  sed -e "s/@VERSION@/$version/g" -e "s/@PAYLOAD_SHA256@/$payload_sha/" \
    -e "s/@PAYLOAD_BYTES@/$(printf '%-12s' "$payload_bytes")/" \
    -e "s/@HEADER_BYTES@/$(printf '%-12s' "$1")/" "$root/scripts/installer-header.sh"
}
header_bytes="$(fill_header 0 | wc -c)"
setup_name="Parlowind-Setup-$version.run"
fill_header "$header_bytes" >"$work/$setup_name"
[ "$(stat -c %s "$work/$setup_name")" -eq "$header_bytes" ] || die "installer header size changed"
cat "$work/payload.tar.gz" >>"$work/$setup_name"
sign "$work/$setup_name" >"$work/signature"
[ "$(stat -c %s "$work/signature")" -eq 64 ] || die "signing failed"
cat "$work/signature" >>"$work/$setup_name"
printf 'PWSETUP-ED25519\n' >>"$work/$setup_name"
chmod 0755 "$work/$setup_name"

# Renamed into place last, so the server never offers a half-written file.
for f in publisher.pub.pem "$zip_name" "$zip_name.sig" "$setup_name"; do
  cp "$work/$f" "$out/.$f.tmp"
  mv "$out/.$f.tmp" "$out/$f"
done
echo "$out/$setup_name"
echo "$out/$zip_name"
echo "$out/publisher.pub.pem"
