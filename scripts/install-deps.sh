#!/usr/bin/env bash
# Installs the Debian 12 packages Q-LUME needs, and says which ones it installs.
#   scripts/install-deps.sh demo   what building the plug-in and rendering the demo needs
#   scripts/install-deps.sh test   everything: cross compilers, qemu, test and tool libraries
set -euo pipefail
profile=${1:-test}

demo_packages=(cmake ninja-build g++-12 python3 pkg-config libsndfile1-dev libfftw3-dev libcairo2-dev
               nlohmann-json3-dev libsoxr-dev libjack-jackd2-dev libboost-dev)
test_packages=("${demo_packages[@]}" g++-12-aarch64-linux-gnu g++-12-arm-linux-gnueabihf
               libc6-dev-arm64-cross libc6-dev-armhf-cross qemu-user binutils binutils-aarch64-linux-gnu
               binutils-arm-linux-gnueabihf googletest libbenchmark-dev amsynth abcmidi python3-mido valgrind clang
               libclang-rt-14-dev sox dragonfly-reverb-vst dpf-plugins-vst jackd2 chromium python3-websocket)
# Debian's Ardour brings the VST scanner a real host uses to index plug-ins.
scanner_packages=(ardour)

case "$profile" in
  demo) wanted=("${demo_packages[@]}") ;;
  test) wanted=("${test_packages[@]}" "${scanner_packages[@]}") ;;
  *) echo "usage: $0 demo|test" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#wanted[@]} packages for '$profile' are already installed"
  exit 0
fi

echo "install-deps: installing with apt-get: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
