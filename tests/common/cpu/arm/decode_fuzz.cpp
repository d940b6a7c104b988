// The three AArch32 decoders over arbitrary input: every four bytes are one A32 word and,
// as two halfwords, one Thumb instruction. Nothing may crash or read outside a table, and
// the results must keep the invariants callers rely on: a class in range and never a
// reserved one, KIV_A32_VECTOR exactly for the words the vector decoder accepts, Thumb
// lengths that follow the first halfword, a cleared record for undefined instructions,
// TH_A32 records whose class is the A32 decoder's class of their word, and vector records
// whose register offsets stay inside the register file.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "common/cpu/arm/arm_decode.h"

static void check(bool ok)
{
    if (!ok)
        abort();
}

static void vector_record(const KivArmVector &v)
{
    check(v.op > AV_NONE && v.op < AV_OP_COUNT);
    const bool core = v.op == AV_CORE_PAIR || v.op == AV_STATUS || v.op == AV_MEM ||
                      v.op == AV_STRUCT || (v.op == AV_DUP && !(v.flags & AV_SIMD));
    check(v.d < 256 && v.n < 256 && v.m < 256);
    if (core)
        check(v.n < 16);
    check(v.d + (v.op == AV_STRUCT || v.op == AV_MEM || v.op == AV_CORE ? 0 : v.bytes) <= 256);
    check(v.bytes <= 256 && v.count <= 4 && v.stride <= 2 && v.groups <= 4);
    if (v.op == AV_STRUCT)
        check(v.d / 8 + v.groups - 1 + v.stride * (v.count - 1) <= 31);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (size_t at = 0; at + 4 <= size; at += 4) {
        uint32_t w;
        memcpy(&w, data + at, 4);
        KivArmVector v;
        const int vec = kiv_arm_vector_decode(w, &v);
        if (vec)
            vector_record(v);
        const KivA32Kind k = kiv_a32_decode(w);
        check(k < KIV_A32_KIND_COUNT && k != KIV_A32_TLS && k != KIV_A32_UADD8 &&
              k != KIV_A32_SEL && k != KIV_A32_MULH);
        check((k == KIV_A32_VECTOR) == (vec == 1));
        check(kiv_a32_decode_profile(KIV_ARM_PROFILE_A57, w) == k);

        const uint32_t hw1 = w & 0xFFFF, hw2 = w >> 16;
        KivThumb t;
        const uint32_t len = kiv_thumb_decode(hw1, hw2, &t);
        check(len <= 2 && t.shape < TH_SHAPE_COUNT && t.shape != TH_LEGACY_BL);
        if (!len) {
            const KivThumb zero = {};
            check(memcmp(&t, &zero, sizeof t) == 0);
            continue;
        }
        check(len == (kiv_thumb_is_32bit(hw1) ? 2u : 1u) && t.len == len);
        check(t.shape != TH_UNDEF);
        if (t.shape == TH_A32) {
            check(t.op == KIV_A32_COPROC || t.op == KIV_A32_VECTOR ||
                  (t.ra ? t.op == KIV_A32_EXCLUSIVE : kiv_a32_decode(t.imm) == t.op));
            check(t.ra <= 15);
        } else if (t.shape == TH_BRANCH && (t.op == BR_BL || t.op == BR_BLX_IMM || t.op == BR_BW)) {
            check(t.rn == hw1 && t.rm == hw2); // the two halfwords
        } else {
            check(t.rd < 16 && t.rn < 16 && t.rm < 16);
        }
        if (t.shape == TH_IT) {
            uint32_t cond[4];
            const uint32_t n = kiv_thumb_it_block(t.imm, cond);
            check(n >= 1 && n <= 4 && cond[0] < 15);
        }
    }
    return 0;
}
