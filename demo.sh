#!/usr/bin/env bash
# The main job: builds the plug-in and the qlume tool, and renders the demo song
# examples/demo.mid (chords, a bass line and an echoed lead) to demo.wav with its
# picture demo.png, with the rhythmic gate and the ping-pong echo switched on.
# Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh demo
scripts/configure-preset.sh demo x86_64
cmake --build --preset x86_64 -j "$(nproc)" --target qlume_plugin qlume
plugin=$(ls build/x86_64/host/qlume-*.so)
# Six seconds after the last note let the echo and the reverb ring out; without
# --tail the render would go on until the output is exactly zero.
build/x86_64/tools/qlume/qlume render --plugin "$plugin" examples/demo.mid -o demo.wav --picture demo.png \
  --set "depth009=70" --set "pattern=3" --set "rate009=1/16" \
  --set "echo=35" --set "feed=45" --set "time=1/8 D" --set "hall=30" --tail 6
echo "plug-in: $(realpath "$plugin")"
echo "audio:   $(realpath demo.wav)"
echo "picture: $(realpath demo.png)"
