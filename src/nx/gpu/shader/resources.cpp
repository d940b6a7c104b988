// Resource tracking over the program words, on top of the reaching definitions of the
// analysis. Every walk is bounded (7, 8 and 5 steps), so a query costs at most a few
// reaching-definition scans.
#include "nx/gpu/shader/resources.h"

#include "nx/gpu/shader/analysis.h"
#include "nx/gpu/shader/decode.h"

#include <cstdio>
#include <cstring>
#include <vector>

// While this is zero, as it is at start, direct_indexed_handle finds no texture tables.
int g_shader_texture_arrays;

// A word that does not decode gives O_NONE, so callers can compare ids without a null test.
static int op_id(uint64_t w)
{
    const Op *op = decode(w);
    return op ? op->id : O_NONE;
}

// Follows register copies back from `use` to a MOV32I and answers 1 with its immediate; on 0,
// *value is untouched. The step limit also ends a walk round copies that feed each other in a
// loop. A caller that passes a depth above 0 shortens the walk.
int direct_track_const(const uint64_t *w, int64_t n, int64_t use, uint32_t reg, uint32_t *value,
                       int depth)
{
    for (; depth < 7; depth++) {
        int64_t def = direct_reaching_def(w, n, use, reg);
        if (def < 0)
            return 0;
        int id = op_id(w[def]);
        if (id == O_MOV32I) {
            *value = sh_bits(w[def], 20, 32);
            return 1;
        }
        if (id != O_MOV_R)
            return 0;
        // The next search starts at the copy, since the source register may have been rewritten
        // between the copy and the use.
        use = def;
        reg = sh_bits(w[def], 20, 8);
    }
    return 0;
}

// The constant-buffer word an instruction loads as a whole, if it is such a load.
static bool cbuf_word(uint64_t x, uint32_t *bank, uint32_t *offset)
{
    // Answers in words and sets the outputs only on success. The MOV field already counts words,
    // while the LDC offset is a signed byte count: 0x20 becomes word 8.
    int id = op_id(x);
    if (id == O_MOV_C) {
        if (sh_bits(x, 34, 5) > 17)
            return false;
        *bank = sh_bits(x, 34, 5);
        *offset = sh_bits(x, 20, 14);
        return true;
    }
    // A load whose index register is not RZ reads a word chosen at run time, so it names
    // no single handle; the indexed texture table covers that shape.
    if (id == O_LDC && sh_bits(x, 49, 2) == 2 && sh_bits(x, 8, 8) == 255) {
        int64_t byte = sh_sbits(x, 20, 16);
        if (sh_bits(x, 36, 5) > 17 || byte < 0 || (byte & 3))
            return false;
        *bank = sh_bits(x, 36, 5);
        *offset = static_cast<uint32_t>(byte / 4);
        return true;
    }
    return false;
}

// The same walk as direct_track_const, but it ends at a whole constant-buffer word. The outputs
// are written only when it answers 1.
int direct_track_image_handle(const uint64_t *w, int64_t n, int64_t use, uint32_t reg,
                              uint32_t *bank, uint32_t *offset, int depth)
{
    for (; depth < 7; depth++) {
        int64_t def = direct_reaching_def(w, n, use, reg);
        if (def < 0)
            return 0;
        if (cbuf_word(w[def], bank, offset))
            return 1;
        if (op_id(w[def]) != O_MOV_R)
            return 0;
        use = def;
        reg = sh_bits(w[def], 20, 8);
    }
    return 0;
}

// Answers 1 for a handle from one constant-buffer word, 2 for one combined from two words, and 0
// otherwise. After a 0 the first pair of outputs may already be written, when only the second
// operand could not be traced, so they count only with a nonzero answer.
int direct_track_image_handle_pair(const uint64_t *w, int64_t n, int64_t use, uint32_t reg,
                                   uint32_t *bank, uint32_t *offset, uint32_t *bank2,
                                   uint32_t *offset2, int depth)
{
    if (direct_track_image_handle(w, n, use, reg, bank, offset, depth))
        return 1;
    for (int step = 0; step < 8; step++) {
        int64_t def = direct_reaching_def(w, n, use, reg);
        if (def < 0)
            return 0;
        uint64_t x = w[def];
        int id = op_id(x);
        if (id == O_MOV_R) {
            use = def;
            reg = sh_bits(x, 20, 8);
            continue;
        }
        // The LOP must have bit 41 set and bits 39, 40, 42 and 47 clear; the IADD must have bits
        // 43, 47, 48 and 49 clear. Any other variant ends the search.
        bool lop = (id == O_LOP_R || id == O_LOP_C) && (x & 0x878000000000ull) == 0x20000000000ull;
        bool add = (id == O_IADD_R || id == O_IADD_C) && !sh_bits(x, 48, 2) && !sh_bits(x, 43, 1) &&
                   !sh_bits(x, 47, 1);
        if (!lop && !add)
            return 0;
        // Each operand is traced from the combining instruction, not from the original use, and
        // with a fresh step budget.
        if (!direct_track_image_handle(w, n, def, sh_bits(x, 8, 8), bank, offset, 0))
            return 0;
        // The constant form names the second word in its own operand, so no further walk is
        // needed.
        if (id == O_LOP_C || id == O_IADD_C) {
            if (sh_bits(x, 34, 5) > 17)
                return 0;
            *bank2 = sh_bits(x, 34, 5);
            *offset2 = sh_bits(x, 20, 14);
            return 2;
        }
        return direct_track_image_handle(w, n, def, sh_bits(x, 20, 8), bank2, offset2, 0) ? 2 : 0;
    }
    return 0;
}

// Recognises a handle loaded from a constant buffer at a register-relative address. The answer is
// 16 * shift + 4, so an index shifted left by 3 gives 52; 0 means no table. The two low bits stay
// clear and the largest answer is 244, so it fits the flag byte of direct_add_typed_slot beside
// the kind.
int direct_indexed_handle(const uint64_t *w, int64_t n, int64_t use, uint32_t reg, int stage,
                          uint32_t *ldc_index)
{
    if (stage == 5 || !g_shader_texture_arrays)
        return 0;
    for (int step = 0; step < 6; step++) {
        int64_t def = direct_reaching_def(w, n, use, reg);
        if (def < 0)
            return 0;
        uint64_t x = w[def];
        int id = op_id(x);
        if (id == O_MOV_R && step < 5) {
            use = def;
            reg = sh_bits(x, 20, 8);
            continue;
        }
        if (id != O_LDC || sh_bits(x, 48, 3) != 4 || sh_bits(x, 8, 8) == 255)
            return 0;
        *ldc_index = static_cast<uint32_t>(def + 1);
        // The shift must define the index register directly, as copies are not followed here.
        // Without a shift of 2 to 15 the answer is 36, the same as for a shift of 2. *ldc_index is
        // the load's position plus one, so it is never 0.
        int64_t shl = direct_reaching_def(w, n, def, sh_bits(x, 8, 8));
        if (shl >= 0 && op_id(w[shl]) == O_SHL_I) {
            uint32_t s = sh_bits(w[shl], 20, 5);
            if (s >= 2 && s <= 15)
                return static_cast<int>(16 * s + 4);
        }
        return 36;
    }
    return 0;
}

// Finds an equal slot or appends one, and answers its index, or -1 when the table is full. The
// kind must be within 0 to 3, because it shares the flag byte with the table marker.
int direct_add_typed_slot(ShTex *slots, int *count, uint32_t offset, uint32_t type, uint32_t array,
                          uint32_t shadow, uint32_t kind, uint32_t bindless, uint32_t bank,
                          uint32_t handles, uint32_t bank2, uint32_t offset2, uint32_t table_marker,
                          uint32_t ldc_index)
{
    for (int k = 0; k < *count; k++) {
        const ShTex &s = slots[k];
        if (s.cbuf_off != offset || s.type != type || s.array != array || s.shadow != shadow ||
            s.bindless != bindless || (s.flags & 3) != kind)
            continue;
        // The bank, marker and second handle matter only to bindless slots; bound ones are told
        // apart by the fields above.
        if (bindless) {
            if ((s.flags & ~3u) != table_marker || s.bl_cbuf != bank ||
                s.bl2 != (handles == 2 ? 1 : 0))
                continue;
            if (table_marker && s.bl2_off != ldc_index)
                continue;
            if (handles == 2 && (s.bl2_cbuf != bank2 || s.bl2_off != offset2))
                continue;
        }
        return k;
    }
    // Tested after the search, so a full table still answers for slots it already holds.
    if (*count >= SHADER_MAX_TEX)
        return -1;
    ShTex &s = slots[(*count)++];
    memset(&s, 0, sizeof(s));
    s.cbuf_off = offset;
    s.type = static_cast<uint8_t>(type);
    s.array = static_cast<uint8_t>(array);
    s.shadow = static_cast<uint8_t>(shadow);
    s.bindless = static_cast<uint8_t>(bindless);
    s.bl_cbuf = static_cast<uint8_t>(bank);
    s.flags = static_cast<uint8_t>((kind & 3) | table_marker);
    if (handles == 2) {
        s.bl2 = 1;
        s.bl2_cbuf = static_cast<uint8_t>(bank2);
        s.bl2_off = offset2;
    }
    // bl2_off has two uses: the load's number for a table, the second word's offset for a pair.
    // The table's value is written last.
    if (table_marker)
        s.bl2_off = ldc_index;
    return *count - 1;
}

// Answers the number of images when nothing matches, so the caller must compare the result with
// nimg before using it as an index. Any nonzero u32_use counts as true, and the bank is compared
// only for bindless images.
int direct_image_slot(const ShaderInfo *si, uint32_t offset, uint32_t bindless, uint32_t bank,
                      uint32_t u32_use, uint32_t type)
{
    for (int k = 0; k < si->nimg; k++) {
        const ShImg &m = si->img[k];
        if (m.cbuf_off == offset && m.bindless == bindless &&
            (m.kind == SHIMG_UINT32) == !!u32_use && m.type == type &&
            (!bindless || m.bl_cbuf == bank))
            return k;
    }
    return si->nimg;
}

// The bindless encoding holds the same three fields 18 bits lower. Types up to 4 may carry an
// offset; types 6 and 7 are accepted only without one.
int texture_sample_supported(uint64_t w, int bindless)
{
    uint32_t type = sh_bits(w, 28, 3);
    uint32_t lod = bindless ? sh_bits(w, 37, 3) : sh_bits(w, 55, 3);
    uint32_t aoffi = bindless ? sh_bits(w, 36, 1) : sh_bits(w, 54, 1);
    uint32_t clamp = bindless ? sh_bits(w, 40, 1) : sh_bits(w, 58, 1);
    if (type == 5 || lod == 4 || lod == 5 || (type == 4 && sh_bits(w, 50, 1)) ||
        (aoffi && type > 4) || clamp)
        return 0;
    return 1;
}

namespace {
// Any other tag is a byte offset in constant buffer 0 plus one. The increment keeps it apart from
// TAG_NONE, and the limits in base_tag keep it far below the two special values.
enum : uint32_t { TAG_NONE = 0, TAG_VERTEX = 0xFFFFFFFEu, TAG_EXPORT = 0xFFFFFFFFu };
}

// The tag a constant-buffer word gives as a base, or TAG_NONE.
static uint32_t base_tag(uint32_t bank, int64_t byte, int stage)
{
    if (bank != 0)
        return TAG_NONE;
    if (stage == 0 && byte == 0xB0)
        return TAG_VERTEX;
    // Bases lie 16 bytes apart from 0x110 on; the last one accepted is 1024 in compute programs
    // and 2080 in the other stages. Offset 0x120 gives the tag 0x121.
    int64_t limit = stage == 5 ? 1040 : 2096;
    if (byte >= 0x110 && byte < limit && !(byte & 15))
        return static_cast<uint32_t>(byte + 1);
    return TAG_NONE;
}

static uint32_t cbuf_operand_tag(uint64_t x, int stage)
{
    return base_tag(sh_bits(x, 34, 5), static_cast<int64_t>(sh_bits(x, 20, 14)) * 4, stage);
}

// One pass in program order carries a tag for each register and gives every global access the slot
// of its base. It answers 0, or -1 with the reason filled in; by then si and slot_of may be partly
// written. slot_of may be null, otherwise it needs n entries, and 0xFF there means no slot.
int direct_global_bases(const uint64_t *w, int64_t n, int stage, ShaderInfo *si, uint8_t *slot_of,
                        char reason[64])
{
    uint32_t tag[256] = {};
    for (int64_t k = 0; slot_of && k < n; k++)
        slot_of[k] = 0xFF;
    for (int64_t k = 11; k < n; k++) {
        if (shader_is_sched(k))
            continue;
        uint64_t x = w[k];
        const Op *op = decode(x);
        if (!op)
            continue;
        int id = op->id;
        uint32_t d = sh_bits(x, 0, 8), ra = sh_bits(x, 8, 8), rb = sh_bits(x, 20, 8);
        if (id == O_LDG || id == O_STG || id == O_ATOM || id == O_RED || id == O_ATOM_CAS ||
            id == O_STP) {
            // The tag is looked up before this instruction's own writes are recorded, so a load
            // may overwrite its address register.
            uint32_t t = tag[ra];
            if (ra == 255 || t == TAG_NONE) {
                snprintf(reason, 64, "global memory base R%u not tracked at %llx", ra,
                         static_cast<unsigned long long>(k * 8));
                return -1;
            }
            if (t == TAG_EXPORT) {
                // A store to an address made from a system value has no buffer the renderer
                // could bind; dropping it would lose the write, so the program is refused.
                if (id == O_STG)
                    snprintf(reason, 64, "global store to a system-value address at %llx",
                             static_cast<unsigned long long>(k * 8));
                else
                    snprintf(reason, 64, "direct CBE address used for a non-export operation");
                return -1;
            }
            uint32_t off;
            if (t == TAG_VERTEX) {
                static const int64_t size_bytes[8] = {4, 4, 4, 4, 4, 8, 16, 16};
                // The access must end within 16 bytes of the pointer: 8 bytes at offset 8 pass, at
                // offset 12 they reach 20 and are refused. Byte and half-word sizes count as 4.
                bool ok = (id == O_LDG || id == O_STG) && !sh_bits(x, 43, 1) &&
                          size_bytes[sh_bits(x, 48, 3)] + sh_sbits(x, 20, 24) <= 16;
                if (!ok) {
                    snprintf(reason, 64, "vertex pointer access exceeds known range");
                    return -1;
                }
                off = 0xB0;
            } else {
                off = t - 1;
            }
            // Accesses with the same base offset share a slot, and slots are numbered in order of
            // first use.
            int s = 0;
            while (s < si->ngbuf && si->gbuf_cbuf_off[s] != off)
                s++;
            if (s == si->ngbuf) {
                if (si->ngbuf >= SHADER_MAX_GBUF) {
                    snprintf(reason, 64, "global buffer count");
                    return -1;
                }
                si->gbuf_cbuf_off[si->ngbuf++] = off;
            }
            // Everything except a plain load marks the slot as written, atomics included. The slot
            // number is a bit position here, so it must stay below 32.
            if (id != O_LDG)
                si->gbuf_wmask |= 1u << s;
            // The base address is itself read from constant buffer 0 when the program runs, so the
            // buffer must be marked used and reach past that entry: offset 0x120 needs at least
            // 0x130 bytes.
            si->cbuf_mask |= 1;
            if (si->cbuf_max[0] < off + 16)
                si->cbuf_max[0] = off + 16;
            if (slot_of)
                slot_of[k] = static_cast<uint8_t>(s);
        }
        // Tags of the registers this instruction writes.
        uint32_t nt = TAG_NONE;
        // The new tag is worked out from the old ones before any is replaced, so an addition whose
        // destination is also its source keeps the base.
        switch (id) {
        case O_MOV_C: nt = cbuf_operand_tag(x, stage); break;
        case O_LDC:
            if (sh_bits(x, 49, 2) == 2 && ra == 255)
                nt = base_tag(sh_bits(x, 36, 5), sh_sbits(x, 20, 16), stage);
            break;
        case O_S2R:
            if (sh_bits(x, 20, 8) == 21)
                nt = TAG_EXPORT;
            break;
        case O_MOV_R: nt = tag[rb]; break;
        case O_IADD_R:
        // The first tagged operand is taken as the base and the other one as an offset.
        case O_ISCADD_R: nt = tag[ra] ? tag[ra] : tag[rb]; break;
        case O_IADD3_R: nt = tag[ra] ? tag[ra] : tag[rb] ? tag[rb] : tag[sh_bits(x, 39, 8)]; break;
        case O_IADD3_I:
        case O_IADD_I:
        case O_ISCADD_I:
        case O_IADD32I:
        case O_ISCADD32I: nt = tag[ra]; break;
        case O_IADD_C:
        case O_ISCADD_C:
        case O_IADD3_C: {
            nt = tag[ra];
            if (id == O_IADD3_C && !nt)
                nt = tag[sh_bits(x, 39, 8)];
            // The constant operand counts only when no register supplies a base. A vertex pointer
            // added this way is not tracked, so a later access through the result is refused.
            if (!nt) {
                uint32_t c = cbuf_operand_tag(x, stage);
                if (c != TAG_VERTEX)
                    nt = c;
            }
            break;
        }
        default: break;
        }
        // Every written register gets a new tag: the main destination takes nt, the others lose
        // theirs. An instruction not listed above therefore clears its destination. Register 255
        // is skipped, which keeps its entry at TAG_NONE for the operand lookups.
        uint32_t regs[8];
        int nw = shader_written_regs(x, id, regs);
        for (int j = 0; j < nw; j++)
            if (regs[j] < 255)
                tag[regs[j]] = regs[j] == d ? nt : TAG_NONE;
    }
    return 0;
}
