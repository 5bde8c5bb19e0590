#!/usr/bin/env bash
# Builds the Debian package from a finished build tree, unpacks it into a temporary root
# and checks what it holds and that the program in it starts.
# Usage: check_package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)
echo "package: $(basename "$deb")"

fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; else echo "ok: $1"; fi; }

listing=$(dpkg-deb -c "$deb")
for f in ./usr/bin/kestrune \
         ./usr/share/applications/kestrune.desktop \
         ./usr/share/icons/hicolor/scalable/apps/kestrune.svg \
         ./usr/share/polkit-1/actions/com.kestrune.unlock.policy \
         ./etc/xdg/autostart/kestrune.desktop; do
  check "lists $f" 'grep -qF " $f" <<<"$listing"'
done
for size in 16 22 24 32 48 64 128 256; do
  check "icon at ${size}x${size}" 'grep -qF " ./usr/share/icons/hicolor/${size}x${size}/apps/kestrune.svg" <<<"$listing"'
done
check "program is executable by everyone" 'grep -E " \./usr/bin/kestrune$" <<<"$listing" | grep -q "^-rwxr-xr-x"'

field() { dpkg-deb -f "$deb" "$1"; }
check "package name" '[ "$(field Package)" = kestrune ]'
check "depends on Qt Quick Controls" 'field Depends | grep -q qml6-module-qtquick-controls'
check "depends on the Qt libraries it links" 'field Depends | grep -q libqt6quick6'

root="$work/root"
dpkg -x "$deb" "$root"
desktop="$root/usr/share/applications/kestrune.desktop"
check "desktop entry runs kestrune" 'grep -qx "Exec=kestrune" "$desktop"'
check "desktop entry names the icon" 'grep -qx "Icon=kestrune" "$desktop"'
check "desktop entry is an application" 'grep -qx "Type=Application" "$desktop"'
check "autostart entry is off until switched on" 'grep -qx "Hidden=true" "$root/etc/xdg/autostart/kestrune.desktop"'
check "polkit action is well-formed and declares the unlock action" \
  'python3 -c "import sys,xml.etree.ElementTree as E; r=E.parse(sys.argv[1]).getroot(); a=r.find(\"action\"); sys.exit(0 if a is not None and a.get(\"id\")==\"com.kestrune.unlock\" and a.find(\"defaults/allow_active\").text==\"auth_self\" else 1)" "$root/usr/share/polkit-1/actions/com.kestrune.unlock.policy"'
check "icon is an SVG" 'head -c 400 "$root/usr/share/icons/hicolor/scalable/apps/kestrune.svg" | grep -q "<svg"'

# The unpacked program starts and runs its offline self test.
out=$(HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" QT_QPA_PLATFORM=offscreen \
      timeout 120 "$root/usr/bin/kestrune" --selftest 2>&1 || true)
echo "$out"
check "unpacked program runs its self test" 'grep -qx "roundtrip: true" <<<"$out" && grep -qx "wrong password: rejected" <<<"$out"'

exit $fail
