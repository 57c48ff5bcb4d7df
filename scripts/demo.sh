#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the sound server through its client and talks to it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
echo "== version"
build/sound_server/sound_server -v
echo "== a session through the client tool"
printf 'ACTV 0 1\nAMPL 0 1.0 0.5 0\nQUIT\n' | build/client/sound_client
