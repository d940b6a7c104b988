/* CRC32 and CRC32C of every width over a buffer, with the check values of the two
 * polynomials' standard parameters. */
#include "shim.h"

/* Chains CRC instructions of all four widths over one buffer, so each result depends on every step
   before it, then runs zero data and a known string. */
static u8 data[256];

int main(void)
{
    for (int i = 0; i < 256; i++)
        data[i] = (u8)rnd();
    u32 a = ~0u, b = ~0u, c = 0, d = 0x12345678;
    for (int i = 0; i < 256; i += 8) {
        u64 v = 0;
        /* Builds the word with data[i] in the lowest byte. */
        for (int k = 0; k < 8; k++)
            v |= (u64)data[i + k] << (8 * k);
        a = __builtin_arm_crc32b(a, data[i]);
        a = __builtin_arm_crc32h(a, (u16)v);
        a = __builtin_arm_crc32w(a, (u32)v);
        a = __builtin_arm_crc32d(a, v);
        b = __builtin_arm_crc32cb(b, data[i + 1]);
        b = __builtin_arm_crc32ch(b, (u16)(v >> 8));
        b = __builtin_arm_crc32cw(b, (u32)(v >> 3));
        b = __builtin_arm_crc32cd(b, v ^ 0xFFFF);
        /* A zero state stays zero over zero data, while d starts nonzero and keeps changing. */
        c = __builtin_arm_crc32d(c, 0);
        d = __builtin_arm_crc32cw(d, 0);
    }
    static const char check[] = "123456789";
    u32 s = ~0u, t = ~0u;
    for (int i = 0; i < 9; i++) {
        s = __builtin_arm_crc32b(s, (u8)check[i]);
        t = __builtin_arm_crc32cb(t, (u8)check[i]);
    }
    put_kv("crc32", a);
    put_kv("crc32c", b);
    put_kv("zero", c);
    put_kv("zeroc", d);
    /* The instructions do no inversion themselves, hence the ~0 seed and this final complement. */
    put_kv("check", ~s);
    put_kv("checkc", ~t);
    return (int)(a ^ b);
}
