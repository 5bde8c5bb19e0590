#!/usr/bin/env bash
# Installs every Debian package needed to build, run, test and benchmark Kestrune.
# Idempotent and non-interactive; uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git lld
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-svg-dev qt6-qpa-plugins qt6-translations-l10n
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
  qml6-module-qtqml
  libqt6svg6 libgl-dev libxcb1-dev libxcb-xtest0-dev
  qcoro-qt6-dev qtkeychain-qt6-dev
  libssl-dev openssl libbenchmark-dev
  gnome-keyring dbus dbus-x11 libsecret-tools polkitd
  nginx
  xvfb xauth x11-utils x11-xkb-utils imagemagick fonts-noto-cjk
  python3 python3-cryptography curl
  keepassxc
  zbar-tools qrencode oathtool python3-pyotp
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

  # A freshly installed nginx must not keep running as a system service: tests start their own.
  if [[ " ${missing[*]} " == *" nginx "* ]]; then
    if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true; fi
    if [ -s /run/nginx.pid ]; then $SUDO kill "$(cat /run/nginx.pid)" >/dev/null 2>&1 || true; fi
  fi
fi

# The services' published API descriptions, which the storage tests hold our
# requests and the loopback stand-ins' answers against: GitHub's OpenAPI
# description with its example answers, and Gitea's API types.
api_dir="$(cd "$(dirname "$0")/.." && pwd)/build-api"
api_packages=("@octokit/openapi@24.0.0" "gitea-js@1.23.0")
if [ ! -f "$api_dir/node_modules/@octokit/openapi/package.json" ] || [ ! -f "$api_dir/node_modules/gitea-js/package.json" ]; then
  mkdir -p "$api_dir"
  npm install --silent --no-audit --no-fund --prefix "$api_dir" "${api_packages[@]}" >/dev/null
fi
