// Memory instructions: constant-buffer loads with a run-time address (LDC); global (LDG,
// STG), shared (LDS, STS) and local (LDL, STL) loads and stores of every width; atomics and
// reductions on global memory (ATOM, RED, ATOM.CAS) and shared memory (ATOMS, ATOMS.CAS);
// memory barriers (MEMBAR).
//
// Every global access was given its global-buffer slot before translation; the instruction
// addresses words of that buffer relative to the low word of the slot's base address,
// directly in compute programs and through the page map in the other stages. A global word
// outside the map gets the element 0xFFFFFFFF, and a compute word may lie past the bound
// range: both rely on the device's robustBufferAccess2 (reads give 0, writes are dropped).
//
// Shared indices are clamped to the last word and local ones wrap, so those arrays are never
// left. Constant-buffer reads are kept inside the 64 KiB window of the bank: an element past
// it reads 0. Byte and half-word stores to shared and global memory are compare-and-swap
// loops, so neighbouring bytes that other invocations write survive them.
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

// The word of bank `bank` at byte address `addr` (low two bits ignored); 0 past the 4096
// elements the bank is declared and bound with, where a register-relative address can lead.
uint32_t cbuf_read_dynamic(DirectCtx *c, uint32_t bank, uint32_t addr)
{
    uint32_t element = op2(c, OP_SHIFT_RIGHT_LOGICAL, addr, k32(c, 4));
    uint32_t inside = cmp2(c, OP_U_LESS_THAN, element, k32(c, 4096));
    uint32_t comp =
        op2(c, OP_BITWISE_AND, op2(c, OP_SHIFT_RIGHT_LOGICAL, addr, k32(c, 2)), k32(c, 3));
    uint32_t v = spv_emit_uniform_component(&c->emit, c->cbuf_pointer[bank], c->cbuf[bank], c->zero,
                                            sel(c, inside, element, c->zero), comp, c->u32_type);
    return sel(c, inside, v, c->zero);
}

// The low word of a global slot's base address, from constant buffer 0.
uint32_t gbuf_base(DirectCtx *c, uint32_t slot)
{
    uint32_t off = c->si->gbuf_cbuf_off[slot];
    return spv_emit_uniform_component(&c->emit, c->cbuf_pointer[0], c->cbuf[0], c->zero,
                                      k32(c, off >> 4), k32(c, (off >> 2) & 3), c->u32_type);
}

uint32_t addr_of(DirectCtx *c, uint64_t w, int lo, int n)
{
    return op2(c, OP_I_ADD, reg_read(c, bits(w, 8, 8)),
               k32(c, static_cast<uint32_t>(sh_sbits(w, lo, n))));
}

enum Space { SHARED, LOCAL, GLOBAL };

uint32_t shared_index(DirectCtx *c, uint32_t index)
{
    uint32_t last = k32(c, c->shared_words - 1);
    return sel(c, cmp2(c, OP_U_LESS_THAN, index, last), index, last);
}

uint32_t shared_pointer(DirectCtx *c, uint32_t index)
{
    uint32_t pt = type_pointer(&c->emit, SPV_SC_WORKGROUP, c->u32_type);
    return spv_emit_function_element_pointer(&c->emit, pt, c->shared_memory, index);
}

// The pointer to word `word` of the space (for global memory, relative to the slot's base).
uint32_t element(DirectCtx *c, Space s, uint32_t slot, uint32_t word)
{
    SpvEmitter *e = &c->emit;
    switch (s) {
    case SHARED: return shared_pointer(c, shared_index(c, word));
    case LOCAL: {
        uint32_t index = op2(c, OP_BITWISE_AND, word, k32(c, c->local_words - 1));
        return spv_emit_function_element_pointer(e, spv_emit_type_function_pointer(e, c->u32_type),
                                                 c->local_memory, index);
    }
    default:
        return spv_emit_storage_access_u32(e, c->gbuf_pointer, c->gbuf[slot], c->zero,
                                           gbuf_word_index(c, slot, word));
    }
}

// Byte loads and the loops' atomics: relaxed, Workgroup scope for shared memory and Device
// scope for global memory.
uint32_t atomic_load(DirectCtx *c, bool shared, uint32_t p)
{
    return spv_emit_atomic_load_relaxed_u32(&c->emit, c->u32_type, p,
                                            shared ? SPV_SCOPE_WORKGROUP : SPV_SCOPE_DEVICE);
}

uint32_t atomic_cas(DirectCtx *c, bool shared, uint32_t p, uint32_t desired, uint32_t expected)
{
    return spv_emit_atomic_compare_exchange_relaxed_u32(&c->emit, c->u32_type, p, desired, expected,
                                                        shared ? SPV_SCOPE_WORKGROUP
                                                               : SPV_SCOPE_DEVICE);
}

// The loop of a partial-word store: old = atomic load; exchange in f(old) when the word
// still holds old, else again.
template <typename F>
void cas_store_loop(DirectCtx *c, bool shared, uint32_t p, F f)
{
    SpvEmitter *e = &c->emit;
    uint32_t header = spv_emit_id(e), body = spv_emit_id(e), cont = spv_emit_id(e),
             merge = spv_emit_id(e);
    spv_emit_branch(e, header);
    spv_emit_label(e, header);
    spv_emit_loop_merge(e, merge, cont);
    spv_emit_branch(e, body);
    spv_emit_label(e, body);
    uint32_t old = atomic_load(c, shared, p);
    uint32_t actual = atomic_cas(c, shared, p, f(old), old);
    spv_emit_branch_conditional(e, spv_emit_i_equal(e, c->bool_type, actual, old), merge, cont);
    spv_emit_label(e, cont);
    spv_emit_branch(e, header);
    spv_emit_label(e, merge);
}

// A loop-emulated atomic: answers the word as it was before the exchange that succeeded.
// The word travels between turns in the context's temporary, not as a value defined in the
// loop and used after it, which some compilers mishandle when invocations leave the loop on
// different turns.
template <typename F>
uint32_t cas_atomic_loop(DirectCtx *c, bool shared, uint32_t p, F f)
{
    SpvEmitter *e = &c->emit;
    uint32_t t = c->atomic_temp;
    spv_emit_store(e, t, atomic_load(c, shared, p));
    uint32_t header = spv_emit_id(e), body = spv_emit_id(e), cont = spv_emit_id(e),
             merge = spv_emit_id(e);
    spv_emit_branch(e, header);
    spv_emit_label(e, header);
    spv_emit_loop_merge(e, merge, cont);
    spv_emit_branch(e, body);
    spv_emit_label(e, body);
    uint32_t old = spv_emit_load(e, c->u32_type, t);
    uint32_t observed = atomic_cas(c, shared, p, f(old), old);
    spv_emit_store(e, t, observed);
    spv_emit_branch_conditional(e, spv_emit_i_equal(e, c->bool_type, observed, old), merge, cont);
    spv_emit_label(e, cont);
    spv_emit_branch(e, header);
    spv_emit_label(e, merge);
    return spv_emit_load(e, c->u32_type, t);
}

void h_ldc(DirectCtx *c, uint64_t w, const Op *, int64_t k)
{
    SpvEmitter *e = &c->emit;
    uint32_t bank = bits(w, 36, 5), size = bits(w, 48, 3), d = bits(w, 0, 8);
    uint32_t addr = addr_of(c, w, 20, 16);
    uint32_t v = cbuf_read_dynamic(c, bank, addr);
    if (size < 4) {
        uint32_t byte = op2(c, OP_BITWISE_AND, addr, k32(c, size < 2 ? 3 : 2));
        uint32_t off = op2(c, OP_SHIFT_LEFT_LOGICAL, byte, k32(c, 3));
        uint32_t len = k32(c, size < 2 ? 8 : 16);
        v = size & 1 ? spv_emit_bitfield_sextract(e, c->u32_type, v, off, len)
                     : spv_emit_bitfield_uextract(e, c->u32_type, v, off, len);
    }
    texture_feed_index(c, k, reg_read(c, bits(w, 8, 8)));
    reg_write(c, d, v);
    if (size == 5 && d <= 253)
        reg_write(c, d + 1, cbuf_read_dynamic(c, bank, op2(c, OP_I_ADD, addr, k32(c, 4))));
}

uint32_t word_count(uint64_t w)
{
    uint32_t size = bits(w, 48, 3);
    return size == 5 ? 2 : size >= 6 ? 4 : 1;
}

// LDG, STG, LDS, STS, LDL, STL of every size.
void h_access(DirectCtx *c, uint64_t w, const Op *op, int64_t k)
{
    SpvEmitter *e = &c->emit;
    int id = op->id;
    Space s = id == O_LDS || id == O_STS ? SHARED : id == O_LDL || id == O_STL ? LOCAL : GLOBAL;
    bool load = id == O_LDG || id == O_LDS || id == O_LDL;
    uint32_t slot = s == GLOBAL ? c->gslot[k] : 0;
    uint32_t addr = addr_of(c, w, 20, 24);
    if (s == GLOBAL)
        addr = op2(c, OP_I_SUB, addr, gbuf_base(c, slot));
    uint32_t word = op2(c, OP_SHIFT_RIGHT_LOGICAL, addr, k32(c, 2));
    uint32_t d = bits(w, 0, 8), size = bits(w, 48, 3);
    if (size >= 4) {
        for (uint32_t i = 0; i < word_count(w); i++) {
            uint32_t p = element(c, s, slot, op2(c, OP_I_ADD, word, k32(c, i)));
            if (load) {
                uint32_t v = spv_emit_load(e, c->u32_type, p);
                if (d + i < 255)
                    reg_write(c, d + i, v);
            } else {
                spv_emit_store(e, p, d + i < 255 ? reg_read(c, d + i) : c->zero);
            }
        }
        return;
    }
    uint32_t p = element(c, s, slot, word);
    uint32_t byte = op2(c, OP_BITWISE_AND, addr, k32(c, size < 2 ? 3 : 2));
    uint32_t off = op2(c, OP_SHIFT_LEFT_LOGICAL, byte, k32(c, 3));
    uint32_t len = k32(c, size < 2 ? 8 : 16);
    if (load) {
        uint32_t v = s == LOCAL ? spv_emit_load(e, c->u32_type, p) : atomic_load(c, s == SHARED, p);
        v = size & 1 ? spv_emit_bitfield_sextract(e, c->u32_type, v, off, len)
                     : spv_emit_bitfield_uextract(e, c->u32_type, v, off, len);
        reg_write(c, d, v);
        return;
    }
    uint32_t value = reg_read(c, d);
    if (s == LOCAL) {
        uint32_t old = spv_emit_load(e, c->u32_type, p);
        spv_emit_store(e, p, spv_emit_bitfield_insert(e, c->u32_type, old, value, off, len));
        return;
    }
    cas_store_loop(c, s == SHARED, p, [&](uint32_t old) {
        return spv_emit_bitfield_insert(e, c->u32_type, old, value, off, len);
    });
}

// The new word of a loop-emulated atomic: a float addition, or the wrapping increment and
// decrement (operations 3 and 4).
uint32_t emulated(DirectCtx *c, uint32_t op, bool is_float, uint32_t old, uint32_t value)
{
    SpvEmitter *e = &c->emit;
    if (is_float) {
        uint32_t sum = spv_emit_fadd(e, c->f32_type, spv_emit_bitcast(e, c->f32_type, old),
                                     spv_emit_bitcast(e, c->f32_type, value));
        return spv_emit_bitcast(e, c->u32_type, sum);
    }
    if (op == 3)
        return sel(c, cmp2(c, OP_U_LESS_THAN, old, value), op2(c, OP_I_ADD, old, k32(c, 1)),
                   c->zero);
    uint32_t wrap = lor(c, spv_emit_i_equal(e, c->bool_type, old, c->zero),
                        cmp2(c, OP_U_LESS_THAN, value, old));
    return sel(c, wrap, value, op2(c, OP_I_SUB, old, k32(c, 1)));
}

uint32_t global_atomic_pointer(DirectCtx *c, uint64_t w, int64_t k)
{
    uint32_t slot = c->gslot[k];
    uint32_t addr = op2(c, OP_I_SUB, addr_of(c, w, 28, 20), gbuf_base(c, slot));
    return element(c, GLOBAL, slot, op2(c, OP_SHIFT_RIGHT_LOGICAL, addr, k32(c, 2)));
}

uint32_t shared_atomic_index(DirectCtx *c, uint64_t w)
{
    // Bits 28..29 are the size; the word offset above them is kept as a byte offset.
    uint32_t off = static_cast<uint32_t>(sh_sbits(w, 28, 24)) & ~3u;
    uint32_t addr = op2(c, OP_I_ADD, reg_read(c, bits(w, 8, 8)), k32(c, off));
    return shared_index(c, op2(c, OP_SHIFT_RIGHT_LOGICAL, addr, k32(c, 2)));
}

void h_atom(DirectCtx *c, uint64_t w, const Op *op, int64_t k)
{
    bool red = op->id == O_RED;
    int code = global_atomic_opcode(w, red ? 1 : 0);
    uint32_t p = global_atomic_pointer(c, w, k);
    uint32_t value = reg_read(c, red ? bits(w, 0, 8) : bits(w, 20, 8));
    uint32_t result;
    if (code > 0) {
        result = spv_emit_atomic_u32(&c->emit, c->u32_type, static_cast<uint32_t>(code), p, value);
    } else {
        uint32_t size = red ? bits(w, 20, 3) : bits(w, 49, 3);
        uint32_t operation = red ? bits(w, 23, 3) : bits(w, 52, 4);
        result = cas_atomic_loop(c, false, p, [&](uint32_t old) {
            return emulated(c, operation, size == 3, old, value);
        });
    }
    if (!red)
        reg_write(c, bits(w, 0, 8), result);
}

void h_atoms(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    SpvEmitter *e = &c->emit;
    int code = shared_atomic_opcode(w);
    uint32_t index = shared_atomic_index(c, w);
    uint32_t p = shared_pointer(c, index);
    uint32_t b = bits(w, 20, 8), d = bits(w, 0, 8);
    uint32_t value = reg_read(c, b);
    if (code > 0) {
        reg_write(
            c, d,
            spv_emit_atomic_shared_u32(e, c->u32_type, static_cast<uint32_t>(code), p, value));
    } else if (code == -1) {
        uint32_t operation = bits(w, 52, 4);
        reg_write(c, d, cas_atomic_loop(c, true, p, [&](uint32_t old) {
                      return emulated(c, operation, false, old, value);
                  }));
    } else {
        // The 64-bit exchange, admitted only where one invocation runs: plain moves.
        uint32_t q = shared_pointer(c, shared_index(c, op2(c, OP_I_ADD, index, k32(c, 1))));
        uint32_t low = spv_emit_load(e, c->u32_type, p);
        uint32_t high = spv_emit_load(e, c->u32_type, q);
        uint32_t high_in = b < 254 ? reg_read(c, b + 1) : c->zero;
        spv_emit_store(e, p, value);
        spv_emit_store(e, q, high_in);
        reg_write(c, d, low);
        if (d <= 253)
            reg_write(c, d + 1, high);
    }
}

void h_cas(DirectCtx *c, uint64_t w, const Op *op, int64_t k)
{
    bool shared = op->id == O_ATOMS_CAS;
    uint32_t b = bits(w, 20, 8);
    uint32_t compared = reg_read(c, b);
    uint32_t desired = reg_read(c, b < 255 ? b + 1 : 255);
    uint32_t p =
        shared ? shared_pointer(c, shared_atomic_index(c, w)) : global_atomic_pointer(c, w, k);
    uint32_t old =
        shared ? spv_emit_atomic_compare_exchange_shared_u32(&c->emit, c->u32_type, p, desired,
                                                             compared)
               : spv_emit_atomic_compare_exchange_u32(&c->emit, c->u32_type, p, desired, compared);
    reg_write(c, bits(w, 0, 8), old);
}

void h_membar(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    bool compute = c->stage == 5;
    uint32_t scope = compute && !bits(w, 8, 2) ? SPV_SCOPE_WORKGROUP : SPV_SCOPE_DEVICE;
    spv_emit_memory_barrier(&c->emit, c->u32_type, scope, compute ? 0x948 : 0x848);
}

} // namespace

bool memory_form_built(uint64_t, int)
{
    return true;
}

void memory_handlers(DirectHandler *t)
{
    t[O_LDC] = h_ldc;
    for (int id : {O_LDG, O_STG, O_LDS, O_STS, O_LDL, O_STL})
        t[id] = h_access;
    t[O_ATOM] = h_atom;
    t[O_RED] = h_atom;
    t[O_ATOMS] = h_atoms;
    t[O_ATOM_CAS] = h_cas;
    t[O_ATOMS_CAS] = h_cas;
    t[O_MEMBAR] = h_membar;
}

// Registers a memory instruction reads or writes beyond the fields the admission marks
// generally: the second word of a compare-and-swap or of the 64-bit shared exchange.
void memory_mark_regs(uint64_t w, int id, uint8_t *used)
{
    if (id == O_ATOM_CAS || id == O_ATOMS_CAS || id == O_ATOMS) {
        uint32_t b = sh_bits(w, 20, 8);
        if (b < 254)
            used[b + 1] = 1;
        uint32_t d = sh_bits(w, 0, 8);
        if (d < 254)
            used[d + 1] = 1;
    }
}

// Whether the program has an atomic that needs the loop temporary.
bool memory_uses_atomic_loop(const uint64_t *w, int64_t n)
{
    for (int64_t k = 11; k < n; k++) {
        if (shader_is_sched(k))
            continue;
        const Op *op = decode(w[k]);
        if (!op)
            continue;
        if ((op->id == O_ATOM && global_atomic_opcode(w[k], 0) == -1) ||
            (op->id == O_RED && global_atomic_opcode(w[k], 1) == -1) ||
            (op->id == O_ATOMS && shared_atomic_opcode(w[k]) == -1))
            return true;
    }
    return false;
}
