// Constant-buffer loads with a run-time address (LDC), and global memory word loads and
// stores (LDG, STG of 32, 64 and 128 bits). Every access was
// given its global-buffer slot before translation; the instruction addresses words of that
// buffer relative to the low word of the slot's base address, directly in compute
// programs and through the page map in the other stages.
//
// Byte and half-word accesses need a compare-and-swap loop and are not translated yet: the
// admission refuses them, so nothing is ever translated approximately.
#include "nx/gpu/shader/handlers.h"

namespace {

uint32_t bits(uint64_t w, int lo, int n = 1)
{
    return sh_bits(w, lo, n);
}

uint32_t smap_word(DirectCtx *c, uint32_t index)
{
    uint32_t p = spv_emit_storage_access_u32(&c->emit, c->gbuf_pointer, c->smap, c->zero, index);
    return spv_emit_load(&c->emit, c->u32_type, p);
}

// The element of global buffer `slot` that holds global word `word`.
uint32_t gbuf_word_index(DirectCtx *c, uint32_t slot, uint32_t word)
{
    if (c->stage == 5)
        return word;
    SpvEmitter *e = &c->emit;
    uint32_t first = smap_word(c, k32(c, slot));
    uint32_t offset = smap_word(c, k32(c, slot + 16));
    uint32_t count = smap_word(c, k32(c, slot + 32));
    uint32_t unmapped = spv_emit_i_equal(e, c->bool_type, first, k32(c, 0xFFFFFFFF));
    uint32_t valid = cmp2(c, OP_U_LESS_THAN, word, count);
    uint32_t v = op2(c, OP_I_ADD, word, offset);
    uint32_t page = op2(c, OP_SHIFT_RIGHT_LOGICAL, v, k32(c, 10));
    uint32_t at = sel(c, unmapped, c->zero, op2(c, OP_I_ADD, first, page));
    uint32_t entry = smap_word(c, at);
    uint32_t mapped = op2(c, OP_BITWISE_OR, op2(c, OP_SHIFT_LEFT_LOGICAL, entry, k32(c, 10)),
                          op2(c, OP_BITWISE_AND, v, k32(c, 1023)));
    return sel(c, unmapped, word, sel(c, valid, mapped, k32(c, 0xFFFFFFFF)));
}

// The word of bank `bank` at byte address `addr` (low two bits ignored).
uint32_t cbuf_read_dynamic(DirectCtx *c, uint32_t bank, uint32_t addr)
{
    uint32_t element = op2(c, OP_SHIFT_RIGHT_LOGICAL, addr, k32(c, 4));
    uint32_t comp =
        op2(c, OP_BITWISE_AND, op2(c, OP_SHIFT_RIGHT_LOGICAL, addr, k32(c, 2)), k32(c, 3));
    return spv_emit_uniform_component(&c->emit, c->cbuf_pointer[bank], c->cbuf[bank], c->zero,
                                      element, comp, c->u32_type);
}

void h_ldc(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    SpvEmitter *e = &c->emit;
    uint32_t bank = bits(w, 36, 5), size = bits(w, 48, 3), d = bits(w, 0, 8);
    uint32_t addr = op2(c, OP_I_ADD, reg_read(c, bits(w, 8, 8)),
                        k32(c, static_cast<uint32_t>(sh_sbits(w, 20, 16))));
    uint32_t v = cbuf_read_dynamic(c, bank, addr);
    if (size < 4) {
        uint32_t byte = op2(c, OP_BITWISE_AND, addr, k32(c, size < 2 ? 3 : 2));
        uint32_t off = op2(c, OP_SHIFT_LEFT_LOGICAL, byte, k32(c, 3));
        uint32_t len = k32(c, size < 2 ? 8 : 16);
        v = size & 1 ? spv_emit_bitfield_sextract(e, c->u32_type, v, off, len)
                     : spv_emit_bitfield_uextract(e, c->u32_type, v, off, len);
    }
    // A handle load of an indexed texture table would also feed the table's index; texture
    // instructions have no handler yet, so such a program never gets here.
    reg_write(c, d, v);
    if (size == 5 && d <= 253)
        reg_write(c, d + 1, cbuf_read_dynamic(c, bank, op2(c, OP_I_ADD, addr, k32(c, 4))));
}

uint32_t word_count(uint64_t w)
{
    uint32_t size = bits(w, 48, 3);
    return size == 5 ? 2 : size >= 6 ? 4 : 1;
}

void h_global(DirectCtx *c, uint64_t w, const Op *op, int64_t k)
{
    SpvEmitter *e = &c->emit;
    uint32_t slot = c->gslot[k];
    uint32_t base_off = c->si->gbuf_cbuf_off[slot];
    uint32_t base =
        spv_emit_uniform_component(e, c->cbuf_pointer[0], c->cbuf[0], c->zero,
                                   k32(c, base_off >> 4), k32(c, (base_off >> 2) & 3), c->u32_type);
    uint32_t addr = op2(c, OP_I_ADD, reg_read(c, bits(w, 8, 8)),
                        k32(c, static_cast<uint32_t>(sh_sbits(w, 20, 24))));
    uint32_t word = op2(c, OP_SHIFT_RIGHT_LOGICAL, op2(c, OP_I_SUB, addr, base), k32(c, 2));
    uint32_t d = bits(w, 0, 8);
    for (uint32_t i = 0; i < word_count(w); i++) {
        uint32_t index = gbuf_word_index(c, slot, op2(c, OP_I_ADD, word, k32(c, i)));
        uint32_t p = spv_emit_storage_access_u32(e, c->gbuf_pointer, c->gbuf[slot], c->zero, index);
        if (op->id == O_LDG) {
            uint32_t v = spv_emit_load(e, c->u32_type, p);
            if (d + i < 255)
                reg_write(c, d + i, v);
        } else {
            spv_emit_store(e, p, d + i < 255 ? reg_read(c, d + i) : c->zero);
        }
    }
}

} // namespace

bool memory_form_built(uint64_t w, int id)
{
    if (id == O_LDG || id == O_STG)
        return bits(w, 48, 3) >= 4;
    return true;
}

void memory_handlers(DirectHandler *t)
{
    t[O_LDC] = h_ldc;
    t[O_LDG] = h_global;
    t[O_STG] = h_global;
}
