// The macro interpreter: small macros assembled here from the instruction format, each run
// with its parameters and checked against registers and sent methods worked out by hand
// (arithmetic and carry, every branch form with and without its delay slot, exits, the
// extract and insert forms, parameters read past the end, method writes with increments);
// macros stopped after too many steps; and macros uploaded and called through 3D methods,
// also from a command list on the GPU worker.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "nx/gpu/channel.h"
#include "nx/gpu/gpu_fixture.h"
#include "nx/gpu/maxwell/macro.h"
#include "nx/gpu/maxwell/maxwell3d.h"

namespace {

// ---- an assembler of the instruction format ----

enum { ALU = 0, ADDI = 1, INS = 2, EXTI = 3, EXTR = 4, READ = 5, OP6 = 6, BRA = 7 };
// What an instruction does with its result and with the next parameter, held in bits 4 to 6. FETCH
// forms put the parameter in the destination register and MOVE forms put the result there. SETM
// takes the method and increment from the result, SEND sends the result, SENDP sends the next
// parameter and SENDI sends the increment.
enum {
    FETCH = 0,
    MOVE = 1,
    MOVE_SETM = 2,
    FETCH_SEND = 3,
    MOVE_SEND = 4,
    FETCH_SETM = 5,
    MOVE_SETM_SENDP = 6,
    MOVE_SETM_SENDI = 7
};
// The operation number goes in bits 17 and up of an ALU instruction. ADDC and SUBB also take the
// carry or borrow left by an earlier operation.
enum { ADD = 0, ADDC = 1, SUB = 2, SUBB = 3, XOR = 8, OR = 9, AND = 10, ANDN = 11, NAND = 12 };
// The exit flag, bit 7. One more instruction runs after the one that carries it, which is why most
// macros here end with a NOP.
constexpr uint32_t EXIT = 1;

uint32_t alu(uint32_t op, uint32_t dst, uint32_t a, uint32_t b, uint32_t rop = MOVE,
             uint32_t ex = 0)
{
    // Registers take three bits each and nothing is masked, so a number above 7 would spill into
    // the next field. alu(ADD, 2, 1, 1) gives 0x10 | 0x200 | 0x800 | 0x4000 = 0x4A10.
    return ALU | rop << 4 | ex << 7 | dst << 8 | a << 11 | b << 14 | op << 17;
}
uint32_t addi(uint32_t dst, uint32_t a, int32_t imm, uint32_t rop = MOVE, uint32_t ex = 0)
{
    // The immediate fills the top 18 bits as a signed number, so it ranges from -131072 to 131071.
    // The cast makes the shift of a negative value well defined: -3 becomes 0xFFFF4000 and its
    // upper copies of the sign fall off the end.
    return ADDI | rop << 4 | ex << 7 | dst << 8 | a << 11 | (uint32_t)imm << 14;
}
uint32_t read(uint32_t dst, uint32_t a, int32_t imm)
{
    // Reads the 3D register whose number is register a plus the immediate, as in 0x23 + 0x100 =
    // 0x123.
    return READ | MOVE << 4 | dst << 8 | a << 11 | (uint32_t)imm << 14;
}
// Bit-field forms: source bit, size, destination bit.
uint32_t field(uint32_t op, uint32_t dst, uint32_t a, uint32_t b, uint32_t sbit, uint32_t size,
               uint32_t dbit)
{
    // For INS, a is the word written into and b supplies the bits. For the two extract forms, b is
    // the source and a holds a shift: EXTI shifts right by it before taking the field, EXTR shifts
    // the field left by its low five bits, so 36 acts as 4. The three positions have five bits
    // each.
    return op | MOVE << 4 | dst << 8 | a << 11 | b << 14 | sbit << 17 | size << 22 | dbit << 27;
}
// A branch on register a (taken when it is zero, or non-zero), to this + off instructions.
uint32_t bra(uint32_t a, bool nonzero, bool delay_slot, int32_t off, uint32_t ex = 0)
{
    // Bit 5 means "no delay slot", so the flag is inverted here. The offset counts from the branch
    // itself: at index 0 an offset of 3 goes to index 3, and an offset of 0 loops on the spot.
    return BRA | (uint32_t)nonzero << 4 | (uint32_t)!delay_slot << 5 | ex << 7 | a << 11 |
           (uint32_t)off << 14;
}
// Writes to register 0, which keeps nothing, so it can fill an exit's slot without changing the
// outcome.
const uint32_t NOP = addi(0, 0, 0);

// The channel comes from calloc, so it has to go back through free rather than delete.
struct ChannelFree {
    void operator()(GpuChannel *c) const { free(c); }
};

struct Sent {
    uint32_t method, value;
    bool operator==(const Sent &o) const { return method == o.method && value == o.value; }
};
std::ostream &operator<<(std::ostream &os, const Sent &s)
{
    return os << "{" << std::hex << s.method << ", " << s.value << "}";
}
// The trace hook receives no context of the caller's, so the recorded methods have to live in a
// global that each test clears before the part it checks.
std::vector<Sent> g_sent;

void record(GpuChannel *, uint32_t method, uint32_t value, int)
{
    g_sent.push_back({method, value});
}

struct MacroRun {
    // Zeroed memory is part of the set-up: registers that a macro never writes are expected to
    // read 0 afterwards.
    std::unique_ptr<GpuChannel, ChannelFree> ch{(GpuChannel *)calloc(1, sizeof(GpuChannel))};
    std::vector<Sent> sent;
};

// Runs the code as macro 3 (starting at word 0x40) with the parameters.
MacroRun run(const std::vector<uint32_t> &code, const std::vector<uint32_t> &params)
{
    MacroRun r;
    GpuChannel *ch = r.ch.get();
    // The start is an index in words into mme_code, so the code below has to be copied to the same
    // place.
    ch->mme_start[3] = 0x40;
    for (size_t i = 0; i < code.size(); i++)
        ch->mme_code[0x40 + i] = code[i];
    // The first parameter is already in register 1 when the macro starts, and fetches go on from
    // the second. With {0, 0xABCD}, the first FETCH yields 0xABCD.
    for (size_t i = 0; i < params.size(); i++)
        ch->mme_params[i] = params[i];
    // A recognisable value for the row that reads register 0x123.
    ch->r3d[0x123] = 0xCAFE;
    g_sent.clear();
    // The hook is a global shared with the other tests, so it is swapped for the run alone and
    // then put back.
    auto *saved = g_maxwell3d_trace;
    g_maxwell3d_trace = record;
    mme_run(ch, 3, (uint32_t)params.size());
    g_maxwell3d_trace = saved;
    r.sent = g_sent;
    return r;
}

TEST(Macro, SmallMacrosGiveTheResultsWorkedOutByHand)
{
    // Rows can be checked by hand. In the first, 0xFFFFFFFF + 0xFFFFFFFF leaves 0xFFFFFFFE and a
    // carry, 0 + 0 + carry gives 1, and the next 0 + 0 gives 0 as the carry is used up. In the
    // loop row, register 1 goes 3, 2, 1, 0; the branch is taken twice, and the third time its slot
    // runs as the next instruction, so register 2 ends at 3.
    struct Case {
        const char *name;
        std::vector<uint32_t> code, params;
        std::vector<uint32_t> regs; // r1.. as far as given
        // A method word holds the method in its low 12 bits and the increment above them: 0x2400
        // sends to 0x400, 0x402, 0x404. Rows that give no list also check that nothing was sent.
        std::vector<Sent> sent = {};
    } cases[] = {
        {"add: carry out, then add with carry",
         {alu(ADD, 2, 1, 1), alu(ADDC, 3, 0, 0), alu(ADDC, 4, 0, 0, MOVE, EXIT), NOP},
         {0xFFFFFFFF},
         {0xFFFFFFFF, 0xFFFFFFFE, 1, 0}},
        {"add with carry: carry from bit 32",
         {alu(ADD, 2, 1, 1), alu(ADDC, 3, 1, 1), alu(ADDC, 4, 0, 0, MOVE, EXIT), NOP},
         {0x80000000},
         {0x80000000, 0, 1, 1}},
        {"subtract: borrow, then subtract with borrow",
         {addi(2, 0, 7), alu(SUB, 3, 1, 2), alu(SUBB, 4, 2, 1), alu(SUBB, 5, 2, 1, MOVE, EXIT),
          NOP},
         {5},
         {5, 7, 0xFFFFFFFE, 1, 2}},
        {"logic",
         {addi(2, 0, 0x0FF0), alu(XOR, 3, 1, 2), alu(OR, 4, 1, 2), alu(AND, 5, 1, 2),
          alu(ANDN, 6, 1, 2), alu(NAND, 7, 1, 2, MOVE, EXIT), NOP},
         {0x00FF},
         {0x00FF, 0x0FF0, 0x0F0F, 0x0FFF, 0x00F0, 0x000F, 0xFFFFFF0F}},
        {"add immediate, negative", {addi(2, 1, -3, MOVE, EXIT), NOP}, {1}, {1, 0xFFFFFFFE}},
        {"exit, then one more instruction, then the end",
         {addi(1, 0, 1, MOVE, EXIT), addi(2, 0, 2), addi(3, 0, 3)},
         {},
         {1, 2, 0}},
        {"a branch with a delay slot runs the slot first",
         {bra(1, false, true, 3), addi(2, 0, 2), addi(3, 0, 3), addi(4, 0, 4, MOVE, EXIT), NOP},
         {0},
         {0, 2, 0, 4}},
        {"a branch without a delay slot jumps at once",
         {bra(1, false, false, 3), addi(2, 0, 2), addi(3, 0, 3), addi(4, 0, 4, MOVE, EXIT), NOP},
         {0},
         {0, 0, 0, 4}},
        {"a branch on non-zero, taken",
         {bra(1, true, false, 2), addi(2, 0, 2), addi(3, 0, 3, MOVE, EXIT), NOP},
         {9},
         {9, 0, 3}},
        {"branches not taken go on",
         {addi(2, 0, 1), bra(1, true, true, 5), bra(2, false, false, 5), addi(3, 0, 3, MOVE, EXIT),
          NOP},
         {0},
         {0, 1, 3}},
        {"a loop counting down, its delay slot in every turn",
         {addi(2, 0, 0), addi(1, 1, -1), bra(1, true, true, -1), addi(2, 2, 1),
          addi(3, 2, 0, MOVE, EXIT), NOP},
         {3},
         {0, 3, 3}},
        {"a taken branch in the exit's slot, no slot of its own: the end",
         {addi(1, 0, 1, MOVE, EXIT), bra(0, false, false, 2), addi(2, 0, 2), addi(3, 0, 3)},
         {},
         {1, 0, 0}},
        {"a delayed branch in the exit's slot: its own slot still runs",
         {addi(1, 0, 1, MOVE, EXIT), bra(0, false, true, 3), addi(2, 0, 2), addi(3, 0, 3),
          addi(4, 0, 4)},
         {},
         {1, 2, 0, 0}},
        {"insert a field",
         {field(INS, 3, 1, 2, 4, 8, 12), addi(0, 0, 0, MOVE, EXIT), NOP},
         {0xFFFFFFFF, 0},
         {0xFFFFFFFF, 0, 0xFFF00FFF}},
        {"insert a field from a fetched value",
         {addi(2, 0, 0, FETCH), field(INS, 3, 1, 2, 4, 8, 12), addi(0, 0, 0, MOVE, EXIT), NOP},
         {0, 0xABCD},
         {0, 0xABCD, 0x000BC000}},
        {"extract, shift by immediate",
         {addi(2, 0, 8), field(EXTI, 3, 2, 1, 0, 4, 20), addi(0, 0, 0, MOVE, EXIT), NOP},
         {0x12345678},
         {0x12345678, 8, 0x00600000}},
        {"extract, shift by register",
         {addi(2, 0, 36), field(EXTR, 3, 2, 1, 12, 8, 0), addi(0, 0, 0, MOVE, EXIT), NOP},
         {0x12345678},
         {0x12345678, 36, 0x450}},
        {"a 3D register read",
         {addi(1, 0, 0x23), read(2, 1, 0x100), addi(0, 0, 0, MOVE, EXIT), NOP},
         {},
         {0x23, 0xCAFE}},
        {"parameters read past the end are 0",
         {addi(2, 0, 0, FETCH), addi(3, 0, 0, FETCH), addi(4, 0, 0, FETCH, EXIT), NOP},
         {10, 20},
         {10, 20, 0, 0}},
        {"register 0 reads 0 and keeps nothing",
         {addi(0, 0, 5), addi(1, 0, 0, MOVE, EXIT), NOP},
         {7},
         {0}},
        {"method writes with an increment",
         {addi(1, 0, 0x1300, MOVE_SETM), addi(0, 0, 7, MOVE_SEND), addi(0, 0, 8, MOVE_SEND),
          addi(2, 0, 0x2400, MOVE_SETM_SENDP), addi(0, 0, 0, FETCH_SEND),
          addi(0, 0, 9, MOVE_SEND, EXIT), NOP},
         {0, 0x55, 0x66},
         {0x1300, 0x2400},
         {{0x300, 7}, {0x301, 8}, {0x400, 0x55}, {0x402, 0}, {0x404, 9}}},
        {"set the method, send its increment",
         {addi(1, 0, 0, FETCH_SETM), addi(2, 1, 0, MOVE_SETM_SENDI, EXIT), NOP},
         {0, 0x12345},
         {0x12345, 0x12345},
         {{0x345, 0x12}}},
        {"methods of macros are stored, no macro is called",
         {addi(1, 0, 0xE10, MOVE_SETM), addi(0, 0, 0x77, MOVE_SEND, EXIT), NOP},
         {},
         {0xE10},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MacroRun r = run(c.code, c.params);
        GpuChannel *ch = r.ch.get();
        EXPECT_EQ(ch->mme.running, 0) << "the macro ended";
        EXPECT_EQ(ch->mme.regs[0], 0u);
        // The list starts at register 1, so a row's first value is normally its first parameter,
        // unless the macro overwrites it.
        for (size_t i = 0; i < c.regs.size(); i++)
            EXPECT_EQ(ch->mme.regs[1 + i], c.regs[i]) << "r" << 1 + i;
        EXPECT_EQ(r.sent, c.sent);
        // This row is found by the words "no macro" in its name, so a new name has to keep them.
        // Its macro writes to 0xE10, a macro-call method when it comes from a command list; here
        // the value has to end up in the register.
        if (std::string(c.name).find("no macro") != std::string::npos) {
            EXPECT_EQ(ch->r3d[0xE10], 0x77u);
        }
    }
}

TEST(Macro, AMacroThatNeverEndsIsStopped)
{
    LogCapture log;
    // Register 0 is always zero, so this branch is taken every time and jumps to itself.
    MacroRun r = run({bra(0, false, false, 0)}, {});
    EXPECT_EQ(r.ch->mme.running, 0);
    // The step counter stops exactly at the limit. The message below spells the same limit out as
    // 5000000, so the two change together.
    EXPECT_EQ(r.ch->mme.steps, (uint32_t)MME_MAX_STEPS);
    EXPECT_NE(log.text().find("mme: macro 3 ran 5000000 instructions without ending, stopped\n"),
              std::string::npos)
        << log.text();
    // Operations the engine does not know are logged and give 0.
    MacroRun u = run({addi(1, 0, 5), alu(13, 1, 1, 1), OP6, addi(0, 0, 0, MOVE, EXIT), NOP}, {});
    // Register 1 held 5 before the unknown operation, so the 0 shows that a result was stored
    // rather than skipped.
    EXPECT_EQ(u.ch->mme.regs[1], 0u);
    // The pc is a byte offset in hexadecimal: the second instruction is word 0x40 + 1, and 0x41 *
    // 4 = 0x104.
    EXPECT_NE(log.text().find("mme: alu 13 (not a Maxwell ALU operation) in macro 3 at pc 104\n"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("mme: op 6\n"), std::string::npos);
}

// A macro that sends its three parameters to 0x300, 0x301 and 0x302.
const std::vector<uint32_t> k_send3 = {addi(0, 0, 0x1300, MOVE_SETM),
                                       addi(0, 1, 0, MOVE_SEND),
                                       addi(2, 0, 0, FETCH),
                                       addi(0, 2, 0, MOVE_SEND),
                                       addi(3, 0, 0, FETCH),
                                       addi(0, 3, 0, MOVE_SEND, EXIT),
                                       NOP};

TEST(Macro, UploadedAndCalledThrough3DMethods)
{
    std::unique_ptr<GpuChannel, ChannelFree> owner((GpuChannel *)calloc(1, sizeof(GpuChannel)));
    GpuChannel *ch = owner.get();
    auto *saved = g_maxwell3d_trace;
    g_maxwell3d_trace = record;
    // Method 0x45 sets the upload position and each word to 0x46 is stored there and moves it on.
    // 0x47 then picks the macro number and 0x48 gives its start, which has to equal the upload
    // position. The last argument is 1 on the final word of a batch.
    maxwell3d_method(ch, 0x45, 0x20, 1);
    for (uint32_t w : k_send3)
        maxwell3d_method(ch, 0x46, w, 0);
    maxwell3d_method(ch, 0x47, 2, 1);
    maxwell3d_method(ch, 0x48, 0x20, 1);
    EXPECT_EQ(ch->mme_code[0x20], k_send3[0]);
    // Seven words from 0x20 leave the pointer at 0x27.
    EXPECT_EQ(ch->mme_upload_ptr, 0x20u + (uint32_t)k_send3.size());
    EXPECT_EQ(ch->mme_start[2], 0x20u);
    // Drops whatever the upload left in the trace, so the checks below concern the call alone.
    g_sent.clear();
    // One call: the first word to 0xE04 (macro 2), the rest to 0xE05; it runs on the last.
    maxwell3d_method(ch, 0xE04, 0xA, 0);
    maxwell3d_method(ch, 0xE05, 0xB, 0);
    EXPECT_TRUE(g_sent.empty()) << "still collecting";
    maxwell3d_method(ch, 0xE05, 0xC, 1);
    g_maxwell3d_trace = saved;
    // The word sent to 0xE04 counts as a parameter too.
    EXPECT_EQ(ch->mme_nparams, 3u);
    EXPECT_EQ(g_sent, (std::vector<Sent>{{0x300, 0xA}, {0x301, 0xB}, {0x302, 0xC}}));
}

using gputest::Cmds;
using gputest::Method;
class MacroOnWorker : public gputest::Gpu {};

TEST_F(MacroOnWorker, MacrosRunFromACommandList)
{
    uint32_t ch = channel();
    Cmds c;
    // The code goes out with a non-incrementing command because all its words belong to method
    // 0x46; an incrementing one would run on into 0x47 and 0x48.
    c.inc(0, 0x45, {0x100}).non_inc(0, 0x46, k_send3).inc(0, 0x47, {7}).inc(0, 0x48, {0x100});
    // Macro n is called at 0xE00 + 2n, so 7 gives 0xE0E. The first word goes there and the other
    // two to 0xE0F.
    c.once(0, 0xE0E, {1, 2, 3}); // macro 7
    submit(ch, {put(c)});
    ASSERT_TRUE(gputest::drain({ch}));
    std::vector<Method> got = gputest::traced(ch), sent;
    // The trace also holds the upload and the call, so it is cut down to the range the macro
    // writes to.
    for (const Method &m : got)
        if (m.method >= 0x300 && m.method < 0x400)
            sent.push_back(m);
    EXPECT_EQ(sent, (std::vector<Method>{{ch, 0x300, 1, 1}, {ch, 0x301, 2, 1}, {ch, 0x302, 3, 1}}));
}

TEST_F(MacroOnWorker, AMacroThatNeverEndsDoesNotStopTheChannel)
{
    uint32_t ch = channel();
    Cmds c;
    c.inc(0, 0x45, {0x200}).inc(0, 0x46, {bra(0, false, false, 0)}).inc(0, 0x47, {9});
    // 0xE12 is 0xE00 + 2 * 9. The write to 0x555 behind it can be reached only once the worker has
    // given up on the macro.
    c.inc(0, 0x48, {0x200}).inc(0, 0xE12, {0}).inc(0, 0x555, {1}); // macro 9, then a register
    submit(ch, {put(c)});
    ASSERT_TRUE(gputest::drain({ch}));
    std::vector<Method> got = gputest::traced(ch);
    // back() on an empty vector is undefined, so the test has to stop here if nothing was traced.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), (Method{ch, 0x555, 1, 1})) << "the list goes on after the macro";
}

} // namespace
