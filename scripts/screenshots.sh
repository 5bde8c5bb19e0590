#!/usr/bin/env bash
# Renders every screen of the panel in its main states to PNG files under Xvfb.
# Usage: scripts/screenshots.sh BUILD_DIR   (pictures go to BUILD_DIR/screenshots)
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
cmake --build "$build" --target kr_screenshots >/dev/null
out="$build/screenshots"
rm -rf "$out"
mkdir -p "$out"

# A private home and runtime folder: the tool never touches the user's settings.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"

HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" \
  "$build/tests/ui/kr_screenshots" "$out"
echo "screenshots written to $out"
