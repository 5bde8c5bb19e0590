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
         ./usr/libexec/kestrune/kestrune-cli \
         ./usr/libexec/kestrune/kestrune-panel \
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
check "panel is executable by everyone" 'grep -E " \./usr/libexec/kestrune/kestrune-panel$" <<<"$listing" | grep -q "^-rwxr-xr-x"'
check "command program is executable by everyone" 'grep -E " \./usr/libexec/kestrune/kestrune-cli$" <<<"$listing" | grep -q "^-rwxr-xr-x"'
check "one program on PATH" '[ "$(grep -cE " \./usr/(s?bin|games)/[^/]+$" <<<"$listing")" -eq 1 ]'

field() { dpkg-deb -f "$deb" "$1"; }
check "package name" '[ "$(field Package)" = kestrune ]'
check "depends on Qt Quick Controls" 'field Depends | grep -q qml6-module-qtquick-controls'
check "depends on the Qt libraries it links" 'field Depends | grep -q libqt6quick6'
ctrl="$work/control"
dpkg-deb -e "$deb" "$ctrl"
check "autostart entry is a configuration file" 'grep -qx /etc/xdg/autostart/kestrune.desktop "$ctrl/conffiles"'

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

# Stripped programs; their debug symbols are in the -dbgsym package beside it.
for p in usr/bin/kestrune usr/libexec/kestrune/kestrune-cli usr/libexec/kestrune/kestrune-panel; do
  check "$p is stripped" '! readelf -S --wide "$root/$p" | grep -qE "\.(debug_info|symtab) "'
done
ddeb=$(ls "$work"/out/kestrune-dbgsym_*.ddeb 2>/dev/null || true)
check "debug symbols come as kestrune-dbgsym" '[ -n "$ddeb" ] && [ "$(dpkg-deb -f "$ddeb" Package)" = kestrune-dbgsym ]'
check "the debug package holds the three programs' symbols" \
  '[ "$(dpkg-deb -c "$ddeb" | grep -c "/usr/lib/debug/.build-id/.*\.debug$")" -eq 3 ]'

# The unpacked program answers by itself, and hands a command to the unpacked command program.
check "unpacked kestrune --version" '[ "$("$root/usr/bin/kestrune" --version)" = "kestrune $(field Version)" ]'
check "unpacked kestrune with a command reaches the command program" \
  '"$root/usr/bin/kestrune" generate --length 12 | grep -qxE ".{12}"'

# The unpacked program starts and runs its offline self test.
out=$(HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" QT_QPA_PLATFORM=offscreen \
      timeout 120 "$root/usr/bin/kestrune" --selftest 2>&1 || true)
echo "$out"
check "unpacked program runs its self test" 'grep -qx "roundtrip: true" <<<"$out" && grep -qx "wrong password: rejected" <<<"$out"'

# Without arguments the unpacked kestrune finds the unpacked panel, which keeps one
# instance: a second start asks it to show itself and ends.
run="$work/run"
mkdir -m 700 "$run"
panel_env=(HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_RUNTIME_DIR="$run"
           QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software)
env "${panel_env[@]}" "$root/usr/bin/kestrune" >"$work/panel.log" 2>&1 &
panel=$!
for _ in $(seq 600); do
  [ -S "$run/kestrune.sock" ] || ! kill -0 "$panel" 2>/dev/null && break
  sleep 0.1
done
check "unpacked kestrune without arguments starts the panel" '[ -S "$run/kestrune.sock" ] && kill -0 "$panel"'
check "a second start reaches the running panel and ends" \
  'env "${panel_env[@]}" timeout 60 "$root/usr/bin/kestrune" && kill -0 "$panel"'
kill -TERM "$panel" 2>/dev/null || true
wait "$panel" 2>/dev/null || true

exit $fail
