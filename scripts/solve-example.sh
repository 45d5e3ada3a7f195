#!/usr/bin/env bash
# Builds, then solves the shipped example case from the command line, printing the worker's events.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${YLVARA_PYTHON:-/usr/bin/python3}
bash scripts/setup.sh >/dev/null
case_file=${1:-examples/channel.json}
output=${2:-build/channel-results.npz}
exec "$PYTHON" -m workbench_app.solvers tilmore "$case_file" "$output"
