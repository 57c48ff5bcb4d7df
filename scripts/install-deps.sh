#!/usr/bin/env bash
# Puts every system package the build, the tests, the demo and the benchmarks need on a Debian 12 machine.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format libclang-rt-14-dev libfuzzer-14-dev
  valgrind binutils file
  sox libsox-fmt-all
  fluidsynth timgm6mb-soundfont opus-tools
  libxt-dev libxaw7-dev libxmu-dev
  xvfb xfonts-base xdotool x11-utils x11-xserver-utils x11-apps imagemagick
  pulseaudio pulseaudio-utils libpulsedsp alsa-oss libasound2-plugins groff-base
  pipewire pipewire-pulse wireplumber dbus-daemon
  libsdl2-dev libopenal-dev
  procps psmisc util-linux
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: done"
