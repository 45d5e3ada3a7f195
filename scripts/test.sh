#!/usr/bin/env bash
# Builds everything, then runs every test: the native tests (CTest) and the Python tests (pytest).
set -uo pipefail
cd "$(dirname "$0")/.."
PYTHON=${YLVARA_PYTHON:-/usr/bin/python3}

bash scripts/setup.sh || exit 1

status=0
( cd build && ctest --output-on-failure -j "$(nproc)" ) || status=1
"$PYTHON" -m pytest -q -p no:cacheprovider tests || status=1
exit $status
