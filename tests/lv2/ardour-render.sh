#!/usr/bin/env bash
# Runs ardour-session.lua in Debian's Ardour headless (ardour7-lua) with a
# private configuration that unhides the Dummy back end, a private home and
# an LV2 path holding only the bundle under test.
#   ardour-render.sh BUNDLE_DIR
set -euo pipefail
bundle=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
command -v ardour7-lua >/dev/null || { echo "ardour7-lua not found (Debian's ardour)" >&2; exit 1; }
dir=$(mktemp -d /tmp/qlume-lv2-ardour-XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/config/ardour7" "$dir/home" "$dir/lv2"
cat >"$dir/config/ardour7/config" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
  </Config>
</Ardour>
XML
ln -s "$bundle" "$dir/lv2/qlume.lv2"
status=0
env HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" LV2_PATH="$dir/lv2" \
  SESSION_DIR="$dir/session" timeout 300 ardour7-lua "$here/ardour-session.lua" >"$dir/log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || ! grep -q '^ardour: the reopened session renders the same$' "$dir/log"; then
  cat "$dir/log"
  echo "ardour-render: failed (exit status $status)" >&2
  exit 1
fi
grep -E '^(render|ardour)' "$dir/log"
