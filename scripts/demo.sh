#!/usr/bin/env bash
# The main job: installs what is missing, builds the programs, and plays the built-in demo scene through the
# real sound server. Heard where there is sound (/dev/dsp, or a desktop sound server through its OSS
# emulation); elsewhere captured to a WAV file with a spectrogram beside it, both paths printed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target sound_play sound_server dsp_standin sound_client_cli
build/sound_server/sound_server -v
mkdir -p build/demo
cd build/demo
../player/sound_play --demo "$@"
