#!/usr/bin/env bash
# Builds, then solves a case from the command line, printing the worker's events, and says where the results went.
# bash scripts/solve-example.sh [CASE [OUTPUT]]: relative paths are taken from the folder the script is run from;
# without them, the shipped examples/channel.json is solved into build/channel-results.npz of the repository.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
repository=$PWD
PYTHON=${YLVARA_PYTHON:-/usr/bin/python3}

# A path given on the command line, made absolute against the caller's folder when it is relative.
absolute() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$caller/$1" ;;
  esac
}
case_file=$repository/examples/channel.json
output=$repository/build/channel-results.npz
if [ $# -ge 1 ]; then case_file=$(absolute "$1"); fi
if [ $# -ge 2 ]; then output=$(absolute "$2"); fi

bash scripts/setup.sh >/dev/null
status=0
"$PYTHON" -m workbench_app.solvers tilmore "$case_file" "$output" || status=$?
if [ "$status" -eq 0 ]; then
  echo "Results: $output"
fi
exit "$status"
