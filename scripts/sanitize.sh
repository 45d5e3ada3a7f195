#!/usr/bin/env bash
# Builds the native tests and the extension modules with AddressSanitizer, UndefinedBehaviorSanitizer and the
# float-to-integer overflow check into build-sanitize/, then runs the native tests and the Python tests under them.
# The modules go into a copy of the checkout (build-sanitize/tree), so the release build's modules stay as they are.
# Any finding ends the run with a non-zero status. Left out here: the Windows launcher's tests (wine) and the tests
# of the scripts that build the project themselves (they make a release build of their own).
# YLVARA_PYTHON names the interpreter (default: Debian's /usr/bin/python3); YLVARA_JOBS the build jobs (default 8).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${YLVARA_PYTHON:-/usr/bin/python3}
JOBS=${YLVARA_JOBS:-8}
OUT=build-sanitize
TREE=$OUT/tree
started=$(date +%s)

flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all"
cmake -S . -B "$OUT" -DPython3_EXECUTABLE="$PYTHON" -DCMAKE_BUILD_TYPE=Sanitize -DYLVARA_SANITIZE=ON -DYLVARA_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined,float-cast-overflow" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined,float-cast-overflow" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined,float-cast-overflow" \
  -DYLVARA_MODULE_DIR="$PWD/$TREE/workbench_app/solvers" >/dev/null

# The copy of the checkout: the Python package without its built modules, the tests, the examples and docs.
rm -rf "$TREE"
mkdir -p "$TREE"
tar --exclude='*.so' --exclude='__pycache__' -cf - workbench_app tests examples docs README.md scripts | tar -xf - -C "$TREE"

cmake --build "$OUT" -j "$JOBS"

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
( cd "$OUT" && ctest --output-on-failure -j "$JOBS" ) || status=1
# The interpreter is not instrumented: the runtime is loaded first so that the modules can use it.
LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
  "$PYTHON" -m pytest -q -p no:cacheprovider "$TREE/tests" --ignore="$TREE/tests/test_launcher.py" \
  --ignore="$TREE/tests/test_scripts.py" || status=1
echo "sanitize.sh: $( [ $status -eq 0 ] && echo passed || echo FAILED ) in $(( $(date +%s) - started )) s"
exit $status
