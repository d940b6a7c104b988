// The AArch32 instruction decoders: A32 words, Thumb halfwords, and the VFP and Advanced
// SIMD spaces shared by both.
//
// - kiv_arm_vector_decode turns one A32-form word of the floating-point or Advanced SIMD
//   space into a KivArmVector record, or refuses it.
// - kiv_a32_decode classifies one A32 word into a KivA32Kind; every word the vector decoder
//   accepts is KIV_A32_VECTOR, and every register combination the architecture calls
//   UNPREDICTABLE that the emitters do not handle is KIV_A32_UNDEFINED.
// - kiv_thumb_decode describes one 16- or 32-bit Thumb instruction in a KivThumb record;
//   most 32-bit forms are re-encoded as the A32 word of the same meaning (shape TH_A32),
//   classified by kiv_a32_decode.
//
// Invariants: all three are pure functions of their input (no state, no allocation, no
// logging), callable from any thread; they read no table outside its bounds for any input.
// The enumerations' numbers are part of the helper interface of translated code and of
// the code-module ABI: never renumber them.
#pragma once

#include <stdint.h>

// ---- VFP and Advanced SIMD -------------------------------------------------------------

enum KivArmVectorOp : uint32_t {
    AV_NONE = 0,
    AV_MOV,
    AV_IMM,
    AV_CORE,
    AV_CORE_PAIR,
    AV_STATUS,
    AV_MEM,
    AV_STRUCT,
    AV_FADD,
    AV_FSUB,
    AV_FMUL,
    AV_FDIV,
    AV_FMLA,
    AV_FMLS,
    AV_FNMLA,
    AV_FNMLS,
    AV_FNMUL,
    AV_FMA,
    AV_FMS,
    AV_FNMA,
    AV_FNMS,
    AV_FABS,
    AV_FNEG,
    AV_FSQRT,
    AV_FCMP,
    AV_FCMPE,
    AV_FCVT,
    AV_FTOI,
    AV_ITOF,
    AV_FROUND,
    AV_FMIN,
    AV_FMAX,
    AV_FMINNM,
    AV_FMAXNM,
    AV_FABD,
    AV_FCEQ,
    AV_FCGE,
    AV_FCGT,
    AV_FACGE,
    AV_FACGT,
    AV_FRECPE,
    AV_FRSQRTE,
    AV_FRECPS,
    AV_FRSQRTS,
    AV_FSELECT,
    AV_ADD,
    AV_SUB,
    AV_HADD,
    AV_HSUB,
    AV_RHADD,
    AV_QADD,
    AV_QSUB,
    AV_AND,
    AV_BIC,
    AV_ORR,
    AV_ORN,
    AV_EOR,
    AV_BSL,
    AV_BIT,
    AV_BIF,
    AV_CGT,
    AV_CGE,
    AV_CEQ,
    AV_TST,
    AV_MIN,
    AV_MAX,
    AV_ABD,
    AV_ABA,
    AV_MUL,
    AV_MLA,
    AV_MLS,
    AV_PMUL,
    AV_PADD,
    AV_PMIN,
    AV_PMAX,
    AV_SHL,
    AV_RSHL,
    AV_QSHL,
    AV_QRSHL,
    AV_SHR,
    AV_RSRA,
    AV_SRA,
    AV_RSHR,
    AV_SLI,
    AV_SRI,
    AV_QSHLU,
    AV_ABS,
    AV_NEG,
    AV_QABS,
    AV_QNEG,
    AV_CLZ,
    AV_CLS,
    AV_CNT,
    AV_NOT,
    AV_REV,
    AV_EXT,
    AV_DUP,
    AV_TBL,
    AV_TBX,
    AV_TRN,
    AV_ZIP,
    AV_UZP,
    AV_SWP,
    AV_ADDL,
    AV_ADDW,
    AV_SUBL,
    AV_SUBW,
    AV_ABDL,
    AV_ABAL,
    AV_MULL,
    AV_MLAL,
    AV_MLSL,
    AV_PMULL,
    AV_QDMULL,
    AV_QDMLAL,
    AV_QDMLSL,
    AV_QDMULH,
    AV_QRDMULH,
    AV_ADDHN,
    AV_SUBHN,
    AV_PADDL,
    AV_PADAL,
    AV_MOVN,
    AV_QMOVN,
    AV_QMOVUN,
    AV_SHRN,
    AV_QSHRN,
    AV_QSHRUN,
    AV_SHLL,
    AV_URECPE,
    AV_URSQRTE,
    AV_CRYPTO,
    AV_OP_COUNT // 132: not an operation
};
static_assert(AV_CRYPTO == 131 && AV_FSELECT == 44 && AV_ADD == 45 && AV_SHLL == 128,
              "operation numbers are part of the helper interface");

constexpr uint32_t AV_SIMD = 1;     // Advanced SIMD (vector lanes, standard FPSCR); absent for VFP
constexpr uint32_t AV_UNSIGNED = 2; // unsigned elements or integer side, zero-extended scalar
constexpr uint32_t AV_ROUND = 4;    // rounding narrow (VRSHRN, VQRSHRN, VQRSHRUN, VRADDHN, VRSUBHN)
constexpr uint32_t AV_ACCUM = 8;    // defined, never produced
constexpr uint32_t AV_LOAD = 16;    // load, or transfer towards a core register
constexpr uint32_t AV_WB = 32;      // base-register writeback
constexpr uint32_t AV_UP = 64;      // add the offset
constexpr uint32_t AV_PRE = 128;    // offset applied before the access
constexpr uint32_t AV_SCALAR = 256; // by-scalar operand, or shift amount from the immediate
constexpr uint32_t AV_PAIR = 512;   // pairwise floating-point form
constexpr uint32_t AV_ZERO = 1024;  // second operand is zero
constexpr uint32_t AV_REVERSE = 2048;   // with AV_ZERO: 0 op x
constexpr uint32_t AV_REPLICATE = 4096; // load one element to all lanes
constexpr uint32_t AV_LANE = 8192;      // load or store one lane

// Rounding codes in the low byte of imm.
constexpr uint32_t AV_RN = 0;     // nearest, ties to even
constexpr uint32_t AV_RP = 1;     // towards plus infinity
constexpr uint32_t AV_RM = 2;     // towards minus infinity
constexpr uint32_t AV_RZ = 3;     // towards zero
constexpr uint32_t AV_RA = 4;     // nearest, ties away from zero
constexpr uint32_t AV_RFPSCR = 8; // FPSCR.RMode

// One decoded VFP or Advanced SIMD instruction. Register fields are byte offsets into the
// 256-byte file of D0-D31: S(i) = 4i, D(i) = 8i, Q(i) = 16i. A field not named for an
// operation is 0.
struct KivArmVector {
    KivArmVectorOp op;
    uint32_t d;         // destination (or, towards a core register, the source element)
    uint32_t n;         // first source; the core register for transfers, status, loads/stores
    uint32_t m;         // second source or scalar element; Rt2 of pair transfers; Rm of VLDn
    uint32_t width;     // element width in bits; for conversions the source width
    uint32_t bytes;     // destination or transfer size in bytes
    uint32_t flags;     // AV_SIMD .. AV_LANE
    uint32_t aux;       // per operation (destination width, condition, table length, ...)
    uint64_t imm;       // per operation (constant, shift, rounding code and fraction bits, ...)
    uint32_t count;     // structure loads/stores: members per structure (1 to 4)
    uint32_t groups;    // consecutive register groups
    uint32_t stride;    // register spacing between the members of one structure (1 or 2)
    uint32_t lane;      // single-lane transfers: the element index
    uint32_t alignment; // required address alignment in bytes (1 = none)
};

// Clears *v and decodes w; 1 for a supported instruction with a valid operand
// combination, 0 otherwise (then *v means nothing). The condition field only tells the
// conditional space (not 0xF) from the unconditional one.
int kiv_arm_vector_decode(uint32_t w, KivArmVector *v);

// ---- A32 -------------------------------------------------------------------------------

enum KivA32Kind : uint32_t {
    KIV_A32_UNDEFINED = 0,
    KIV_A32_DATA = 1,
    KIV_A32_SINGLE = 2,
    KIV_A32_EXTRA = 3,
    KIV_A32_MULTIPLE = 4,
    KIV_A32_BRANCH = 5,
    KIV_A32_BX = 6,
    KIV_A32_BLX_IMM = 7,
    KIV_A32_MOVW = 8,
    KIV_A32_MOVT = 9,
    KIV_A32_MUL = 10,
    KIV_A32_MULL = 11,
    KIV_A32_MLS = 12,
    KIV_A32_DIV = 13,
    KIV_A32_CLZ = 14,
    KIV_A32_REV = 15,
    KIV_A32_EXTEND = 16,
    KIV_A32_BITFIELD = 17,
    KIV_A32_MRS = 18,
    KIV_A32_MSR = 19,
    KIV_A32_EXCLUSIVE = 20,
    KIV_A32_ACQUIRE_RELEASE = 21,
    KIV_A32_CLREX = 22,
    KIV_A32_BARRIER = 23,
    KIV_A32_HINT = 24,
    KIV_A32_SVC = 25,
    KIV_A32_BKPT = 26,
    KIV_A32_TLS = 27, // reserved, never returned
    KIV_A32_VECTOR = 28,
    KIV_A32_UADD8 = 29, // reserved, never returned
    KIV_A32_SEL = 30,   // reserved, never returned
    KIV_A32_MULH = 31,  // reserved, never returned
    KIV_A32_COPROC = 32,
    KIV_A32_SATURATE = 33,
    KIV_A32_PACK = 34,
    KIV_A32_SELECT = 35,
    KIV_A32_PARALLEL = 36,
    KIV_A32_QARITH = 37,
    KIV_A32_HALF_MUL = 38,
    KIV_A32_DUAL_MUL = 39,
    KIV_A32_ABS_DIFF = 40,
    KIV_A32_CRC32 = 41,
    KIV_A32_SETEND = 42,
    KIV_A32_KIND_COUNT // 43: not a class
};

enum KivArmProfile : uint32_t {
    KIV_ARM_PROFILE_A57 = 0,   // full ARMv8 AArch32 (Cortex-A57)
    KIV_ARM_PROFILE_ARM11 = 1, // ARMv6K: named by the options record, never decoded
};

KivA32Kind kiv_a32_decode(uint32_t w);
// kiv_a32_decode for the A57 profile; KIV_A32_UNDEFINED for every word under any other.
KivA32Kind kiv_a32_decode_profile(KivArmProfile profile, uint32_t w);

// ---- Thumb -----------------------------------------------------------------------------

enum KivThumbShape : uint32_t {
    TH_UNDEF = 0,
    TH_SHIFT_IMM = 1,
    TH_ADDSUB = 2,
    TH_IMM8 = 3,
    TH_ALU = 4,
    TH_HI = 5,
    TH_LOAD = 6,
    TH_STORE = 7,
    TH_ADDR = 8,
    TH_EXTEND = 9,
    TH_PUSHPOP = 10,
    TH_LDMSTM = 11,
    TH_BRANCH = 12,
    TH_MUL = 13,
    TH_BITFIELD = 14,
    TH_WIMM = 15,
    TH_WDATA = 16,
    TH_TABLE = 17,
    TH_IT = 18,
    TH_HINT = 19,
    TH_LEGACY_BL = 20, // never produced
    TH_REV = 21,
    TH_A32 = 22,
    TH_DUAL = 23,
    TH_SHAPE_COUNT // 24: not a shape
};

// op of TH_ALU, TH_ADDSUB, TH_ADDR and TH_WIMM.
constexpr uint32_t ALU_AND = 0;
constexpr uint32_t ALU_EOR = 1;
constexpr uint32_t ALU_LSL = 2;
constexpr uint32_t ALU_LSR = 3;
constexpr uint32_t ALU_ASR = 4;
constexpr uint32_t ALU_ADC = 5;
constexpr uint32_t ALU_SBC = 6;
constexpr uint32_t ALU_ROR = 7;
constexpr uint32_t ALU_TST = 8;
constexpr uint32_t ALU_NEG = 9;
constexpr uint32_t ALU_CMP = 10;
constexpr uint32_t ALU_CMN = 11;
constexpr uint32_t ALU_ORR = 12;
constexpr uint32_t ALU_MUL = 13;
constexpr uint32_t ALU_BIC = 14;
constexpr uint32_t ALU_MVN = 15;
constexpr uint32_t ALU_ADD = 16;
constexpr uint32_t ALU_SUB = 17;
constexpr uint32_t ALU_RSB = 18;
constexpr uint32_t ALU_ORN = 19;

// op of TH_IMM8.
constexpr uint32_t I8_MOV = 0;
constexpr uint32_t I8_CMP = 1;
constexpr uint32_t I8_ADD = 2;
constexpr uint32_t I8_SUB = 3;

// op of TH_BRANCH.
constexpr uint32_t BR_B = 0;
constexpr uint32_t BR_BCOND = 1;
constexpr uint32_t BR_BL = 2;
constexpr uint32_t BR_BLX_IMM = 3;
constexpr uint32_t BR_BX = 4;
constexpr uint32_t BR_BLX_REG = 5;
constexpr uint32_t BR_CBZ = 6;
constexpr uint32_t BR_CBNZ = 7;
constexpr uint32_t BR_BW = 8;
constexpr uint32_t BR_SVC = 9;
constexpr uint32_t BR_BKPT = 10;
constexpr uint32_t BR_BCOND_W = 11;

// flags of TH_LOAD and TH_STORE (bits 1:0 the size: 0 word, 1 byte, 2 halfword), of
// TH_DUAL (P, U, W), TH_LDMSTM (W) and TH_WDATA (S, register shift, immediate, rotation).
constexpr uint32_t TH_SIZE_MASK = 0x03;
constexpr uint32_t TH_SIGNED = 0x04;
constexpr uint32_t TH_BASE_SP = 0x08;
constexpr uint32_t TH_LITERAL = 0x10;
constexpr uint32_t TH_P = 0x20;
constexpr uint32_t TH_U = 0x40;
constexpr uint32_t TH_W = 0x80;
constexpr uint32_t TH_S = 0x100;
constexpr uint32_t TH_REG_OFFSET = 0x200;
constexpr uint32_t TH_REG_SHIFT = 0x400;
constexpr uint32_t TH_IMMEDIATE = 0x800;
constexpr uint32_t TH_ROTATED = 0x1000;

struct KivThumb {
    uint32_t shape; // KivThumbShape
    uint32_t op;
    uint32_t rd;
    uint32_t rn;
    uint32_t rm;
    uint32_t ra;  // accumulator, condition, shift type, second register or flag
    uint32_t imm; // immediate, offset, register list or the re-encoded A32 word
    uint32_t flags;
    uint32_t len; // 1 or 2 halfwords
};

// Decodes the instruction that starts with hw1 (hw2 is its second halfword when hw1 is
// 0xE800 or above; callers pass 0 when none is available). Returns the length in
// halfwords, 1 or 2, or 0 for an undefined instruction. *t is always written; only the
// result says whether it is valid.
uint32_t kiv_thumb_decode(uint32_t hw1, uint32_t hw2, KivThumb *t);
// kiv_thumb_decode for the A57 profile; any other profile clears *t and returns 0.
uint32_t kiv_thumb_decode_profile(KivArmProfile profile, uint32_t hw1, uint32_t hw2, KivThumb *t);

// An instruction starting with this halfword is 32 bits long.
inline bool kiv_thumb_is_32bit(uint32_t hw1)
{
    return (hw1 & 0xFFFF) >= 0xE800;
}

// The conditions of the IT block that a TH_IT record opens, from its imm (firstcond:mask):
// cond[k] for the k-th instruction of the block; returns the block length (1 to 4), or 0
// for a mask of 0 (which the decoder never produces).
uint32_t kiv_thumb_it_block(uint32_t imm, uint32_t cond[4]);
