#!/usr/bin/env python3
"""Writes the C source of an interpreter-style guest program: one function, `run`, a loop
over a byte code with a switch of CASES cases (compiled without jump tables, so every case
is reached by direct branches and becomes part of the one guest function), eight
variables carried round the loop, loads and stores of a small memory, and a call out in
every eighth case, as a real interpreter calls its helpers. guest_main runs it over a
byte code made by a fixed generator and prints a checksum, which the recompiled program
must print as qemu-aarch64 does.

    gen_interp.py CASES > interp.c
"""
import sys

def main():
    cases = int(sys.argv[1])
    out = []
    w = out.append
    w('#include <stdint.h>')
    w('#include <stdio.h>')
    w('typedef uint64_t u64;')
    w('static u64 mem[256];')
    w('__attribute__((noinline)) u64 helper(u64 a, u64 b) { mem[a & 255] ^= b; return a * 0x9E3779B97F4A7C15ull + b; }')
    w('__attribute__((noinline)) u64 interp_run(const unsigned char *code, u64 n) {')
    w('  u64 a = 1, b = 2, c = 3, d = 4, e = 5, f = 6, g = 7, h = 8;')
    w('  for (u64 pc = 0; pc < n; pc++) {')
    w(f'    switch ((code[pc] | (code[pc + 1] << 8)) % {cases}u) {{')
    x = 0x12345678
    regs = 'abcdefgh'
    for k in range(cases):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        r = [regs[(x >> s) & 7] for s in (3, 6, 9, 12)]
        imm = (x >> 8) & 0xFFF
        ops = [
            f'{r[0]} = {r[0]} * {imm | 1}u + {r[1]};',
            f'{r[2]} ^= {r[3]} >> {1 + k % 13};',
            f'{r[1]} += mem[({r[2]} + {k}) & 255];',
            f'mem[{r[3]} & 255] = {r[0]} - {r[2]};',
        ]
        if k % 8 == 7:
            ops.append(f'{r[3]} = helper({r[0]}, {r[1]});')
        if k % 5 == 0:
            ops.append(f'if ({r[1]} & {1 << (k % 7)}) {r[0]} = ~{r[0]};')
        w(f'    case {k}: ' + ' '.join(ops) + ' break;')
    w('    default: a += b; break;')
    w('    }')
    w('  }')
    w('  return a ^ b ^ c ^ d ^ e ^ f ^ g ^ h ^ mem[17];')
    w('}')
    w('int guest_main(void) {')
    w('  static unsigned char code[20001];')
    w('  uint32_t x = 2463534242u;')
    w(f'  for (int i = 0; i < 20001; i++) {{ x ^= x << 13; x ^= x >> 17; x ^= x << 5; code[i] = (unsigned char)x; }}')
    w('  u64 r = 0;')
    w('  for (int k = 0; k < 20; k++) r ^= interp_run(code, 20000) + k;')
    w('  printf("interp %016llx\\n", (unsigned long long)r);')
    w('  return 0;')
    w('}')
    print('\n'.join(out))

main()
