#!/usr/bin/env bash
# Installs what is missing, builds everything with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test (unit, interoperability, end-to-end against the devstack).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# Lets ccache share results between checkouts at different paths (CI builds a fresh clone), and
# cache the compilations that use the precompiled headers.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
build=${PORTHOP_TEST_BUILD_DIR:-build/asan-clang}
# Clang compiles this code base with the sanitizers about four times faster than GCC 12 on two
# cores (the product build stays GCC; both are kept warning-free). The benchmarks are built too
# (not run), so they keep compiling as the code changes.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DPORTHOP_SANITIZE=ON -DPORTHOP_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"

# A bounded libFuzzer run of the network-facing readers (clang build of its own).
fuzz_seconds=${PORTHOP_FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" -gt 0 ]; then
  bash fuzz/run.sh "$fuzz_seconds"
fi
