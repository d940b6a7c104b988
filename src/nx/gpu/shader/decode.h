// Maxwell shader programs: the program layout, the instruction decode table and its search,
// the branch-target and unconditional-instruction rules, and the program end and hash.
//
// A program is an array of little-endian 64-bit words: words 0..9 hold the 80-byte program
// header, then code follows in bundles of four words whose first word (every index with
// i & 3 == 2) is scheduling information and never an instruction. Everything else in the
// translator works on these word indices and on the `Op` entries returned by `decode`.
#pragma once

#include <cstdint>

enum : int {
    O_NONE = 0,
    O_FADD_R = 1,
    O_FADD_C = 2,
    O_FADD_I = 3,
    O_FADD32I = 4,
    O_FMUL_R = 5,
    O_FMUL_C = 6,
    O_FMUL_I = 7,
    O_FMUL32I = 8,
    O_FFMA_R = 9,
    O_FFMA_RC = 10,
    O_FFMA_CR = 11,
    O_FFMA_I = 12,
    O_FFMA32I = 13,
    O_FMNMX_R = 14,
    O_FMNMX_C = 15,
    O_FMNMX_I = 16,
    O_FSETP_R = 17,
    O_FSETP_C = 18,
    O_FSETP_I = 19,
    O_FSET_R = 20,
    O_FSET_C = 21,
    O_FSET_I = 22,
    O_FCMP_R = 23,
    O_FCMP_RC = 24,
    O_FCMP_CR = 25,
    O_FCMP_I = 26,
    O_MUFU = 27,
    O_RRO_R = 28,
    O_RRO_C = 29,
    O_RRO_I = 30,
    O_F2F_R = 31,
    O_F2F_C = 32,
    O_F2F_I = 33,
    O_F2I_R = 34,
    O_F2I_C = 35,
    O_F2I_I = 36,
    O_I2F_R = 37,
    O_I2F_C = 38,
    O_I2F_I = 39,
    O_I2I_R = 40,
    O_I2I_C = 41,
    O_I2I_I = 42,
    O_MOV_R = 43,
    O_MOV_C = 44,
    O_MOV_I = 45,
    O_MOV32I = 46,
    O_IADD_R = 47,
    O_IADD_C = 48,
    O_IADD_I = 49,
    O_IADD32I = 50,
    O_IADD3_R = 51,
    O_IADD3_C = 52,
    O_IADD3_I = 53,
    O_ISCADD_R = 54,
    O_ISCADD_C = 55,
    O_ISCADD_I = 56,
    O_ISCADD32I = 57,
    O_IMNMX_R = 58,
    O_IMNMX_C = 59,
    O_IMNMX_I = 60,
    O_ISETP_R = 61,
    O_ISETP_C = 62,
    O_ISETP_I = 63,
    O_ISET_R = 64,
    O_ISET_C = 65,
    O_ISET_I = 66,
    O_ICMP_R = 67,
    O_ICMP_RC = 68,
    O_ICMP_CR = 69,
    O_ICMP_I = 70,
    O_LOP_R = 71,
    O_LOP_C = 72,
    O_LOP_I = 73,
    O_LOP32I = 74,
    O_LOP3_R = 75,
    O_LOP3_C = 76,
    O_LOP3_I = 77,
    O_SHL_R = 78,
    O_SHL_C = 79,
    O_SHL_I = 80,
    O_SHR_R = 81,
    O_SHR_C = 82,
    O_SHR_I = 83,
    O_SHF_LR = 84,
    O_SHF_LI = 85,
    O_SHF_RR = 86,
    O_SHF_RI = 87,
    O_BFE_R = 88,
    O_BFE_C = 89,
    O_BFE_I = 90,
    O_BFI_R = 91,
    O_BFI_RC = 92,
    O_BFI_CR = 93,
    O_BFI_I = 94,
    O_SEL_R = 95,
    O_SEL_C = 96,
    O_SEL_I = 97,
    O_POPC_R = 98,
    O_POPC_C = 99,
    O_POPC_I = 100,
    O_FLO_R = 101,
    O_FLO_C = 102,
    O_FLO_I = 103,
    O_PRMT_R = 104,
    O_PRMT_RC = 105,
    O_PRMT_CR = 106,
    O_PRMT_I = 107,
    O_XMAD_R = 108,
    O_XMAD_RC = 109,
    O_XMAD_CR = 110,
    O_XMAD_I = 111,
    O_IMUL_R = 112,
    O_IMUL_C = 113,
    O_IMUL_I = 114,
    O_IMUL32I = 115,
    O_IMAD_R = 116,
    O_IMAD_RC = 117,
    O_IMAD_CR = 118,
    O_IMAD_I = 119,
    O_IMAD32I = 120,
    O_LEA_HR = 121,
    O_LEA_HC = 122,
    O_LEA_LR = 123,
    O_LEA_LC = 124,
    O_LEA_LI = 125,
    O_PSETP = 126,
    O_PSET = 127,
    O_P2R_R = 128,
    O_P2R_C = 129,
    O_P2R_I = 130,
    O_R2P_R = 131,
    O_R2P_C = 132,
    O_R2P_I = 133,
    O_CSET = 134,
    O_CSETP = 135,
    O_S2R = 136,
    O_CS2R = 137,
    O_IPA = 138,
    O_ALD = 139,
    O_AST = 140,
    O_OUT_R = 141,
    O_OUT_C = 142,
    O_OUT_I = 143,
    O_LDC = 144,
    O_LDG = 145,
    O_STG = 146,
    O_LDS = 147,
    O_STS = 148,
    O_LDL = 149,
    O_STL = 150,
    O_LD = 151,
    O_ST = 152,
    O_STP = 153,
    O_ATOM = 154,
    O_ATOMS = 155,
    O_RED = 156,
    O_ATOM_CAS = 157,
    O_ATOMS_CAS = 158,
    O_TEX = 159,
    O_TEX_B = 160,
    O_TEXS = 161,
    O_TLD = 162,
    O_TLD_B = 163,
    O_TLDS = 164,
    O_TLD4 = 165,
    O_TLD4_B = 166,
    O_TLD4S = 167,
    O_TXQ = 168,
    O_TXQ_B = 169,
    O_TMML = 170,
    O_TMML_B = 171,
    O_TXD = 172,
    O_TXD_B = 173,
    O_SULD = 174,
    O_SUST = 175,
    O_SURED = 176,
    O_SUATOM = 177,
    O_SUATOM_CAS = 178,
    O_BRA = 179,
    O_BRX = 180,
    O_SSY = 181,
    O_SYNC = 182,
    O_PBK = 183,
    O_BRK = 184,
    O_PCNT = 185,
    O_CONT = 186,
    O_EXIT = 187,
    O_KIL = 188,
    O_JMP = 189,
    O_CAL = 190,
    O_RET = 191,
    O_PRET = 192,
    O_PEXIT = 193,
    O_NOP = 194,
    O_BAR = 195,
    O_MEMBAR = 196,
    O_DEPBAR = 197,
    O_VOTE = 198,
    O_VOTE_VTG = 199,
    O_SHFL = 200,
    O_FSWZADD = 201,
    O_FCHK_R = 202,
    O_FCHK_C = 203,
    O_FCHK_I = 204,
    O_HADD2_R = 205,
    O_HADD2_C = 206,
    O_HADD2_I = 207,
    O_HADD2_32I = 208,
    O_HMUL2_R = 209,
    O_HMUL2_C = 210,
    O_HMUL2_I = 211,
    O_HMUL2_32I = 212,
    O_HFMA2_R = 213,
    O_HFMA2_RC = 214,
    O_HFMA2_CR = 215,
    O_HFMA2_I = 216,
    O_HFMA2_32I = 217,
    O_HSETP2_R = 218,
    O_HSETP2_C = 219,
    O_HSETP2_I = 220,
    O_HSET2_R = 221,
    O_HSET2_C = 222,
    O_HSET2_I = 223,
    O_DADD_R = 224,
    O_DADD_C = 225,
    O_DADD_I = 226,
    O_DMUL_R = 227,
    O_DMUL_C = 228,
    O_DMUL_I = 229,
    O_DFMA_R = 230,
    O_DFMA_RC = 231,
    O_DFMA_CR = 232,
    O_DFMA_I = 233,
    O_DSET_R = 234,
    O_DSET_C = 235,
    O_DSET_I = 236,
    O_DSETP_R = 237,
    O_DSETP_C = 238,
    O_DSETP_I = 239,
    O_DMNMX_R = 240,
    O_DMNMX_C = 241,
    O_DMNMX_I = 242,
    O_VMNMX = 243,
    O_VMAD = 244,
    O_VSETP = 245,
    O_VADD = 246,
    O_VABSDIFF = 247,
    O_VSET = 248,
    O_VSHL = 249,
    O_VSHR = 250,
    O_IDE = 251,
    O_CCTL = 252,
    O_CCTLL = 253,
    O_BPT = 254,
    O_ISBERD = 255,
    O_AL2P = 256,
    O_PIXLD = 257,
    O_TXA = 258,
    O_B2R = 259,
    O_R2B = 260,
    O_LEPC = 261,
    O_SETCRSPTR = 262,
    O_GETCRSPTR = 263,
    O__COUNT = 264,
};

// One decode-table entry; the pair (word, Op) is what every consumer of an instruction gets.
struct Op {
    int id;
    const char *name;
    uint64_t mask; // bits the pattern fixes
    uint64_t val;  // required values of those bits
    int bits;      // number of fixed bits
};

// One row of the decode table: 16 characters for bits 63 down to 48 ('1', '0' or '-').
struct OpPattern {
    const char *pattern;
    int id;
    const char *name;
};

constexpr int SHADER_NPATTERNS = 264;
extern const OpPattern patterns[SHADER_NPATTERNS];

// Builds the decoder state once; safe to call from several threads.
void ops_init();
// The entry of the word, or null when no pattern matches. Calls ops_init itself.
const Op *decode(uint64_t w);
// Sort order of the table: more fixed bits first.
int opcmp(const void *a, const void *b);
// Target word index of a flow instruction at index i (offsets count from the next word).
int64_t bra_target(uint64_t w, int64_t i);
// Guard PT, not negated, condition-code test always.
bool flow_always(uint64_t w);
// Hash of the program from its header to its end; *out_len (optional) gets its length in
// bytes. `code` holds max_bytes readable bytes.
uint64_t shader_hash(const uint8_t *code, uint32_t max_bytes, uint32_t *out_len);

// FNV-1a state over program bytes (the start value is the project's own, not FNV's).
constexpr uint64_t SHADER_HASH_START = 0x14650FB0739D0383ull;
constexpr uint64_t SHADER_HASH_PRIME = 0x100000001B3ull;

// Program layout helpers.
constexpr int64_t SHADER_FIRST_INSN = 11;
inline bool shader_is_sched(int64_t i)
{
    return i >= 10 && (i & 3) == 2;
}
inline uint64_t shader_word(const uint8_t *code, int64_t i)
{
    uint64_t w = 0;
    for (int b = 7; b >= 0; b--)
        w = (w << 8) | code[i * 8 + b];
    return w;
}
inline bool op_is_flow(int id)
{
    return id >= O_BRA && id <= O_PEXIT;
}
