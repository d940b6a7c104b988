// Guest-function discovery (see discovery.h): seeds from symbols, relative pointers,
// unwind ranges, text starts and hints; exploration of straight runs along direct control
// flow; further passes over the found functions for call targets and materialised code
// pointers; then the leaders of every function.
//
// Every membership test is a probe of an open-addressing set, coverage is one bit per
// instruction slot of every text, and function and instruction lookups are binary searches.
// Hostile input only yields fewer or smaller functions: every fetch is range-checked, and
// exploration stops after 200,000 visited instructions.
#include "common/cpu/recompiler/discovery.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "common/cpu/aarch64/aarch64.h"
#include "common/utilities/alloc.h"

namespace {

constexpr uint64_t k_max_visit = 200000;
constexpr uint64_t k_near_branch = 0xFFFFF;
constexpr int k_max_passes = 8;

// An open-addressing set of 64-bit addresses; 0 is a valid key (used marks slots).
struct AddressSet {
    uint64_t *keys = nullptr;
    uint8_t *used = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    AddressSet() = default;
    AddressSet(const AddressSet &) = delete;
    AddressSet &operator=(const AddressSet &) = delete;
    ~AddressSet()
    {
        free(keys);
        free(used);
    }

    static size_t slot(uint64_t v, size_t cap)
    {
        return (size_t)(((v ^ (v >> 32)) * 0x9E3779B1ull) & (cap - 1));
    }

    bool has(uint64_t v) const
    {
        if (!capacity)
            return false;
        for (size_t i = slot(v, capacity);; i = (i + 1) & (capacity - 1)) {
            if (!used[i])
                return false;
            if (keys[i] == v)
                return true;
        }
    }

    void grow()
    {
        size_t cap = capacity ? capacity * 2 : 128;
        uint64_t *nk = (uint64_t *)kiv_alloc(cap * sizeof *nk);
        uint8_t *nu = (uint8_t *)kiv_alloc(cap);
        memset(nu, 0, cap);
        for (size_t i = 0; i < capacity; i++) {
            if (!used[i])
                continue;
            size_t j = slot(keys[i], cap);
            while (nu[j])
                j = (j + 1) & (cap - 1);
            nk[j] = keys[i];
            nu[j] = 1;
        }
        free(keys);
        free(used);
        keys = nk;
        used = nu;
        capacity = cap;
    }

    // True when v was new.
    bool insert(uint64_t v)
    {
        if (has(v))
            return false;
        if (!capacity || (count + 1) * 4 >= capacity * 3)
            grow();
        size_t i = slot(v, capacity);
        while (used[i])
            i = (i + 1) & (capacity - 1);
        keys[i] = v;
        used[i] = 1;
        count++;
        return true;
    }
};

struct Range {
    uint64_t start, end;
    size_t ordinal;
};

const KivCodeImage *image_at(const KivCodegen *cg, uint64_t a)
{
    const KivCodeImage **cache = const_cast<const KivCodeImage **>(&cg->last_module);
    const KivCodeImage *last = __atomic_load_n(cache, __ATOMIC_RELAXED);
    if (last && a - (last->base + last->text_off) < last->text_size)
        return last;
    for (size_t i = 0; i < cg->module_count; i++) {
        const KivCodeImage *m = &cg->modules[i];
        if (a - (m->base + m->text_off) < m->text_size) {
            __atomic_store_n(cache, m, __ATOMIC_RELAXED);
            return m;
        }
    }
    return nullptr;
}

bool fetch(const KivCodegen *cg, uint64_t a, uint32_t *w)
{
    const KivCodeImage *m = image_at(cg, a);
    if (!m || (a & 3))
        return false;
    uint64_t off = a - m->base, toff = a - (m->base + m->text_off);
    if (m->image_size < 4 || off > m->image_size - 4 || m->text_size < 4 || toff > m->text_size - 4)
        return false;
    const uint8_t *p = m->image + off;
    *w = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    return true;
}

KivFlow kind_of(uint32_t w)
{
    return kiv_a64_decode(w)->kind;
}

int64_t sext21(uint32_t w)
{
    uint32_t imm = ((w >> 5) & 0x7FFFF) << 2 | ((w >> 29) & 3);
    return (int64_t)((int32_t)(imm << 11) >> 11);
}

struct Analysis {
    KivCodegen *cg;
    AddressSet seeds_seen, processed, fstart, extra, hints, ustart;
    std::vector<Range> kept; // sorted by start, disjoint
    std::vector<uint64_t> covered;
    std::vector<uint64_t> cover_base;  // first bit of each image
    std::vector<uint64_t> cover_count; // its bits: the text's slots that lie in the image
    std::vector<uint64_t> worklist;
    std::vector<uint64_t> inner;

    bool in_image(uint64_t a) const { return image_at(cg, a) != nullptr; }

    // The kept unwind range holding a, or null.
    const Range *kept_range(uint64_t a) const
    {
        auto it = std::upper_bound(kept.begin(), kept.end(), a,
                                   [](uint64_t v, const Range &r) { return v < r.start; });
        if (it == kept.begin())
            return nullptr;
        --it;
        return a < it->end ? &*it : nullptr;
    }

    bool cover_bit(uint64_t a, uint64_t *bit) const
    {
        const KivCodeImage *m = image_at(cg, a);
        if (!m)
            return false;
        size_t i = (size_t)(m - cg->modules);
        uint64_t slot = (a - (m->base + m->text_off)) / 4;
        if (slot >= cover_count[i])
            return false;
        *bit = cover_base[i] + slot;
        return true;
    }
    bool is_covered(uint64_t a) const
    {
        uint64_t b;
        return cover_bit(a, &b) && (covered[b / 64] >> (b % 64) & 1);
    }
    void cover(uint64_t a)
    {
        uint64_t b;
        if (cover_bit(a, &b))
            covered[b / 64] |= 1ull << (b % 64);
    }

    // Whether reg feeds a jump table: a BR on it within six instructions after p, with only
    // ordinary instructions before it.
    bool jump_table_base(uint64_t p, unsigned reg) const
    {
        for (int i = 1; i <= 6; i++) {
            uint32_t w;
            if (!fetch(cg, p + 4 * (uint64_t)i, &w))
                return false;
            if ((w & 0xFFFFFC1F) == 0xD61F0000 && ((w >> 5) & 31) == reg)
                return true;
            if (kind_of(w) != KIV_FLOW_PLAIN)
                return false;
        }
        return false;
    }

    // The code address an ordinary instruction materialises, or 0.
    uint64_t taken_address(uint32_t w, uint64_t p) const
    {
        if ((w & 0x9F000000) == 0x10000000) {
            if (jump_table_base(p, w & 31))
                return 0;
            return p + (uint64_t)sext21(w);
        }
        if ((w & 0xFF800000) != 0x91000000 || jump_table_base(p, w & 31))
            return 0;
        unsigned rn = (w >> 5) & 31;
        for (uint64_t back = 4; back <= 32 && back <= p; back += 4) {
            uint64_t q = p - back;
            uint32_t v;
            if ((q & 3) || !fetch(cg, q, &v) || kind_of(v) != KIV_FLOW_PLAIN)
                return 0;
            if ((v & 31) != rn)
                continue;
            if ((v & 0x9F000000) != 0x90000000)
                return 0;
            uint64_t page = (q & ~0xFFFull) + (uint64_t)sext21(v) * 4096;
            uint64_t imm = (w >> 10) & 0xFFF;
            return page + (w >> 22 & 1 ? imm << 12 : imm);
        }
        return 0;
    }

    // The sorted instructions of one function explored from start.
    std::vector<uint64_t> explore(uint64_t start, bool collect)
    {
        std::vector<uint64_t> stack = {start}, result, noted;
        AddressSet visited;
        bool stop = false;
        while (!stack.empty() && !stop && result.size() <= k_max_visit) {
            uint64_t p = stack.back();
            stack.pop_back();
            for (;;) {
                uint32_t w;
                if (visited.has(p) || (p != start && fstart.has(p)) || !in_image(p) ||
                    !fetch(cg, p, &w))
                    break;
                visited.insert(p);
                result.push_back(p);
                const KivA64Case *cs = kiv_a64_decode(w);
                bool go_on = true;
                switch (cs->kind) {
                case KIV_FLOW_UNDEF:
                case KIV_FLOW_BR:
                case KIV_FLOW_RET:
                case KIV_FLOW_BRK: go_on = false; break;
                case KIV_FLOW_B: {
                    uint64_t t = kiv_a64_target(w, p);
                    uint64_t dist = t >= start ? t - start : start - t;
                    if (in_image(t) && !fstart.has(t) && dist <= k_near_branch)
                        stack.push_back(t);
                    go_on = false;
                    break;
                }
                case KIV_FLOW_BC: {
                    uint64_t t = kiv_a64_target(w, p);
                    if (in_image(t))
                        stack.push_back(t);
                    break;
                }
                case KIV_FLOW_BL: {
                    uint64_t t = kiv_a64_target(w, p);
                    if (collect && in_image(t))
                        worklist.push_back(t);
                    break;
                }
                case KIV_FLOW_PLAIN:
                    if (collect) {
                        uint64_t t = taken_address(w, p);
                        if (t && !(t & 3) && in_image(t))
                            noted.push_back(t);
                    }
                    break;
                default: break; // BLR, SVC
                }
                if (!go_on)
                    break;
                if (result.size() > k_max_visit) {
                    stop = true;
                    break;
                }
                p += 4;
            }
        }
        std::sort(result.begin(), result.end());
        for (uint64_t t : noted) {
            if (!std::binary_search(result.begin(), result.end(), t))
                worklist.push_back(t);
            else if (t != start)
                inner.push_back(t);
        }
        return result;
    }

    void add_function(uint64_t start, uint64_t end, std::vector<uint64_t> *addresses,
                      uint64_t count)
    {
        KivCodegen *c = cg;
        if (c->function_count == c->function_capacity) {
            c->function_capacity = c->function_capacity ? c->function_capacity * 2 : 256;
            c->functions = (KivFunction *)kiv_realloc(c->functions,
                                                      c->function_capacity * sizeof(KivFunction));
        }
        KivFunction f = {};
        f.start = start;
        f.end = end;
        f.count = count;
        if (addresses) {
            f.addresses = (uint64_t *)kiv_alloc(addresses->size() * sizeof(uint64_t));
            memcpy(f.addresses, addresses->data(), addresses->size() * sizeof(uint64_t));
        }
        c->functions[c->function_count++] = f;
        fstart.insert(start);
    }

    // Explores from a and records a non-empty result as a function.
    bool explore_function(uint64_t a, bool collect)
    {
        std::vector<uint64_t> found = explore(a, collect);
        if (found.empty())
            return false;
        for (uint64_t p : found)
            cover(p);
        add_function(a, 0, &found, found.size());
        return true;
    }

    void scan(size_t index, std::vector<uint64_t> *targets)
    {
        const KivFunction f = cg->functions[index]; // a copy: the array may grow later
        uint64_t highest = kiv_function_address(&f, f.count ? f.count - 1 : 0);
        for (uint64_t i = 0; i < f.count; i++) {
            uint64_t a = kiv_function_address(&f, i);
            uint32_t w;
            if (!fetch(cg, a, &w))
                continue;
            KivFlow kind = kind_of(w);
            uint64_t t;
            bool jump;
            if (kind == KIV_FLOW_PLAIN) {
                t = taken_address(w, a);
                if (!t || (t & 3))
                    continue;
                if (kiv_function_contains(&f, t)) {
                    if (t != f.start)
                        extra.insert(t);
                    continue;
                }
                jump = false;
            } else if (kind == KIV_FLOW_BL) {
                t = kiv_a64_target(w, a);
                jump = false;
            } else if (kind == KIV_FLOW_B || kind == KIV_FLOW_BC) {
                t = kiv_a64_target(w, a);
                jump = true;
            } else {
                continue;
            }
            if (fstart.has(t) || processed.has(t) || !in_image(t))
                continue;
            if (jump && kiv_function_contains(&f, t))
                continue;
            if (const Range *r = kept_range(t)) {
                if (!jump && t != r->start)
                    extra.insert(t);
                continue;
            }
            if (jump && t >= f.start && t <= highest)
                continue;
            targets->push_back(t);
        }
    }

    // The instruction before index k on the straight path into it (same block or the
    // fall-through of a conditional branch), or -1.
    int64_t before(const KivFunction *f, int64_t k, uint32_t *w) const
    {
        if (k <= 0)
            return -1;
        uint64_t a = kiv_function_address(f, (uint64_t)k);
        if (kiv_function_address(f, (uint64_t)k - 1) != a - 4 || !fetch(cg, a - 4, w))
            return -1;
        KivFlow kind = kind_of(*w);
        return kind == KIV_FLOW_PLAIN || kind == KIV_FLOW_BC ? k - 1 : -1;
    }

    // Whether an ordinary instruction may write register reg: its bits 0-4 (the destination
    // of nearly every form; a store's source counts too, which only makes a match fail), the
    // second register of a load pair, and the base register of a writeback.
    static bool may_write(uint32_t w, unsigned reg)
    {
        if ((w & 31) == reg)
            return true;
        if ((w & 0x3A000000) == 0x28000000) { // load/store pair
            bool load = w >> 22 & 1, back = (w >> 23 & 1) != 0;
            return (load && ((w >> 10) & 31) == reg) || (back && ((w >> 5) & 31) == reg);
        }
        if ((w & 0x3B200400) == 0x38000400) // load/store register, pre- or post-indexed
            return ((w >> 5) & 31) == reg;
        return false;
    }

    // The address that the ADR, or ADRP and ADD pair, ending at index k puts in reg; 0 when
    // it is neither.
    uint64_t address_in(const KivFunction *f, int64_t k, unsigned reg) const
    {
        uint64_t a = kiv_function_address(f, (uint64_t)k);
        uint32_t w;
        if (!fetch(cg, a, &w) || (w & 31) != reg)
            return 0;
        if ((w & 0x9F000000) == 0x10000000)
            return a + (uint64_t)sext21(w);
        if ((w & 0xFF800000) != 0x91000000)
            return 0;
        unsigned rn = (w >> 5) & 31;
        uint32_t v;
        for (int64_t j = before(f, k, &v); j >= 0 && k - j <= 8; j = before(f, j, &v)) {
            if (!may_write(v, rn))
                continue;
            if ((v & 0x9F000000) != 0x90000000 || (v & 31) != rn)
                return 0;
            uint64_t q = kiv_function_address(f, (uint64_t)j);
            uint64_t page = (q & ~0xFFFull) + (uint64_t)sext21(v) * 4096;
            uint64_t imm = (w >> 10) & 0xFFF;
            return page + (w >> 22 & 1 ? imm << 12 : imm);
        }
        return 0;
    }

    // The value of reg at index k when a nearby ADR or ADRP/ADD pair on the straight path
    // sets it, or else the only instruction of the function that writes it does: 0 when
    // neither holds.
    uint64_t register_address(const KivFunction *f, int64_t k, unsigned reg) const
    {
        uint32_t v;
        for (int64_t j = before(f, k, &v); j >= 0 && k - j <= 24; j = before(f, j, &v))
            if (may_write(v, reg))
                return address_in(f, j, reg);
        int64_t only = -1;
        for (uint64_t j = 0; j < f->count; j++) {
            if (!fetch(cg, kiv_function_address(f, j), &v) || kind_of(v) != KIV_FLOW_PLAIN ||
                !may_write(v, reg))
                continue;
            if (only >= 0)
                return 0;
            only = (int64_t)j;
        }
        return only >= 0 ? address_in(f, only, reg) : 0;
    }

    // Reads size bytes (1, 2 or 4) at a from any image, little-endian.
    bool read_image(uint64_t a, unsigned size, uint32_t *out) const
    {
        for (size_t i = 0; i < cg->module_count; i++) {
            const KivCodeImage &m = cg->modules[i];
            uint64_t off = a - m.base;
            if (a < m.base || m.image_size < size || off > m.image_size - size)
                continue;
            uint32_t v = 0;
            for (unsigned b = 0; b < size; b++)
                v |= (uint32_t)m.image[off + b] << (8 * b);
            *out = v;
            return true;
        }
        return false;
    }

    // The targets of the relative jump table that the register branch at index i reads, in
    // the shape compilers give it: "ADR base; LDR{B,H,SB,SH,SW} off, [table, index, LSL #s];
    // ADD target, base, off, LSL/extend #k; BR target", the table's address from an ADR or an
    // ADRP and ADD pair, its length from the CMP and B.HI (or B.HS) that guard the index.
    // Answers 1 with the targets that are instructions of f, 0 when the branch reads no such
    // table (a call through a pointer, a return, a table of addresses), -1 when it does but
    // the table cannot be read.
    int jump_table(const KivFunction *f, int64_t i, std::vector<uint64_t> *out) const
    {
        uint32_t w;
        if (!fetch(cg, kiv_function_address(f, (uint64_t)i), &w))
            return 0;
        unsigned target = (w >> 5) & 31;
        // The ADD that forms the target.
        int64_t k = -1;
        uint32_t add = 0;
        for (int64_t j = before(f, i, &w); j >= 0 && i - j <= 8; j = before(f, j, &w))
            if (may_write(w, target)) {
                k = j;
                add = w;
                break;
            }
        unsigned shift, extend; // extend: 8 + option of an extended ADD, or 0 for LSL
        if (k < 0)
            return 0;
        if (uint64_t one = address_in(f, k, target)) { // a branch to one materialised address
            if (kiv_function_index(f, one) >= 0)
                out->push_back(one);
            return 1;
        }
        if ((add & 0xFF200000) == 0x8B000000 && ((add >> 22) & 3) == 0) {
            shift = (add >> 10) & 63;
            extend = 0;
        } else if ((add & 0xFFE00000) == 0x8B200000) {
            shift = (add >> 10) & 7;
            extend = 8 + ((add >> 13) & 7);
        } else {
            return 0;
        }
        unsigned base_reg = (add >> 5) & 31, off_reg = (add >> 16) & 31;
        uint64_t base = 0;
        for (int64_t j = before(f, k, &w); j >= 0 && k - j <= 12; j = before(f, j, &w))
            if (may_write(w, base_reg)) {
                if ((w & 0x9F000000) == 0x10000000 && (w & 31) == base_reg)
                    base = kiv_function_address(f, (uint64_t)j) + (uint64_t)sext21(w);
                break;
            }
        if (!base || shift > 4)
            return 0;
        // The load of the offset.
        int64_t l = -1;
        uint32_t load = 0;
        for (int64_t j = before(f, k, &w); j >= 0 && k - j <= 12; j = before(f, j, &w))
            if (may_write(w, off_reg)) {
                l = j;
                load = w;
                break;
            }
        if (l < 0)
            return -1;
        struct Form {
            uint32_t bits;
            unsigned size;
            bool sign;
        };
        static const Form k_forms[] = {
            {0x38600800, 1, false}, {0x38E00800, 1, true}, {0x38A00800, 1, true},
            {0x78600800, 2, false}, {0x78E00800, 2, true}, {0x78A00800, 2, true},
            {0xB8600800, 4, false}, {0xB8A00800, 4, true},
        };
        const Form *form = nullptr;
        for (const Form &fm : k_forms)
            if ((load & 0xFFE00C00) == fm.bits)
                form = &fm;
        unsigned option = (load >> 13) & 7, scaled = (load >> 12) & 1;
        if (!form || (option != 2 && option != 3 && option != 6 && option != 7) ||
            (form->size > 1 && !scaled))
            return -1;
        unsigned table_reg = (load >> 5) & 31, index = (load >> 16) & 31;
        uint64_t table = register_address(f, l, table_reg);
        // The guard: CMP index, #n then B.HI (index <= n) or B.HS (index < n) to elsewhere.
        uint64_t entries = 0;
        int cond = -1;
        for (int64_t j = before(f, l, &w); j >= 0 && l - j <= 24; j = before(f, j, &w)) {
            if ((w & 0xFF000010) == 0x54000000) {
                cond = (int)(w & 15);
                continue;
            }
            if ((w & 0x7F80001F) == 0x7100001F && ((w >> 5) & 31) == index) {
                uint64_t n = (w >> 10) & 0xFFF;
                if (cond == 8)
                    entries = n + 1;
                else if (cond == 2)
                    entries = n;
                break;
            }
            if ((w & 0x7FE0FFE0) == 0x2A0003E0 && (w & 31) == index) { // MOV index, wm
                index = (w >> 16) & 31;
                continue;
            }
            if (may_write(w, index))
                break;
        }
        if (!table || !entries || entries > 4096)
            return -1;
        for (uint64_t e = 0; e < entries; e++) {
            uint32_t raw;
            if (!read_image(table + e * form->size, form->size, &raw))
                return -1;
            int64_t v = form->sign ? (form->size == 1   ? (int64_t)(int8_t)raw
                                      : form->size == 2 ? (int64_t)(int16_t)raw
                                                        : (int64_t)(int32_t)raw)
                                   : (int64_t)raw;
            switch (extend) {
            case 8: v = (uint8_t)v; break;
            case 9: v = (uint16_t)v; break;
            case 10: v = (uint32_t)v; break;
            case 12: v = (int8_t)v; break;
            case 13: v = (int16_t)v; break;
            case 14: v = (int32_t)v; break;
            default: break;
            }
            uint64_t t = base + ((uint64_t)v << shift);
            if (kiv_function_index(f, t) >= 0)
                out->push_back(t);
        }
        return 1;
    }

    void leaders(KivFunction *f)
    {
        size_t n = (size_t)(f->count ? f->count : 1);
        f->leaders = (uint8_t *)kiv_alloc(n);
        memset(f->leaders, 0, n);
        std::vector<uint8_t> clear(n, 0); // leaders that nothing falls into
        std::vector<int64_t> branches;    // register branches
        auto mark = [&](uint64_t a, uint8_t bits) {
            int64_t i = kiv_function_index(f, a);
            if (i >= 0)
                f->leaders[i] |= KIV_LEADER | bits;
        };
        mark(f->start, KIV_LEADER_ENTRY);
        bool fall = true, stopped = false;
        for (uint64_t i = 0; i < f->count; i++) {
            uint64_t a = kiv_function_address(f, i);
            if (extra.has(a) || hints.has(a))
                f->leaders[i] |= KIV_LEADER | KIV_LEADER_ENTRY | KIV_LEADER_JUMP;
            if (!fall) {
                f->leaders[i] |= KIV_LEADER | (stopped ? KIV_LEADER_ENTRY : 0);
                clear[i] = 1;
            }
            stopped = false;
            uint32_t w;
            if (!fetch(cg, a, &w)) {
                fall = false;
                stopped = true;
                continue;
            }
            switch (kind_of(w)) {
            case KIV_FLOW_UNDEF:
            case KIV_FLOW_BRK:
                fall = false;
                stopped = true; // the runtime may go on after it
                break;
            case KIV_FLOW_BR:
                branches.push_back((int64_t)i);
                fall = false;
                break;
            case KIV_FLOW_RET: fall = false; break;
            case KIV_FLOW_B:
            case KIV_FLOW_BC:
                mark(kiv_a64_target(w, a), 0);
                fall = kind_of(w) == KIV_FLOW_BC;
                break;
            case KIV_FLOW_BL:
            case KIV_FLOW_BLR:
                mark(a + 4, KIV_LEADER_ENTRY); // a return point
                fall = true;
                break;
            default: fall = true; break;
            }
        }
        // The targets of register branches: what the jump tables hold; for a table that
        // cannot be read, every block nothing falls into, where a table's cases start.
        for (int64_t i : branches) {
            std::vector<uint64_t> targets;
            int found = jump_table(f, i, &targets);
            for (uint64_t t : targets)
                mark(t, KIV_LEADER_JUMP);
            if (found < 0)
                for (uint64_t k = 0; k < f->count; k++)
                    if (clear[k])
                        f->leaders[k] |= KIV_LEADER_JUMP;
        }
        loop_heads(f);
        f->leader_count = 0;
        for (uint64_t i = 0; i < f->count; i++)
            f->leader_count += f->leaders[i] != 0;
    }

    // The targets of f's backward branches that close a loop become entry leaders: such a
    // branch polls, and once the callback has run, enters the function again at its target.
    // A backward branch closes a loop when its target reaches it again along direct control
    // flow (both lie in one strongly connected component of the blocks); any other backward
    // branch polls and goes on.
    void loop_heads(KivFunction *f)
    {
        uint64_t n = f->count;
        std::vector<uint64_t> leaders_at;
        for (uint64_t i = 0; i < n; i++)
            if (f->leaders[i] || i == 0)
                leaders_at.push_back(i);
        // Each block's successors, and its backward branches.
        std::vector<std::vector<uint64_t>> succ(n);
        std::vector<std::pair<uint64_t, uint64_t>> backward; // block, target
        for (uint64_t b : leaders_at) {
            for (uint64_t i = b; i < n && (i == b || !f->leaders[i]); i++) {
                uint64_t a = kiv_function_address(f, i);
                uint32_t w;
                if (!fetch(cg, a, &w))
                    break;
                KivFlow kind = kind_of(w);
                if (kind == KIV_FLOW_B || kind == KIV_FLOW_BC) {
                    uint64_t to = kiv_a64_target(w, a);
                    int64_t t = kiv_function_index(f, to);
                    if (t >= 0 && f->leaders[t]) {
                        succ[b].push_back((uint64_t)t);
                        if (to <= a)
                            backward.push_back({b, (uint64_t)t});
                    }
                }
                if (kind == KIV_FLOW_B || kind == KIV_FLOW_BR || kind == KIV_FLOW_RET ||
                    kind == KIV_FLOW_UNDEF || kind == KIV_FLOW_BRK)
                    break;
                if (i + 1 >= n || kiv_function_address(f, i + 1) != a + 4)
                    break;
                if (f->leaders[i + 1])
                    succ[b].push_back(i + 1);
            }
        }
        if (backward.empty())
            return;
        // Tarjan's components, without recursion.
        const uint64_t none = ~0ull;
        std::vector<uint64_t> index(n, none), low(n, 0), comp(n, none), stack;
        std::vector<uint8_t> on_stack(n, 0);
        std::vector<std::pair<uint64_t, size_t>> path;
        uint64_t next = 0, comps = 0;
        for (uint64_t r : leaders_at) {
            if (index[r] != none)
                continue;
            path.push_back({r, 0});
            index[r] = low[r] = next++;
            stack.push_back(r);
            on_stack[r] = 1;
            while (!path.empty()) {
                auto &[v, k] = path.back();
                if (k < succ[v].size()) {
                    uint64_t w = succ[v][k++];
                    if (index[w] == none) {
                        index[w] = low[w] = next++;
                        stack.push_back(w);
                        on_stack[w] = 1;
                        path.push_back({w, 0});
                    } else if (on_stack[w]) {
                        low[v] = std::min(low[v], index[w]);
                    }
                    continue;
                }
                if (low[v] == index[v]) {
                    uint64_t w;
                    do {
                        w = stack.back();
                        stack.pop_back();
                        on_stack[w] = 0;
                        comp[w] = comps;
                    } while (w != v);
                    comps++;
                }
                uint64_t done = v;
                path.pop_back();
                if (!path.empty())
                    low[path.back().first] = std::min(low[path.back().first], low[done]);
            }
        }
        for (auto [b, t] : backward)
            if (comp[b] == comp[t])
                f->leaders[t] |= KIV_LEADER_ENTRY;
    }

    void run(const uint64_t *hint_list, size_t hint_count)
    {
        // Coverage bits, images laid end to end; a text that claims more than its image
        // holds gets bits only for the part that can be fetched.
        uint64_t bits = 0;
        for (size_t i = 0; i < cg->module_count; i++) {
            const KivCodeImage &m = cg->modules[i];
            uint64_t in_image = m.image_size > m.text_off ? m.image_size - m.text_off : 0;
            cover_base.push_back(bits);
            cover_count.push_back(std::min(m.text_size, in_image) / 4 + 1);
            bits += cover_count.back();
        }
        covered.assign((size_t)(bits / 64 + 1), 0);

        // Unwind ranges.
        std::vector<Range> ranges;
        for (size_t i = 0; i < cg->module_count; i++) {
            const KivCodeImage &m = cg->modules[i];
            uint64_t text = m.base + m.text_off;
            for (size_t k = 0; k < m.fde_count; k++) {
                uint64_t a = m.base + m.fde[k].start, size = m.fde[k].size;
                if (a - text >= m.text_size || (a & 3) || !size)
                    continue;
                ustart.insert(a);
                uint64_t len = std::min(size, m.text_size - (a - text));
                if (a + len < a) // a text reaching the top of the address space: end below it
                    len = ~a & ~3ull;
                if (!len)
                    continue;
                ranges.push_back({a, a + len, ranges.size()});
            }
        }

        // Seeds.
        std::vector<uint64_t> seeds;
        auto seed = [&](uint64_t a) {
            if (seeds_seen.insert(a))
                seeds.push_back(a);
        };
        for (size_t i = 0; i < cg->module_count; i++) {
            const KivCodeImage &m = cg->modules[i];
            for (size_t k = 0; k < m.function_count; k++)
                seed(m.base + m.functions[k]);
            for (size_t k = 0; k < m.relptr_count; k++)
                seed(m.base + m.relptrs[k]);
            seed(m.base + m.text_off);
        }
        for (size_t k = 0; k < hint_count; k++) {
            hints.insert(hint_list[k]);
            if (in_image(hint_list[k]))
                seed(hint_list[k]);
        }
        seeds.erase(
            std::remove_if(seeds.begin(), seeds.end(), [&](uint64_t a) { return ustart.has(a); }),
            seeds.end());

        // Kept unwind ranges: of overlapping ones the earliest start wins, of equal starts
        // the one collected first.
        std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) {
            return a.start != b.start ? a.start < b.start : a.ordinal < b.ordinal;
        });
        uint64_t last_end = 0;
        bool any = false;
        for (const Range &r : ranges) {
            if (any && r.start < last_end)
                continue;
            kept.push_back(r);
            last_end = r.end;
            any = true;
            add_function(r.start, r.end, nullptr, (r.end - r.start + 3) / 4);
        }

        // The worklist, a stack.
        worklist = seeds;
        while (!worklist.empty()) {
            uint64_t a = worklist.back();
            worklist.pop_back();
            if ((a & 3) || !processed.insert(a))
                continue;
            if (const Range *r = kept_range(a)) {
                if (a != r->start)
                    extra.insert(a);
                continue;
            }
            if (fstart.has(a) || !in_image(a))
                continue;
            if (is_covered(a)) {
                extra.insert(a);
                continue;
            }
            explore_function(a, true);
        }
        for (uint64_t a : inner)
            extra.insert(a);

        // Further passes for call targets and code pointers the first round did not take.
        size_t from = 0, to = cg->function_count;
        for (int pass = 0; pass < k_max_passes && from < to; pass++) {
            std::vector<uint64_t> targets;
            for (size_t i = from; i < to; i++)
                scan(i, &targets);
            for (uint64_t t : targets) {
                if (fstart.has(t) || !processed.insert(t))
                    continue;
                if (is_covered(t))
                    extra.insert(t);
                else
                    explore_function(t, false);
            }
            from = to;
            to = cg->function_count;
        }

        std::sort(cg->functions, cg->functions + cg->function_count,
                  [](const KivFunction &a, const KivFunction &b) { return a.start < b.start; });
        cg->instruction_count = 0;
        for (size_t i = 0; i < cg->function_count; i++) {
            leaders(&cg->functions[i]);
            cg->instruction_count += cg->functions[i].count;
        }
    }
};

// "0x" and upper-case hexadecimal without leading zeros.
void hex(char *out, size_t size, uint64_t v)
{
    snprintf(out, size, "0x%llX", (unsigned long long)v);
}

} // namespace

int kiv_codegen_analyze(KivCodegen *codegen, const KivCodeImage *images, size_t image_count,
                        const uint64_t *hints, size_t hint_count, int quiet)
{
    memset(codegen, 0, sizeof *codegen);
    if (image_count) {
        codegen->modules = (KivCodeImage *)kiv_alloc(image_count * sizeof(KivCodeImage));
        memcpy(codegen->modules, images, image_count * sizeof(KivCodeImage));
        codegen->module_count = image_count;
    }
    {
        Analysis a;
        a.cg = codegen;
        a.run(hints, hint_count);
    }
    if (!quiet) {
        printf("Functions: %lu  instructions: %lu\n", (unsigned long)codegen->function_count,
               (unsigned long)codegen->instruction_count);
        fflush(stdout);
    }
    return 0;
}

int kiv_nx_codegen_analyze(KivCodegen *codegen, const KivProgram *program, const uint64_t *hints,
                           size_t hint_count, int quiet)
{
    std::vector<KivCodeImage> images(program->module_count);
    for (size_t i = 0; i < program->module_count; i++) {
        const KivModuleImage &m = program->modules[i];
        KivCodeImage &v = images[i];
        v.image = m.image;
        v.image_size = m.image_size;
        v.base = m.base;
        v.text_off = m.text_off;
        v.text_size = m.text_size;
        v.functions = m.functions;
        v.function_count = m.function_count;
        v.relptrs = m.relptrs;
        v.relptr_count = m.relptr_count;
        v.fde = m.fde;
        v.fde_count = m.fde_count;
    }
    return kiv_codegen_analyze(codegen, images.data(), images.size(), hints, hint_count, quiet);
}

void kiv_codegen_free(KivCodegen *codegen)
{
    for (size_t i = 0; i < codegen->function_count; i++) {
        free(codegen->functions[i].addresses);
        free(codegen->functions[i].leaders);
    }
    free(codegen->functions);
    free(codegen->modules);
    memset(codegen, 0, sizeof *codegen);
}

int kiv_codegen_word(const KivCodegen *codegen, uint64_t address, uint32_t *word)
{
    return fetch(codegen, address, word) ? 1 : 0;
}

const KivFunction *kiv_codegen_function(const KivCodegen *codegen, uint64_t address)
{
    const KivFunction *b = codegen->functions, *e = b + codegen->function_count;
    const KivFunction *it = std::lower_bound(
        b, e, address, [](const KivFunction &f, uint64_t a) { return f.start < a; });
    return it != e && it->start == address ? it : nullptr;
}

uint64_t kiv_function_address(const KivFunction *function, uint64_t index)
{
    return function->addresses ? function->addresses[index] : function->start + 4 * index;
}

int64_t kiv_function_index(const KivFunction *function, uint64_t address)
{
    if (function->addresses) {
        const uint64_t *b = function->addresses, *e = b + function->count;
        const uint64_t *it = std::lower_bound(b, e, address);
        return it != e && *it == address ? (int64_t)(it - b) : -1;
    }
    if (address < function->start || address >= function->end || ((address - function->start) & 3))
        return -1;
    uint64_t i = (address - function->start) / 4;
    return i < function->count ? (int64_t)i : -1;
}

int kiv_function_contains(const KivFunction *function, uint64_t address)
{
    return kiv_function_index(function, address) >= 0;
}

KivModuleEntry *kiv_module_entries(const KivCodegen *codegen, size_t *count)
{
    size_t n = 0;
    for (size_t i = 0; i < codegen->function_count; i++)
        n += codegen->functions[i].leader_count;
    KivModuleEntry *e = (KivModuleEntry *)kiv_alloc((n ? n : 1) * sizeof *e);
    size_t k = 0;
    for (size_t i = 0; i < codegen->function_count; i++) {
        const KivFunction &f = codegen->functions[i];
        for (uint64_t j = 0; j < f.count; j++)
            if ((f.leaders[j] & KIV_LEADER_ENTRY) && k < n)
                e[k++] = {kiv_function_address(&f, j), i};
    }
    std::sort(e, e + k, [](const KivModuleEntry &a, const KivModuleEntry &b) {
        return a.address != b.address ? a.address < b.address : a.function < b.function;
    });
    size_t out = 0;
    for (size_t i = 0; i < k; i++)
        if (!out || e[out - 1].address != e[i].address)
            e[out++] = e[i];
    *count = out;
    return e;
}

char *kiv_chunk_label(const KivCodegen *codegen, size_t first, size_t last)
{
    if (last > codegen->function_count)
        last = codegen->function_count;
    if (first >= last)
        return kiv_strdup("no functions");
    uint64_t end = 0, instructions = 0;
    for (size_t i = first; i < last; i++) {
        const KivFunction &f = codegen->functions[i];
        uint64_t e = f.count ? kiv_function_address(&f, f.count - 1) + 4 : f.start;
        end = std::max(end, e);
        instructions += f.count;
    }
    char a[24], b[24];
    hex(a, sizeof a, codegen->functions[first].start);
    hex(b, sizeof b, end);
    size_t n = last - first;
    return kiv_format("%s-%s, %lu function%s, %lu instructions", a, b, (unsigned long)n,
                      n == 1 ? "" : "s", (unsigned long)instructions);
}

void kiv_report_unit(size_t done, size_t count, const char *name, const char *label, double seconds)
{
    printf("  compiled block %lu/%lu: %s, %s (%.1f s)\n", (unsigned long)done, (unsigned long)count,
           name ? name : "", label ? label : "", seconds);
    fflush(stdout);
}
