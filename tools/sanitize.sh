#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer (or, with
# SANITIZER=thread, ThreadSanitizer), with a 7-byte read block (which also sizes the reads of
# compressed data and the blocks it decompresses into), a 5-byte output buffer and net atomic
# charge batches of 64 bytes (frames above 256 bytes converted as read) so that every
# buffer-boundary path runs, and runs the whole test suite under that build. Fails on a
# failing test and on any sanitizer report. SANITIZE_SHARDS=n runs the suite as n pytest
# processes side by side, each with every n-th test (CI does, to use the cores).
#
#   [SANITIZER=thread] [SANITIZE_SHARDS=n] PYTHON=<CPython 3.8 interpreter> bash tools/sanitize.sh [pytest arguments; default: tests]
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- tests

find_python38() {
  local p
  if python3.8 -c pass >/dev/null 2>&1; then command -v python3.8; return; fi
  for v in 3.8 3.8.18; do
    p=$(pyenv prefix "$v" 2>/dev/null) && [ -x "$p/bin/python3.8" ] && { echo "$p/bin/python3.8"; return; }
  done
  return 1
}

PYTHON=${PYTHON:-}
if [ -z "$PYTHON" ]; then
  PYTHON=$(find_python38) || { echo "sanitize: CPython 3.8 not found; set PYTHON" >&2; exit 1; }
fi

SANITIZER=${SANITIZER:-address}
shards=${SANITIZE_SHARDS:-1}
case "$shards" in
  '' | *[!0-9]*) echo "sanitize: SANITIZE_SHARDS is a number of processes, not '$shards'" >&2; exit 2 ;;
esac
case "$SANITIZER" in
  address) kind=asan ;;
  thread) kind=tsan ;;
  *) echo "sanitize: SANITIZER is address or thread, not '$SANITIZER'" >&2; exit 2 ;;
esac
venv=build/venv-$kind
builddir=build/cmake-$kind
logdir=build/sanitize-logs-$kind
vpy=$venv/bin/python

if [ ! -x "$vpy" ]; then
  "$PYTHON" -m venv "$venv"
fi
"$vpy" -m pip install -q --upgrade pip
"$vpy" -m pip install -q "scikit-build-core>=0.8" "pybind11>=2.10,<2.12" pytest hypothesis mypy tqdm numpy
# The build runs without isolation, so CMake and Ninja come from the venv when the system
# has none (or a CMake older than the project needs).
if ! cmake --version >/dev/null 2>&1 ||
   ! "$vpy" -c 'import re,subprocess,sys; v=re.search(r"(\d+)\.(\d+)", subprocess.run(["cmake","--version"],capture_output=True,text=True).stdout); sys.exit(0 if v and (int(v[1]),int(v[2]))>=(3,15) else 1)'; then
  "$vpy" -m pip install -q "cmake>=3.15" ninja
fi
export PATH="$PWD/$venv/bin:$PATH"

if [ "$kind" = asan ]; then
  san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
else
  san="-fsanitize=thread -fno-omit-frame-pointer"
fi
# A stale cache would keep the flags of an earlier configuration.
rm -rf "$builddir"
"$vpy" -m pip install -q --no-build-isolation --no-deps --force-reinstall \
  -C "build-dir=$builddir" \
  -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
  -C "cmake.define.CMAKE_CXX_FLAGS=$san" \
  -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=$san" \
  -C "cmake.define.CMAKE_SHARED_LINKER_FLAGS=$san" \
  -C cmake.define.MD_READ_BLOCK=7 \
  -C cmake.define.MD_OUT_BUFFER=5 \
  -C cmake.define.MD_BATCH_BYTES=64 \
  -C cmake.define.MD_FRAME_CAP=256 \
  .

# The build must really be instrumented, or a clean run proves nothing.
# Both modules, the extension and the package's engine, must carry the runtimes.
platlib=$("$vpy" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
for so in "$platlib"/_varnokel_tools_cpp_extension_md.*.so "$platlib"/varnokel_md/_engine.*.so; do
  [ -f "$so" ] || { echo "sanitize: $so was not installed" >&2; exit 1; }
  # (grep -q on a pipe would end ldd early, which pipefail counts as a failure)
  libs=$(ldd "$so")
  if [ "$kind" = asan ]; then
    if ! grep -q libasan <<<"$libs" || ! grep -q libubsan <<<"$libs"; then
      echo "sanitize: $so is not linked against the sanitizer runtimes" >&2
      exit 1
    fi
  elif ! grep -q libtsan <<<"$libs"; then
    echo "sanitize: $so is not linked against the ThreadSanitizer runtime" >&2
    exit 1
  fi
done
if [ "$kind" = asan ]; then
  preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
else
  preload=$(g++ -print-file-name=libtsan.so)
fi
rm -rf "$logdir"
mkdir -p "$logdir"
log=$logdir/pytest.log

# Reports go to files under $logdir, so that one printed inside a captured test or a child
# process is still seen. Leak detection is off: the interpreter keeps its own allocations
# until exit. MD_SANITIZE=1 tells the tests that cannot run under the sanitizer runtime.
sanitized_pytest() {
  env MD_SANITIZE=1 \
    LD_PRELOAD="$preload" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1:log_path=$PWD/$logdir/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$PWD/$logdir/ubsan" \
    TSAN_OPTIONS="halt_on_error=1:report_signal_unsafe=0:suppressions=$PWD/tools/tsan.supp:log_path=$PWD/$logdir/tsan" \
    PYTHONFAULTHANDLER=1 \
    "$vpy" -m pytest -q -p no:cacheprovider "$@"
}
set +e
if [ "$shards" -le 1 ]; then
  sanitized_pytest "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
else
  # The shards side by side, each with every n-th test (tools/pytest_shard.py) and a temporary
  # folder of its own; their outputs one after the other once all have ended.
  shard_tmp=$(mktemp -d)
  pids=()
  for ((k = 0; k < shards; k++)); do
    MD_SHARD=$k/$shards PYTHONPATH="$PWD/tools${PYTHONPATH:+:$PYTHONPATH}" \
      sanitized_pytest -p pytest_shard --basetemp="$shard_tmp/$k" "$@" >"$logdir/pytest-$k.log" 2>&1 &
    pids+=($!)
  done
  status=0
  for k in "${!pids[@]}"; do
    wait "${pids[$k]}" || status=$?
    echo "== shard $k of $shards"
    cat "$logdir/pytest-$k.log"
  done
  cat "$logdir"/pytest-*.log >"$log"
  rm -rf "$shard_tmp"
fi
set -e

reports=$(find "$logdir" -type f \( -name 'asan.*' -o -name 'ubsan.*' -o -name 'tsan.*' \) | sort)
if [ -n "$reports" ]; then
  echo "sanitize: sanitizer reports:" >&2
  for f in $reports; do
    echo "== $f" >&2
    cat "$f" >&2
  done
  status=1
fi
if grep -a -E -q "runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|SUMMARY: (Address|UndefinedBehavior|Thread)Sanitizer" "$log"; then
  echo "sanitize: sanitizer report in the test output ($log)" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: FAILED (status $status)" >&2
  exit "$status"
fi
echo "sanitize: the suite passed under $([ "$kind" = asan ] && echo ASan+UBSan || echo TSan) with no report"
