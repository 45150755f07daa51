#!/usr/bin/env bash
# The bundle as Debian's LV2 tools see it: lv2_validate finds no error in its
# Turtle (it always names a file Debian leaves out as "Skipping": the exit
# status and the error count decide), and lv2ls/lv2info, on a private LV2
# path, list the plug-in as an instrument with its 71 ports.
#   check-bundle.sh BUNDLE_DIR
set -euo pipefail
bundle=$1
[ -f "$bundle/manifest.ttl" ] && [ -f "$bundle/qlume.ttl" ] || { echo "no bundle at $bundle" >&2; exit 1; }
dir=$(mktemp -d /tmp/qlume-lv2-check-XXXXXX)
trap 'rm -rf "$dir"' EXIT

lv2_validate "$bundle"/*.ttl >"$dir/validate.log" 2>&1 || { cat "$dir/validate.log"; echo "lv2_validate failed" >&2; exit 1; }
grep -q '^Found 0 errors' "$dir/validate.log" || { cat "$dir/validate.log"; echo "lv2_validate found errors" >&2; exit 1; }

mkdir "$dir/path"
ln -s "$(cd "$bundle" && pwd)" "$dir/path/qlume.lv2"
ln -s /usr/lib/lv2/core.lv2 "$dir/path/core.lv2"
export LV2_PATH=$dir/path
[ "$(lv2ls)" = "urn:qlume:synth" ] || { lv2ls; echo "lv2ls does not list urn:qlume:synth alone" >&2; exit 1; }
lv2info urn:qlume:synth >"$dir/info.txt" 2>&1
fail() { cat "$dir/info.txt"; echo "lv2info: $1" >&2; exit 1; }
grep -q 'Class: *Instrument Plugin' "$dir/info.txt" || fail "not an instrument"
grep -q 'Required Features: *http://lv2plug.in/ns/ext/urid#map' "$dir/info.txt" || fail "urid:map not required"
ports=$(grep -c '^	Port [0-9]*:' "$dir/info.txt")
[ "$ports" -eq 71 ] || fail "$ports ports, not 71"
for symbol in control notify out_l out_r osc1wave cutoff foldmotion shape1_named shape3_named; do
  grep -q "Symbol: *$symbol\$" "$dir/info.txt" || fail "no port $symbol"
done
! grep -q 'Symbol: *perf_octave$' "$dir/info.txt" || fail "a patch parameter has a port"
echo "lv2_validate: 0 errors; lv2info: Q-LUME, an instrument with $ports ports"
