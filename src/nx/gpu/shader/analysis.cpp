// Program analysis: register writes, reaching definitions, flow targets, indirect-branch
// tables, dual vertex programs and the control-stack resolver.
//
// All walks are linear in the program; none of them keeps state between calls. Failures
// are answered with the function's failure value, never with text: the translator decides
// what a failure means (a rejection, run-time control stack, or every word a leader).
#include "nx/gpu/shader/analysis.h"

#include "nx/gpu/shader/decode.h"

#include <cstring>
#include <vector>

// Reads one 32-bit constant-buffer word by bank and byte offset, answering zero on failure. While
// it is null no indirect-branch table can be read, and shader_brx_targets answers -1.
ShaderCbRead g_shader_cb_read;

// A word that does not decode becomes O_NONE and falls to the default case of the switches below.
// Walks that must fail on such a word call decode themselves.
static int op_id(uint64_t w)
{
    const Op *op = decode(w);
    return op ? op->id : O_NONE;
}

static int popcount4(uint32_t v)
{
    return __builtin_popcount(v & 15);
}

// Lists the general registers an instruction may write and answers how many. Most results are
// `count` consecutive registers from the one in bits 0 to 7, so the cases mainly set `count`.
// Guards are ignored, and predicates are left to writes_predicate.
int shader_written_regs(uint64_t w, int id, uint32_t regs[8])
{
    uint32_t d = sh_bits(w, 0, 8);
    int count = 1;
    switch (id) {
    case O_FSETP_R:
    case O_FSETP_C:
    case O_FSETP_I:
    case O_ISETP_R:
    case O_ISETP_C:
    case O_ISETP_I:
    case O_PSETP:
    case O_R2P_R:
    case O_R2P_C:
    case O_R2P_I:
    case O_CSETP:
    case O_AST:
    case O_STG:
    case O_STS:
    case O_STL:
    case O_ST:
    case O_STP:
    case O_RED:
    case O_SUST:
    case O_SURED:
    case O_VOTE_VTG:
    case O_FCHK_R:
    case O_FCHK_C:
    case O_FCHK_I:
    case O_HSETP2_R:
    case O_HSETP2_C:
    case O_HSETP2_I:
    case O_DSETP_R:
    case O_DSETP_C:
    case O_DSETP_I:
    case O_VSETP:
    case O_IDE:
    case O_CCTL:
    case O_CCTLL:
    case O_BPT:
    case O_R2B:
    case O_SETCRSPTR: return 0;
    case O_F2F_R:
    case O_F2F_C:
    case O_F2F_I:
    case O_F2I_R:
    case O_F2I_C:
    case O_F2I_I:
    case O_I2F_R:
    case O_I2F_C:
    case O_I2F_I:
    case O_I2I_R:
    case O_I2I_C:
    // Size code 3 is a 64-bit result, which takes a register pair.
    case O_I2I_I: count = sh_bits(w, 8, 2) == 3 ? 2 : 1; break;
    case O_ALD: count = static_cast<int>(sh_bits(w, 47, 2)) + 1; break;
    case O_LDC: count = sh_bits(w, 48, 3) == 5 ? 2 : 1; break;
    case O_LDG:
    case O_LDS:
    case O_LDL:
    case O_LD: {
        uint32_t size = id == O_LD ? sh_bits(w, 53, 3) : sh_bits(w, 48, 3);
        // Size 5 is 64 bits in two registers, 6 and above 128 bits in four; smaller sizes still
        // write one whole register.
        count = size == 5 ? 2 : size >= 6 ? 4 : 1;
        break;
    }
    case O_ATOM: count = (sh_bits(w, 49, 3) == 2 || sh_bits(w, 49, 3) == 5) ? 2 : 1; break;
    case O_ATOMS: count = sh_bits(w, 29, 1) ? 2 : 1; break;
    case O_ATOM_CAS: count = sh_bits(w, 49, 1) ? 2 : 1; break;
    case O_ATOMS_CAS: count = sh_bits(w, 52, 4) == 5 ? 2 : 1; break;
    case O_TEX:
    case O_TEX_B:
    case O_TLD:
    case O_TLD_B:
    case O_TLD4:
    case O_TLD4_B:
    case O_TXQ:
    case O_TXQ_B:
    case O_TMML:
    case O_TMML_B:
    case O_TXD:
    // One register per component enabled in the mask, without gaps: mask 1011 binary with
    // destination R4 writes R4, R5 and R6.
    case O_TXD_B: count = popcount4(sh_bits(w, 31, 4)); break;
    case O_TEXS:
    case O_TLDS: {
        uint32_t r[4];
        int c[4];
        int k = texs_outputs(w, r, c);
        // At full precision each component has its own register, so the list is just what
        // texs_outputs gives. It may contain 255, which shader_writes_reg never matches.
        if (sh_bits(w, 59, 1)) {
            for (int j = 0; j < k; j++)
                regs[j] = r[j];
            return k;
        }
        // Half-precision results pack two components into each destination.
        int m = 0;
        // Components 1 and 2 share the first destination, 3 and 4 the second. Three components
        // thus write two registers, two components only one.
        if (k > 0)
            regs[m++] = sh_bits(w, 0, 8);
        if (k > 2)
            regs[m++] = sh_bits(w, 28, 8);
        return m;
    }
    case O_TLD4S: {
        uint32_t d1 = sh_bits(w, 28, 8);
        int m = 0;
        // With bit 55 set each destination is a single register. Otherwise each is a pair, and a
        // pair whose first register is 255 is left out, since 255 + 1 names no register.
        if (sh_bits(w, 55, 1)) {
            regs[m++] = d;
            regs[m++] = d1;
            return m;
        }
        if (d != 255) {
            regs[m++] = d;
            regs[m++] = d + 1;
        }
        if (d1 != 255) {
            regs[m++] = d1;
            regs[m++] = d1 + 1;
        }
        return m;
    }
    case O_SULD:
        // With bit 52 clear bits 20 to 23 are a component mask; with it set bits 20 to 22 are a
        // size code, read as for the memory loads.
        if (!sh_bits(w, 52, 1))
            count = popcount4(sh_bits(w, 20, 4));
        else
            count = sh_bits(w, 20, 3) == 5 ? 2 : sh_bits(w, 20, 3) > 5 ? 4 : 1;
        break;
    case O_CS2R:
    case O_SUATOM_CAS:
    case O_DADD_R:
    case O_DADD_C:
    case O_DADD_I:
    case O_DMUL_R:
    case O_DMUL_C:
    case O_DMUL_I:
    case O_DFMA_R:
    case O_DFMA_RC:
    case O_DFMA_CR:
    case O_DFMA_I:
    case O_DSET_R:
    case O_DSET_C:
    case O_DSET_I:
    case O_DMNMX_R:
    case O_DMNMX_C:
    case O_DMNMX_I: count = 2; break;
    case O_SUATOM: {
        static const int by_size[8] = {1, 1, 2, 2, 1, 1, 1, 2};
        count = by_size[sh_bits(w, 51, 3)];
        break;
    }
    default:
        // Relies on the enum order: the operations from O_BRA to O_DEPBAR write no general
        // register. An operation added inside that range is taken as writing none, one added
        // outside it as writing one.
        if (id >= O_BRA && id <= O_DEPBAR)
            return 0;
        break;
    }
    // Register 255 is the zero register, and results sent to it are discarded.
    if (d == 255)
        return 0;
    for (int k = 0; k < count; k++)
        regs[k] = d + k;
    return count;
}

int shader_writes_reg(uint64_t w, int id, uint32_t reg)
{
    if (reg == 255)
        return 0;
    uint32_t regs[8];
    int k = shader_written_regs(w, id, regs);
    for (int j = 0; j < k; j++)
        if (regs[j] == reg)
            return 1;
    return 0;
}

// Fills the register and the colour component of each result, in order, and answers how many there
// are. One or two components go to the first destination; a second destination other than 255
// means three or four, split over two pairs.
int texs_outputs(uint64_t w, uint32_t regs[4], int comps[4])
{
    static const int pairs[8][2] = {{0, -1}, {1, -1}, {2, -1}, {3, -1},
                                    {0, 1},  {0, 3},  {1, 3},  {2, 3}};
    static const int rows[5][4] = {
        {0, 1, 2, -1}, {0, 1, 3, -1}, {0, 2, 3, -1}, {1, 2, 3, -1}, {0, 1, 2, 3}};
    uint32_t d0 = sh_bits(w, 0, 8), d1 = sh_bits(w, 28, 8), sel = sh_bits(w, 50, 3);
    if (d1 == 255) {
        regs[0] = d0;
        comps[0] = pairs[sel][0];
        // Bit 52 is the top bit of `sel`, so rows 0 to 3 of `pairs` end here and the -1 is never
        // handed out. For sel = 5 and d0 = R4, R4 gets component 0 and R5 component 3.
        if (!sh_bits(w, 52, 1))
            return 1;
        // A discarded first destination discards the second result as well, instead of naming
        // register 256.
        regs[1] = d0 == 255 ? 255 : d0 + 1;
        comps[1] = pairs[sel][1];
        return 2;
    }
    // Selections 0 to 3 each leave out one component; 4 and above all take the last row, with
    // four.
    const int *row = rows[sel < 4 ? sel : 4];
    regs[0] = d0;
    regs[1] = d0 + 1;
    regs[2] = d1;
    comps[0] = row[0];
    comps[1] = row[1];
    comps[2] = row[2];
    if (sel < 4)
        return 3;
    regs[3] = d1 + 1;
    comps[3] = 3;
    return 4;
}

// Answers the number of places the instruction can send flow to, 0 for none and -1 when they
// cannot be known. A flag of 1 marks a target that direct_reaching_def must not take as reached
// straight from this instruction.
int direct_flow_targets(const uint64_t *w, int64_t n, int64_t k, uint32_t targets[64],
                        uint8_t flags[64])
{
    switch (op_id(w[k])) {
    case O_BRA:
    case O_SSY:
    case O_PBK:
    case O_PCNT:
        // SSY, PBK and PCNT do not jump themselves; they name where a later SYNC, BRK or CONT
        // goes. Their targets count as places where flow can join all the same.
        targets[0] = static_cast<uint32_t>(bra_target(w[k], k));
        flags[0] = op_id(w[k]) == O_PCNT;
        return 1;
    case O_BRX: {
        // A failed lookup gives -1, for which the loop does not run, and the -1 is passed on.
        int c = shader_brx_targets(w, k, n, targets, 64);
        for (int j = 0; j < c; j++)
            flags[j] = 0;
        return c;
    }
    case O_JMP: return -1;
    case O_CAL:
        targets[0] = static_cast<uint32_t>(bra_target(w[k], k));
        flags[0] = 0;
        // The second target is the return point, the next instruction with a scheduling word
        // stepped over. It is flagged because the callee has run by then and may have changed
        // registers.
        targets[1] = static_cast<uint32_t>(shader_is_sched(k + 1) ? k + 2 : k + 1);
        flags[1] = 1;
        return 2;
    case O_PRET:
        targets[0] = static_cast<uint32_t>(bra_target(w[k], k));
        flags[0] = 1;
        return 1;
    default: return 0;
    }
}

static bool writes_predicate(uint64_t w, int id)
{
    switch (id) {
    case O_FSETP_R:
    case O_FSETP_C:
    case O_FSETP_I:
    case O_ISETP_R:
    case O_ISETP_C:
    case O_ISETP_I:
    case O_PSETP:
    case O_R2P_R:
    case O_R2P_C:
    case O_R2P_I:
    case O_CSETP:
    case O_VOTE:
    case O_SHFL:
    case O_FCHK_R:
    case O_FCHK_C:
    case O_FCHK_I:
    case O_HSETP2_R:
    case O_HSETP2_C:
    case O_HSETP2_I:
    case O_DSETP_R:
    case O_DSETP_C:
    case O_DSETP_I:
    case O_VSETP: return true;
    case O_LOP_R:
    case O_LOP_C:
    case O_LOP_I:
    case O_LOP3_R:
    case O_LEA_HR:
    case O_LEA_HC:
    case O_LEA_LR:
    case O_LEA_LC:
    // Predicate 7 is the constant true predicate, so a destination of 7 means that no predicate is
    // written.
    case O_LEA_LI: return sh_bits(w, 48, 3) != 7;
    case O_TEX:
    case O_TEX_B:
    case O_TLD:
    case O_TLD_B:
    case O_TLD4:
    case O_TLD4_B:
    case O_TXD:
    case O_TXD_B: return sh_bits(w, 51, 3) != 7;
    default: return false;
    }
}

// JMP is not listed, because direct_flow_targets answers -1 for it and direct_reaching_def has
// given up before it asks here.
static bool crosses_flow(int id)
{
    switch (id) {
    case O_BRA:
    case O_BRX:
    case O_SYNC:
    case O_BRK:
    case O_CONT:
    case O_EXIT:
    case O_KIL:
    case O_CAL:
    case O_RET: return true;
    default: return false;
    }
}

// Answers the index of the one instruction whose result `reg` surely holds at `use`, or -1 when
// that cannot be shown. It takes the nearest writer above `use`, then checks that no path can
// reach `use` without passing it or with another value.
int64_t direct_reaching_def(const uint64_t *w, int64_t n, int64_t use, uint32_t reg)
{
    if (reg == 255 || use <= 11 || use >= n)
        return -1;
    // Every flow target of the program, with the instruction it comes from.
    struct Edge {
        int64_t from;
        uint32_t target;
        uint8_t elsewhere;
    };
    std::vector<Edge> edges;
    int64_t start = 11;
    for (int64_t k = 11; k < n; k++) {
        if (shader_is_sched(k))
            continue;
        uint32_t t[64];
        uint8_t f[64];
        int c = direct_flow_targets(w, n, k, t, f);
        if (c < 0)
            return -1;
        for (int j = 0; j < c; j++) {
            edges.push_back({k, t[j], f[j]});
            // `start` ends as the last flow target at or before `use`. Below it the code no longer
            // runs straight down to `use`, so a writer found there needs the edge check.
            if (t[j] <= use && t[j] > start)
                start = t[j];
        }
    }
    bool crossed = false, pred_written = false;
    int64_t writer = -1;
    for (int64_t k = use - 1; k >= 11; k--) {
        if (shader_is_sched(k))
            continue;
        const Op *op = decode(w[k]);
        if (!op)
            return -1;
        if (k < start)
            crossed = true;
        if (shader_writes_reg(w[k], op->id, reg)) {
            writer = k;
            break;
        }
        if (crosses_flow(op->id))
            crossed = true;
        if (writes_predicate(w[k], op->id))
            pred_written = true;
    }
    // Only a writer whose first destination is `reg` is accepted. For a load into R4 and R5,
    // asking for R5 answers -1, as the caller would otherwise take the instruction's first result
    // for it.
    if (writer < 0 || sh_bits(w[writer], 0, 8) != reg)
        return -1;
    // Guard 7 means always executed. With no flow in between, such a writer is the answer at once.
    if (sh_guard(w[writer]) == 7) {
        if (!crossed)
            return writer;
        for (const Edge &e : edges) {
            // Only edges landing after the writer and up to `use` matter. With writer 20 and use
            // 30, an edge from 22 to 27 is harmless, as nothing between them writes `reg`; one
            // from 12 to 25 skips the writer, and one from 35 to 25 may bring a later value, so
            // both give -1.
            if (e.target <= writer || e.target > use)
                continue;
            if (e.from > writer && e.from < use && !e.elsewhere)
                continue;
            return -1;
        }
        return writer;
    }
    // A guarded writer counts only if `use` has the same guard, no predicate was written in
    // between and flow runs straight: then whenever `use` executes, the writer did too.
    if (!crossed && !pred_written && sh_guard(w[use]) == sh_guard(w[writer]))
        return writer;
    return -1;
}

static bool stops_table_walk(int id)
{
    switch (id) {
    case O_BRA:
    case O_BRX:
    case O_SYNC:
    case O_BRK:
    case O_CONT:
    case O_EXIT:
    case O_KIL:
    case O_JMP:
    case O_CAL:
    case O_RET: return true;
    default: return false;
    }
}

// The nearest writer of `reg` before `from`, searching at most `limit` words and never
// below index 11; -1 at BRA, BRX, EXIT or a word that does not decode.
static int64_t bounded_writer(const uint64_t *w, int64_t from, uint32_t reg, int limit)
{
    for (int64_t k = from - 1, steps = 0; k >= 11 && steps < limit; k--, steps++) {
        if (shader_is_sched(k))
            continue;
        const Op *op = decode(w[k]);
        if (!op || op->id == O_BRA || op->id == O_BRX || op->id == O_EXIT)
            return -1;
        if (shader_writes_reg(w[k], op->id, reg))
            return k;
    }
    return -1;
}

// Finds the jump table of a BRX by matching the code before it: an optional minimum that limits
// the index, a shift left by 2, an LDC of the entry and the BRX on the loaded register. Answers
// the number of targets, repeats included, or -1.
int shader_brx_targets(const uint64_t *w, int64_t i, int64_t n, uint32_t *targets, int max)
{
    if (!g_shader_cb_read || i <= 11 || i >= n || max <= 0)
        return -1;
    uint32_t reg = sh_bits(w[i], 8, 8);
    if (reg == 255)
        return -1;
    int64_t ldc = -1;
    for (int64_t k = i - 1; k >= 12; k--) {
        if (shader_is_sched(k))
            continue;
        const Op *op = decode(w[k]);
        if (!op || stops_table_walk(op->id))
            return -1;
        if (shader_writes_reg(w[k], op->id, reg)) {
            ldc = k;
            break;
        }
    }
    if (ldc < 0)
        return -1;
    uint64_t l = w[ldc];
    // The entry must come from an unguarded 32-bit load (size code 4) straight into the branch
    // register; otherwise the register need not hold a table entry.
    if (op_id(l) != O_LDC || sh_guard(l) != 7 || sh_bits(l, 48, 3) != 4 || sh_bits(l, 0, 8) != reg)
        return -1;
    for (int64_t k = 11; k < n; k++) {
        if (shader_is_sched(k))
            continue;
        int id = op_id(w[k]);
        if (id != O_BRA && id != O_SSY && id != O_PBK && id != O_PCNT && id != O_CAL)
            continue;
        int64_t t = bra_target(w[k], k);
        // A branch landing after the load and up to the BRX could arrive with another value in the
        // register, so the table would not tell all targets.
        if (t > ldc && t <= i)
            return -1;
    }
    int64_t bound = -1;
    uint32_t index_reg = sh_bits(l, 8, 8);
    if (index_reg != 255) {
        int64_t shl = bounded_writer(w, ldc, index_reg, 32);
        // One compare for two fields: the low bits 7 are the always-true guard, and the remaining
        // 0x20 is a shift amount of 2 starting at bit 20. This turns an index into the offset of a
        // 4-byte entry.
        if (shl >= 0 && op_id(w[shl]) == O_SHL_I && sh_bits(w[shl], 16, 9) == 0x27) {
            int64_t mn = bounded_writer(w, shl, sh_bits(w[shl], 8, 8), 32);
            if (mn >= 0 && op_id(w[mn]) == O_IMNMX_I && sh_guard(w[mn]) == 7 &&
                !sh_bits(w[mn], 56, 1)) {
                // The minimum's immediate is the highest index, so the table has bound + 1
                // entries: a limit of 5 gives 6. A table that does not fit in `max` fails rather
                // than being cut short.
                bound = sh_bits(w[mn], 20, 19);
                if (bound >= max)
                    return -1;
            }
        }
    }
    // With no known limit up to 64 entries are tried, and the first one that cannot be a target
    // ends the table.
    int64_t entries = bound >= 0 ? bound + 1 : 64;
    if (entries > max)
        entries = max;
    uint32_t bank = sh_bits(l, 36, 5);
    int64_t base = sh_sbits(l, 20, 16);
    int64_t brx_off = sh_sbits(w[i], 20, 24);
    int got = 0;
    for (int64_t k = 0; k < entries; k++) {
        int64_t at = base + 4 * k;
        uint32_t entry;
        if (at < 0 || at > 0xFFFFFFFFll ||
            !g_shader_cb_read(bank, static_cast<uint32_t>(at), &entry))
            break;
        int64_t off = brx_off + static_cast<int32_t>(entry);
        // Offsets count from the word after the BRX and must be whole 8-byte words. As negative
        // ones end the table, each target lies after the BRX.
        if (off < 0 || (off & 7))
            break;
        // With the BRX at word 40 and a total offset of 0x20, the target is 4 + 40 + 1 = word 45.
        // A target that falls on a scheduling word moves to the instruction after it.
        int64_t t = off / 8 + i + 1;
        if (shader_is_sched(t))
            t++;
        if (t <= 10 || t >= n)
            break;
        targets[got++] = static_cast<uint32_t>(t);
    }
    // A known limit promises that each entry is valid, so a shorter list is a failure. Without one
    // the entries found so far are the answer, if there are any.
    if (bound >= 0)
        return got == entries ? got : -1;
    return got ? got : -1;
}

// Joins two vertex programs into one that runs A and then B, under B's header. Answers 0 if either
// is too short or `out` is too small, and in those cases `out` is not touched.
int shader_merge_dual(const uint8_t *a, const uint8_t *b, uint8_t *out, uint32_t max_bytes)
{
    uint32_t la = 0, lb = 0;
    shader_hash(a, 0x10000, &la);
    shader_hash(b, 0x10000, &lb);
    if (la < 96 || lb < 80)
        return 0;
    // A's code words after the 10-word header, rounded up to whole bundles of four so that B's
    // scheduling words stay in their places. With la = 136 there are 17 words, 7 of them code; c
    // becomes 8 and B's code starts at byte 144.
    uint64_t c = (la / 8 - 7) & ~3ull;
    uint64_t start = (c + 10) * 8;
    if (max_bytes < start + lb - 80)
        return 0;
    memset(out, 0, max_bytes);
    memcpy(out, b, 80);
    uint64_t copy_a = c * 8;
    if (80 + copy_a > la)
        copy_a = la > 80 ? la - 80 : 0; // the bundle padding past A's end stays zero
    memcpy(out + 80, a + 80, copy_a);
    memcpy(out + start, b + 80, lb - 80);
    // Each EXIT in A's part becomes a branch to B's first bundle, so that B runs where A would
    // have ended.
    for (uint64_t i = 11; i < c + 10; i++) {
        if (shader_is_sched(static_cast<int64_t>(i)))
            continue;
        uint64_t wd = shader_word(out, static_cast<int64_t>(i));
        if (op_id(wd) != O_EXIT)
            continue;
        // The offset is in bytes from the word after the branch: with c = 8 and the EXIT at word
        // 16 it is 8 * (18 - 17) = 8.
        uint64_t off = (8 * (c + 10 - (i + 1))) & 0xFFFFF8;
        // The mask keeps the condition in bits 0 to 4 and the guard in bits 16 to 19, so a
        // conditional EXIT becomes a branch under the same condition.
        wd = (wd & 0xF001F) | 0xE240000000000000ull | (off << 20);
        for (int k = 0; k < 8; k++)
            out[i * 8 + k] = static_cast<uint8_t>(wd >> (8 * k));
    }
    return 1;
}

namespace {
// The control stack at one point of the program: `n` entries, each with the word index `s` it
// leads to and its kind, 0 pushed by SSY, 1 by PBK, 2 by PCNT.
struct Stk {
    uint8_t n;
    uint8_t kind[16];
    uint32_t s[16];
};

bool stk_equal(const Stk &a, const Stk &b)
{
    if (a.n != b.n)
        return false;
    // Only the first `n` entries count; a pop lowers `n` and leaves old values above it.
    for (int k = 0; k < a.n; k++)
        if (a.kind[k] != b.kind[k] || a.s[k] != b.s[k])
            return false;
    return true;
}
} // namespace

// Finds the one target of each reachable SYNC, BRK and CONT by following the control stack through
// the basic blocks. On success `pop_targets` gets n entries, 0 where no pop was resolved; on
// failure it is left as it was.
int shader_resolve_crs(const uint64_t *w, int64_t n, uint32_t *pop_targets)
{
    if (!w || !pop_targets || n < 12 || n > 65536)
        return 0;
    std::vector<uint8_t> leader(static_cast<size_t>(n), 0);
    auto mark = [&](int64_t t) {
        if (t < 11 || t >= n)
            return false;
        leader[t] = 1;
        return true;
    };
    leader[11] = 1;
    for (int64_t k = 11; k < n; k++) {
        if (shader_is_sched(k))
            continue;
        int id = op_id(w[k]);
        switch (id) {
        case O_BRA:
        case O_SSY:
        case O_PBK:
        case O_PCNT:
            if (!mark(bra_target(w[k], k)))
                return 0;
            break;
        case O_BRX: {
            uint32_t t[64];
            int c = shader_brx_targets(w, k, n, t, 64);
            if (c < 0)
                return 0;
            // The result needs no test, since shader_brx_targets only gives targets from word 11
            // up to n - 1.
            for (int j = 0; j < c; j++)
                mark(t[j]);
            break;
        }
        case O_CAL:
        case O_PRET: return 0;
        default: break;
        }
        switch (id) {
        case O_BRA:
        case O_BRX:
        case O_SYNC:
        case O_BRK:
        case O_CONT:
        case O_EXIT:
        case O_JMP:
        case O_RET: {
            // The instruction after one of these starts a block of its own, even when the jump is
            // conditional and flow can fall through.
            int64_t next = shader_is_sched(k + 1) ? k + 2 : k + 1;
            if (next < n)
                leader[next] = 1;
            break;
        }
        default: break;
        }
    }
    std::vector<int32_t> lid(static_cast<size_t>(n), -1);
    std::vector<int64_t> start;
    for (int64_t k = 11; k < n; k++)
        if (leader[k]) {
            lid[k] = static_cast<int32_t>(start.size());
            start.push_back(k);
        }
    std::vector<Stk> st(start.size());
    std::vector<uint8_t> has(start.size(), 0);
    std::vector<int32_t> wl;
    std::vector<uint32_t> pop(static_cast<size_t>(n), 0);
    // The first arrival sets a block's entry stack and queues it; later ones must bring an equal
    // stack, or a pop could have two targets. Each block is therefore queued once, and loops come
    // to an end.
    auto receive = [&](int64_t target, const Stk &s) {
        if (target < 11 || target >= n || lid[target] < 0)
            return false;
        int32_t b = lid[target];
        if (!has[b]) {
            st[b] = s;
            has[b] = 1;
            wl.push_back(b);
            return true;
        }
        return stk_equal(st[b], s);
    };
    // Block 0 is word 11, the lowest leader, and it is entered with an empty stack.
    st[0] = Stk{};
    has[0] = 1;
    wl.push_back(0);
    while (!wl.empty()) {
        int32_t b = wl.back();
        wl.pop_back();
        Stk cur = st[b];
        for (int64_t k = start[b]; k < n; k++) {
            if (shader_is_sched(k))
                continue;
            // Running into the next leader is an arrival like a jump, and the stack is handed over
            // the same way.
            if (k != start[b] && leader[k]) {
                if (!receive(k, cur))
                    return 0;
                break;
            }
            uint64_t wd = w[k];
            int id = op_id(wd);
            if (id == O_SSY || id == O_PBK || id == O_PCNT) {
                // Deeper nesting than the 16 entries of Stk cannot be followed, so the whole
                // resolution fails.
                if (cur.n >= 16)
                    return 0;
                cur.kind[cur.n] = id == O_SSY ? 0 : id == O_PBK ? 1 : 2;
                cur.s[cur.n++] = static_cast<uint32_t>(bra_target(wd, k));
                continue;
            }
            // Guard 15 is the negated true predicate: the instruction never runs and has no effect
            // on flow.
            if (sh_guard(wd) == 15)
                continue;
            bool always = flow_always(wd);
            if (id == O_BRA) {
                if (!receive(bra_target(wd, k), cur))
                    return 0;
                // A conditional branch goes on to the next word with the stack unchanged, so both
                // ways are followed.
                if (always)
                    break;
            } else if (id == O_BRX) {
                uint32_t t[64];
                int c = shader_brx_targets(w, k, n, t, 64);
                if (c < 0)
                    return 0;
                for (int j = 0; j < c; j++)
                    if (!receive(t[j], cur))
                        return 0;
                if (always)
                    break;
            } else if (id == O_SYNC || id == O_BRK || id == O_CONT) {
                uint8_t kind = id == O_SYNC ? 0 : id == O_BRK ? 1 : 2;
                // Searches down for the nearest entry of the pop's own kind. With PBK to 80 below
                // SSY to 50, a BRK passes over the SSY entry, goes to 80 and leaves the stack
                // empty.
                int e = cur.n - 1;
                while (e >= 0 && cur.kind[e] != kind)
                    e--;
                if (e < 0)
                    return 0;
                uint32_t t = cur.s[e];
                // Zero can stand for "not set", because the push targets were checked to be at
                // least 11 when the leaders were marked.
                if (pop[k] && pop[k] != t)
                    return 0;
                pop[k] = t;
                // The pop works on a copy: the taken path loses the entry and all above it, while
                // a conditional pop that is not taken goes on with `cur` as it was.
                Stk below = cur;
                below.n = static_cast<uint8_t>(e);
                if (!receive(t, below))
                    return 0;
                if (always)
                    break;
            } else if (id == O_EXIT && always) {
                break;
            }
        }
    }
    memcpy(pop_targets, pop.data(), static_cast<size_t>(n) * sizeof(uint32_t));
    return 1;
}
