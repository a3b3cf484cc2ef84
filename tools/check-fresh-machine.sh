#!/usr/bin/env bash
# Checks the README's two commands on a clean Debian system: builds one with debootstrap
# (minbase) in a directory, installs only `make` and `git` in it, clones this repository's
# commit into it and runs `make run` (headless: it ends after its screenshot) and `make test`
# there, each in a PID namespace of its own, and prints how long each took.
#   tools/check-fresh-machine.sh RELEASE [DIR]
#     RELEASE      bookworm or trixie
#     DIR          where the system is built (default /var/tmp/launcher-fresh-RELEASE); it must
#                  not exist yet and lies outside the repository
#   FRESH_COMMIT   the commit to clone (default HEAD of this checkout)
#   FRESH_JOBS     JOBS for both commands (default 4)
#   FRESH_KEEP=1   keeps DIR after a run that passed (one that failed is always kept)
# Needs root, debootstrap and the Debian archive keyring. The clean system gets the host's
# network set-up and nothing else: the apt mirror, the resolver configuration, the trust store
# (as a file of its own that apt, npm, git and curl are told to use, since the system's own
# bundle is rebuilt when ca-certificates is installed there) and the apt, npm and environment
# proxy settings, if any. Everything runs in a private mount namespace, and /proc, /dev and
# /sys are bound into DIR only for the run and unmounted on every way out. The screenshot of
# `make run` is copied to DIR.png. Not part of CI: it takes long.
set -euo pipefail

usage() {
  echo "usage: $0 bookworm|trixie [DIR]" >&2
  exit 2
}
[ $# -ge 1 ] && [ $# -le 2 ] || usage
RELEASE=$1
case "$RELEASE" in bookworm | trixie) ;; *) usage ;; esac
DIR=$(realpath -m "${2:-/var/tmp/launcher-fresh-$RELEASE}")
REPO=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
COMMIT=$(git -C "$REPO" rev-parse --verify "${FRESH_COMMIT:-HEAD}^{commit}")
JOBS=${FRESH_JOBS:-4}

if [ "$(id -u)" -ne 0 ]; then
  echo "$0 needs root (debootstrap, chroot, mounts)" >&2
  exit 1
fi
command -v debootstrap >/dev/null || {
  echo "$0 needs debootstrap (apt-get install debootstrap)" >&2
  exit 1
}
case "$DIR/" in "$REPO"/*)
  echo "$DIR lies inside the repository; choose a directory outside it" >&2
  exit 1
  ;;
esac
if [ -e "$DIR" ]; then
  echo "$DIR exists already; remove it or name another directory" >&2
  exit 1
fi

# A private mount namespace: no mount made below can show on the host, even if this script
# is killed before it unmounts.
if [ -z "${FRESH_IN_NAMESPACE:-}" ]; then
  FRESH_IN_NAMESPACE=1 FRESH_COMMIT=$COMMIT exec unshare --mount --propagation private -- "$0" "$@"
fi

# The host's apt mirror: the first deb source of its own release's main suite, and its
# security archive; from one-line lists and deb822 sources alike.
host_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n -E 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+([^[:space:]]+).*/\2 \3/p' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush() { if (types ~ /(^| )deb( |$)/) { n = split(suites, s, " ");
                              for (i = 1; i <= n; i++) print uris, s[i] } types = uris = suites = "" }
         /^[[:space:]]*$/ { flush(); next }
         /^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0 }
         /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); split($0, u, " "); uris = u[1] }
         /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
         END { flush() }' "$f"
  done
}
HOST_RELEASE=$(. /etc/os-release && echo "$VERSION_CODENAME")
MIRROR=$(host_sources | awk -v r="$HOST_RELEASE" '$2 == r { print $1; exit }')
SECURITY=$(host_sources | awk -v r="$HOST_RELEASE-security" '$2 == r { print $1; exit }')
if [ -z "$MIRROR" ]; then
  echo "no deb source for $HOST_RELEASE in /etc/apt/sources.list*" >&2
  exit 1
fi

mounted=()
cleanup() {
  local status=$?
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" || true
  done
  if [ -d "$DIR" ]; then
    if [ $status -eq 0 ] && [ -z "${FRESH_KEEP:-}" ] && ! findmnt -rn -o TARGET | grep -q "^$DIR\(/\|$\)"; then
      rm -rf --one-file-system "$DIR"
    else
      echo "the clean system stays in $DIR (remove it with: rm -rf --one-file-system $DIR)"
    fi
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

started=$(date +%s)
mkdir -p "$(dirname "$DIR")"
echo "== debootstrap $RELEASE into $DIR from $MIRROR"
debootstrap --variant=minbase "$RELEASE" "$DIR" "$MIRROR" >"$DIR.debootstrap.log" 2>&1 || {
  tail -n 20 "$DIR.debootstrap.log" >&2
  exit 1
}
rm -f "$DIR.debootstrap.log"

# The archive as an installed Debian system has it: the release, its updates and security.
{
  echo "deb $MIRROR $RELEASE main"
  echo "deb $MIRROR $RELEASE-updates main"
  [ -z "$SECURITY" ] || echo "deb $SECURITY $RELEASE-security main"
} >"$DIR/etc/apt/sources.list"

# The host's network set-up.
cp -L /etc/resolv.conf "$DIR/etc/resolv.conf"
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$DIR/etc/hosts"
CA=/etc/ssl/host-ca-certificates.crt
mkdir -p "$DIR$(dirname "$CA")"
cp -L /etc/ssl/certs/ca-certificates.crt "$DIR$CA"
{
  echo "Acquire::https::CAInfo \"$CA\";"
  apt-config dump | grep -E '^Acquire::[a-z]+::Proxy' || true
} >"$DIR/etc/apt/apt.conf.d/90host-network"
{
  echo "cafile=$CA"
  cat "$HOME/.npmrc" /etc/npmrc /usr/etc/npmrc /usr/local/etc/npmrc 2>/dev/null |
    grep -E '^[[:space:]]*(registry|proxy|https-proxy|http-proxy|noproxy)[[:space:]]*=' || true
} >"$DIR/root/.npmrc"
{
  printf '[http]\n\tsslCAInfo = %s\n' "$CA"
  proxy=$(git config --global --get http.proxy 2>/dev/null || true)
  [ -z "$proxy" ] || printf '\tproxy = %s\n' "$proxy"
} >"$DIR/etc/gitconfig"
echo "cacert = $CA" >"$DIR/root/.curlrc"
ENV=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
  DEBIAN_FRONTEND=noninteractive "NODE_EXTRA_CA_CERTS=$CA")
for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  [ -z "${!v:-}" ] || ENV+=("$v=${!v}")
done

# The system's root is a mount point of its own, so that unshare inside it can make its
# mounts private; then the host's /proc, /dev and /sys.
mount --bind "$DIR" "$DIR"
mounted+=("$DIR")
for fs in proc dev sys; do
  mount --rbind "/$fs" "$DIR/$fs"
  mount --make-rslave "$DIR/$fs"
done

in_system() {
  chroot "$DIR" /usr/bin/env -i "${ENV[@]}" /bin/bash -c "$1"
}

echo "== apt-get install make git"
in_system 'apt-get update -qq && apt-get install -y -qq --no-install-recommends make git >/dev/null'

echo "== git clone (commit $COMMIT)"
git clone -q --bare --no-local "$REPO" "$DIR/var/tmp/launcher.git"
git -C "$REPO" push -q "$DIR/var/tmp/launcher.git" "$COMMIT:refs/heads/checked"
in_system 'git clone -q -b checked /var/tmp/launcher.git /root/launcher'
echo "prepared in $(($(date +%s) - started)) s"

# Each command in a PID namespace of its own: the launcher's game check looks at every
# process it can see, and the host's are not this system's.
timed() {
  local what=$1 start status
  echo "== $what"
  start=$(date +%s)
  set +e
  in_system "cd /root/launcher && unshare --pid --fork --mount-proc $what JOBS=$JOBS"
  status=$?
  set -e
  times+=("$what: $(($(date +%s) - start)) s$([ $status -eq 0 ] || echo ", FAILED (exit $status)")")
  return $status
}
times=()
failed=0
timed "make run" || failed=1
if [ -f "$DIR/root/launcher/build-run/screenshot.png" ]; then
  cp "$DIR/root/launcher/build-run/screenshot.png" "$DIR.png"
fi
timed "make test" || failed=1

echo "== $RELEASE, commit $COMMIT"
printf '%s\n' "${times[@]}"
[ ! -f "$DIR.png" ] || echo "screenshot of make run: $DIR.png"
exit $failed
