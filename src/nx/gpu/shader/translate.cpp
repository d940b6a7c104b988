// The translation driver and its admission pass.
//
// Order of one call: argument checks; the compute direct translator for stage 5; the
// program's length and header; the fragment outputs; one admission pass over every
// instruction (encodings, targets, resources, usage); the checks that need the whole
// program; the control-stack mode; the global-buffer bases and the stage checks; the
// indexed texture tables; then the module. The first reason found wins, and nothing is
// emitted for a refused program.
#include "nx/gpu/shader/translate.h"

#include "nx/gpu/shader/analysis.h"
#include "nx/gpu/shader/compute_direct.h"
#include "nx/gpu/shader/decode.h"
#include "nx/gpu/shader/handlers.h"
#include "nx/gpu/shader/resources.h"
#include "nx/gpu/shader/stage.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Bit 0 allows the plain clock reads and bit 1 the device ones; admit_insn refuses a read whose
// bit is clear. With the value 1, special register 80 is accepted and 82 is refused.
int g_shader_clock_scopes;
int g_shader_output_layer;
int g_shader_geometry;
int g_shader_tessellation;
// Zero does not refuse a program with half-float operations here. emit_module then leaves out the
// 16-bit capability and type, and f16_type keeps the 0 that calloc gave it.
int g_shader_float16;
int g_shader_stage_point_size;

namespace {

// What the admission pass learns, for the later steps and the module.
struct Admit {
    // Borrowed from the vector in shader_to_spirv, so an Admit must not outlive that call. The
    // count n is in 64-bit words and includes the header and the scheduling words.
    const uint64_t *w;
    int64_t n;
    int stage;
    // The caller's description, read for its input members only. Admission gathers its results in
    // out instead, so a refusal leaves no half-built slot lists in the caller's copy.
    const ShaderInfo *in;
    ShaderInfo out;
    // Holds 63 characters and the terminator; reject cuts a longer text. It means something only
    // after a check has returned false.
    char reason[64];
    // has_exit is set only by an EXIT that flow_always accepts; other ones set has_cond_exit. A
    // program with conditional exits alone is therefore still refused for a missing exit.
    bool uses_stack = false, uses_pexit = false, has_exit = false, has_cond_exit = false;
    bool branches = false, subgroup = false, derivatives = false, doubles = false;
    bool shared = false, local = false, clock = false, kil = false, helper = false;
    bool gather_offsets = false, image_query = false, halves = false;
    // warp stands for VOTE and SHFL, while subgroup also covers some special registers. Only warp
    // counts towards uniform_selector, so reading such a register does not turn the selector on by
    // itself.
    bool warp = false, barrier = false, video64 = false;
    // Indexed by register number. Marked entries 0 to 254 become function variables in
    // emit_module; entry 255 may be marked as well but has no effect, because the declaring loop
    // stops before it.
    uint8_t reg_used[256] = {};
    uint8_t pred_used[8] = {};
};

// The result is false in every case, so a check can write "return reject(...)" to record its
// reason and stop in one step.
bool reject(Admit &a, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(a.reason, sizeof(a.reason), fmt, ap);
    va_end(ap);
    return false;
}

// The refusal of an encoding: the operations whose handlers name their decisive fields get
// those, every other one its name and the word.
bool reject_word(Admit &a, const Op *op, uint64_t w)
{
    auto b = [w](int lo, int n = 1) { return sh_bits(w, lo, n); };
    switch (op->id) {
    case O_TEXS: return reject(a, "TEXS encoding %u, fp32 %u", b(53, 4), b(59));
    case O_TLDS: return reject(a, "TLDS encoding %u mask %u fp32 %u", b(53, 4), b(50, 3), b(59));
    case O_TXD:
    case O_TXD_B: return reject(a, "TXD dim %u offset %u", b(28, 3), b(35));
    case O_TXQ:
    case O_TXQ_B: return reject(a, "%s q%u mask%u off%u", op->name, b(22, 6), b(31, 4), b(36, 13));
    case O_TEX:
        return reject(a, "%s ty%u lod%u dc%u mask%u off%u aoffi%u lc%u", op->name, b(28, 3),
                      b(55, 3), b(50), b(31, 4), b(36, 13), b(54), b(58));
    case O_TEX_B:
        return reject(a, "%s ty%u lod%u dc%u mask%u off%u aoffi%u lc%u", op->name, b(28, 3),
                      b(37, 3), b(50), b(31, 4), b(20, 8), b(36), b(40));
    case O_TLD:
    case O_TLD_B:
        return reject(a, "%s ty%u lod%u lc%u toff%u ms%u mask%u", op->name, b(28, 3), b(55), b(54),
                      b(35), b(50), b(31, 4));
    case O_LDC: return reject(a, "LDC size %u index %u addr %u", b(48, 3), b(36, 5), b(44, 2));
    case O_IPA:
        return reject(a, "IPA addr %u bit38 %u bit51 %u mode %u", b(28, 10), b(38), b(51),
                      b(54, 2));
    case O_IADD_R:
    case O_IADD_C:
    case O_IADD_I:
        // The subtraction relies on the register, constant and immediate forms having consecutive
        // ids in that order, so that kind prints as 0, 1 or 2. The other texts with a kind depend
        // on the same order.
        return reject(a, "IADD kind %d avg %u x %u cc %u sat %u", op->id - O_IADD_R, b(48, 2),
                      b(43), b(47), b(50));
    case O_IADD32I:
        return reject(a, "IADD32I po %u x %u cc %u sat %u", b(55, 2), b(53), b(52), b(54));
    case O_ISETP_R:
    case O_ISETP_C:
    case O_ISETP_I:
        return reject(a, "ISETP kind %d cmp %u uns %u x %u cc %u", op->id - O_ISETP_R, b(49, 3),
                      b(48), b(43), b(47));
    case O_ISET_R:
    case O_ISET_C:
    case O_ISET_I:
        return reject(a, "ISET kind %d cmp %u uns %u x %u cc %u bool %u", op->id - O_ISET_R,
                      b(49, 3), b(48), b(43), b(47), b(45, 2));
    case O_SHR_R:
    case O_SHR_C:
    case O_SHR_I:
        return reject(a, "SHR kind %d sign %u wrap %u reverse %u xmode %u cc %u", op->id - O_SHR_R,
                      b(48), b(39), b(40), b(43, 2), b(47));
    case O_I2I_R:
    case O_I2I_C:
    case O_I2I_I:
        return reject(a, "I2I kind %d dst %u src %u signed %u%u sel %u neg %u abs %u",
                      op->id - O_I2I_R, b(8, 2), b(10, 2), b(12), b(13), b(41, 2), b(45), b(49));
    case O_F2F_R:
    case O_F2F_C:
    case O_F2F_I:
        return reject(a, "F2F kind %d dst %u src %u rnd %u int %u sat %u cc %u", op->id - O_F2F_R,
                      b(8, 2), b(10, 2), b(39, 2), b(42), b(50), b(47));
    case O_F2I_R:
    case O_F2I_C:
    case O_F2I_I:
        return reject(a, "F2I kind %d dst %u src %u rnd %u signed %u cc %u", op->id - O_F2I_R,
                      b(8, 2), b(10, 2), b(39, 2), b(12), b(47));
    case O_I2F_R:
    case O_I2F_C:
    case O_I2F_I:
        return reject(a, "I2F kind %d dst %u src %u signed %u sel %u cc %u", op->id - O_I2F_R,
                      b(8, 2), b(10, 2), b(13), b(41, 2), b(47));
    case O_XMAD_R:
    case O_XMAD_RC:
    case O_XMAD_CR:
    case O_XMAD_I: {
        // Per form: .X, product shift and merge bits (0 where the form has none).
        int form = op->id - O_XMAD_R;
        // Forms 1 and 2 are the two with a constant-buffer operand. Their mode field has two bits
        // instead of three, and their .X flag sits in bit 54 instead of bit 38.
        uint32_t mode = form == 1 || form == 2 ? b(50, 2) : b(50, 3);
        uint32_t x = form == 1 || form == 2 ? b(54) : b(38);
        uint32_t psl = form == 1 ? 0 : form == 2 ? b(55) : b(36);
        uint32_t merge = form == 1 ? 0 : form == 2 ? b(56) : b(37);
        return reject(a, "XMAD %d m%u c%u x%u s%u%u h%u p%u g%u", form, mode, b(47), x, b(48),
                      b(49), b(53), psl, merge);
    }
    case O_ALD:
        // The field stores the register count less one, so 0 prints as 1 and 3 prints as 4.
        return reject(a, "ALD addr %u count %u index %u bit32 %u dst %u", b(20, 10), b(47, 2) + 1,
                      b(8, 8), b(32), b(0, 8));
    case O_AST:
        return reject(a, "AST addr %u count %u idxreg %u reg %u", b(20, 10), b(47, 2) + 1, b(8, 8),
                      b(0, 8));
    default: return reject(a, "%s %016llx", op->name, static_cast<unsigned long long>(w));
    }
}

// admit_insn records the constant bank of exactly these forms. A constant form missing from the
// list would leave its bank out of cbuf_mask, and emit_module declares only the banks in that
// mask.
bool is_cbuf_form(int id)
{
    switch (id) {
    case O_FADD_C:
    case O_FMUL_C:
    case O_FFMA_RC:
    case O_FFMA_CR:
    case O_FMNMX_C:
    case O_FSETP_C:
    case O_FSET_C:
    case O_FCMP_RC:
    case O_FCMP_CR:
    case O_RRO_C:
    case O_F2F_C:
    case O_F2I_C:
    case O_I2F_C:
    case O_I2I_C:
    case O_MOV_C:
    case O_IADD_C:
    case O_IADD3_C:
    case O_ISCADD_C:
    case O_IMNMX_C:
    case O_ISETP_C:
    case O_ISET_C:
    case O_ICMP_RC:
    case O_ICMP_CR:
    case O_LOP_C:
    case O_LOP3_C:
    case O_SHL_C:
    case O_SHR_C:
    case O_BFE_C:
    case O_BFI_RC:
    case O_BFI_CR:
    case O_SEL_C:
    case O_POPC_C:
    case O_FLO_C:
    case O_PRMT_RC:
    case O_PRMT_CR:
    case O_XMAD_RC:
    case O_XMAD_CR:
    case O_IMUL_C:
    case O_IMAD_RC:
    case O_IMAD_CR:
    case O_LEA_HC:
    case O_LEA_LC:
    case O_P2R_C:
    case O_R2P_C:
    case O_OUT_C:
    case O_FCHK_C:
    case O_HADD2_C:
    case O_HMUL2_C:
    case O_HFMA2_RC:
    case O_HFMA2_CR:
    case O_HSETP2_C:
    case O_HSET2_C:
    case O_DADD_C:
    case O_DMUL_C:
    case O_DFMA_RC:
    case O_DFMA_CR:
    case O_DSET_C:
    case O_DSETP_C:
    case O_DMNMX_C: return true;
    default: return false;
    }
}

bool is_double(int id)
{
    // A range test, so the 64-bit float operations must stay together in the enum, with DADD_R
    // first and DMNMX_I last. An unrelated id placed between them would count as a double and
    // bring in the 64-bit capability.
    return id >= O_DADD_R && id <= O_DMNMX_I;
}
bool is_half(int id)
{
    return id >= O_HADD2_R && id <= O_HSET2_I;
}

// Condition tests 24 to 29 are refused; 0 to 23 and 30 to 31 pass.
bool cc_test_ok(uint64_t w)
{
    uint32_t t = sh_bits(w, 0, 5);
    return t < 24 || t > 29;
}

// The range is 0x200 bytes at 16 bytes an attribute, which gives 32 attributes and fits the 32-bit
// in_mask and out_mask. Address 0x94, for example, belongs to attribute (0x94 - 0x80) / 16 = 1.
bool attr_generic(uint32_t a)
{
    return a >= 0x80 && a < 0x280;
}

// The encoding rows of the admission table; true when this encoding is implemented.
bool encoding_ok(const Admit &a, uint64_t w, int id)
{
    auto b = [w](int lo, int n = 1) { return sh_bits(w, lo, n); };
    int st = a.stage;
    // An operation without a case reaches the default and passes with any field values;
    // direct_translatable still has its say at the end of shader_to_spirv. A false result is
    // turned into text by reject_word.
    switch (id) {
    case O_TXA:
    case O_B2R:
    case O_R2B:
    case O_LEPC:
    case O_SETCRSPTR:
    case O_GETCRSPTR:
    case O_LD:
    case O_ST:
    case O_STP:
    case O_SUATOM_CAS:
    case O_JMP: return false;
    case O_FADD_R:
    case O_FADD_C:
    case O_FADD_I:
    case O_FFMA_R:
    case O_FFMA_RC:
    case O_FFMA_CR:
    case O_FFMA_I:
    case O_FMNMX_R:
    case O_FMNMX_C:
    case O_FMNMX_I:
    case O_FLO_R:
    case O_FLO_C:
    case O_FLO_I:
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
    case O_DMNMX_R:
    case O_DMNMX_C:
    case O_DMNMX_I:
    case O_VMNMX:
    case O_VADD:
    case O_VABSDIFF:
    case O_VSET:
    case O_VSHL:
    // Bit 47 is the field the refusal texts print as cc, the request to write the condition flags.
    // These operations are accepted only without it; the 32-bit immediate forms below keep theirs
    // in bit 52.
    case O_VSHR: return !b(47);
    case O_FADD32I:
    case O_FFMA32I:
    case O_IMUL32I: return !b(52);
    case O_FMUL_R:
    case O_FMUL_C:
    case O_FMUL_I: return !b(47) && b(41, 3) != 7;
    case O_FMUL32I: return b(53, 2) != 3 && !b(52);
    case O_MUFU: return b(20, 4) < 9;
    case O_F2F_R:
    case O_F2F_C:
    case O_F2F_I:
    case O_F2I_R:
    case O_F2I_C:
    case O_F2I_I:
        if (b(47) || !b(8, 2) || !b(10, 2))
            return false;
        // Size code 3 is a 64-bit source, and bit 20 is the lowest bit of the constant's word
        // offset. A 64-bit constant must start on an even word: word 6 is accepted, word 5
        // refused.
        return !((id == O_F2F_C || id == O_F2I_C) && b(10, 2) == 3 && b(20));
    case O_I2F_R:
    case O_I2F_C:
    case O_I2F_I:
        // The selector in bits 41 and 42 counts bytes. A 16-bit source (size code 1) may start at
        // byte 0 or 2 but not at 1 or 3, and a 32-bit or 64-bit source (bit 11 set) must start at
        // 0.
        if (b(47) || !b(8, 2) || (b(41) && b(10, 2) == 1) || (b(11) && b(41, 2)))
            return false;
        return !(id == O_I2F_C && b(10, 2) == 3 && b(20));
    case O_I2I_R:
    case O_I2I_C:
    case O_I2I_I:
        // Neither side may be 64 bits wide. The selector rule is that of I2F: an even byte for a
        // 16-bit source and, in the return below, byte 0 for a 32-bit one.
        if (b(8, 2) == 3 || b(10, 2) == 3 || b(43) || (b(41) && b(10, 2) == 1))
            return false;
        return !(b(10, 2) == 2 && b(41, 3));
    case O_MOV32I: return b(12, 4) == 1 || b(12, 4) == 15;
    case O_IADD_R:
    case O_IADD_C:
    case O_IADD_I: return !b(50);
    case O_IADD32I: return !b(54);
    case O_IMNMX_R:
    case O_IMNMX_C:
    case O_IMNMX_I: return !b(43, 2);
    case O_ISETP_R:
    case O_ISETP_C:
    case O_ISETP_I:
    case O_ISET_R:
    case O_ISET_C:
    case O_ISET_I: return b(45, 2) != 3;
    case O_SHL_R:
    case O_SHL_C:
    case O_SHL_I: return !b(43) && !b(47);
    case O_SHR_R:
    case O_SHR_C:
    case O_SHR_I: return !b(43) && !b(44) && !b(47);
    case O_SHF_LR:
    case O_SHF_LI:
    case O_SHF_RR:
    case O_SHF_RI: return b(37, 2) != 1 && !b(47, 3);
    case O_PRMT_R:
    case O_PRMT_RC:
    case O_PRMT_CR:
    case O_PRMT_I: return b(48, 4) < 7;
    case O_XMAD_R:
    // Modes 0, 1, 2 and 4 pass. The constant forms below have only two mode bits, so mode 4 cannot
    // occur there and 3 is the only value to refuse.
    case O_XMAD_I: return b(50, 3) < 3 || b(50, 3) == 4;
    case O_XMAD_RC:
    case O_XMAD_CR: return b(50, 2) != 3;
    case O_IMUL_R:
    case O_IMUL_C:
    case O_IMUL_I: return !b(47);
    case O_IMAD_R:
    case O_IMAD_RC:
    case O_IMAD_CR:
    case O_IMAD_I: return !b(47) && !b(50);
    case O_IMAD32I: return !b(50) && !b(52);
    case O_PSETP:
    case O_PSET: return b(24, 2) != 3 && b(45, 2) != 3;
    case O_CSET:
    // Bits 9 to 12 all set means test 30 or 31. This accepts the same tests as cc_test_ok, only
    // read from bit 8 instead of bit 0.
    case O_CSETP: return b(45, 2) != 3 && (b(8, 5) < 24 || b(9, 4) == 15);
    case O_S2R: {
        uint32_t sr = b(20, 8);
        // These special registers are accepted in any stage. Register 17 and the group from 32 to
        // 39 below depend on the stage, and the numbers left over are refused.
        if (sr == 0 || sr == 18 || sr == 19 || (sr >= 21 && sr <= 23) || (sr >= 28 && sr <= 31) ||
            (sr >= 56 && sr <= 60) || (sr >= 80 && sr <= 83))
            return true;
        if (sr == 17)
            return st == 1 || st == 3;
        if ((sr >= 32 && sr <= 35) || (sr >= 37 && sr <= 39))
            return st == 5;
        return false;
    }
    case O_CS2R: return b(20, 8) == 80 || b(20, 8) == 82 || b(20, 8) == 255;
    case O_IPA: {
        uint32_t ad = b(28, 10);
        bool known = attr_generic(ad) || ad == 0x3FC || ad == 0x2E0 || ad == 0x2E4 ||
                     (ad >= 0x70 && ad < 0x80) || ad == 0x60 || ad == 0x64;
        return st == 4 && !b(38) && known;
    }
    case O_ALD: {
        if (st == 4 || st == 5)
            return false;
        uint32_t ad = b(20, 10), count = b(47, 2) + 1, dst = b(0, 8);
        // The register run must end below 255, the zero register. With dst 252 a count of 3 ends
        // at 254 and passes, while a count of 4 would reach 255 and is refused.
        if (b(8, 8) != 255 || dst + count - 1 >= 255)
            return false;
        // Bit 31 selects the per-patch attributes, which have their own addresses from 0 up to 512
        // bytes. It has to be tested first, because the same numbers mean something else in the
        // ranges below.
        if (b(31))
            return (st == 1 || st == 2) && ad + 4 * count <= 512;
        bool tess_geo = st == 1 || st == 2 || st == 3;
        // The tessellation and geometry stages may also read below 0x80. A vertex shader gets only
        // the generic range here, plus the few single addresses that follow.
        if (ad + 4 * count <= 0x280 && (ad >= 0x80 || tess_geo))
            return true;
        if ((ad == 0x2F8 || ad == 0x2FC) && count == 1)
            return st == 0;
        if (ad == 0x2F4 && count == 1 && st == 2)
            return true;
        if (ad == 0x24 && count == 1)
            return true;
        return ad == 0x2F0 && count <= 2 && st == 2;
    }
    case O_AST: {
        if (st == 4 || st == 5)
            return false;
        uint32_t ad = b(20, 10), count = b(47, 2) + 1, src = b(0, 8);
        // Storing from register 255 is allowed for a single component, which writes zero. A longer
        // run starting there would pass the end of the register file.
        if (b(8, 8) != 255 || !(src + count - 1 < 255 || (src == 255 && count == 1)))
            return false;
        if (b(31))
            return st == 1 && ad + 4 * count <= 512;
        if ((ad == 0x64 || ad == 0x6C) && count == 1)
            return true;
        if (ad >= 0x70 && ad + 4 * count <= 0x80)
            return true;
        if (ad >= 0x80 && ad + 4 * count <= 0x280)
            return true;
        return ad >= 0x2C0 && ad + 4 * count <= 0x2E0;
    }
    case O_LDC:
        // Size 5 loads two registers, so it must not start at 254 or 255. The bank limit of 17
        // also bounds the shift by the bank number in admit_insn.
        return b(48, 3) <= 5 && b(36, 5) <= 17 && !b(44, 2) &&
               !(b(48, 3) == 5 && (b(0, 8) == 254 || b(0, 8) == 255));
    // Any nonzero result counts as supported, including the negative ones that mean no single
    // opcode does the work.
    case O_ATOM: return global_atomic_opcode(w, 0) != 0;
    case O_RED: return global_atomic_opcode(w, 1) != 0;
    case O_ATOMS: return shared_atomic_opcode(w) != 0;
    case O_ATOM_CAS: return !b(49, 3);
    case O_ATOMS_CAS: return b(52, 4) == 4 && !b(28, 2);
    case O_TEX: return texture_sample_supported(w, 0);
    case O_TEX_B: return texture_sample_supported(w, 1);
    // Bits 54 to 56 all set would be encodings 14 and 15. Refusing them here keeps the index into
    // the 14-entry table of texture_slot in range. The mask limit applies only when a second
    // destination register is named.
    case O_TEXS: return b(54, 3) != 7 && (b(28, 8) == 255 || b(50, 3) < 5);
    case O_TLD:
    // Multisampling needs dimension code 2 or 3, that is 2D with or without layers.
    case O_TLD_B: return !b(54) && b(28, 3) <= 4 && (!b(50) || b(28, 3) == 2 || b(28, 3) == 3);
    case O_TLDS: {
        uint32_t enc = b(53, 4);
        return enc <= 12 && enc != 3 && (enc < 9 || enc > 11) && (b(28, 8) == 255 || b(50, 3) < 5);
    }
    case O_TLD4:
    case O_TLD4_B: {
        uint32_t ty = b(28, 3), mode = id == O_TLD4 ? b(54, 2) : b(36, 2);
        // Bit 0 of ty is the array flag and the two bits above it are the type. Codes 4 and 5 are
        // therefore 3D and refused, and cubes, 6 and 7, are accepted only with mode 0, which has
        // no offsets.
        if (ty == 4 || ty == 5 || mode == 3 || ((mode == 1 || mode == 2) && ty >= 4))
            return false;
        return id == O_TLD4 || !b(40);
    }
    case O_TXQ:
    case O_TXQ_B: return b(22, 6) == 1;
    case O_TMML:
    case O_TMML_B: return st == 4 && b(28, 3) != 5;
    case O_TXD:
    case O_TXD_B: return !b(30) && !b(50);
    case O_SULD:
        return (b(33, 3) == 3 && (!b(52) || b(20, 4) == 4)) ||
               (b(33, 3) == 1 && b(52) && b(20, 4) == 4);
    // Bit 33 set and bit 35 clear leaves dimension 1 or 3, a buffer or a 2D image.
    case O_SUST: return b(33) && !b(35) && !b(52);
    case O_SURED: return b(24, 3) < 3 && !b(20, 4) && b(33, 3) == 3 && !b(49, 2);
    case O_SUATOM: {
        uint32_t size = b(51, 3), op = b(29, 4);
        return b(33) && !b(35) && (size == 0 || size == 1 || size == 6) && op <= 8 && op != 3 &&
               op != 4 && !b(49, 2);
    }
    case O_BRA:
    case O_SYNC:
    case O_BRK:
    case O_CONT:
    case O_RET: return !b(5) && cc_test_ok(w);
    case O_BRX: return !b(5, 2) && cc_test_ok(w);
    case O_SSY:
    case O_PBK:
    case O_PCNT:
    case O_CAL:
    case O_PRET:
    case O_PEXIT: return !b(5);
    case O_EXIT: return cc_test_ok(w);
    case O_KIL: return cc_test_ok(w) && st == 4;
    case O_OUT_R:
    case O_OUT_C:
    case O_OUT_I: return st == 3;
    case O_BAR: return (st == 1 || st == 5) && (w & 0x189BFFF0FF00ull) == 0x188000000000ull;
    case O_VOTE: return b(48, 2) != 3;
    case O_FSWZADD:
        return st == 4 && !b(47) &&
               (b(28, 8) == 0x66 || b(28, 8) == 0x99 || b(28, 8) == 0xA5 || b(28, 8) == 0x5A);
    case O_FCHK_R:
    case O_FCHK_C:
    case O_FCHK_I: return !b(39, 6);
    case O_VMAD: return !b(47) && !b(51, 5);
    case O_ISBERD: return b(8, 8) != 255 && !b(24, 8);
    case O_AL2P: return b(44, 3) == 7;
    case O_PIXLD: return b(31, 2) == 1 && b(8, 8) == 255 && b(45, 3) == 7 && !b(20, 8);
    default: return true;
    }
}

bool is_texture(int id)
{
    // Depends on the texture ids being contiguous in the enum. An id in the range without a case
    // in texture_slot gets no slot there and still passes.
    return id >= O_TEX && id <= O_TXD_B;
}

// Finds or makes the texture slot of one texture instruction.
bool texture_slot(Admit &a, int64_t k, uint64_t w, int id)
{
    // These defaults fit the long encodings: type 0 is 1D, 1 is 2D, 2 is 3D and 3 is a cube. The
    // short forms pack type, array and shadow into one code and overwrite them below.
    uint32_t type = sh_bits(w, 29, 2), array = sh_bits(w, 28, 1), shadow = 0, kind = 0;
    bool bindless = false;
    uint32_t handle_reg = 255;
    switch (id) {
    case O_TEX:
    case O_TLD4: shadow = sh_bits(w, 50, 1); break;
    case O_TEX_B:
    case O_TLD4_B:
        shadow = sh_bits(w, 50, 1);
        bindless = true;
        handle_reg = sh_bits(w, 20, 8);
        break;
    case O_TLD: kind = sh_bits(w, 50, 1) ? SHTEX_MS : 0; break;
    case O_TLD_B:
        kind = sh_bits(w, 50, 1) ? SHTEX_MS : 0;
        bindless = true;
        handle_reg = sh_bits(w, 20, 8);
        break;
    case O_TMML: break;
    case O_TMML_B:
        bindless = true;
        handle_reg = sh_bits(w, 20, 8);
        break;
    case O_TXD: break;
    case O_TXD_B:
        bindless = true;
        handle_reg = sh_bits(w, 8, 8);
        break;
    case O_TXQ:
        // The size query is registered as plain 2D, whatever bits 28 to 30 hold.
        type = 1;
        array = 0;
        break;
    case O_TXQ_B:
        type = 1;
        array = 0;
        bindless = true;
        handle_reg = sh_bits(w, 8, 8);
        break;
    case O_TLD4S:
        type = 1;
        array = 0;
        shadow = sh_bits(w, 50, 1);
        break;
    case O_TEXS: {
        // Fourteen entries are enough because encoding_ok has already refused encodings 14 and 15.
        // Encoding 9, for example, gives type 1 with array and shadow set, a layered 2D depth
        // compare.
        static const uint8_t ty[14] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 3};
        uint32_t enc = sh_bits(w, 53, 4);
        type = ty[enc];
        array = enc >= 7 && enc <= 9;
        shadow = (enc >= 4 && enc <= 6) || enc == 9;
        break;
    }
    case O_TLDS: {
        uint32_t enc = sh_bits(w, 53, 4);
        type = enc <= 1 ? 0 : enc == 7 ? 2 : 1;
        array = enc == 8;
        kind = enc == 6 ? SHTEX_MS : 0;
        break;
    }
    default: return true;
    }
    uint32_t offset = sh_bits(w, 36, 13), bank = 0, bank2 = 0, off2 = 0, handles = 1, marker = 0,
             ldc = 0;
    // A bindless instruction has its handle in a register, so the constant-buffer location it was
    // loaded from must be found in the program. A load from an indexed table is tried first, then
    // one or two fixed locations.
    if (bindless) {
        int ix = direct_indexed_handle(a.w, a.n, k, handle_reg, a.stage, &ldc);
        if (ix) {
            // A table member: its location is the table's own load.
            marker = static_cast<uint32_t>(ix) & ~3u;
            // ldc is the index of the load plus one. The load's offset is signed and in bytes
            // while slots count in words, so a byte offset of 0x40 becomes 16.
            uint64_t l = a.w[ldc - 1];
            bank = sh_bits(l, 36, 5);
            offset = static_cast<uint32_t>(sh_sbits(l, 20, 16) / 4);
        } else {
            int got = direct_track_image_handle_pair(a.w, a.n, k, handle_reg, &bank, &offset,
                                                     &bank2, &off2, 0);
            // Zero means the handle's origin was not found. Without a location the slot could not
            // be described to the renderer, so the program is refused.
            if (!got)
                return reject(a, "untracked texture handle");
            handles = static_cast<uint32_t>(got);
        }
    }
    ShaderInfo &o = a.out;
    int slot = direct_add_typed_slot(o.tex, &o.ntex, offset, type, array, shadow, kind, bindless,
                                     bank, handles, bank2, off2, marker, ldc);
    if (slot < 0)
        return reject(a, "texture descriptor count");
    // The renderer reads the handle words; they are part of what the module uses.
    if (bindless) {
        o.cbuf_mask |= 1u << bank;
        // offset is in words and cbuf_max in bytes. Word 8 starts at byte 32, so the bank must
        // reach 32 + 16 = 48 bytes. The maximum only ever grows, as other instructions may need
        // more of the same bank.
        if (o.cbuf_max[bank] < 4 * offset + 16 && !marker)
            o.cbuf_max[bank] = 4 * offset + 16;
        // The table index is known only at run time, so the whole 64 KiB bank is counted as used.
        if (marker)
            o.cbuf_max[bank] = 0x10000;
        if (handles == 2) {
            o.cbuf_mask |= 1u << bank2;
            if (o.cbuf_max[bank2] < 4 * off2 + 16)
                o.cbuf_max[bank2] = 4 * off2 + 16;
        }
    }
    return true;
}

// Gives a surface instruction its slot: a sampled texture for a 2D SULD, a storage image for the
// others. Compute may use all four operations; a fragment shader may use all but SULD and no
// buffer surfaces; the remaining stages are refused.
bool surface_slot(Admit &a, uint64_t w, int id)
{
    uint32_t dim = sh_bits(w, 33, 3);
    if (a.stage != 5 && dim == 1)
        return reject(a, "buffer surface outside compute");
    if (!(a.stage == 5 || (a.stage == 4 && id != O_SULD)))
        return reject(a, "surface operation outside supported stage");
    uint32_t offset = sh_bits(w, 36, 13);
    ShaderInfo &o = a.out;
    if (id == O_SULD && dim == 3) {
        // A 2D SULD reads through a texture slot.
        uint32_t raw = sh_bits(w, 52, 1);
        // The raw flag goes into the slot's kind, so the slot records whether the load wants
        // unconverted texels.
        if (direct_add_typed_slot(o.tex, &o.ntex, offset, 1, 0, 0, raw ? SHTEX_RAW : 0, 0, 0, 1, 0,
                                  0, 0, 0) < 0)
            return reject(a, "texture descriptor count");
        return true;
    }
    bool u32_use = id != O_SUST;
    int slot = direct_image_slot(&o, offset, 0, 0, u32_use, dim);
    if (slot >= SHADER_MAX_IMG)
        return reject(a, "storage image descriptor count");
    // direct_image_slot answers nimg when no existing slot fits, and the entry is filled in here.
    // For a reused slot nothing changes, so its kind stays as the first instruction set it.
    if (slot == o.nimg) {
        ShImg &m = o.img[o.nimg++];
        m.cbuf_off = offset;
        m.type = static_cast<uint8_t>(dim);
        m.bindless = 0;
        m.bl_cbuf = 0;
        if (u32_use)
            m.kind = SHIMG_UINT32;
        else
            m.kind = (a.in->rt_int_mask >> (8 + slot)) & 1 ? SHIMG_UINT_STORE : SHIMG_FLOAT_STORE;
    }
    return true;
}

bool memory_range(Admit &a, uint64_t w, int id)
{
    const char *what = nullptr;
    // The limit is one past the last register a run may touch. A two-register access from 254 ends
    // at 256: global memory allows it, local and shared memory refuse it.
    uint32_t limit = 255;
    switch (id) {
    case O_LDG:
    case O_STG:
        what = "global memory register range";
        limit = 256;
        break;
    case O_LDL:
    case O_STL: what = "local memory register range"; break;
    case O_LDS:
    case O_STS: what = "shared memory register range"; break;
    default: return true;
    }
    uint32_t r = sh_bits(w, 0, 8), size = sh_bits(w, 48, 3);
    uint32_t count = size == 5 ? 2 : size >= 6 ? 4 : 1;
    // Register 255 is let through with any size, since it is the zero register and not the start
    // of a run.
    if (r != 255 && r + count > limit)
        return reject(a, "%s", what);
    return true;
}

// Marks the usual operand fields without asking whether this operation has a register there.
// Marking too much costs an unused variable; a register missed here and by the three marking calls
// in admit_insn would have no variable in the module.
void mark_use(Admit &a, uint64_t w)
{
    // The destination field may start a run of up to four registers (wide loads, CS2R).
    for (uint32_t r = sh_bits(w, 0, 8); r < 255 && r < sh_bits(w, 0, 8) + 4u; r++)
        a.reg_used[r] = 1;
    a.reg_used[sh_bits(w, 8, 8)] = 1;
    a.reg_used[sh_bits(w, 20, 8)] = 1;
    a.reg_used[sh_bits(w, 39, 8)] = 1;
    a.pred_used[sh_guard(w) & 7] = 1;
}

// One instruction of the admission pass.
bool admit_insn(Admit &a, int64_t k)
{
    uint64_t w = a.w[k];
    const Op *op = decode(w);
    if (!op)
        return reject(a, "unknown opcode %016llx", static_cast<unsigned long long>(w));
    int id = op->id;
    // This has to come before the steps below, which shift by and index with fields that only an
    // accepted encoding keeps in range.
    if (!encoding_ok(a, w, id))
        return reject_word(a, op, w);
    ShaderInfo &o = a.out;
    // Computed for every instruction but used only where the operation has a fixed target. The
    // header fills words 0 to 9 and the first scheduling word is word 10, so the lowest valid
    // target is 11.
    int64_t t = bra_target(w, k);
    bool bad_target = t >= a.n || t < 11 || shader_is_sched(t);
    switch (id) {
    case O_BRA:
    case O_CAL:
    case O_PRET:
        if (bad_target)
            return reject(a, "branch target");
        break;
    case O_SSY:
    case O_PBK:
    case O_PCNT:
        if (bad_target)
            return reject(a, "control stack target");
        a.uses_stack = true;
        break;
    case O_PEXIT:
        if (bad_target)
            return reject(a, "PEXIT target");
        a.uses_stack = a.uses_pexit = true;
        break;
    default: break;
    }
    if (is_cbuf_form(id)) {
        // The field at bit 20 is an offset in words; starting at bit 22 drops its low two bits and
        // gives the index of a four-word element. Word 5 lies in element 1, so the bank must hold
        // at least 32 bytes.
        uint32_t bank = sh_bits(w, 34, 5), element = sh_bits(w, 22, 12);
        if (bank > 17)
            return reject(a, "constant buffer index");
        o.cbuf_mask |= 1u << bank;
        if (o.cbuf_max[bank] < (element + 1) * 16)
            o.cbuf_max[bank] = (element + 1) * 16;
    }
    if (id == O_LDC) {
        uint32_t bank = sh_bits(w, 36, 5);
        o.cbuf_mask |= 1u << bank;
        // The address may include a register whose value is known only at run time, so the full 64
        // KiB is claimed.
        o.cbuf_max[bank] = 0x10000;
    }
    // Six bits from 22 equal to 0x14 are special registers 80 to 83. Bits 24 and 26 are already
    // set in that range, so bit 21 alone tells device reads (82, 83) from the others (80, 81).
    if ((id == O_S2R || id == O_CS2R) && sh_bits(w, 22, 6) == 0x14) {
        bool device = sh_bits(w, 21, 1) && sh_bits(w, 24, 1) && sh_bits(w, 26, 1);
        if (!(g_shader_clock_scopes & (device ? 2 : 1)))
            return reject(a, "shader clock unavailable");
        a.clock = true;
    }
    if (id == O_ATOMS && shared_atomic_opcode(w) == -2) {
        // The product is taken in 64 bits so that large sizes do not wrap round to 1. In a
        // workgroup of one invocation nothing else can touch the shared memory in the middle of
        // the exchange.
        uint64_t inv =
            static_cast<uint64_t>(a.in->cs_local[0]) * a.in->cs_local[1] * a.in->cs_local[2];
        if (a.stage != 5 || inv != 1)
            return reject(a, "64-bit shared exchange requires one invocation");
    }
    if (!memory_range(a, w, id))
        return false;
    if (is_texture(id) && !texture_slot(a, k, w, id))
        return false;
    if ((id == O_SULD || id == O_SUST || id == O_SURED || id == O_SUATOM) &&
        !surface_slot(a, w, id))
        return false;

    mark_use(a, w);
    float_mark_pairs(w, id, a.reg_used);
    memory_mark_regs(w, id, a.reg_used);
    texture_mark_regs(w, id, a.reg_used);
    switch (id) {
    case O_EXIT:
        if (flow_always(w))
            a.has_exit = true;
        else
            a.has_cond_exit = true;
        break;
    case O_BRA:
    case O_BRX:
    case O_CAL:
    case O_PRET:
    case O_RET:
    case O_SSY:
    case O_PBK:
    case O_PCNT:
    case O_SYNC:
    case O_BRK:
    case O_CONT:
    // Marks control flow that can make invocations diverge. shader_to_spirv weighs it together
    // with derivatives, barriers and subgroup operations.
    case O_PEXIT: a.branches = true; break;
    case O_VOTE:
    case O_SHFL: a.subgroup = a.warp = true; break;
    case O_BAR: a.barrier = true; break;
    case O_VADD:
    case O_VABSDIFF:
    case O_VSET:
    case O_VSHL:
    case O_VSHR:
    case O_VSETP: a.video64 = true; break;
    case O_S2R: {
        uint32_t sr = sh_bits(w, 20, 8);
        if (sr == 0 || (sr >= 56 && sr <= 60))
            a.subgroup = true;
        if (sr == 19)
            a.helper = true;
        break;
    }
    case O_KIL: a.kil = true; break;
    case O_LDS:
    case O_STS:
    case O_ATOMS:
    case O_ATOMS_CAS: a.shared = true; break;
    case O_LDL:
    case O_STL: a.local = true; break;
    case O_TXQ:
    case O_TXQ_B:
    case O_TMML:
    case O_TMML_B: a.image_query = true; break;
    case O_TLD4: a.gather_offsets |= sh_bits(w, 54, 2) != 0; break;
    case O_TLD4_B: a.gather_offsets |= sh_bits(w, 36, 2) != 0; break;
    case O_TLD4S: a.gather_offsets |= sh_bits(w, 51, 1) != 0; break;
    case O_IPA: {
        uint32_t ad = sh_bits(w, 28, 10);
        if (attr_generic(ad))
            o.in_mask |= 1u << ((ad - 0x80) / 16);
        // 0x70 and 0x74 are the x and y of the fragment position. Reading either makes emit_module
        // declare the scale buffer.
        if (ad == 0x70 || ad == 0x74)
            o.uses_position_in = 1;
        break;
    }
    case O_ALD: {
        uint32_t ad = sh_bits(w, 20, 10), count = sh_bits(w, 47, 2) + 1;
        // The loop does not run when bit 31 is set, because per-patch addresses would be mistaken
        // for generic ones. A run of two from 0x8C covers 0x8C and 0x90 and so marks attributes 0
        // and 1.
        for (uint32_t c = 0; c < count && !sh_bits(w, 31, 1); c++)
            if (attr_generic(ad + 4 * c))
                o.in_mask |= 1u << ((ad + 4 * c - 0x80) / 16);
        break;
    }
    case O_AST: {
        uint32_t ad = sh_bits(w, 20, 10), count = sh_bits(w, 47, 2) + 1;
        for (uint32_t c = 0; c < count && !sh_bits(w, 31, 1); c++) {
            uint32_t at = ad + 4 * c;
            if (attr_generic(at))
                o.out_mask |= 1u << ((at - 0x80) / 16);
            // Clip distances 0..7 live at 0x2C0..0x2DF; only the enabled ones count.
            if (at >= 0x2C0 && at < 0x2E0 && ((a.in->clip_enable >> ((at - 0x2C0) / 4)) & 1))
                o.uses_clip_mask |= 1 << ((at - 0x2C0) / 4);
        }
        break;
    }
    default: break;
    }
    // A fragment's helper invocations must not store or update memory, so these test for them.
    switch (id) {
    case O_STG:
    case O_STS:
    case O_STL:
    case O_ATOM:
    case O_ATOMS:
    case O_RED:
    case O_ATOM_CAS:
    case O_ATOMS_CAS:
    case O_SUST:
    case O_SURED:
    case O_SUATOM: a.helper |= a.stage == 4; break;
    default: break;
    }
    // Sampling with an implicit level of detail takes derivatives across neighbouring fragments,
    // which exist only in this stage. The lists name the modes and encodings that do so.
    if (a.stage == 4) {
        bool implicit = false;
        if (id == O_TEX || id == O_TEX_B) {
            uint32_t lod = id == O_TEX ? sh_bits(w, 55, 3) : sh_bits(w, 37, 3);
            implicit = lod == 0 || lod == 2 || lod == 6;
        } else if (id == O_TEXS) {
            uint32_t enc = sh_bits(w, 53, 4);
            implicit = enc == 1 || enc == 4 || enc == 7 || enc == 10 || enc == 12 || enc == 14 ||
                       enc == 15;
        } else if (id == O_TMML || id == O_TMML_B || id == O_FSWZADD) {
            implicit = true;
        }
        a.derivatives |= implicit;
    }
    // Each 32-bit float arithmetic instruction either flushes denormals or is plain; the
    // module flushes by execution mode only when all of them flush.
    int flush_bit = -1;
    switch (id) {
    case O_FADD_R:
    case O_FADD_C:
    case O_FADD_I:
    case O_FMUL_R:
    case O_FMUL_C:
    case O_FMUL_I: flush_bit = 44; break;
    case O_FADD32I: flush_bit = 55; break;
    case O_FMUL32I:
    case O_FFMA_R:
    case O_FFMA_RC:
    case O_FFMA_CR:
    case O_FFMA_I:
    case O_FFMA32I: flush_bit = 53; break;
    default: break;
    }
    // Both flags can end up set by different instructions. emit_module then leaves the flush mode
    // off, and emulate_ftz is set instead.
    if (flush_bit >= 0) {
        if (sh_bits(w, flush_bit, 1))
            o.fp32_flush = 1;
        else
            o.fp32_preserve = 1;
    }
    // Conversions can have a 64-bit float on one side although their ids lie outside the range of
    // is_double, hence the second test.
    a.doubles |= is_double(id) || float_uses_double(w, id);
    // F2I and I2F of 64-bit integers use the 64-bit integer types the video instructions need.
    a.video64 |= float_uses_int64(w, id);
    a.halves |= is_half(id);
    return true;
}

// Checks that need the header or the pipeline state instead of one instruction. emit_module uses
// the same values as table indices and mode operands without testing them again, so this must pass
// first.
bool stage_checks(Admit &a)
{
    const uint32_t *h = a.out.sph;
    switch (a.stage) {
    case 1: {
        uint32_t verts = h[2] >> 24;
        if (verts < 1 || verts > 32)
            return reject(a, "patch output vertices");
        for (int64_t k = 11; k < a.n; k++) {
            if (shader_is_sched(k) || !decode(a.w[k]) || decode(a.w[k])->id != O_AST)
                continue;
            uint32_t ad = sh_bits(a.w[k], 20, 10);
            if (ad == 0x64 || ad == 0x6C || (ad >= 0x2C0 && ad < 0x2E0))
                return reject(a, "clip distance, layer or point size in tessellation control");
        }
        break;
    }
    case 2: {
        // In this stage rt_int_mask carries the tessellation state: domain in bits 0 and 1,
        // spacing in bits 4 and 5, output primitive in bits 8 and 9. Domain or spacing 3 would
        // read past the three-entry tables in emit_module.
        uint32_t m = a.in->rt_int_mask;
        if ((m & 3) == 3 || ((m >> 4) & 3) == 3)
            return reject(a, "tessellation domain or spacing");
        break;
    }
    case 3: {
        // The stage interface numbers the input primitives 1 to 6, 5 being triangles too.
        uint32_t prim = a.in->rt_int_mask;
        if (prim < 1 || prim > 6)
            return reject(a, "geometry input primitive");
        // Bit 24 of header word 0 means passthrough. emit_module then derives the output topology
        // and counts from the input primitive, so the header's own values are not checked.
        if (!((h[0] >> 24) & 1)) {
            uint32_t topo = (h[3] >> 24) & 15;
            if (topo != 1 && topo != 6 && topo != 7)
                return reject(a, "geometry output topology");
            if ((h[4] & 0xFFF) > 256 || (h[2] >> 24) > 32)
                return reject(a, "geometry output vertices or invocations");
        }
        break;
    }
    default: break;
    }
    return true;
}

// All indexed tables share one sampler array in the module, and an array has one image type. So
// every indexed slot must match the first in dimension, layers, shadow and scalar kind, and none
// may be multisampled.
bool indexed_tables(Admit &a)
{
    const ShaderInfo &o = a.out;
    int first = -1, tables = 0;
    std::vector<int> heads;
    for (int s = 0; s < o.ntex; s++) {
        const ShTex &t = o.tex[s];
        if (!(t.flags & SHTEX_INDEXED))
            continue;
        if (t.flags & SHTEX_MS)
            return reject(a, "indexed multisample texture");
        if (first < 0)
            first = s;
        const ShTex &f = o.tex[first];
        // Gives 0 for float, 1 for unsigned and 2 for signed integers, given that the signed bit
        // comes along with the integer bit.
        auto int_kind = [&](int slot) {
            return static_cast<int>((a.in->tex_int_mask >> slot) & 1) +
                   static_cast<int>((a.in->tex_sint_mask >> slot) & 1);
        };
        if (t.type != f.type || t.array != f.array || t.shadow != f.shadow ||
            int_kind(s) != int_kind(first))
            return reject(a, "mixed indexed texture kinds");
        bool known = false;
        for (int hd : heads)
            known |= shader_same_indexed_table(o.tex[hd], t);
        if (!known) {
            heads.push_back(s);
            // Only a table not seen before is counted, so many slots may share one. The tenth
            // table passes and the eleventh is refused.
            if (++tables > 10)
                return reject(a, "indexed texture table count");
        }
    }
    return true;
}

uint32_t set_of(int stage)
{
    return shader_vk_set(stage);
}

} // namespace

// Two slots are one table when their handles start at the same bank and offset and the declared
// kind agrees in all its parts. The order of the arguments does not matter.
bool shader_same_indexed_table(const ShTex &a, const ShTex &b)
{
    return a.bl_cbuf == b.bl_cbuf && a.cbuf_off == b.cbuf_off && a.flags == b.flags &&
           a.type == b.type && a.array == b.array && a.shadow == b.shadow;
}

// A positive result is the SPIR-V opcode to use, -1 an accepted operation that no single opcode
// covers, and 0 an unsupported one. The reduction form has its size and operation in other, lower
// bits, and its operation field has only three.
int global_atomic_opcode(uint64_t w, int reduction)
{
    uint32_t size = reduction ? sh_bits(w, 20, 3) : sh_bits(w, 49, 3);
    uint32_t op = reduction ? sh_bits(w, 23, 3) : sh_bits(w, 52, 4);
    // Operation 10 is handled as 0, an addition. The three-bit field of the reduction form cannot
    // hold 10.
    if (op == 10)
        op = 0;
    // Sizes 0 and 1 are the unsigned and signed 32-bit integers. The sign matters only to minimum
    // and maximum; the other operations give the same bits either way.
    if (size <= 1) {
        switch (op) {
        case 0: return OP_ATOMIC_IADD;
        case 1: return size ? OP_ATOMIC_SMIN : OP_ATOMIC_UMIN;
        case 2: return size ? OP_ATOMIC_SMAX : OP_ATOMIC_UMAX;
        case 3:
        case 4: return -1;
        case 5: return OP_ATOMIC_AND;
        case 6: return OP_ATOMIC_OR;
        case 7: return OP_ATOMIC_XOR;
        case 8: return OP_ATOMIC_EXCHANGE;
        default: return 0;
        }
    }
    // Size 3 supports only operation 0 (10 included), which answers -1, and the exchange.
    if (size == 3)
        return op == 0 ? -1 : op == 8 ? static_cast<int>(OP_ATOMIC_EXCHANGE) : 0;
    return 0;
}

// Follows global_atomic_opcode with one more result: -2 for the 64-bit exchange, which admit_insn
// accepts only in a compute workgroup of one invocation. The other 64-bit operations give 0.
int shared_atomic_opcode(uint64_t w)
{
    uint32_t size = sh_bits(w, 28, 2), op = sh_bits(w, 52, 4);
    if (size == 2 && op == 8)
        return -2;
    if (size >= 2)
        return 0;
    switch (op) {
    case 0: return OP_ATOMIC_IADD;
    case 1: return size ? OP_ATOMIC_SMIN : OP_ATOMIC_UMIN;
    case 2: return size ? OP_ATOMIC_SMAX : OP_ATOMIC_UMAX;
    case 3:
    case 4: return -1;
    case 5: return OP_ATOMIC_AND;
    case 6: return OP_ATOMIC_OR;
    case 7: return OP_ATOMIC_XOR;
    case 8: return OP_ATOMIC_EXCHANGE;
    default: return 0;
    }
}

// The module: capabilities, types, resources of the description, entry point and modes,
// float controls, the entry function with its register, predicate and flag variables.
static uint32_t *emit_module(DirectCtx *c, const Admit &a, int can_flush, int can_preserve,
                             int can_preserve_f64, uint32_t *word_count)
{
    SpvEmitter *e = &c->emit;
    const ShaderInfo &o = *c->si;
    int st = c->stage;
    uint32_t set = set_of(st);
    spv_emit_init(e, static_cast<size_t>(20 * c->n + 128));
    spv_emit_shader_capability(e);
    if (st == 1 || st == 2)
        spv_emit_capability(e, SPV_CAP_TESSELLATION);
    if (st == 3)
        spv_emit_capability(e, SPV_CAP_GEOMETRY);
    // The demote extension provides both the demotion a KIL needs and the test for helper
    // invocations, so either use brings it in.
    if (st == 4 && (a.kil || a.helper || c->uniform_selector)) {
        spv_emit_capability(e, SPV_CAP_DEMOTE_TO_HELPER_INVOCATION);
        spv_emit_demote_extension(e);
    }
    bool halves = a.halves && g_shader_float16;
    if (halves)
        spv_emit_float16_capability(e);
    if (a.doubles)
        spv_emit_float64_capability(e);
    if (a.clock)
        spv_emit_shader_clock_extension(e);
    if (a.subgroup || c->uniform_selector)
        spv_emit_subgroup_capabilities(e);
    if (c->uniform_selector)
        spv_emit_subgroup_arithmetic_capability(e);
    // video64 also covers conversions to or from 64-bit integers, so the capability does not imply
    // a video instruction.
    if (a.video64)
        spv_emit_capability(e, SPV_CAP_INT64);
    if (a.gather_offsets)
        spv_emit_image_gather_extended_capability(e);
    if (a.image_query)
        spv_emit_image_query_capability(e);

    c->void_type = spv_emit_type_void(e);
    c->bool_type = spv_emit_type_bool(e);
    c->u32_type = spv_emit_type_u32(e);
    c->i32_type = spv_emit_type_i32(e);
    c->f32_type = spv_emit_type_f32(e);
    if (halves)
        c->f16_type = spv_emit_type_f16(e);
    if (a.doubles)
        c->f64_type = spv_emit_type_f64(e);
    if (a.video64) {
        c->i64_type = spv_emit_type_int64(e, 1);
        c->u64_type = spv_emit_type_int64(e, 0);
    }
    c->vec4_u32_type = spv_emit_type_vec4(e, c->u32_type);
    c->vec4_f32_type = spv_emit_type_vec4(e, c->f32_type);
    c->function_type = spv_emit_type_function_void(e, c->void_type);
    c->function = spv_emit_id(e);
    c->zero = spv_emit_constant_u32(e, c->u32_type, 0);
    c->true_value = spv_emit_constant_bool(e, c->bool_type, 1);
    c->false_value = spv_emit_constant_bool(e, c->bool_type, 0);
    c->glsl = spv_emit_glsl450_import(e);

    // From SPIR-V 1.4 on the entry point lists the global variables it uses, not only inputs and
    // outputs. Each resource declared below is therefore added here, and stage_declare receives
    // the list as well.
    std::vector<uint32_t> iface;
    for (int b = 0; b < SHADER_MAX_CBUF; b++)
        if (o.cbuf_mask & (1u << b)) {
            // 4096 elements of 16 bytes are 64 KiB, the same size admission claims for a bank with
            // run-time addressing.
            c->cbuf[b] =
                spv_emit_uniform_vec4_array(e, c->vec4_u32_type, c->u32_type, c->u32_type, set,
                                            SHADER_BIND_CBUF + b, 4096, &c->cbuf_pointer[b]);
            iface.push_back(c->cbuf[b]);
        }
    if (o.ngbuf) {
        // One block type and one pointer type serve all the storage buffers, the page map
        // included; only the bindings differ.
        uint32_t words =
            spv_emit_type_struct_one(e, spv_emit_type_runtime_array(e, c->u32_type, 4));
        c->gbuf_pointer = spv_emit_type_storage_pointer(e, c->u32_type);
        for (int s = 0; s < o.ngbuf; s++) {
            c->gbuf[s] = spv_emit_storage_buffer(e, words, set, SHADER_BIND_GBUF + s);
            iface.push_back(c->gbuf[s]);
        }
        if (st != 5) {
            c->smap = spv_emit_storage_buffer(e, words, set, SHADER_BIND_PAGE_MAP);
            iface.push_back(c->smap);
        }
    }
    bool table = false, table_shadow = false;
    int table_slot = -1;
    for (int s = 0; s < o.ntex; s++) {
        const ShTex &t = o.tex[s];
        uint32_t scalar = c->f32_type;
        if ((o.tex_int_mask >> s) & 1)
            scalar = ((o.tex_sint_mask >> s) & 1) ? c->i32_type : c->u32_type;
        uint32_t dim = t.type == 0 ? uint32_t{SPV_DIM_2D} : t.type; // 1D is declared as 2D
        // A slot in tex_dc_color_mask is declared as an ordinary image even though the instruction
        // compares depth.
        uint32_t shadow = t.shadow && !((o.tex_dc_color_mask >> s) & 1);
        // SPIR-V wants capabilities ahead of all types and variables, so a call this late relies
        // on the emitter keeping them in a section of their own.
        if (t.type == 3 && t.array)
            spv_emit_capability(e, 45); // SampledCubeArray
        // Indexed slots get no binding of their own; the shared array after the loop serves them.
        // The first one is remembered as the pattern for the array's type.
        if (t.flags & SHTEX_INDEXED) {
            table = true;
            table_shadow |= t.shadow != 0;
            if (table_slot < 0)
                table_slot = s;
            continue;
        }
        c->sampler[s] =
            spv_emit_sampler_image(e, scalar, set, SHADER_BIND_TEX + s, dim, t.array, shadow,
                                   (t.flags & SHTEX_MS) ? 1 : 0, &c->sampled_type[s]);
        iface.push_back(c->sampler[s]);
    }
    if (table) {
        // Any indexed slot would do as the pattern, because indexed_tables has refused programs
        // that mix kinds.
        const ShTex &t = o.tex[table_slot];
        uint32_t scalar = c->f32_type;
        if ((o.tex_int_mask >> table_slot) & 1)
            scalar = ((o.tex_sint_mask >> table_slot) & 1) ? c->i32_type : c->u32_type;
        uint32_t dim = t.type == 0 ? uint32_t{SPV_DIM_2D} : t.type;
        uint32_t sampled;
        c->texture_array = spv_emit_sampler_image_array(
            e, scalar, c->u32_type, set, SHADER_BIND_TEX_TABLE, dim, t.array, 0, 256, &sampled);
        iface.push_back(c->texture_array);
        // The handlers look up the sampled type by slot, so each indexed slot is given the type of
        // the shared array.
        for (int s = 0; s < o.ntex; s++)
            if (o.tex[s].flags & SHTEX_INDEXED)
                c->sampled_type[s] = sampled;
        if (table_shadow) {
            c->tex_func_buffer =
                spv_emit_uniform_vec4_array(e, c->vec4_u32_type, c->u32_type, c->u32_type, set,
                                            SHADER_BIND_TEX_FUNCS, 64, &c->tex_func_pointer);
            // Depth comparison needs a sampler type of its own, so a shadow table has a second
            // array in addition to the plain one.
            c->depth_array = spv_emit_sampler_image_array(e, scalar, c->u32_type, set,
                                                          SHADER_BIND_TEX_TABLE_DEPTH, dim, t.array,
                                                          1, 256, &c->depth_type);
            iface.push_back(c->tex_func_buffer);
            iface.push_back(c->depth_array);
        }
        c->tex_map_buffer =
            spv_emit_uniform_vec4_array(e, c->vec4_u32_type, c->u32_type, c->u32_type, set,
                                        SHADER_BIND_TEX_MAP, 640, &c->tex_map_pointer);
        iface.push_back(c->tex_map_buffer);
    }
    for (int s = 0; s < o.nimg; s++) {
        const ShImg &m = o.img[s];
        bool buffer = m.type == 1;
        uint32_t scalar = m.kind == SHIMG_FLOAT_STORE ? c->f32_type : c->u32_type;
        uint32_t format = SPV_FORMAT_UNKNOWN;
        // Images used for atomics need a declared format, as do the 2D integer stores here. Float
        // stores and integer stores to buffers leave the format unknown.
        if (m.kind == SHIMG_UINT32 || (m.kind == SHIMG_UINT_STORE && !buffer))
            format = SPV_FORMAT_R32UI;
        c->image[s] = spv_emit_storage_image(
            e, scalar, set, (buffer ? SHADER_BIND_IMG_BUF : SHADER_BIND_IMG) + s,
            buffer ? SPV_DIM_BUFFER : SPV_DIM_2D, 0, format, &c->image_type[s]);
        iface.push_back(c->image[s]);
    }
    if (st == 4 && o.uses_position_in) {
        c->scale_buffer = spv_emit_uniform_vec4_array(e, c->vec4_f32_type, c->f32_type, c->u32_type,
                                                      1, SHADER_BIND_SCALE, 1, &c->scale_pointer);
        iface.push_back(c->scale_buffer);
    }
    if (st == 5 && a.shared) {
        // Rounds up to whole words: 10 bytes give (10 + 3) / 4 = 3 words. shader_to_spirv has
        // already refused a size below 1, so the array is never empty.
        c->shared_words = (static_cast<uint32_t>(o.shared_size) + 3) / 4;
        uint32_t arr = spv_emit_type_array_u32(e, c->u32_type, c->shared_words);
        c->shared_memory = spv_emit_workgroup_variable(e, spv_emit_type_workgroup_pointer(e, arr));
        iface.push_back(c->shared_memory);
    }

    // Must run before the entry point is emitted, because it can still add stage variables to the
    // interface list.
    stage_declare(c, iface);
    spv_emit_entry_str(e, st, c->function, "main", iface.data(), iface.size());
    switch (st) {
    case 1: spv_emit_execution_mode(e, c->function, 26, 1, o.sph[2] >> 24); break;
    case 2: {
        static const uint32_t domain[3] = {25, 22, 24}; // Isolines, Triangles, Quads
        static const uint32_t spacing[3] = {1, 3, 2};   // Equal, FractionalOdd, FractionalEven
        spv_emit_execution_mode(e, c->function, domain[o.rt_int_mask & 3], 0, 0);
        spv_emit_execution_mode(e, c->function, spacing[(o.rt_int_mask >> 4) & 3], 0, 0);
        uint32_t prim = (o.rt_int_mask >> 8) & 3;
        spv_emit_execution_mode(e, c->function, prim == 2 ? 4 : 5, 0, 0); // VertexOrderCw, Ccw
        if (prim == 0)
            spv_emit_execution_mode(e, c->function, 10, 0, 0); // PointMode
        break;
    }
    case 3: {
        // Indexed by input primitive: points, lines, triangles, lines with adjacency, triangles
        // again and triangles with adjacency. Entry 0 is never read, since stage_checks requires 1
        // to 6.
        static const uint32_t input[7] = {0, 19, 20, 22, 21, 22, 23};
        uint32_t prim = o.rt_int_mask;
        uint32_t topo = (o.sph[3] >> 24) & 15, verts = o.sph[4] & 0xFFF, inv = o.sph[2] >> 24;
        if ((o.sph[0] >> 24) & 1) {
            // Passthrough: one output primitive of the input's kind.
            topo = prim == 1 ? 1 : (prim == 2 || prim == 4) ? 6 : 7;
            verts = prim == 1 ? 1 : (prim == 2 || prim == 4) ? 2 : 3;
            inv = 1;
        }
        spv_emit_execution_mode(e, c->function, input[prim], 0, 0);
        // Mode 0 is the invocation count and mode 26 the output vertex limit. A header value of
        // zero is raised to 1 for both.
        spv_emit_execution_mode(e, c->function, 0, 1, inv ? inv : 1);
        spv_emit_execution_mode(e, c->function, 26, 1, verts ? verts : 1);
        spv_emit_execution_mode(e, c->function, topo == 1 ? 27 : topo == 6 ? 28 : 29, 0, 0);
        break;
    }
    case 4: spv_emit_fragment_origin_upper_left(e, c->function); break;
    case 5: spv_emit_local_size(e, c->function, o.cs_local[0], o.cs_local[1], o.cs_local[2]); break;
    default: break;
    }
    // The flush mode applies to all 32-bit arithmetic in the module, so it is asked for only when
    // at least one instruction flushes and none must keep its denormals.
    spv_emit_float_controls(e, c->function, can_flush && o.fp32_flush && !o.fp32_preserve,
                            can_preserve, can_preserve_f64 && a.doubles);

    spv_emit_function_void(e, c->void_type, c->function, c->function_type);
    spv_emit_label(e, spv_emit_id(e));
    // SPIR-V allows function variables only at the start of the first block. The registers,
    // predicates, flags and local memory are therefore all declared before direct_emit_program
    // writes any code.
    uint32_t u32_ptr = spv_emit_type_function_pointer(e, c->u32_type);
    uint32_t bool_ptr = spv_emit_type_function_pointer(e, c->bool_type);
    // Register 255 has no variable. Registers start at zero, so a read before the first write
    // gives a defined value.
    for (int r = 0; r < 255; r++)
        if (a.reg_used[r])
            c->reg[r] = spv_emit_function_variable_init(e, u32_ptr, c->zero);
    // Every predicate gets its variable: many instructions name predicates outside the
    // fields the admission marks, and an unused variable costs nothing.
    for (int p = 0; p < 7; p++)
        c->pred[p] = spv_emit_function_variable_init(e, bool_ptr, c->false_value);
    c->cc_c = spv_emit_function_variable_init(e, bool_ptr, c->false_value);
    c->cc_o = spv_emit_function_variable_init(e, bool_ptr, c->false_value);
    c->cc_z = spv_emit_function_variable_init(e, bool_ptr, c->false_value);
    c->cc_s = spv_emit_function_variable_init(e, bool_ptr, c->false_value);
    if (a.local) {
        uint32_t bytes = (o.sph[1] & 0xFFFFFF) + (o.sph[2] & 0xFFFFFF);
        // With no size in the header, 1024 words are assumed. Otherwise the length is rounded up
        // to a power of two, so that a modulo index is a simple mask: 100 bytes are 25 words and
        // become 32.
        uint32_t words = bytes ? bytes / 4 : 1024;
        uint32_t len = 1;
        while (len < words)
            len <<= 1;
        c->local_words = len;
        uint32_t arr = spv_emit_type_array_u32(e, c->u32_type, len);
        c->local_memory = spv_emit_function_variable(e, spv_emit_type_function_pointer(e, arr));
    }
    if (memory_uses_atomic_loop(c->w, c->n))
        c->atomic_temp = spv_emit_function_variable(e, u32_ptr);
    // Comes after the resources and before the program, at a point where the first block is still
    // open for variables.
    texture_declare_indexed(c);
    direct_emit_program(c);
    spv_emit_function_end(e);
    size_t n = 0;
    // The words are returned after the emitter is destroyed, so they are a separate block that
    // passes to the caller.
    uint32_t *words = spv_emit_finish(e, &n);
    spv_emit_destroy(e);
    *word_count = static_cast<uint32_t>(n);
    return words;
}

uint32_t *shader_to_spirv(const uint8_t *code, uint32_t max_bytes, int stage, ShaderInfo *si,
                          uint32_t *word_count, int can_flush, int can_preserve,
                          int can_preserve_f64, int can_subgroup)
{
    // Bad arguments return null without touching the description, so unsupported is not set. The
    // minimum of 96 bytes is the 80-byte header and two more words.
    if (stage < 0 || stage > 5 || max_bytes < 96 || !code || !si || !word_count)
        return nullptr;
    // Writes only the flag and the reason; the other members of the description and the word count
    // are left alone.
    auto fail = [si](const char *reason) -> uint32_t * {
        si->unsupported = 1;
        snprintf(si->first_unsupported, sizeof(si->first_unsupported), "%s", reason);
        return nullptr;
    };
    if (stage == 5) {
        // The direct compute translator works on the caller's description itself. If it gives up,
        // this copy puts the description back, so the general path starts from the original
        // inputs.
        ShaderInfo keep = *si;
        uint32_t *words =
            shader_compute_to_spirv(code, max_bytes, si, word_count, can_flush, can_preserve);
        if (words)
            return words;
        *si = keep;
        if (!si->cs_local[0] || !si->cs_local[1] || !si->cs_local[2])
            return fail("compute local size");
    }
    ops_init();
    uint32_t len = 0;
    // Called for the program's length; the hash itself is dropped here.
    shader_hash(code, max_bytes, &len);
    int64_t n = len / 8;
    std::vector<uint64_t> w(static_cast<size_t>(n));
    // The copy gives aligned 64-bit words whatever the alignment of the byte pointer, and the
    // context built later points into it.
    memcpy(w.data(), code, static_cast<size_t>(n) * 8);

    Admit a;
    a.w = w.data();
    a.n = n;
    a.stage = stage;
    a.in = si;
    a.reason[0] = 0;
    // The rebuilt description keeps the in members and starts every out member at zero.
    ShaderInfo &o = a.out;
    // out starts from zero, so an input member missing from the copies below would be lost when
    // the description is written back on success.
    memset(&o, 0, sizeof(o));
    o.attr_int_mask = si->attr_int_mask;
    o.attr_sint_mask = si->attr_sint_mask;
    o.clip_enable = si->clip_enable;
    memcpy(o.cs_local, si->cs_local, sizeof(o.cs_local));
    o.shared_size = si->shared_size;
    o.tex_int_mask = si->tex_int_mask;
    o.tex_sint_mask = si->tex_sint_mask;
    o.rt_int_mask = si->rt_int_mask;
    o.rt_sint_mask = si->rt_sint_mask;
    memcpy(o.gp_skip_mask, si->gp_skip_mask, sizeof(o.gp_skip_mask));
    o.tex_dc_color_mask = si->tex_dc_color_mask;
    o.tex_dc_color_funcs = si->tex_dc_color_funcs;
    o.in_unfed_mask = si->in_unfed_mask;
    o.stage = stage;
    memcpy(o.sph, code, 80);

    if (stage == 4) {
        if (o.sph[19] > 3)
            return fail("fragment output beyond depth and mask");
        // Each colour target with any component takes the next four registers from R0.
        uint32_t r = 0;
        // Targets take registers in groups of four even when some components are off. With 0xF1 in
        // header word 18, target 0 marks R0 only and target 1 marks R4 to R7.
        for (int t = 0; t < 8; t++) {
            uint32_t bits = (o.sph[18] >> (4 * t)) & 15;
            if (!bits)
                continue;
            for (int c = 0; c < 4; c++)
                if (bits & (1u << c))
                    a.reg_used[r + c] = 1;
            r += 4;
        }
        if (o.sph[19] & 1)
            a.reg_used[r++] = 1;
        if (o.sph[19] & 2)
            a.reg_used[r++] = 1;
    }
    for (int64_t k = 11; k < n; k++) {
        if (shader_is_sched(k))
            continue;
        if (!admit_insn(a, k))
            return fail(a.reason);
    }
    if (!a.has_exit)
        return fail("missing exit");
    // These checks wait for the whole program, because they combine facts that may come from
    // instructions far apart.
    if (a.has_cond_exit && a.uses_pexit)
        return fail("conditional EXIT with PEXIT token");
    if (!can_subgroup && a.subgroup)
        return fail("subgroup ballot/shuffle unavailable");
    // Derivatives need neighbouring fragments to run the same code together. After branches that
    // takes subgroup operations to arrange, so without them the combination is refused.
    if (!can_subgroup && a.derivatives && a.branches)
        return fail("fragment derivative convergence unavailable");
    if (!can_preserve_f64 && a.doubles)
        return fail("FP64 float controls unavailable");
    if (a.shared && (stage != 5 || si->shared_size < 1))
        return fail("shared memory size");
    // Depth comparison yields a float, so a slot cannot be both an integer texture and a shadow
    // one.
    for (int s = 0; s < o.ntex; s++)
        if (o.tex[s].shadow && ((o.tex_int_mask >> s) & 1))
            return fail("integer shadow texture");
    // Local memory is one array of at most 0x10000 words, indexed modulo its length; a larger
    // program would have distinct addresses alias one another.
    if (a.local && ((o.sph[1] & 0xFFFFFF) + (o.sph[2] & 0xFFFFFF)) / 4 > 0x10000)
        return fail("local memory size");

    std::vector<uint32_t> pop;
    int static_stack = 0;
    if (a.uses_stack) {
        pop.assign(static_cast<size_t>(n), 0);
        // With a PEXIT in the program the targets are not resolved ahead and static_stack stays 0.
        // The same happens when shader_resolve_crs does not succeed, and that is no reason to
        // refuse the program.
        static_stack = !a.uses_pexit && shader_resolve_crs(w.data(), n, pop.data());
    }
    std::vector<uint8_t> gslot(static_cast<size_t>(n), 0xFF);
    if (direct_global_bases(w.data(), n, stage, &o, gslot.data(), a.reason) < 0)
        return fail(a.reason);
    if (!stage_checks(a))
        return fail(a.reason);
    if (!indexed_tables(a))
        return fail(a.reason);
    // Instructions whose handlers are not built yet are refused last, so that every reason
    // the admission rules give still comes first.
    for (int64_t k = 11; k < n; k++) {
        if (shader_is_sched(k))
            continue;
        const Op *op = decode(w[k]);
        // decode cannot give null here, since admit_insn has already refused every unknown word in
        // the same range.
        if (!direct_translatable(w[k], op->id, stage)) {
            reject(a, "%s %016llx", op->name, static_cast<unsigned long long>(w[k]));
            return fail(a.reason);
        }
    }

    // Zeroed memory matters: 0 is not a valid SPIR-V id, so anything emit_module does not declare
    // stays recognisably absent.
    auto *c = static_cast<DirectCtx *>(calloc(1, sizeof(DirectCtx)));
    if (!c)
        return nullptr;
    // The context only borrows the words, the description, the pop targets and the global slots.
    // They belong to this function and outlive the context, which is freed right after emission.
    c->w = w.data();
    c->n = n;
    c->stage = stage;
    c->si = &o;
    c->pop_targets = a.uses_stack ? pop.data() : nullptr;
    c->static_stack = static_stack;
    c->gslot = gslot.data();
    c->can_subgroup = can_subgroup;
    // Flushing is done per instruction when the device lacks the mode or when some instruction
    // must keep denormals, which rules the mode out for the whole module.
    c->emulate_ftz = !can_flush || o.fp32_preserve;
    // Needed when control flow may separate invocations that a subgroup operation, barrier or
    // derivative expects to run together. A program with branches alone, or without any, does not
    // pay for it.
    c->uniform_selector =
        can_subgroup && a.branches && (a.warp || a.barrier || a.derivatives) ? 1 : 0;
    uint32_t *words = emit_module(c, a, can_flush, can_preserve, can_preserve_f64, word_count);
    free(c);
    *si = o;
    return words;
}
