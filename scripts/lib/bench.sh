# Shared by the bench scripts: one Release build directory for all of them, and the smoke switch.
#   bench_args "$@"        sets BENCH_SMOKE=1 and drops a leading --smoke; the rest is in BENCH_ARGS
#   bench_build TARGET...  configures and builds the targets in the shared directory
#   bench_figures FILE     fails unless the run's output in FILE holds a figure
# A smoke run is a second or two of load: it shows that the benchmark builds, runs and prints its
# figures, and asserts no speed.

ZT_BENCH_BUILD_DIR=${ZT_BENCH_BUILD_DIR:-build/bench}
BENCH_SMOKE=0
BENCH_ARGS=()

bench_args() {
  if [ "${1:-}" = --smoke ]; then
    BENCH_SMOKE=1
    shift
  fi
  BENCH_ARGS=("$@")
}

bench_build() {
  # scripts/test sets ZT_WERROR=ON: warnings that only an optimised build shows fail CI too.
  cmake -S . -B "$ZT_BENCH_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DZT_SANITIZE=OFF -DZT_TSAN=OFF \
    -DZT_BUILD_TESTS=ON -DZT_BUILD_BENCH=ON "-DZT_WERROR=${ZT_WERROR:-OFF}" >/dev/null
  cmake --build "$ZT_BENCH_BUILD_DIR" -j "${ZT_JOBS:-$(nproc)}" --target "$@" >/dev/null
}

bench_figures() {
  if ! grep -Eq '[0-9]+(\.[0-9]+)? *(req/s|messages/s|frames/s|/s|ms|%|MiB|KiB)' "$1"; then
    echo "bench: the run printed no figures" >&2
    return 1
  fi
}
