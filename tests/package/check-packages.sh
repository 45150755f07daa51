#!/usr/bin/env bash
# Checks the Debian packages and archives the package target made in each
# build tree given (after `cmake --build --preset <arch> --target package`):
# names from the project's version, control fields, exact contents, ELF files
# of the package's own architecture, the LV2 bundle's Turtle the same as the
# build tree's; unpacked into a scratch root, the amd64
# tool prints its version and renders with the packaged plug-in, which lies on
# libardour 7's Linux VST search path and passes Ardour's VST scanner; the ARM
# tools start under qemu-user with the loader and libraries of the multiarch
# packages they depend on, as on the target; every installed tool renders a
# note to FLAC with its picture through the modules it finds under its
# prefix (/usr/lib/<multiarch>/qlume); lintian finds no error.
#   tests/package/check-packages.sh build/x86_64 [build/aarch64 build/armv7]
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d /tmp/qlume-packages-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "check-packages: FAILED: $*" >&2
  failures=$((failures + 1))
}
expect_equal() {  # what, expected, actual
  if [ "$2" != "$3" ]; then
    fail "$1: expected
$2
got
$3"
  fi
}
package_setting() {  # tree, variable: a setting of the tree's package step
  sed -n "s/^set($2 \"\(.*\)\")$/\1/p" "$1/CPackConfig.cmake"
}
# The regular files a package or archive holds, sorted, without a leading "./".
deb_files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort; }
# Dependency names of a control field, without versions.
dependency_names() { tr ',' '\n' <<<"$1" | sed 's/^ *//; s/[( ].*//; /^$/d' | sort -u | tr '\n' ' '; }

scanner=/usr/lib/ardour7/ardour-vst-scanner
scanner_libraries=/usr/lib/ardour7
all_debs=()
for tree in "$@"; do
  arch=$(package_setting "$tree" CPACK_QLUME_ARCH)
  version=$(package_setting "$tree" CPACK_PACKAGE_VERSION)
  case "$arch" in
    x86_64) debian=amd64 machine="Advanced Micro Devices X86-64" emulator=() multiarch=x86_64-linux-gnu ;;
    aarch64) debian=arm64 machine=AArch64 multiarch=aarch64-linux-gnu
             emulator=(qemu-aarch64 -E LD_LIBRARY_PATH=/usr/lib/aarch64-linux-gnu) ;;
    armv7) debian=armhf machine=ARM multiarch=arm-linux-gnueabihf
           emulator=(qemu-arm -E LD_LIBRARY_PATH=/usr/lib/arm-linux-gnueabihf) ;;
    *) fail "$tree: unknown target '$arch'"; continue ;;
  esac
  echo "check-packages: $tree ($arch, Debian $debian, version $version)"
  packages=$tree/packages
  vst=$packages/qlume-vst_${version}_${debian}.deb
  lv2=$packages/qlume-lv2_${version}_${debian}.deb
  tool=$packages/qlume_${version}_${debian}.deb
  archive=$packages/qlume-${version}-${arch}.tar.gz
  for file in "$vst" "$lv2" "$tool" "$archive"; do
    [ -f "$file" ] || fail "$file was not made"
  done
  [ -f "$vst" ] && [ -f "$lv2" ] && [ -f "$tool" ] && [ -f "$archive" ] || continue
  all_debs+=("$vst" "$lv2" "$tool")

  # Control fields.
  for field in Package:qlume-vst Version:$version Architecture:$debian Section:sound Priority:optional; do
    expect_equal "$vst ${field%%:*}" "${field#*:}" "$(dpkg-deb -f "$vst" "${field%%:*}")"
  done
  for field in Package:qlume-lv2 Version:$version Architecture:$debian Section:sound Priority:optional; do
    expect_equal "$lv2 ${field%%:*}" "${field#*:}" "$(dpkg-deb -f "$lv2" "${field%%:*}")"
  done
  for field in Package:qlume Version:$version Architecture:$debian Recommends:qlume-vst; do
    expect_equal "$tool ${field%%:*}" "${field#*:}" "$(dpkg-deb -f "$tool" "${field%%:*}")"
  done
  # The plug-in needs the C and C++ runtimes only; the tool what it links.
  expect_equal "$vst Depends" "libc6 libgcc-s1 libstdc++6 " "$(dependency_names "$(dpkg-deb -f "$vst" Depends)")"
  expect_equal "$lv2 Depends" "libc6 libgcc-s1 libstdc++6 " "$(dependency_names "$(dpkg-deb -f "$lv2" Depends)")"
  tool_depends=$(dependency_names "$(dpkg-deb -f "$tool" Depends)")
  # (The libraries of the tool's modules, which the tool opens when a command needs one.)
  for library in libc6 libstdc++6 libsndfile1 libsoxr0 libcairo2 libfftw3-single3 libjack-jackd2-0 liblilv-0-0 \
    libebur128-1; do
    [[ " $tool_depends" == *" $library "* ]] || fail "$tool Depends lacks $library: $tool_depends"
  done
  [ -n "$(dpkg-deb -f "$tool" Maintainer)" ] || fail "$tool has no Maintainer"
  [ "$(dpkg-deb -f "$tool" Description | wc -l)" -gt 2 ] || fail "$tool has no long description"

  # Contents.
  bank=$(cd "$tree/presets" && ls index.json ./*.fxp | sed 's|^\./||' | sort)
  [ "$(grep -c '\.fxp$' <<<"$bank")" -ge 64 ] || fail "$tree/presets holds fewer than 64 factory patches"
  expect_equal "$vst contents" "$(sort <<<"usr/lib/vst/qlume-$arch.so
$(sed 's|^|usr/share/qlume/presets/|' <<<"$bank")
usr/share/doc/qlume-vst/changelog.gz
usr/share/doc/qlume-vst/copyright")" "$(deb_files "$vst")"
  # The bundle as the build made it: the library and every Turtle file (the
  # plug-in's, the manifest, the factory presets where the bank is built).
  lv2_files=$( (echo usr/lib/lv2/qlume.lv2/qlume.so
    for ttl in "$tree"/lv2/qlume.lv2/*.ttl; do echo "usr/lib/lv2/qlume.lv2/${ttl##*/}"; done
    printf '%s\n' usr/share/doc/qlume-lv2/changelog.gz usr/share/doc/qlume-lv2/copyright) | sort)
  expect_equal "$lv2 contents" "$lv2_files" "$(deb_files "$lv2")"
  # Beside manifest.ttl and qlume.ttl, one preset per factory patch.
  expect_equal "LV2 presets in $lv2" "$(grep -c '\.fxp$' <<<"$bank")" \
    "$(grep -c '^usr/lib/lv2/qlume.lv2/.*\.ttl$' <<<"$lv2_files" | awk '{print $1 - 2}')"
  modules=$(printf "usr/lib/$multiarch/qlume/qlume-%s.so\n" audiofile loudness lv2 picture play resampler)
  expect_equal "$tool contents" "usr/bin/qlume
$modules
usr/share/doc/qlume/README.md
usr/share/doc/qlume/changelog.gz
usr/share/doc/qlume/commands.md
usr/share/doc/qlume/copyright
usr/share/man/man1/qlume.1.gz" "$(deb_files "$tool")"
  expect_equal "$archive contents" "$( (printf '%s\n' COPYRIGHT README.md qlume-$arch.so
    sed 's|^|presets/|' <<<"$bank"
    sed -n 's|^usr/lib/lv2/||p' <<<"$lv2_files") | sed "s|^|qlume-$version-$arch/|" | sort)" \
    "$(tar tzf "$archive" | grep -v '/$' | sort)"

  # Unpacked: ELF files of the package's own architecture, stripped; the same
  # plug-in in the archive.
  root=$scratch/$debian
  mkdir -p "$root"
  dpkg-deb -x "$vst" "$root"
  dpkg-deb -x "$lv2" "$root"
  dpkg-deb -x "$tool" "$root"
  tar xzf "$archive" -C "$scratch"
  for elf in "$root/usr/lib/vst/qlume-$arch.so" "$root/usr/lib/lv2/qlume.lv2/qlume.so" "$root/usr/bin/qlume" \
    $(sed "s|^|$root/|" <<<"$modules"); do
    expect_equal "$elf machine" "$machine" "$(readelf -h "$elf" | sed -n 's/^ *Machine: *//p')"
    if readelf -S "$elf" | grep -q '\.symtab'; then fail "$elf is not stripped"; fi
  done
  if [ "$arch" = armv7 ] && ! readelf -h "$root/usr/lib/vst/qlume-$arch.so" | grep -q 'hard-float ABI'; then
    fail "the armhf plug-in is not built for the hard-float ABI"
  fi
  cmp -s "$root/usr/lib/vst/qlume-$arch.so" "$scratch/qlume-$version-$arch/qlume-$arch.so" ||
    fail "$archive holds another plug-in than $vst"
  cmp -s "$root/usr/lib/lv2/qlume.lv2/qlume.so" "$scratch/qlume-$version-$arch/qlume.lv2/qlume.so" ||
    fail "$archive holds another LV2 library than $lv2"
  for ttl in "$tree"/lv2/qlume.lv2/*.ttl; do
    cmp -s "$root/usr/lib/lv2/qlume.lv2/${ttl##*/}" "$ttl" || fail "$lv2 holds another ${ttl##*/}"
  done
  zcat "$root/usr/share/man/man1/qlume.1.gz" | grep -q '^\.SH NAME' || fail "qlume.1.gz is no manual page"
  zcat "$root/usr/share/man/man1/qlume.1.gz" | grep -q "qlume $version" || fail "the manual page is not of $version"

  # The installed tool: its version, and the packaged plug-in found by itself
  # (nothing else on the search path; the build tree's plug-in moved aside by
  # giving the tool a HOME and plug-in paths of its own).
  run=(env HOME="$scratch/home" VST_PATH= LXVST_PATH= "${emulator[@]}" "$root/usr/bin/qlume")
  expect_equal "installed qlume --version ($debian)" "qlume $version" "$("${run[@]}" --version 2>&1)"
  info=$("${run[@]}" info 2>&1) || fail "installed qlume info ($debian): $info"
  expect_equal "plug-in the installed tool ($debian) found" "$root/usr/lib/vst/qlume-$arch.so" \
    "$(sed -n '2s/^ *//p' <<<"$info")"
  # The packaged bank, found by the installed tool, byte for byte the built one.
  listed=$("${run[@]}" presets 2>&1) || fail "installed qlume presets ($debian): $listed"
  expect_equal "bank the installed tool ($debian) found" "$(grep -c '\.fxp$' <<<"$bank") patches in $root/usr/share/qlume/presets" \
    "$(tail -n 1 <<<"$listed")"
  diff -r -x lv2 "$tree/presets" "$root/usr/share/qlume/presets" >/dev/null || fail "$vst holds another bank than $tree/presets"
  # The tool's modules, found under its prefix: a FLAC file and its picture.
  if ! out=$("${run[@]}" render --note 60:100:0.2 --length 0.5 -o "$scratch/note-$debian.flac" \
    --picture "$scratch/note-$debian.png" 2>&1); then
    fail "installed qlume render to FLAC with a picture ($debian): $out"
  fi
  [ -s "$scratch/note-$debian.flac" ] && [ -s "$scratch/note-$debian.png" ] ||
    fail "installed qlume render ($debian) wrote no FLAC file or picture"

  if [ "$debian" = amd64 ]; then
    if ! out=$("${run[@]}" render "$source_dir/examples/demo.mid" -o "$scratch/demo.wav" --tail 0.5 2>&1); then
      fail "installed qlume render: $out"
    fi
    [ -s "$scratch/demo.wav" ] || fail "installed qlume render wrote no audio"

    # The install folder is one of libardour 7's built-in Linux VST folders.
    vst_dir=/usr/lib/vst
    lxvst_path=$(strings -n 8 "$scanner_libraries/libardour.so" | grep -m1 '^/.*lxvst.*:' || true)
    if [ -z "$lxvst_path" ]; then
      fail "no Linux VST search path found in $scanner_libraries/libardour.so"
    elif ! tr ':' '\n' <<<"$lxvst_path" | grep -qx "$vst_dir"; then
      fail "$vst_dir is not on libardour's Linux VST search path $lxvst_path"
    fi
    # Ardour's scanner indexes the installed file.
    mkdir -p "$scratch/scan/home" "$scratch/scan/cache"
    if ! env HOME="$scratch/scan/home" XDG_CACHE_HOME="$scratch/scan/cache" LD_LIBRARY_PATH=$scanner_libraries \
      "$scanner" "$root$vst_dir/qlume-$arch.so" >"$scratch/scan/log" 2>&1; then
      fail "$scanner on the installed plug-in: $(cat "$scratch/scan/log")"
    fi
    index=$(find "$scratch/scan/cache" -name '*.v2i' -print -quit)
    if [ -z "$index" ] || ! grep -q 'name="Q-LUME"' "$index"; then
      fail "$scanner wrote no index of Q-LUME: $(cat "$scratch/scan/log")"
    fi
  fi
done

if [ ${#all_debs[@]} -gt 0 ]; then
  echo "check-packages: lintian ${all_debs[*]##*/}"
  status=0
  report=$(lintian --fail-on error "${all_debs[@]}" 2>&1) || status=$?
  grep -v '^running with root privileges' <<<"$report" || true
  [ "$status" -eq 0 ] || fail "lintian found errors in the packages"
fi
if [ "$failures" -gt 0 ]; then
  echo "check-packages: $failures failures" >&2
  exit 1
fi
echo "check-packages: passed"
