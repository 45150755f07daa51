#!/usr/bin/env bash
# Source coverage of the fuzz targets' corpora: builds the targets with
# clang's coverage instrumentation (no sanitizers), replays each corpus once
# and prints llvm-cov's summary for the code each target is about.
#   tests/fuzz/coverage.sh [CORPUS_ROOT] [BUILD_DIR]
# CORPUS_ROOT holds corpus-<target> folders (run-long.sh leaves them in
# build/fuzz/fuzz-long); without it the repository's seed corpora are used.
set -euo pipefail
cd "$(dirname "$0")/../.."
corpora=${1:-}
build=${2:-build/fuzz-coverage}
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake --preset fuzz -B "$build" -DQLUME_SANITIZE=fuzzer-no-link "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
targets=(chunk dispatcher midi midifile)
cmake --build "$build" --target "${targets[@]/#/fuzz_}" >/dev/null
for t in "${targets[@]}"; do
  corpus=tests/fuzz/corpus/$t
  [ -n "$corpora" ] && corpus=$corpora/corpus-$t
  if [ ! -d "$corpus" ]; then
    echo "== $t: no corpus at $corpus"
    continue
  fi
  LLVM_PROFILE_FILE="$build/$t.profraw" "$build/tests/fuzz/fuzz_$t" -runs=0 "$corpus" >/dev/null 2>&1
  llvm-profdata-14 merge -sparse "$build/$t.profraw" -o "$build/$t.profdata"
  case $t in
    midifile) sources=(tools/qlume/MidiFile.cpp tools/qlume/TempoMap.cpp) ;;
    chunk) sources=(framework/StateChunk.cpp framework/ParamInfo.cpp host/Dispatcher.cpp) ;;
    *) sources=(framework host instrument engine output) ;;
  esac
  echo "== $t ($(ls "$corpus" | wc -l) inputs)"
  llvm-cov-14 report "$build/tests/fuzz/fuzz_$t" -instr-profile="$build/$t.profdata" "${sources[@]}" |
    awk 'NR == 1 || /^TOTAL/'
done
