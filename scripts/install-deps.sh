#!/usr/bin/env bash
# Installs the Debian 12 packages Q-LUME needs, and says which ones it installs.
#   scripts/install-deps.sh demo   what building the plug-in and rendering the demo needs
#   scripts/install-deps.sh packages  the demo's, and what making the Debian packages needs
#   scripts/install-deps.sh test   everything: cross compilers, qemu, test and tool libraries, the
#                                  tool's libraries for arm64 and armhf (Debian multiarch) and the
#                                  packaging tools
set -euo pipefail
profile=${1:-test}

demo_packages=(cmake ninja-build g++-12 python3 pkg-config libsndfile1-dev libfftw3-dev libcairo2-dev
               nlohmann-json3-dev libsoxr-dev libjack-jackd2-dev libboost-dev libebur128-dev liblilv-dev
               libserd-dev  # the factory bank's generator (base64 of the LV2 presets' state)
               lv2-dev)  # the LV2 binding's headers
# Making the Debian packages: dpkg-shlibdeps (dpkg-dev), the manual page
# (help2man), and file, which CPack's Debian generator runs on every file.
package_packages=(dpkg-dev help2man file)
test_packages=("${demo_packages[@]}" "${package_packages[@]}" locales g++-12-aarch64-linux-gnu g++-12-arm-linux-gnueabihf
               libc6-dev-arm64-cross libc6-dev-armhf-cross qemu-user binutils binutils-aarch64-linux-gnu
               binutils-arm-linux-gnueabihf googletest libbenchmark-dev amsynth abcmidi python3-mido valgrind clang
               libclang-rt-14-dev sox dragonfly-reverb-vst dpf-plugins-vst zynaddsubfx-vst dpkg-dev help2man lintian
               clang-format-14 jackd2 chromium python3-websocket debootstrap
               sordi  # the factory bank's LV2 preset check (its loudness test uses the tool's libebur128-dev)
               llvm-14 linux-perf  # the benchmark scripts: llvm-mca-14 (mca-cycles.sh), perf (x86-baseline.sh --check)
               slurm-wlm munge  # the one-machine Slurm test of qlume batch (tests/tool/slurm)
               liblilv-dev lilv-utils jalv  # the LV2 tests: lilv, lv2info, jalv (lv2_validate checks with sordi)
               # Debian's LV2 plug-ins the LV2 host is tested against
               mda-lv2 x42-plugins lsp-plugins-lv2 dragonfly-reverb-lv2 synthv1-lv2)
# The libraries the qlume tool links, for the ARM tool builds (arch-independent
# header-only ones such as nlohmann-json3-dev are shared with the native build).
cross_arches=(arm64 armhf)
cross_libraries=(libsndfile1-dev libcairo2-dev libfftw3-dev libsoxr-dev libjack-jackd2-dev libserd-dev libebur128-dev
                 liblilv-dev)
cross_packages=()
for arch in "${cross_arches[@]}"; do
  for library in "${cross_libraries[@]}"; do cross_packages+=("$library:$arch"); done
done
# Debian's Ardour brings the VST scanner a real host uses to index plug-ins.
scanner_packages=(ardour)

case "$profile" in
  demo) wanted=("${demo_packages[@]}") ;;
  packages) wanted=("${demo_packages[@]}" "${package_packages[@]}") ;;
  test) wanted=("${test_packages[@]}" "${scanner_packages[@]}" "${cross_packages[@]}") ;;
  *) echo "usage: $0 demo|packages|test" >&2; exit 2 ;;
esac

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  sudo=(false)  # said below, once it is known that something is to be installed
fi
export DEBIAN_FRONTEND=noninteractive
need_root() {
  if [ "${sudo[*]}" = false ]; then
    echo "install-deps: $1, which needs root, and sudo is not installed: run this as root" \
      "(su -c '$0 $profile'), or as root install sudo and add yourself to the sudo group (adduser $(id -un) sudo)" >&2
    exit 1
  fi
}

# Foreign architectures for the multiarch libraries, added once: dpkg keeps the
# list, so a second run finds them there and adds nothing.
added_arch=no
if [ "$profile" = test ]; then
  for arch in "${cross_arches[@]}"; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      need_root "the Debian architecture $arch is to be added"
      echo "install-deps: adding the Debian architecture $arch (dpkg --add-architecture)"
      "${sudo[@]}" dpkg --add-architecture "$arch"
      added_arch=yes
    fi
  done
fi

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ] && [ "$added_arch" = no ]; then
  echo "install-deps: all ${#wanted[@]} packages for '$profile' are already installed"
  exit 0
fi

need_root "the packages ${missing[*]} are missing"
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing with apt-get: ${missing[*]}"
else
  echo "install-deps: reading the package lists of the added architectures"
fi
# Waits for another apt-get or dpkg instead of failing at once on its lock.
apt=(apt-get -o DPkg::Lock::Timeout=600)
"${sudo[@]}" "${apt[@]}" update -qq
[ ${#missing[@]} -eq 0 ] || "${sudo[@]}" "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
