#!/usr/bin/env bash
# Benchmark (not a test): the sample's integer kernels (CRC-32, heap sort, matrix product,
# FNV-1a, prime sieve), repeated, run three ways in one go and timed side by side:
#   recompiled  the sample NRO recompiled with -r and played headless by its runtime copy
#   native      the same C built for this host by gcc -O2
#   qemu        the same C built for AArch64 Linux and run by qemu-aarch64
# It prints each time and the two ratios (goal: recompiled within 1.3x of native, and at
# least 6x faster than qemu). The floating-point kernels (tests/games/fpbench: n-body and an
# FFT in double precision, a matrix product in single precision, conversions) run the same
# three ways (goal: recompiled within 1.5x of native), then each kernel alone recompiled and
# native; every build is scalar code without fused contractions, so all of them compute the
# same bits. The vector kernels (tests/games/vecbench) run the same three ways, vectorised
# by each compiler (goal: within 1.5x of native built with gcc -O2 -msse4.2). Then it
# recompiles a generated program of several thousand functions with --jobs 1 and --jobs 8
# and prints the speed-up (goal: at least 5x).
#
#   scripts/bench_recompiled.sh [-r options...]   e.g. -O 3, or --interp-only
# BENCH_FUNCTIONS (default 4000) sets the size of the generated program.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
work=$build/bench
rflags=("$@")
nfun=${BENCH_FUNCTIONS:-4000}
clang=/usr/lib/llvm-22/bin/clang
lld=/usr/lib/llvm-22/bin/ld.lld
src=tests/games/sample

scripts/install-deps.sh
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build $build -j"$(nproc)" --target TROQRecomp troq_sample_bench nxpack >/dev/null
rm -rf $work
mkdir -p $work/home
export APPDATA=$PWD/$work/home

now() { date +%s.%N; }
# Seconds of one run of the command, its output kept in $work/NAME.out.
timed() {
  local name=$1
  shift
  local t0 t1
  t0=$(now)
  if ! "$@" >"$work/$name.out" 2>&1; then
    echo "bench: $name failed:" >&2
    tail -5 "$work/$name.out" >&2
    exit 1
  fi
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "== kernels (the sample with its kernels repeated)"
gcc -O2 -DSAMPLE_REPEAT=400 -I$src $src/kernels.c $src/sample.c $src/host_sys.c -o $work/native
$build/TROQRecomp -r $build/sample/sample-bench.nro Bench --outdir $work/games -q "${rflags[@]}"
t_rec=$(timed recompiled $work/games/Bench/Bench.exe -H)
t_nat=$(timed native $work/native)
t_qemu=$(timed qemu qemu-aarch64 $build/sample/sample-bench-linux)
# All three must have computed the same results.
expected=$(cat $work/native.out)
got=$(sed -n 's/^\[game\] //p' $work/recompiled.out)
if [ "$got" != "$expected" ] || [ "$(cat $work/qemu.out)" != "$expected" ]; then
  echo "bench: the three builds printed different results" >&2
  exit 1
fi
printf '  recompiled %8.3f s\n  native     %8.3f s\n  qemu       %8.3f s\n' "$t_rec" "$t_nat" "$t_qemu"
echo "  recompiled / native: $(ratio "$t_rec" "$t_nat")x (goal: 1.3x or less)"
echo "  qemu / recompiled:   $(ratio "$t_qemu" "$t_rec")x (goal: 6x or more)"

echo "== floating-point kernels (n-body, FFT, matrix product, conversions)"
fpsrc=tests/games/fpbench
fpdefs=(-DFPBENCH_REPEAT=${BENCH_FP_REPEAT:-250} -I$src -I$fpsrc)
fpflags=(-O2 -ffp-contract=off -fno-math-errno -fno-vectorize -fno-slp-vectorize -ffreestanding
  -fno-builtin -fno-stack-protector "${fpdefs[@]}")
sysflags=(-O2 -ffreestanding -fno-builtin -mgeneral-regs-only -fno-stack-protector -I$src)
for unit in fp_kernels fpbench; do
  $clang --target=aarch64-none-elf -fPIC "${fpflags[@]}" -c $fpsrc/$unit.c -o $work/nx_$unit.o
  $clang --target=aarch64-linux-gnu -fno-pic "${fpflags[@]}" -c $fpsrc/$unit.c -o $work/linux_$unit.o
done
$clang --target=aarch64-none-elf -fPIC "${sysflags[@]}" -c $src/nx_sys.c -o $work/fp_nx_sys.o
$clang --target=aarch64-linux-gnu -fno-pic "${sysflags[@]}" -c $src/linux_sys.c -o $work/fp_linux_sys.o
$clang --target=aarch64-none-elf -c $src/nx_start.S -o $work/fp_nx_start.o
$lld -pie --eh-frame-hdr --build-id=sha1 -T $src/sample.ld $work/fp_nx_start.o $work/fp_nx_sys.o \
  $work/nx_fp_kernels.o $work/nx_fpbench.o -o $work/fpbench.elf
$build/tests/nxpack nro $work/fpbench.elf $work/fpbench.nro
$lld -static -e _start $work/linux_fp_kernels.o $work/linux_fpbench.o $work/fp_linux_sys.o \
  -o $work/fpbench-linux
gcc -O2 -ffp-contract=off -fno-math-errno -fno-tree-vectorize "${fpdefs[@]}" $fpsrc/fp_kernels.c \
  $fpsrc/fpbench.c $src/host_sys.c -o $work/fp_native
$build/TROQRecomp -r $work/fpbench.nro FpBench --outdir $work/games "${rflags[@]}" >$work/fp_build.out
# Words left to the library's one-instruction step (Advanced SIMD ones, until it is lowered).
sed -n 's/^LLVM: \(.*interpreter step\)/  \1/p' $work/fp_build.out
t_rec=$(timed fp_recompiled $work/games/FpBench/FpBench.exe -H)
t_nat=$(timed fp_native $work/fp_native)
t_qemu=$(timed fp_qemu qemu-aarch64 $work/fpbench-linux)
expected=$(cat $work/fp_native.out)
got=$(sed -n 's/^\[game\] //p' $work/fp_recompiled.out)
if [ "$got" != "$expected" ] || [ "$(cat $work/fp_qemu.out)" != "$expected" ]; then
  echo "bench: the three floating-point builds printed different results" >&2
  exit 1
fi
printf '  recompiled %8.3f s\n  native     %8.3f s\n  qemu       %8.3f s\n' "$t_rec" "$t_nat" "$t_qemu"
echo "  recompiled / native: $(ratio "$t_rec" "$t_nat")x (goal: 1.5x or less)"
echo "  qemu / recompiled:   $(ratio "$t_qemu" "$t_rec")x"
# Each kernel alone, recompiled and native.
fpnames=(- n-body "matrix product" FFT conversions)
for k in 1 2 3 4; do
  $clang --target=aarch64-none-elf -fPIC "${fpflags[@]}" -DFPBENCH_ONLY=$k -c $fpsrc/fpbench.c \
    -o $work/nx_fpbench_$k.o
  $lld -pie --eh-frame-hdr --build-id=sha1 -T $src/sample.ld $work/fp_nx_start.o $work/fp_nx_sys.o \
    $work/nx_fp_kernels.o $work/nx_fpbench_$k.o -o $work/fpbench_$k.elf
  $build/tests/nxpack nro $work/fpbench_$k.elf $work/fpbench_$k.nro
  gcc -O2 -ffp-contract=off -fno-math-errno -fno-tree-vectorize "${fpdefs[@]}" -DFPBENCH_ONLY=$k \
    $fpsrc/fp_kernels.c $fpsrc/fpbench.c $src/host_sys.c -o $work/fp_native_$k
  $build/TROQRecomp -r $work/fpbench_$k.nro FpBench$k --outdir $work/games -q "${rflags[@]}"
  t_rec=$(timed fp_recompiled_$k $work/games/FpBench$k/FpBench$k.exe -H)
  t_nat=$(timed fp_native_$k $work/fp_native_$k)
  if [ "$(sed -n 's/^\[game\] //p' $work/fp_recompiled_$k.out)" != "$(cat $work/fp_native_$k.out)" ]; then
    echo "bench: ${fpnames[$k]} alone printed different results" >&2
    exit 1
  fi
  printf '  %-15s recompiled %7.3f s  native %7.3f s  %6sx\n' "${fpnames[$k]}" "$t_rec" "$t_nat" \
    "$(ratio "$t_rec" "$t_nat")"
done

echo "== vector kernels (dot product, pixels, clamped narrowing, single precision)"
# The same C vectorised by each compiler: clang -O2 for the console's CPU, gcc -O2 -msse4.2
# for this one; contractions off, so all three compute the same bits. Repeated so that the
# native run takes some 0.4 s and the runtime's start-up (some 30 ms) weighs little.
vecsrc=tests/games/vecbench
vecdefs=(-DVECBENCH_REPEAT=${BENCH_VEC_REPEAT:-1000} -I$src -I$vecsrc)
vecflags=(-O2 -ffp-contract=off -ffreestanding -fno-builtin -fno-stack-protector "${vecdefs[@]}")
for unit in vec_kernels vecbench; do
  $clang --target=aarch64-none-elf -fPIC "${vecflags[@]}" -c $vecsrc/$unit.c -o $work/nx_$unit.o
  $clang --target=aarch64-linux-gnu -fno-pic "${vecflags[@]}" -c $vecsrc/$unit.c -o $work/linux_$unit.o
done
$lld -pie --eh-frame-hdr --build-id=sha1 -T $src/sample.ld $work/fp_nx_start.o $work/fp_nx_sys.o \
  $work/nx_vec_kernels.o $work/nx_vecbench.o -o $work/vecbench.elf
$build/tests/nxpack nro $work/vecbench.elf $work/vecbench.nro
$lld -static -e _start $work/linux_vec_kernels.o $work/linux_vecbench.o $work/fp_linux_sys.o \
  -o $work/vecbench-linux
gcc -O2 -msse4.2 -ffp-contract=off "${vecdefs[@]}" $vecsrc/vec_kernels.c $vecsrc/vecbench.c \
  $src/host_sys.c -o $work/vec_native
$build/TROQRecomp -r $work/vecbench.nro VecBench --outdir $work/games -q "${rflags[@]}"
t_rec=$(timed vec_recompiled $work/games/VecBench/VecBench.exe -H)
t_nat=$(timed vec_native $work/vec_native)
t_qemu=$(timed vec_qemu qemu-aarch64 $work/vecbench-linux)
expected=$(cat $work/vec_native.out)
got=$(sed -n 's/^\[game\] //p' $work/vec_recompiled.out)
if [ "$got" != "$expected" ] || [ "$(cat $work/vec_qemu.out)" != "$expected" ]; then
  echo "bench: the three vector builds printed different results" >&2
  exit 1
fi
printf '  recompiled %8.3f s\n  native     %8.3f s\n  qemu       %8.3f s\n' "$t_rec" "$t_nat" "$t_qemu"
echo "  recompiled / native: $(ratio "$t_rec" "$t_nat")x (goal: 1.5x or less)"
echo "  qemu / recompiled:   $(ratio "$t_qemu" "$t_rec")x"

echo "== compile time of a generated program of $nfun functions"
gen=$work/generated.c
{
  echo '#include "sys.h"'
  echo 'typedef unsigned long u64;'
  for ((i = nfun - 1; i >= 0; i--)); do
    next=$([ "$i" -lt $((nfun - 1)) ] && echo "f$((i + 1))(x ^ $i)" || echo 0)
    echo "__attribute__((noinline)) u64 f$i(u64 x) { u64 s = x; for (u64 k = 0; k < (x & 7); k++) s = s * 6364136223846793005ul + $i + (s >> 17); return s + $next; }"
  done
  echo 'int sample_main(void) { const char m[] = "generated: done"; sys_line(m, sizeof m - 1); return f0(1) == 0; }'
} >$gen
cflags=(--target=aarch64-none-elf -fPIC -O1 -ffreestanding -fno-builtin -mgeneral-regs-only -fno-stack-protector -I$src)
$clang "${cflags[@]}" -c $gen -o $work/generated.o
$clang "${cflags[@]}" -c $src/nx_sys.c -o $work/nx_sys.o
$clang --target=aarch64-none-elf -c $src/nx_start.S -o $work/nx_start.o
$lld -pie --eh-frame-hdr --build-id=sha1 -T $src/sample.ld $work/nx_start.o $work/nx_sys.o $work/generated.o -o $work/generated.elf
$build/tests/nxpack nro $work/generated.elf $work/generated.nro
t_j1=$(timed jobs1 $build/TROQRecomp -r $work/generated.nro Gen --outdir $work/j1 --chunk 2000 --jobs 1 "${rflags[@]}")
t_j8=$(timed jobs8 $build/TROQRecomp -r $work/generated.nro Gen --outdir $work/j8 --chunk 2000 --jobs 8 "${rflags[@]}")
grep -h "code unit" $work/jobs8.out | sed 's/^/  /'
printf '  --jobs 1   %8.3f s\n  --jobs 8   %8.3f s\n' "$t_j1" "$t_j8"
echo "  speed-up:  $(ratio "$t_j1" "$t_j8")x (goal: 5x or more)"
if cmp -s $work/j1/Gen/Gen_code.dll $work/j8/Gen/Gen_code.dll; then
  echo "  the two modules are byte-identical"
else
  echo "  the two modules differ" >&2
  exit 1
fi
