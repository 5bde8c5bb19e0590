#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked GNOME keyring,
# a private HOME and a private XDG_RUNTIME_DIR, so tests never touch the user's.
# Usage: with-keyring.sh CMD ARGS...
set -euo pipefail
tmp=$(mktemp -d)
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT
export HOME="$tmp/home"
export XDG_RUNTIME_DIR="$tmp/run"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
# No display: an unlock prompt fails at once instead of waiting for a click.
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- bash -c '
  set -e
  # A throwaway login password creates and unlocks the default collection.
  printf "kestrune-test" | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null 2>&1
  # --daemonize returns before the daemon owns its bus name; a call made before
  # then would activate a second, locked daemon. Wait for the name (10 s at most).
  pid=
  for _ in $(seq 100); do
    pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
          awk "/uint32/ { print \$2 }") || true
    [ -n "$pid" ] && break
    sleep 0.1
  done
  if [ -z "$pid" ]; then
    echo "with-keyring: the Secret Service did not start" >&2
    exit 1
  fi
  export KR_KEYRING_PID=$pid
  status=0
  "$@" || status=$?
  kill -CONT "$pid" 2>/dev/null || true
  kill "$pid" 2>/dev/null || true
  exit $status
' kr-keyring "$@"
