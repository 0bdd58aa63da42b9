#!/usr/bin/env bash
# `make fuzz`: builds the fuzz drivers (preset fuzz) and runs each under AFL++ for FUZZ_SECONDS,
# FUZZ_JOBS at a time, then prints one line per driver and a verdict. What a driver found is in
# build/fuzz/findings/<reader>/{crashes,hangs}; mend it, then keep the input (small) in
# tests/fuzz/corpus/<reader>/. FUZZ_DRIVERS="a b" runs only those drivers.
# `scripts/fuzz.sh --dictionary FILE` writes only the drivers' dictionary, with no build.
set -Eeuo pipefail
cd "$(dirname "$0")/.."
# Whatever stops the script says so, with its line (a function that fails has said why).
trap 'status=$?; [[ $BASH_COMMAND == return* ]] ||
      echo "fuzz: line $LINENO: \"$BASH_COMMAND\" failed (exit status $status)" >&2' ERR

# names LABEL EDIT PATTERN PATH...: the texts PATTERN matches in the files under each PATH, through
# the sed script EDIT. Finding none fails, naming what was looked for: the code has moved.
names() {
  local label=$1 edit=$2 pattern=$3
  shift 3
  local found
  found=$(grep -rhoE "$pattern" "$@" 2>/dev/null | sed -E "$edit") || true
  if [ -z "$found" ]; then
    echo "fuzz: the dictionary found no $label under $* (pattern '$pattern')" >&2
    return 1
  fi
  printf '%s\n' "$found"
}

# A dictionary for the JSON drivers: JSON's tokens, ids of each kind, and every key, enumeration
# text and command name declared in the code.
write_dictionary() {
  local out=$1 list dict
  list=$(mktemp)
  dict=$(mktemp)
  {
    names "record keys" 's/.*\("//; s/"$//' '(field|optional_field|alias)\("[A-Za-z0-9_]+"' libs/*/include
    names "enumeration texts" 's/.*"([^"]+)".*/\1/' '\{[A-Za-z:]+, "[a-zA-Z_.]+"\}' libs/*/include
    # Command names and their snake_case texts, in every command area's folder.
    names "command names" 's/"//g' '"[a-z]+(_[a-z]+)+"' apps/desktop/src/commands
    names "argument keys" 's/.*\("([^"]+)".*/\1/' '\("[a-z]+[A-Z][A-Za-z]*"\)' apps/desktop/src/commands
    printf '%s\n' cmd args wait event types timeoutMs
  } >"$list"
  {
    for t in '{' '}' '[' ']' ':' ',' '\"' true false null -0 1e308 -1 18446744073709551616 0.5 '\\u0000' '\\ud800' \
             '\"2025-01-01T00:00:00Z\"'; do
      printf '"%s"\n' "$t"
    done
    for kind in img ann usr dev evt rset prj; do printf '"\\"%s_01HZX3K7QW5V8M2N4P6R9T0ABC\\""\n' "$kind"; done
    sort -u "$list" | sed 's/.*/"\\"&\\""/'
  } >"$dict"
  local status=0
  cat "$dict" >"$out" || status=$?
  rm -f "$list" "$dict"
  return "$status"
}

if [ "${1:-}" = --dictionary ]; then
  write_dictionary "$2"
  exit 0
fi

FUZZ_SECONDS=${FUZZ_SECONDS:-600}
FUZZ_JOBS=${FUZZ_JOBS:-$(nproc)}
BUILD=build/fuzz
SHARED=${KESTROVA_SHARED_DIR:-$(cd .. && pwd)/shared}

if ! command -v afl-fuzz >/dev/null 2>&1 || [ ! -f /usr/lib/afl/libAFLDriver.a ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "installing: afl++"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends afl++ >/dev/null
fi

cmake --preset fuzz >/dev/null
targets=(fuzz_drivers)
if [ -n "${FUZZ_DRIVERS:-}" ]; then
  read -r -a targets <<<"$(printf 'fuzz_%s ' $FUZZ_DRIVERS)"
fi
cmake --build "$BUILD" -j "${JOBS:-$(bash scripts/build-jobs.sh fuzz)}" --target "${targets[@]}"

work="$BUILD/run"
rm -rf "$work"
mkdir -p "$work" "$BUILD/findings"

# Seeds: the committed corpus, the fixtures each driver names, and for the command drivers the
# scenario files' commands as page messages.
seed_dir() {
  local reader=$1; shift
  local dir="$work/$reader/seeds"
  mkdir -p "$dir"
  cp -r tests/fuzz/corpus/"$reader"/. "$dir"/ 2>/dev/null || true
  local seed
  for seed in "$@"; do
    if [ -d "$seed" ]; then
      find "$seed" -type f -size -64k -exec cp -t "$dir" {} +
    elif [ -f "$seed" ]; then
      cp "$seed" "$dir/$(basename "$seed")"
    fi
  done
  if [ "$reader" = cmd_dispatch ] || [ "$reader" = cmd_input_line ]; then
    /usr/bin/python3 - tests/scenarios "$dir" <<'PY'
import json, pathlib, sys
root, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
for test in sorted(root.rglob("*.test")):
    lines = []
    for line in test.read_text().splitlines():
        if line.startswith("command "):
            name, _, args = line[len("command "):].strip().partition(" ")
            message = {"cmd": name}
            if args.strip():
                try:
                    message["args"] = json.loads(args)
                except ValueError:
                    continue
            lines.append(json.dumps(message))
    if lines:
        (out / (test.parent.name + "_" + test.stem + ".jsonl")).write_text("\n".join(lines[:8]) + "\n")
PY
  fi
  # AFL refuses an empty seed file.
  find "$dir" -type f -empty -delete
  echo "$dir"
}

dict="$work/json.dict"
write_dictionary "$dict"

export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
export AFL_SKIP_CRASHES=1
# A sanitizer report must end in an abort for AFL to count it; one allocation over 1 GiB is a
# fault too (memory that grows with a number read rather than with the input).
# Each allocation and release records only its caller: unwinding the whole stack for every one
# made the command driver six times slower, and a finding is diagnosed by running it again as a
# test (with full stacks) anyway.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:max_allocation_size_mb=1024:allocator_may_return_null=0:malloc_context_size=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0:print_stacktrace=1

run_one() {
  local reader=$1 binary=$2; shift 2
  local seeds out tmp afl
  seeds=$(seed_dir "$reader" "$@")
  out="$work/$reader/out"
  # The drivers write the files they read: in memory (tmpfs) where there is one, since a disk's
  # syncs would bound the executions.
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    tmp=$(mktemp -d "/dev/shm/kestrova-fuzz-$$-XXXXXX")
  else
    tmp="$(pwd)/$work/$reader/tmp"
    mkdir -p "$tmp"
  fi
  local dict_option=()
  case $reader in mask_tiles | image_size) ;; *) dict_option=(-x "$dict") ;; esac
  # An input slower than 5 s is run again with 30 s before it counts as a hang: a loaded machine
  # stalls a run now and then.
  KESTROVA_FUZZ_TMP="$tmp" AFL_HANG_TMOUT=30000 \
    afl-fuzz -i "$seeds" -o "$out" -m none -t 5000 -V "$FUZZ_SECONDS" "${dict_option[@]}" -- "$binary" \
    >"$work/$reader/afl.log" 2>&1 &
  afl=$!
  trap 'kill "$afl" 2>/dev/null' INT TERM
  wait "$afl" || echo "fuzz $reader: afl-fuzz failed, see $work/$reader/afl.log" >&2
  rm -rf "$tmp"
}

stop_all() {
  local pids
  pids=$(jobs -p)
  if [ -n "$pids" ]; then kill $pids 2>/dev/null || true; fi
  wait
  exit 130
}
trap stop_all INT TERM

mapfile -t drivers < "$BUILD/fuzz-drivers.txt"
running=0
for line in "${drivers[@]}"; do
  read -r reader binary seeds <<<"$line"
  if [ -n "${FUZZ_DRIVERS:-}" ] && [[ " $FUZZ_DRIVERS " != *" $reader "* ]]; then continue; fi
  # shellcheck disable=SC2086
  run_one "$reader" "$binary" $seeds &
  running=$((running + 1))
  if [ "$running" -ge "$FUZZ_JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

total=0
hung=0
for line in "${drivers[@]}"; do
  read -r reader _ <<<"$line"
  if [ -n "${FUZZ_DRIVERS:-}" ] && [[ " $FUZZ_DRIVERS " != *" $reader "* ]]; then continue; fi
  stats="$work/$reader/out/default/fuzzer_stats"
  if [ ! -f "$stats" ]; then
    echo "fuzz $reader: did not run"
    total=$((total + 1))
    continue
  fi
  value() { awk -F' *: *' -v k="$1" '$1 == k {print $2}' "$stats"; }
  execs=$(value execs_done)
  crashes=$(value saved_crashes)
  hangs=$(value saved_hangs)
  echo "fuzz $reader: execs $execs, crashes $crashes, hangs $hangs"
  if [ "$crashes" != 0 ] || [ "$hangs" != 0 ]; then
    mkdir -p "$BUILD/findings/$reader"
    cp -r "$work/$reader/out/default/crashes" "$work/$reader/out/default/hangs" "$BUILD/findings/$reader/"
  fi
  total=$((total + crashes))
  hung=$((hung + hangs))
done
if [ "$total" -eq 0 ] && [ "$hung" -eq 0 ]; then
  echo "fuzz: all clean"
else
  echo "fuzz: $total crashes$([ "$hung" -eq 0 ] || echo ", $hung hangs")"
  exit 1
fi
