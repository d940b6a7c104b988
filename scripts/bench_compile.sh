#!/usr/bin/env bash
# Benchmark (not a test): how fast, and in how much memory, the recompiler turns real
# programs into a code module, side by side with clang compiling their C for the guest.
#
# Real programs: Lua 5.4 and zstd from Debian's source packages (fetched on first use,
# tests/games/libc/programs.sh), built for the guest at -O2 and at -O0. Each is recompiled
# with --jobs 1 and --jobs N (N = the processors), timed by /usr/bin/time: wall, CPU
# (user + system) and peak memory; beside it clang-22 -O2 compiling the same C sources for
# the guest one file after another on one core. Goals: CPU at most 2x clang's, and with
# --jobs N a quarter of the --jobs 1 wall time where there are enough functions. The two
# modules must be byte-identical and the recompiled program must print what qemu-aarch64
# prints (each program checks its own results).
#
# Then a generated interpreter-style function (tests/games/interp) of 2,500 to 40,000
# instructions, recompiled with --jobs 1: the time of each doubling (goal: at most 2.3x
# from 5,000 on) and the peak memory (goal: under 2 GB everywhere).
#
#   scripts/bench_compile.sh [-r options...]     e.g. -O 3
# BENCH_PROGRAMS (default "lua zstd"), BENCH_SIZES (default "2500 5000 10000 20000 40000"),
# BENCH_JOBS (default: the processors) choose what runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build}
work=$build/bench-compile
rflags=("$@")
programs=${BENCH_PROGRAMS:-lua zstd}
sizes=${BENCH_SIZES:-2500 5000 10000 20000 40000}
jobs_n=${BENCH_JOBS:-$(nproc)}
clang=/usr/lib/llvm-22/bin/clang

scripts/install-deps.sh
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build $build -j"${BENCH_BUILD_JOBS:-4}" --target TROQRecomp nxpack >/dev/null
rm -rf $work
mkdir -p $work/home
export APPDATA=$PWD/$work/home
export GUEST_NXPACK=$PWD/$build/tests/nxpack
# shellcheck source=../tests/games/libc/programs.sh
. tests/games/libc/programs.sh

fail() {
  echo "bench: $*" >&2
  exit 1
}
# NAME COMMAND...: runs it with its output in $work/NAME.out; $work/NAME.time holds
# "wall user system peak-KB".
measure() {
  local name=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>&1 ||
    { tail -5 "$work/$name.out" >&2; fail "$name failed"; }
}
wall() { awk '{ printf "%.1f", $1 }' "$work/$1.time"; }
cpu() { awk '{ printf "%.1f", $2 + $3 }' "$work/$1.time"; }
peak() { awk '{ printf "%.0f", $4 / 1024 }' "$work/$1.time"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# The one-core time of clang -O2 compiling the given sources for the guest.
clang_cpu() { # NAME FLAGS... -- SOURCES...
  local name=$1 flags=()
  shift
  while [ "$1" != "--" ]; do
    flags+=("$1")
    shift
  done
  shift
  local pico=/usr/lib/picolibc/aarch64-linux-gnu
  /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" bash -c '
    cc=$1; shift; n=0; flags=()
    while [ "$1" != "--" ]; do flags+=("$1"); shift; done; shift
    for s in "$@"; do "$cc" "${flags[@]}" -c "$s" -o /dev/null || exit 1; done' _ \
    "$clang" --target=aarch64-none-elf -fPIC -funwind-tables -fno-stack-protector \
    -ffunction-sections -fdata-sections -nostdlibinc -isystem $pico/include -O2 "${flags[@]}" \
    -- "$@" >"$work/$name.out" 2>&1 || fail "clang on $name failed"
}
# GAME NRO JOBS: recompiles into $work/jJOBS/GAME (the same game name for every --jobs, so
# that the modules can be compared byte for byte); measured as GAME-jJOBS.
recompile() {
  local game=$1 nro=$2 jobs=$3
  measure "$game-j$jobs" $build/TROQRecomp -r "$nro" "$game" --outdir $work/j"$jobs" \
    --jobs "$jobs" "${rflags[@]}"
}
module() { echo "$work/j$2/$1/$1_code.dll"; } # GAME JOBS
played() { # GAME JOBS EXPECTED-FILE
  $work/j"$2"/"$1"/"$1".exe -H >"$work/$1-j$2.run" 2>&1 || fail "the recompiled $1 failed"
  sed -n 's/^\[game\] //p' "$work/$1-j$2.run" | cmp -s - "$3" ||
    fail "the recompiled $1 printed other than qemu-aarch64"
}

echo "== real programs (recompile -O ${rflags[*]:-2}; --jobs 1 and --jobs $jobs_n)"
printf '  %-10s %8s %7s %7s %7s %7s %7s %6s %6s\n' program code 'clang' 'cpu j1' 'x clang' \
  'wall j1' "wall j$jobs_n" 'j1/jN' 'MB'
for p in $programs; do
  guest_fetch "$p"
  mapfile -t srcs < <(guest_sources_of "$p")
  clang_cpu "$p-clang" "${guest_cflags[@]}" -- "${srcs[@]}"
  for opt in -O2 -O0; do
    o=$work/$p$opt
    guest_build "$p" "$opt" "$o" >"$o.build" 2>&1 || { tail -5 "$o.build" >&2; fail "building $p $opt"; }
    qemu-aarch64 "$o/$p-linux" >"$o.qemu" || fail "$p $opt under qemu-aarch64 failed"
    grep -q "^$p: ok" "$o.qemu" || fail "$p $opt failed its own checks under qemu-aarch64"
    game=$p${opt#-}
    recompile "$game" "$o/$p.nro" 1
    recompile "$game" "$o/$p.nro" "$jobs_n"
    cmp -s "$(module "$game" 1)" "$(module "$game" "$jobs_n")" ||
      fail "$p $opt: the modules of --jobs 1 and --jobs $jobs_n differ"
    played "$game" 1 "$o.qemu"
    played "$game" "$jobs_n" "$o.qemu"
    n1=$game-j1 nn=$game-j$jobs_n
    instrs=$(sed -n 's/^Functions: \([0-9]*\)  instructions: \([0-9]*\)/\2/p' "$work/$n1.out")
    peak_mb=$(peak "$n1")
    [ "$(peak "$nn")" -gt "$peak_mb" ] && peak_mb=$(peak "$nn")
    printf '  %-10s %8s %7s %7s %7s %7s %7s %6s %6s\n' "$p $opt" "$instrs" "$(cpu "$p-clang")" \
      "$(cpu "$n1")" "$(ratio "$(cpu "$n1")" "$(cpu "$p-clang")")" "$(wall "$n1")" \
      "$(wall "$nn")" "$(ratio "$(wall "$n1")" "$(wall "$nn")")" "$peak_mb"
  done
done
echo "  (code: guest instructions found; clang: CPU seconds of clang-22 -O2 on the C sources;"
echo "   cpu j1: CPU seconds of the recompile with --jobs 1; MB: the larger peak of the two)"

echo "== a generated interpreter function (recompile --jobs 1)"
printf '  %-8s %8s %7s %7s %7s %6s\n' size code clang cpu growth MB
prev=
for n in $sizes; do
  # About 12.5 guest instructions per case; the first build measures, the second hits n.
  cases=$((n * 10 / 125))
  for pass in 1 2; do
    python3 tests/games/interp/gen_interp.py "$cases" >$work/interp$n.c
    tests/games/libc/build.sh $work interp$n "$GUEST_NXPACK" -O2 -fno-jump-tables -- \
      $work/interp$n.c >$work/interp$n.build 2>&1 || fail "building interp$n"
    size=$(llvm-nm-22 -S $work/interp$n.elf | awk '$4 == "interp_run" { print $2 }')
    [ -n "$size" ] || fail "interp$n has no interp_run"
    size=$((16#$size / 4))
    cases=$(awk -v c="$cases" -v s="$size" -v n="$n" 'BEGIN { printf "%d", c * n / s }')
  done
  qemu-aarch64 $work/interp$n-linux >$work/interp$n.qemu || fail "interp$n under qemu-aarch64"
  clang_cpu "interp$n-clang" -fno-jump-tables -- $work/interp$n.c
  recompile "interp$n" $work/interp$n.nro 1
  played "interp$n" 1 $work/interp$n.qemu
  growth=-
  [ -n "$prev" ] && growth=$(ratio "$(cpu "interp$n-j1")" "$prev")x
  prev=$(cpu "interp$n-j1")
  printf '  %-8s %8s %7s %7s %7s %6s\n' "$n" "$size" "$(cpu "interp$n-clang")" \
    "$(cpu "interp$n-j1")" "$growth" "$(peak "interp$n-j1")"
done
echo "  (code: instructions of the generated function; growth: CPU against the size before)"
