#!/usr/bin/env bash
# Speed of translated AArch32 code: three integer kernels of ours (sieve, CRC, sort), each
# built for the host with clang-22 -O2 (native), for the guest as A32 and as Thumb, and run
# natively, through the block translator (arm_kernel_bench: blocks translated on first use,
# LLVM O2, MCJIT) and under qemu-arm, side by side in one run. Prints seconds (best of
# three, translation time apart) and the ratios to native and to qemu; every run must print
# the same checksum.
#   scripts/bench-arm-kernels.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"${JOBS:-4}" --target arm_kernel_bench >/dev/null
src=tests/common/cpu/arm/bench/kernels.c
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
libc=/usr/lib/picolibc/arm-none-eabi/lib/release/thumb/v7-a/nofp/libc.a
guest_flags=(--target=armv7a-none-eabi -march=armv7-a -mfloat-abi=soft -ffreestanding -fno-builtin
  -nostdlib -O2 -DGUEST)

best() { # best of three runs of "$@": the first number the command prints on stderr
  local b="" t
  for _ in 1 2 3; do
    t=$("$@" 2>&1 >"$out/stdout" | awk '{print $1}')
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN{exit !(t<b)}'; then b=$t; fi
  done
  echo "$b"
}
qemu_time() { # wall time of a qemu run
  local s e
  s=$(date +%s.%N)
  qemu-arm -cpu max "$1" >"$out/stdout"
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN{printf "%.6f\n", e-s}' >&2
}

printf '%-7s %-6s %10s %10s %10s %9s %9s %9s %7s\n' kernel isa native_s transl_s qemu_s \
  x_native qemu/nat transl/qemu blocks
for k in 0 1 2; do
  name=$(echo sieve crc sort | cut -d' ' -f$((k + 1)))
  clang-22 -O2 -DKERNEL=$k "$src" -o "$out/native$k"
  native=$(best "$out/native$k")
  want=$(cat "$out/stdout")
  for isa in arm thumb; do
    clang-22 "${guest_flags[@]}" -m$isa -DKERNEL=$k -c "$src" -o "$out/$isa$k.o"
    ld.lld-22 -static -e _start "$out/$isa$k.o" "$libc" -o "$out/$isa$k.elf"
    stats=$("$build/tests/arm_kernel_bench" "$out/$isa$k.elf" 2>&1 >"$out/stdout")
    [ "$(cat "$out/stdout")" = "$want" ] || { echo "bench: $name/$isa: the translated run's checksum differs" >&2; exit 1; }
    transl=$(best "$build/tests/arm_kernel_bench" "$out/$isa$k.elf")
    blocks=$(echo "$stats" | awk '{print $3}')
    qemu=$(best qemu_time "$out/$isa$k.elf")
    [ "$(cat "$out/stdout")" = "$want" ] || { echo "bench: $name/$isa: qemu's checksum differs" >&2; exit 1; }
    awk -v k="$name" -v i="$isa" -v n="$native" -v t="$transl" -v q="$qemu" -v b="$blocks" \
      'BEGIN{printf "%-7s %-6s %10.3f %10.3f %10.3f %9.2f %9.2f %9.2f %7d\n", k, i, n, t, q, t/n, q/n, t/q, b}'
  done
done
