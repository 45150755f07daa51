#!/usr/bin/env bash
# Checks the README's promise that both commands work on a freshly installed
# Debian 12, in a way packages left on the developer's machine cannot fool:
# in a fresh Debian 12 root (debootstrap minbase) a clone of this tree's
# committed HEAD runs ./demo.sh alone and must render the demo, the Packages
# step's install step must let it make the x86_64 packages; then the test
# command's install step alone (scripts/install-deps.sh test) must install
# everything the test configuration needs, and that configuration must
# configure for every target. The whole suite does not run again in the root.
#
# The minbase root is made once and kept, with the downloaded .deb files, in
# a cache outside the source tree (default /var/cache/qlume-fresh-root, or
# QLUME_FRESH_CACHE), so later runs and clean clones reuse both; each run works
# on a throw-away overlay of the cached root. proc, /dev and a tmpfs /dev/shm
# are mounted in a private mount namespace and unmounted at the end, whatever
# happens. Needs root (debootstrap, chroot, mounts).
#   scripts/check-fresh-machine.sh            run the check
#   QLUME_FRESH_CPUS=N                        build with N processors (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
source_tree=$PWD

if [ "$(id -u)" -ne 0 ]; then
  echo "check-fresh-machine: needs root (debootstrap, chroot and mounts): run it as root, e.g. 'su -c $0'" >&2
  exit 2
fi
for tool in debootstrap unshare chroot flock git; do
  command -v "$tool" >/dev/null || {
    echo "check-fresh-machine: '$tool' is missing (apt-get install debootstrap util-linux coreutils git)" >&2
    exit 2
  }
done

cache=${QLUME_FRESH_CACHE:-/var/cache/qlume-fresh-root}
# A few processors: the check runs beside the test command's own builds.
cpus=${QLUME_FRESH_CPUS:-4}
[ "$cpus" -le "$(nproc)" ] || cpus=$(nproc)
mirror=http://deb.debian.org/debian
suite=bookworm

# Inside a private mount namespace every mount below vanishes with the
# process, even when it is killed; the trap unmounts them in order anyway.
if [ "${QLUME_FRESH_INSIDE:-}" != 1 ]; then
  exec unshare --mount --propagation private env QLUME_FRESH_INSIDE=1 "$0" "$@"
fi

mkdir -p "$cache/archives/partial"
# One check at a time on a machine: they share the cached root and the
# downloaded packages, which apt locks.
exec 9>"$cache/lock"
if ! flock -n 9; then
  echo "check-fresh-machine: waiting for another check to finish ($cache/lock)"
  flock 9
fi
base=$cache/base
if [ ! -x "$base/usr/bin/apt-get" ]; then
  echo "check-fresh-machine: making the cached Debian 12 minbase root in $base (once)"
  rm -rf "$base.new"
  debootstrap --variant=minbase --cache-dir="$cache/archives" "$suite" "$base.new" "$mirror"
  # The updates and security suites, as a freshly installed Debian 12 has them.
  cat >"$base.new/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb http://deb.debian.org/debian-security $suite-security main
EOF
  mv "$base.new" "$base"
fi

work=$(mktemp -d /var/tmp/qlume-fresh.XXXXXX)
root=$work/root
mounts=()
cleanup() {
  local status=$?
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT INT TERM
mount_at() {  # mount_at TARGET mount-arguments...
  local target=$1
  shift
  mount "$@" "$target"
  mounts+=("$target")
}

mkdir -p "$root" "$work/upper" "$work/overlay-work"
if mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/overlay-work" "$root" 2>/dev/null; then
  mounts+=("$root")
else
  echo "check-fresh-machine: no overlay file system here; copying the cached root instead"
  cp -a "$base/." "$root/"
fi
mount_at "$root/proc" -t proc proc
mount_at "$root/dev" --rbind /dev
mount --make-rslave "$root/dev"
mount_at "$root/dev/shm" -t tmpfs -o size=1g,mode=1777 tmpfs
mkdir -p "$root/var/cache/apt/archives"
mount_at "$root/var/cache/apt/archives" --bind "$cache/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The committed tree, as a clean clone a new user would have.
commit=$(git -C "$source_tree" rev-parse HEAD)
git clone --quiet --no-hardlinks "$source_tree" "$root/root/qlume"
git -C "$root/root/qlume" checkout --quiet --detach "$commit"
echo "check-fresh-machine: checking commit $commit in a fresh Debian 12 root"

in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive taskset -c "0-$((cpus - 1))" /bin/bash -c "cd /root/qlume && $1" 9>&-
}

echo "== fresh root: ./demo.sh alone"
in_root ./demo.sh
for file in demo.wav demo.png; do
  [ -s "$root/root/qlume/$file" ] || {
    echo "check-fresh-machine: ./demo.sh did not write $file" >&2
    exit 1
  }
done
echo "== fresh root: the Packages step after the demo: its install step, then the x86_64 packages"
in_root "scripts/install-deps.sh packages && scripts/configure-preset.sh demo x86_64 && cmake --build --preset x86_64 -j $cpus --target package"
ls "$root/root/qlume/build/x86_64/packages/"qlume_*.deb "$root/root/qlume/build/x86_64/packages/"qlume-vst_*.deb >/dev/null
echo "== fresh root: the test command's install step alone, then the test configuration"
in_root "scripts/install-deps.sh test && for p in x86_64 aarch64 armv7 x86_64-asan x86_64-tsan fuzz; do scripts/configure-preset.sh test \$p; done"
echo "check-fresh-machine: the demo renders and the test configuration configures on a fresh Debian 12"
