// The decode table, its one-time build and search, and the program end and hash walk.
//
// The table is sorted by the number of fixed bits, most first; the few patterns that can
// match one word always differ in that number, so the first match is the specific one.
#include "nx/gpu/shader/decode.h"

#include "nx/gpu/shader/analysis.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <vector>

// Recognises instruction words by their top 16 bits and uses that to find where a program ends and
// to hash it. These text rows are the source; ops_init compiles them once into mask and value
// pairs, sorts them and publishes them, after which the compiled table is only read. decode
// triggers that build itself and scans for the first match. shader_hash walks a program in address
// order through decode, tracking the furthest branch target to settle the length, then hashes that
// many bytes. A new row needs SHADER_NPATTERNS raised with it, since the build loop reads exactly
// that many.
const OpPattern patterns[SHADER_NPATTERNS] = {
    {"0101110001011---", O_FADD_R, "FADD"},
    {"0100110001011---", O_FADD_C, "FADD"},
    {"0011100-01011---", O_FADD_I, "FADD"},
    {"000010----------", O_FADD32I, "FADD32I"},
    {"0101110001101---", O_FMUL_R, "FMUL"},
    {"0100110001101---", O_FMUL_C, "FMUL"},
    {"0011100-01101---", O_FMUL_I, "FMUL"},
    {"00011110--------", O_FMUL32I, "FMUL32I"},
    {"010110011-------", O_FFMA_R, "FFMA"},
    {"010100011-------", O_FFMA_RC, "FFMA"},
    {"010010011-------", O_FFMA_CR, "FFMA"},
    {"0011001-1-------", O_FFMA_I, "FFMA"},
    {"000011----------", O_FFMA32I, "FFMA32I"},
    {"0101110001100---", O_FMNMX_R, "FMNMX"},
    {"0100110001100---", O_FMNMX_C, "FMNMX"},
    {"0011100-01100---", O_FMNMX_I, "FMNMX"},
    {"010110111011----", O_FSETP_R, "FSETP"},
    {"010010111011----", O_FSETP_C, "FSETP"},
    {"0011011-1011----", O_FSETP_I, "FSETP"},
    {"01011000--------", O_FSET_R, "FSET"},
    {"01001000--------", O_FSET_C, "FSET"},
    {"0011000---------", O_FSET_I, "FSET"},
    {"010110111010----", O_FCMP_R, "FCMP"},
    {"010100111010----", O_FCMP_RC, "FCMP"},
    {"010010111010----", O_FCMP_CR, "FCMP"},
    {"0011011-1010----", O_FCMP_I, "FCMP"},
    {"0101000010000---", O_MUFU, "MUFU"},
    {"0101110010010---", O_RRO_R, "RRO"},
    {"0100110010010---", O_RRO_C, "RRO"},
    {"0011100-10010---", O_RRO_I, "RRO"},
    {"0101110010101---", O_F2F_R, "F2F"},
    {"0100110010101---", O_F2F_C, "F2F"},
    {"0011100-10101---", O_F2F_I, "F2F"},
    {"0101110010110---", O_F2I_R, "F2I"},
    {"0100110010110---", O_F2I_C, "F2I"},
    {"0011100-10110---", O_F2I_I, "F2I"},
    {"0101110010111---", O_I2F_R, "I2F"},
    {"0100110010111---", O_I2F_C, "I2F"},
    {"0011100-10111---", O_I2F_I, "I2F"},
    {"0101110011100---", O_I2I_R, "I2I"},
    {"0100110011100---", O_I2I_C, "I2I"},
    {"0011100-11100---", O_I2I_I, "I2I"},
    {"0101110010011---", O_MOV_R, "MOV"},
    {"0100110010011---", O_MOV_C, "MOV"},
    {"0011100-10011---", O_MOV_I, "MOV"},
    {"000000010000----", O_MOV32I, "MOV32I"},
    {"0101110000010---", O_IADD_R, "IADD"},
    {"0100110000010---", O_IADD_C, "IADD"},
    {"0011100-00010---", O_IADD_I, "IADD"},
    {"0001110---------", O_IADD32I, "IADD32I"},
    {"010111001100----", O_IADD3_R, "IADD3"},
    {"010011001100----", O_IADD3_C, "IADD3"},
    {"0011100-1100----", O_IADD3_I, "IADD3"},
    {"0101110000011---", O_ISCADD_R, "ISCADD"},
    {"0100110000011---", O_ISCADD_C, "ISCADD"},
    {"0011100-00011---", O_ISCADD_I, "ISCADD"},
    {"000101----------", O_ISCADD32I, "ISCADD32I"},
    {"0101110000100---", O_IMNMX_R, "IMNMX"},
    {"0100110000100---", O_IMNMX_C, "IMNMX"},
    {"0011100-00100---", O_IMNMX_I, "IMNMX"},
    {"010110110110----", O_ISETP_R, "ISETP"},
    {"010010110110----", O_ISETP_C, "ISETP"},
    {"0011011-0110----", O_ISETP_I, "ISETP"},
    {"010110110101----", O_ISET_R, "ISET"},
    {"010010110101----", O_ISET_C, "ISET"},
    {"0011011-0101----", O_ISET_I, "ISET"},
    {"010110110100----", O_ICMP_R, "ICMP"},
    {"010100110100----", O_ICMP_RC, "ICMP"},
    {"010010110100----", O_ICMP_CR, "ICMP"},
    {"0011011-0100----", O_ICMP_I, "ICMP"},
    {"0101110001000---", O_LOP_R, "LOP"},
    {"0100110001000---", O_LOP_C, "LOP"},
    {"0011100-01000---", O_LOP_I, "LOP"},
    {"000001----------", O_LOP32I, "LOP32I"},
    {"0101101111100---", O_LOP3_R, "LOP3"},
    {"0000001---------", O_LOP3_C, "LOP3"},
    {"001111----------", O_LOP3_I, "LOP3"},
    {"0101110001001---", O_SHL_R, "SHL"},
    {"0100110001001---", O_SHL_C, "SHL"},
    {"0011100-01001---", O_SHL_I, "SHL"},
    {"0101110000101---", O_SHR_R, "SHR"},
    {"0100110000101---", O_SHR_C, "SHR"},
    {"0011100-00101---", O_SHR_I, "SHR"},
    {"0101101111111---", O_SHF_LR, "SHF.L"},
    {"0011011-11111---", O_SHF_LI, "SHF.L"},
    {"0101110011111---", O_SHF_RR, "SHF.R"},
    {"0011100-11111---", O_SHF_RI, "SHF.R"},
    {"0101110000000---", O_BFE_R, "BFE"},
    {"0100110000000---", O_BFE_C, "BFE"},
    {"0011100-00000---", O_BFE_I, "BFE"},
    {"0101101111110---", O_BFI_R, "BFI"},
    {"0101001111110---", O_BFI_RC, "BFI"},
    {"0100101111110---", O_BFI_CR, "BFI"},
    {"0011011-11110---", O_BFI_I, "BFI"},
    {"0101110010100---", O_SEL_R, "SEL"},
    {"0100110010100---", O_SEL_C, "SEL"},
    {"0011100-10100---", O_SEL_I, "SEL"},
    {"0101110000001---", O_POPC_R, "POPC"},
    {"0100110000001---", O_POPC_C, "POPC"},
    {"0011100-00001---", O_POPC_I, "POPC"},
    {"0101110000110---", O_FLO_R, "FLO"},
    {"0100110000110---", O_FLO_C, "FLO"},
    {"0011100-00110---", O_FLO_I, "FLO"},
    {"010110111100----", O_PRMT_R, "PRMT"},
    {"010100111100----", O_PRMT_RC, "PRMT"},
    {"010010111100----", O_PRMT_CR, "PRMT"},
    {"0011011-1100----", O_PRMT_I, "PRMT"},
    {"010110110-------", O_XMAD_R, "XMAD"},
    {"010100010-------", O_XMAD_RC, "XMAD"},
    {"0100111---------", O_XMAD_CR, "XMAD"},
    {"0011011-00------", O_XMAD_I, "XMAD"},
    {"0101110000111---", O_IMUL_R, "IMUL"},
    {"0100110000111---", O_IMUL_C, "IMUL"},
    {"0011100-00111---", O_IMUL_I, "IMUL"},
    {"00011111--------", O_IMUL32I, "IMUL32I"},
    {"010110100-------", O_IMAD_R, "IMAD"},
    {"010100100-------", O_IMAD_RC, "IMAD"},
    {"010010100-------", O_IMAD_CR, "IMAD"},
    {"0011010-0-------", O_IMAD_I, "IMAD"},
    {"100000----------", O_IMAD32I, "IMAD32I"},
    {"0101101111011---", O_LEA_HR, "LEA"},
    {"000110----------", O_LEA_HC, "LEA"},
    {"0101101111010---", O_LEA_LR, "LEA"},
    {"010010111101----", O_LEA_LC, "LEA"},
    {"0011011-11010---", O_LEA_LI, "LEA"},
    {"0101000010010---", O_PSETP, "PSETP"},
    {"0101000010001---", O_PSET, "PSET"},
    {"0101110011101---", O_P2R_R, "P2R"},
    {"0100110011101---", O_P2R_C, "P2R"},
    {"0011100011101---", O_P2R_I, "P2R"},
    {"0101110011110---", O_R2P_R, "R2P"},
    {"0100110011110---", O_R2P_C, "R2P"},
    {"0011100-11110---", O_R2P_I, "R2P"},
    {"0101000010011---", O_CSET, "CSET"},
    {"0101000010100---", O_CSETP, "CSETP"},
    {"1111000011001---", O_S2R, "S2R"},
    {"0101000011001---", O_CS2R, "CS2R"},
    {"11100000--------", O_IPA, "IPA"},
    {"1110111111011---", O_ALD, "ALD"},
    {"1110111111110---", O_AST, "AST"},
    {"1111101111100---", O_OUT_R, "OUT"},
    {"1110101111100---", O_OUT_C, "OUT"},
    {"1111011-11100---", O_OUT_I, "OUT"},
    {"1110111110010---", O_LDC, "LDC"},
    {"1110111011010---", O_LDG, "LDG"},
    {"1110111011011---", O_STG, "STG"},
    {"1110111101001---", O_LDS, "LDS"},
    {"1110111101011---", O_STS, "STS"},
    {"1110111101000---", O_LDL, "LDL"},
    {"1110111101010---", O_STL, "STL"},
    {"100-------------", O_LD, "LD"},
    {"101-------------", O_ST, "ST"},
    {"1110111010100---", O_STP, "STP"},
    {"11101101--------", O_ATOM, "ATOM"},
    {"11101100--------", O_ATOMS, "ATOMS"},
    {"1110101111111---", O_RED, "RED"},
    {"111011101111----", O_ATOM_CAS, "ATOM.CAS"},
    {"11101110--------", O_ATOMS_CAS, "ATOMS.CAS"},
    {"11000-----------", O_TEX, "TEX"},
    {"1101111010------", O_TEX_B, "TEX.B"},
    {"1101-00---------", O_TEXS, "TEXS"},
    {"11011100--------", O_TLD, "TLD"},
    {"11011101--------", O_TLD_B, "TLD.B"},
    {"1101-01---------", O_TLDS, "TLDS"},
    {"110010----------", O_TLD4, "TLD4"},
    {"1101111011------", O_TLD4_B, "TLD4.B"},
    {"11011111-0------", O_TLD4S, "TLD4S"},
    {"1101111101001---", O_TXQ, "TXQ"},
    {"1101111101010---", O_TXQ_B, "TXQ.B"},
    {"1101111101011---", O_TMML, "TMML"},
    {"1101111101100---", O_TMML_B, "TMML.B"},
    {"1101111000------", O_TXD, "TXD"},
    {"1101111001------", O_TXD_B, "TXD.B"},
    {"11101011000-----", O_SULD, "SULD"},
    {"11101011001-----", O_SUST, "SUST"},
    {"11101011010-----", O_SURED, "SURED"},
    {"111010100-------", O_SUATOM, "SUATOM"},
    {"111010101-------", O_SUATOM_CAS, "SUATOM.CAS"},
    {"111000100100----", O_BRA, "BRA"},
    {"111000100101----", O_BRX, "BRX"},
    {"111000101001----", O_SSY, "SSY"},
    {"1111000011111---", O_SYNC, "SYNC"},
    {"111000101010----", O_PBK, "PBK"},
    {"111000110100----", O_BRK, "BRK"},
    {"111000101011----", O_PCNT, "PCNT"},
    {"111000110101----", O_CONT, "CONT"},
    {"111000110000----", O_EXIT, "EXIT"},
    {"111000110011----", O_KIL, "KIL"},
    {"111000100001----", O_JMP, "JMP"},
    {"111000100110----", O_CAL, "CAL"},
    {"111000110010----", O_RET, "RET"},
    {"111000100111----", O_PRET, "PRET"},
    {"111000100011----", O_PEXIT, "PEXIT"},
    {"0101000010110---", O_NOP, "NOP"},
    {"1111000010101---", O_BAR, "BAR"},
    {"1110111110011---", O_MEMBAR, "MEMBAR"},
    {"1111000011110---", O_DEPBAR, "DEPBAR"},
    {"0101000011011---", O_VOTE, "VOTE"},
    {"0101000011100---", O_VOTE_VTG, "VOTE.VTG"},
    {"1110111100010---", O_SHFL, "SHFL"},
    {"0101000011111---", O_FSWZADD, "FSWZADD"},
    {"0101110010001---", O_FCHK_R, "FCHK"},
    {"0100110010001---", O_FCHK_C, "FCHK"},
    {"0011100-10001---", O_FCHK_I, "FCHK"},
    {"0101110100010---", O_HADD2_R, "HADD2"},
    {"0111101-1-------", O_HADD2_C, "HADD2"},
    {"0111101-0-------", O_HADD2_I, "HADD2"},
    {"0010110---------", O_HADD2_32I, "HADD2_32I"},
    {"0101110100001---", O_HMUL2_R, "HMUL2"},
    {"0111100-1-------", O_HMUL2_C, "HMUL2"},
    {"0111100-0-------", O_HMUL2_I, "HMUL2"},
    {"0010101---------", O_HMUL2_32I, "HMUL2_32I"},
    {"0101110100000---", O_HFMA2_R, "HFMA2"},
    {"01100---1-------", O_HFMA2_RC, "HFMA2"},
    {"01110---1-------", O_HFMA2_CR, "HFMA2"},
    {"01110---0-------", O_HFMA2_I, "HFMA2"},
    {"0010100---------", O_HFMA2_32I, "HFMA2_32I"},
    {"0101110100100---", O_HSETP2_R, "HSETP2"},
    {"0111111-1-------", O_HSETP2_C, "HSETP2"},
    {"0111111-0-------", O_HSETP2_I, "HSETP2"},
    {"0101110100011---", O_HSET2_R, "HSET2"},
    {"0111110-1-------", O_HSET2_C, "HSET2"},
    {"0111110-0-------", O_HSET2_I, "HSET2"},
    {"0101110001110---", O_DADD_R, "DADD"},
    {"0100110001110---", O_DADD_C, "DADD"},
    {"0011100-01110---", O_DADD_I, "DADD"},
    {"0101110010000---", O_DMUL_R, "DMUL"},
    {"0100110010000---", O_DMUL_C, "DMUL"},
    {"0011100-10000---", O_DMUL_I, "DMUL"},
    {"010110110111----", O_DFMA_R, "DFMA"},
    {"010100110111----", O_DFMA_RC, "DFMA"},
    {"010010110111----", O_DFMA_CR, "DFMA"},
    {"0011011-0111----", O_DFMA_I, "DFMA"},
    {"010110010-------", O_DSET_R, "DSET"},
    {"010010010-------", O_DSET_C, "DSET"},
    {"0011001-0-------", O_DSET_I, "DSET"},
    {"010110111000----", O_DSETP_R, "DSETP"},
    {"010010111000----", O_DSETP_C, "DSETP"},
    {"0011011-1000----", O_DSETP_I, "DSETP"},
    {"0101110001010---", O_DMNMX_R, "DMNMX"},
    {"0100110001010---", O_DMNMX_C, "DMNMX"},
    {"0011100-01010---", O_DMNMX_I, "DMNMX"},
    {"0011101---------", O_VMNMX, "VMNMX"},
    {"01011111--------", O_VMAD, "VMAD"},
    {"0101000011110---", O_VSETP, "VSETP"},
    {"001000----------", O_VADD, "VADD"},
    {"01010100--------", O_VABSDIFF, "VABSDIFF"},
    {"0100000---------", O_VSET, "VSET"},
    {"01010111--------", O_VSHL, "VSHL"},
    {"01010110--------", O_VSHR, "VSHR"},
    {"111000111001----", O_IDE, "IDE"},
    {"1110101111110--0", O_CCTL, "CCTLT"},
    {"11101111011-----", O_CCTL, "CCTL"},
    {"11101111100-----", O_CCTLL, "CCTLL"},
    {"111000111010----", O_BPT, "BPT"},
    {"1110111111010---", O_ISBERD, "ISBERD"},
    {"1110111110100---", O_AL2P, "AL2P"},
    {"1110111111101---", O_PIXLD, "PIXLD"},
    {"1101111101000---", O_TXA, "TXA"},
    {"1111000010111---", O_B2R, "B2R"},
    {"1111000011000---", O_R2B, "R2B"},
    {"0101000011010---", O_LEPC, "LEPC"},
    {"111000101110----", O_SETCRSPTR, "SETCRSPTR"},
    {"111000101100----", O_GETCRSPTR, "GETCRSPTR"},
};

// Must not be searched before ops_ready is set: a zeroed entry has mask 0 and value 0, and so
// would match every word.
static Op ops[SHADER_NPATTERNS];
// Points into ops, at the entry decode substitutes for the no-operation form of EXIT.
static const Op *op_nop;
// Becomes 1 once the table is complete. The release store and acquire loads on it are what make
// the plain data in ops and op_nop visible to other threads.
static std::atomic<int> ops_ready;
// Claim flag: the one thread that moves it from 0 to 1 builds the table. It is never reset.
static std::atomic<int> ops_initializing;

// Subtracts a from b, so the entry with more fixed bits sorts first. Counts lie between 0 and 16,
// so the difference cannot overflow. With ATOMS.CAS (8 bits) as a and LDG (13 bits) as b the
// result is 5, which places LDG ahead.
int opcmp(const void *a, const void *b)
{
    return static_cast<const Op *>(b)->bits - static_cast<const Op *>(a)->bits;
}

// The first caller does the work; callers that arrive during the build wait for it to finish, so
// on return the table is ready whichever thread made it. Later calls cost one atomic load.
void ops_init()
{
    if (ops_ready.load(std::memory_order_acquire))
        return;
    // A failed exchange overwrites this with the current value, hence a local that is not used
    // again.
    int expected = 0;
    if (!ops_initializing.compare_exchange_strong(expected, 1)) {
        while (!ops_ready.load(std::memory_order_acquire))
            sched_yield();
        return;
    }
    for (int r = 0; r < SHADER_NPATTERNS; r++) {
        Op &o = ops[r];
        // The id is taken from the row and is not the row's index: two rows share O_CCTL, and
        // sorting moves entries anyway. Look entries up by id, never by position.
        o.id = patterns[r].id;
        o.name = patterns[r].name;
        o.mask = o.val = 0;
        o.bits = 0;
        for (int k = 0; k < 16; k++) {
            // Character 0 stands for bit 63 and character 15 for bit 48. IPA's "11100000--------"
            // therefore gives mask 0xFF00000000000000, value 0xE000000000000000 and 8 fixed bits.
            uint64_t bit = 1ull << (63 - k);
            char c = patterns[r].pattern[k];
            if (c == '1') {
                o.mask |= bit;
                o.val |= bit;
                o.bits++;
            } else if (c == '0') {
                // A '0' enters the mask but not the value, so the word must have that bit clear. A
                // '-' touches neither and leaves the bit free for operands.
                o.mask |= bit;
                o.bits++;
            }
        }
    }
    // qsort is not stable, but equal-bit entries never match the same word.
    qsort(ops, SHADER_NPATTERNS, sizeof(Op), opcmp);
    // Has to follow the sort, because sorting moves entries and an address taken earlier would end
    // up at some other instruction.
    for (const Op &o : ops)
        if (o.id == O_NOP) {
            op_nop = &o;
            break;
        }
    // Must stay the last step: a thread that sees 1 starts searching at once and relies on every
    // earlier write, op_nop included.
    ops_ready.store(1, std::memory_order_release);
}

// Compares the word with each entry's fixed bits and stops at the first hit. Callers see the
// no-operation form of EXIT as O_NOP, so code that looks for the end of a program by id does not
// stop there.
const Op *decode(uint64_t w)
{
    ops_init();
    // Sort order decides overlaps. A word whose top 16 bits are 0xEED0 fits both LDG and
    // ATOMS.CAS; LDG fixes more bits, is reached first and wins.
    for (const Op &o : ops) {
        if ((w & o.mask) != o.val)
            continue;
        // This EXIT form is the hardware's no-operation, not an exit.
        if (o.id == O_EXIT && (w & 0x1F) == 0x1C && op_nop)
            return op_nop;
        // The entry belongs to the static table: it stays valid for the whole run and must not be
        // freed.
        return &o;
    }
    return nullptr;
}

// The result is not checked against the program, so it can be negative or past the end. Callers
// must test it before using it as an index.
int64_t bra_target(uint64_t w, int64_t i)
{
    // Bits 20 to 43 hold a signed 24-bit byte offset. Shifting left by 8 drops the higher bits and
    // puts the field's sign in bit 31; the signed shift back extends it. A field of 0xFFFFE0
    // becomes -32, or four words back.
    int32_t off = static_cast<int32_t>(static_cast<uint32_t>(w >> 20) << 8) >> 8;
    int64_t t = i + 1 + off / 8;
    // A target that lands on a scheduling word means the instruction after it. From i = 11 with
    // offset 16, t is 11 + 1 + 2 = 14; 14 & 3 is 2, so the result is 15.
    if (t >= 10 && (t & 3) == 2)
        t++;
    return t;
}

// Tests two fields at once: bits 16 to 19 must be 7 (predicate 7 with the negate bit clear) and
// bits 0 to 4 must be 0xF. An instruction guarded by predicate 0, or by negated predicate 7, gives
// false.
bool flow_always(uint64_t w)
{
    return (w & 0xF001F) == 0x7000F;
}

// Finds the length first and hashes second, so bytes after a recognised end do not affect the
// result. The same program read into buffers of different sizes then hashes alike.
uint64_t shader_hash(const uint8_t *code, uint32_t max_bytes, uint32_t *out_len)
{
    ops_init();
    // Stays at the full buffer when there is too little data to walk.
    uint32_t len = max_bytes;
    // 96 bytes are 12 words: ten of header, one scheduling word and the first instruction at index
    // 11. Anything shorter holds no whole instruction.
    if (max_bytes >= 96) {
        // Rounds down, so up to seven trailing bytes are left out of the walk.
        int64_t n = max_bytes / 8;
        std::vector<uint64_t> w(n);
        memcpy(w.data(), code, n * 8);
        // Index of the last instruction word that is not zero, or 11 if all are zero. It is the
        // fallback for the end of the code when an indirect branch cannot be resolved.
        int64_t last_code = 11;
        for (int64_t i = n - 1; i >= 11; i--)
            if (!shader_is_sched(i) && w[i]) {
                last_code = i;
                break;
            }
        // last is the highest instruction index visited and later gives the length. furthest is
        // the highest known branch target; code up to it is still reachable, so no exit before it
        // can end the program.
        int64_t last = 10, furthest = 0;
        // Both only ever turn true. call permits RET as an ending, and unresolved switches to the
        // stricter end test for the rest of the walk.
        bool call = false, unresolved = false;
        // Goes through the words in address order and does not follow branches; targets only push
        // the end further out.
        for (int64_t i = 11; i < n; i++) {
            if (shader_is_sched(i))
                continue;
            // Set before decoding, so a word that matches no pattern still counts towards the
            // length.
            last = i;
            const Op *op = decode(w[i]);
            if (!op)
                continue;
            int id = op->id;
            // These carry a target in the word itself. SSY, PBK, PCNT, PRET and PEXIT do not jump
            // there at once, but the code at that address still belongs to the program.
            if (id == O_BRA || id == O_SSY || id == O_PBK || id == O_PCNT || id == O_CAL ||
                id == O_PRET || id == O_PEXIT) {
                int64_t t = bra_target(w[i], i);
                // Example: a BRA at 20 to word 31 sets furthest to 31, so an unconditional EXIT at
                // 24 is passed over and one at 31 can end the program.
                if (t > furthest)
                    furthest = t;
                if (id == O_CAL || id == O_PRET)
                    call = true;
            } else if (id == O_BRX) {
                uint32_t targets[64];
                int k = shader_brx_targets(w.data(), i, n, targets, 64);
                // A negative count means the targets are unknown, so furthest can no longer be
                // trusted alone. The loop below then adds nothing.
                if (k < 0)
                    unresolved = true;
                for (int j = 0; j < k; j++)
                    if (targets[j] > furthest)
                        furthest = targets[j];
            }
            // An instruction that may be skipped lets control fall through to the next word, so it
            // cannot be the end.
            bool always = flow_always(w[i]);
            // Normally the end is an unconditional EXIT, a RET once a call was seen, or a BRA to
            // itself or backwards, with no known target beyond it. A forward BRA fails because its
            // own target has already raised furthest. With unresolved targets only EXIT qualifies,
            // and only when no non-zero instruction word follows it.
            bool end = false;
            if (unresolved)
                end = id == O_EXIT && always && i >= last_code && i >= furthest;
            else if (always && i >= furthest &&
                     (id == O_EXIT || (id == O_RET && call) ||
                      (id == O_BRA && bra_target(w[i], i) <= i)))
                end = true;
            // The second test bounds the walk when no end is found: the first decoded instruction
            // past word 0x4000 stops it and is still counted in the length.
            if (end || i > 0x4000)
                break;
        }
        // last is an index, so one is added: an end at word 31 gives 32 words, or 256 bytes. If
        // the walk runs out of words, this reaches the buffer's last instruction.
        uint64_t bytes = static_cast<uint64_t>(last + 1) * 8;
        len = bytes < max_bytes ? static_cast<uint32_t>(bytes) : max_bytes;
    }
    if (out_len)
        *out_len = len;
    // Covers every byte below len, with the header and scheduling words included. The exclusive-or
    // must come before the multiplication, which wraps modulo 2^64; swapping them would change the
    // hashes. A length of zero returns the start value.
    uint64_t h = SHADER_HASH_START;
    for (uint32_t k = 0; k < len; k++) {
        h ^= code[k];
        h *= SHADER_HASH_PRIME;
    }
    return h;
}
