#!/usr/bin/env bash
# Builds with sanitizers into ./build-asan or ./build-tsan and runs every test there. A report
# from any instrumented process, the daemons the end-to-end tests start included, fails the run
# even when every test passed.
#   sanitized-suite.sh address,undefined   AddressSanitizer with leak detection, and
#                                          UndefinedBehaviorSanitizer (every report fatal)
#   sanitized-suite.sh thread              ThreadSanitizer
# Further arguments go to ctest (-R PATTERN runs some tests only).
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=${1:?usage: sanitized-suite.sh address,undefined|thread [CTEST ARGS...]}
shift
case "$sanitize" in
    address,undefined) build_dir=build-asan timeout=600 ;;
    thread) build_dir=build-tsan timeout=900 ;;
    *)
        echo "sanitized-suite.sh: expected address,undefined or thread" >&2
        exit 2
        ;;
esac
KQ_BUILD_DIR=$build_dir bash scripts/build.sh -DKQ_BUILD_TESTS=ON -DKQ_SANITIZE="$sanitize"

reports="$PWD/$build_dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Reports go to files, one per process (named by its id): the end-to-end fixtures keep a
# daemon's standard error in a temporary folder deleted with the test, where a report would be
# lost. Every instrumented child inherits these settings.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1"

status=0
(cd "$build_dir" && ctest --output-on-failure -j "$(nproc)" --timeout "$timeout" "$@") || status=$?
if compgen -G "$reports/*" >/dev/null; then
    for report in "$reports"/*; do
        echo "== sanitizer report $report:" >&2
        cat "$report" >&2
    done
    status=1
fi
exit "$status"
