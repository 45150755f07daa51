#!/usr/bin/env bash
# The main job: builds the plug-in and the qlume tool, and renders the demo song.
# Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh demo
cmake --preset x86_64 -DQLUME_BUILD_TESTS=OFF >/dev/null
cmake --build --preset x86_64 -j "$(nproc)"
echo "built: $(ls build/x86_64/host/qlume-*.so)"
