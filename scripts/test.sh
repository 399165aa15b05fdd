#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ tests with ctest, then the
# web client's unit tests and the end-to-end browser tests with node's test runner.
# With CI=true (or SANITIZE=1) the build uses AddressSanitizer and UndefinedBehaviorSanitizer.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

sanitize=OFF
if [ "${CI:-}" = "true" ] || [ "${SANITIZE:-0}" = "1" ]; then sanitize=ON; fi
export BUILD_DIR=${BUILD_DIR:-$([ "$sanitize" = ON ] && echo build-asan || echo build)}
scripts/build.sh -DTESSALY_SANITIZE=$sanitize || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TESSALY_APP="$PWD/$BUILD_DIR/src/app/tessaly"
export TESSALY_CRYPTO_TOOL="$PWD/$BUILD_DIR/tests/tools/tessaly_crypto_tool"
export QT_QPA_PLATFORM=offscreen

status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 || status=1

web_tests=$(find tests/web tests/interop tests/e2e -name '*.test.js' 2>/dev/null | sort)
if [ -n "$web_tests" ]; then
  # shellcheck disable=SC2086
  node --test --test-concurrency=1 $web_tests || status=1
fi
exit $status
