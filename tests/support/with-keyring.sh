#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked GNOME keyring,
# a private HOME and a private XDG_RUNTIME_DIR, so tests never touch the user's.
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
dbus-run-session -- bash -c '
  set -e
  # A throwaway login password creates and unlocks the default collection.
  printf "kestrune-test" | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null 2>&1
  status=0
  "$@" || status=$?
  pkill -u "$(id -u)" -f "gnome-keyring-daemon.*--components=secrets" -P $$ >/dev/null 2>&1 || true
  exit $status
' kr-keyring "$@"
