#!/usr/bin/env bash
# When CMake cannot find what the build needs, the configure step must name
# the Debian package to install: a CMake package, pkg-config modules (with the
# architecture of a cross build) and a program, each in a scratch project.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
scratch=$(mktemp -d /tmp/qlume-missing-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

check() {  # check NAME CMAKE-LINES EXPECTED-TEXT
  local name=$1 lines=$2 expected=$3
  mkdir -p "$scratch/$name"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(%s NONE)\ninclude(%s/cmake/Requirements.cmake)\n%s\n' \
    "$name" "$source_dir" "$lines" >"$scratch/$name/CMakeLists.txt"
  if output=$(cmake -S "$scratch/$name" -B "$scratch/$name/build" 2>&1); then
    echo "missing-package: $name: configured although something is missing" >&2
    exit 1
  fi
  if ! grep -qF "$expected" <<<"$(tr -s ' \n' ' ' <<<"$output")"; then
    echo "missing-package: $name: the message does not say '$expected':" >&2
    echo "$output" >&2
    exit 1
  fi
  echo "missing-package: $name: names $expected"
}
check package 'qlume_require_package(QlumeNoSuchThing DEBIAN libqlume-no-such-thing-dev)' \
  'install the Debian package(s) libqlume-no-such-thing-dev'
check modules 'qlume_require_modules(DEPS zlib=zlib1g-dev qlume-no-such-module=libqlume-no-such-module-dev)' \
  'install the Debian package(s) libqlume-no-such-module-dev '
check program 'qlume_require_program(QLUME_NO_SUCH qlume-no-such-program DEBIAN qlume-no-such-tools)' \
  'install the Debian package(s) qlume-no-such-tools'
echo "missing-package: passed"
