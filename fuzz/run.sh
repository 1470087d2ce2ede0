#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ and runs each for a bounded time on a scratch copy
# of the seed corpus (the checked-in corpus stays small).
#   fuzz/run.sh [SECONDS]                  build and run every target (default 60 s each)
#   fuzz/run.sh --one NAME BINARY SECONDS  run one built target (used by CTest)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

run_one() {
  local name="$1" binary="$2" seconds="$3"
  local work
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' RETURN
  cp -r "$here/corpus/$name/." "$work/"
  "$binary" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=1024 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work"
}

if [ "${1:-}" = "--one" ]; then
  run_one "$2" "$3" "$4"
  exit 0
fi

seconds="${1:-60}"
root="$(cd "$here/.." && pwd)"
build="${PORTHOP_FUZZ_BUILD:-$root/build-fuzz}"
cmake -S "$root" -B "$build" -G Ninja -DPORTHOP_FUZZ=ON -DPORTHOP_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPORTHOP_SANITIZE=OFF >/dev/null
names=(frame_reader snappy_reader http_head proxy_replies yamux_reader websocket_reader http_server
  session_token)
ninja -C "$build" -j"$(nproc)" "${names[@]/#/fuzz_}"
# As many targets at a time as there are cpus (each is one process, and all run equally long);
# each one's output is shown when its batch ends, and any failure fails the run.
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
per_batch="$(nproc)"
failed=0
for ((i = 0; i < ${#names[@]}; i += per_batch)); do
  batch=("${names[@]:i:per_batch}")
  pids=()
  for name in "${batch[@]}"; do
    run_one "$name" "$build/fuzz/fuzz_$name" "$seconds" >"$logs/$name.log" 2>&1 &
    pids+=($!)
  done
  for j in "${!batch[@]}"; do
    status=0
    wait "${pids[$j]}" || status=$?
    echo "== fuzz_${batch[$j]} for ${seconds}s"
    cat "$logs/${batch[$j]}.log"
    if [ "$status" -ne 0 ]; then
      echo "fuzz_${batch[$j]} failed (status $status)"
      failed=1
    fi
  done
done
exit "$failed"
