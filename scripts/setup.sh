#!/usr/bin/env bash
# Installs the Debian packages the build needs (when missing), then configures and builds into build/.
# YLVARA_PYTHON names the interpreter to build for (default: Debian's /usr/bin/python3).
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${YLVARA_PYTHON:-/usr/bin/python3}
packages=(cmake g++ make pybind11-dev python3-dev python3-numpy python3-scipy python3-pytest libgtest-dev
          g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

jobs=$(nproc)
cmake -S . -B build -DPython3_EXECUTABLE="$PYTHON" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
# The Windows start-up program and its test stand-ins, cross-built with mingw-w64.
cmake -S launcher/win -B build/launcher-win -DCMAKE_TOOLCHAIN_FILE="$PWD/launcher/mingw-toolchain.cmake" \
  -DPython3_EXECUTABLE="$PYTHON" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/launcher-win -j "$jobs"
