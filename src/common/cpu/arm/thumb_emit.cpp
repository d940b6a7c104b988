// The Thumb instruction emitter: one decoded KivThumb record into IR inside the Thumb block
// frame, which has stored the instruction's address into r15, set the IT state of the
// instruction and branched on its IT condition. TH_A32 records (most 32-bit forms) go to the
// A32 emitter in their A32 form.
//
// Operands read r15 as the instruction address plus 4 (treg); the PC-relative forms use the
// word-aligned address plus 4. The 16-bit data-processing forms set flags only outside IT
// blocks; compares always do.
#include "common/cpu/arm/arm_ir.h"

namespace {

// Base for PC-relative forms. At address 0x8002 the result is (0x8002 & ~3) + 4 = 0x8004, whereas
// treg of r15 gives 0x8006. The value is known when the IR is built, so it is emitted as a
// constant.
LLVMValueRef aligned_pc(ArmIR *a)
{
    return c32(a, (a->pc & ~3u) + 4);
}

// Ends the block with r15 = target (no change of instruction set).
int jump(ArmIR *a, uint32_t target)
{
    setreg(a, 15, c32(a, target));
    return 1;
}

// Emits the 16-bit arithmetic, logic and shift forms. No path here writes r15 as a branch, so the
// result is 0 throughout and the block goes on. Shapes other than the three switched on fall out
// of the switch and are treated as TH_ALU.
int data16(ArmIR *a, const KivThumb *t)
{
    LLVMBuilderRef b = a->b;
    const bool flags = !a->in_it;
    switch (t->shape) {
    case TH_SHIFT_IMM: {
        // The shift type comes from the distance to ALU_LSL, so LSL, LSR and ASR must stay
        // consecutive in the enum, giving 0, 1 and 2. The shifter's carry goes to nz, because a
        // shift sets C from the last bit shifted out.
        const ArmShifted s = shift(a, treg(a, t->rm), t->op - ALU_LSL, nullptr, true, t->imm);
        if (flags)
            nz(a, s.value, s.carry);
        setreg(a, t->rd, s.value);
        return 0;
    }
    case TH_ADDSUB: {
        LLVMValueRef y = t->flags & TH_REG_OFFSET ? treg(a, t->rm) : c32(a, t->imm);
        LLVMValueRef x = treg(a, t->rn);
        // Subtraction is emitted as x + ~y + 1, so the adder's carry out is already the ARM C
        // flag, meaning no borrow. For 5 - 3: 5 + 0xFFFFFFFC + 1 = 2 with carry 1. The compare,
        // negate and subtract cases below use the same form.
        LLVMValueRef v = t->op == ALU_SUB
                             ? arithmetic(a, x, LLVMBuildNot(b, y, ""), c32(a, 1), flags)
                             : arithmetic(a, x, y, c32(a, 0), flags);
        setreg(a, t->rd, v);
        return 0;
    }
    case TH_IMM8: {
        LLVMValueRef imm = c32(a, t->imm), x = treg(a, t->rd);
        switch (t->op) {
        case I8_MOV:
            if (flags)
                nz(a, imm);
            setreg(a, t->rd, imm);
            break;
        // A compare passes true in place of flags, since it must set them even inside an IT block,
        // and drops the sum because there is no destination.
        case I8_CMP: arithmetic(a, x, LLVMBuildNot(b, imm, ""), c32(a, 1), true); break;
        case I8_ADD: setreg(a, t->rd, arithmetic(a, x, imm, c32(a, 0), flags)); break;
        default:
            setreg(a, t->rd, arithmetic(a, x, LLVMBuildNot(b, imm, ""), c32(a, 1), flags));
            break;
        }
        return 0;
    }
    default: break;
    }
    // TH_ALU
    LLVMValueRef x = treg(a, t->rd), y = treg(a, t->rm), v = nullptr;
    switch (t->op) {
    case ALU_AND: v = LLVMBuildAnd(b, x, y, ""); break;
    case ALU_EOR: v = LLVMBuildXor(b, x, y, ""); break;
    case ALU_ORR: v = LLVMBuildOr(b, x, y, ""); break;
    case ALU_BIC: v = LLVMBuildAnd(b, x, LLVMBuildNot(b, y, ""), ""); break;
    case ALU_MVN: v = LLVMBuildNot(b, y, ""); break;
    case ALU_MUL: v = LLVMBuildMul(b, x, y, ""); break;
    case ALU_LSL:
    case ALU_LSR:
    case ALU_ASR:
    case ALU_ROR: {
        // ROR is mapped by hand to shift type 3, so it need not directly follow ASR in the enum.
        // The amount here is the register value y, not an immediate.
        const unsigned type = t->op == ALU_ROR ? 3 : t->op - ALU_LSL;
        const ArmShifted s = shift(a, x, type, y, false, 0);
        if (flags)
            nz(a, s.value, s.carry);
        setreg(a, t->rd, s.value);
        return 0;
    }
    case ALU_ADC: setreg(a, t->rd, arithmetic(a, x, y, flag(a, ARM_C), flags)); return 0;
    // SBC is x + ~y + C. With C clear, one more is subtracted: 5 - 3 gives 5 + 0xFFFFFFFC + 0 = 1.
    case ALU_SBC:
        setreg(a, t->rd, arithmetic(a, x, LLVMBuildNot(b, y, ""), flag(a, ARM_C), flags));
        return 0;
    case ALU_NEG:
        setreg(a, t->rd, arithmetic(a, c32(a, 0), LLVMBuildNot(b, y, ""), c32(a, 1), flags));
        return 0;
    case ALU_TST: nz(a, LLVMBuildAnd(b, x, y, "")); return 0;
    case ALU_CMP: arithmetic(a, x, LLVMBuildNot(b, y, ""), c32(a, 1), true); return 0;
    case ALU_CMN: arithmetic(a, x, y, c32(a, 0), true); return 0;
    default: break;
    }
    // Reached by AND, EOR, ORR, BIC, MVN and MUL, which involve no shifter, so nz gets no carry.
    // The shift, carry and compare cases have already returned.
    if (flags)
        nz(a, v);
    setreg(a, t->rd, v);
    return 0;
}

// Add, compare and move on the full register range. Apart from the compare, these leave the flags
// alone, in or out of an IT block.
int high_register(ArmIR *a, const KivThumb *t)
{
    LLVMBuilderRef b = a->b;
    LLVMValueRef m = treg(a, t->rm), v;
    switch (t->op) {
    case 0: v = LLVMBuildAdd(b, treg(a, t->rn), m, ""); break;
    case 1: arithmetic(a, treg(a, t->rn), LLVMBuildNot(b, m, ""), c32(a, 1), true); return 0;
    default: v = m; break;
    }
    // A write to r15 is a plain branch: bit 0 is cleared and the instruction set stays Thumb,
    // unlike BX, which goes through branch_exchange. The result 1 ends the block, as r15 now holds
    // the next address.
    if (t->rd == 15) {
        setreg(a, 15, LLVMBuildAnd(b, v, c32(a, ~1u), ""));
        return 1;
    }
    setreg(a, t->rd, v);
    return 0;
}

// Emits the 32-bit data-processing forms with an immediate, a register shifted by an immediate or
// a register shifted by a register. Flags follow the S bit of the encoding, not the IT state as in
// data16.
int wide_data(ArmIR *a, const KivThumb *t)
{
    LLVMBuilderRef b = a->b;
    const uint32_t op = t->op;
    // With S set, a destination of 15 marks the compare and test forms: flags are computed but no
    // register is written, so r15 is not mistaken for a branch target.
    const bool s = t->flags & TH_S, compare = s && t->rd == 15;
    // Operation numbers without an instruction trap before any operand is read, so no register or
    // flag is changed first.
    if (op == 5 || op == 6 || op == 7 || op == 9 || op == 12 || op == 15) {
        trap(a, ARM_EXIT_UNDEFINED, c32(a, a->word));
        return 1;
    }
    LLVMValueRef c = flag(a, ARM_C);
    LLVMValueRef n = treg(a, t->rn);
    // Second operand together with its shifter carry. A rotated immediate supplies its own bit 31
    // as carry; an unrotated one passes the current C through, so a logical operation leaves C as
    // it was. In the register-shift form, t->ra is the shift type and t->imm is the number of the
    // register holding the amount.
    ArmShifted o;
    if (t->flags & TH_IMMEDIATE)
        o = {c32(a, t->imm), t->flags & TH_ROTATED ? c32(a, t->imm >> 31) : c};
    else if (t->flags & TH_REG_SHIFT)
        o = shift(a, treg(a, t->rm), t->ra, treg(a, t->imm), false, 0);
    else
        o = shift(a, treg(a, t->rm), t->ra, nullptr, true, t->imm);
    LLVMValueRef v;
    bool logical = true;
    switch (op) {
    case 0: v = LLVMBuildAnd(b, n, o.value, ""); break;
    case 1: v = LLVMBuildAnd(b, n, LLVMBuildNot(b, o.value, ""), ""); break;
    // Rn of 15 encodes a move here, so the operand is used alone instead of being ORed with the
    // PC. The next case does the same for the inverted move.
    case 2: v = t->rn == 15 ? o.value : LLVMBuildOr(b, n, o.value, ""); break;
    case 3:
        v = t->rn == 15 ? LLVMBuildNot(b, o.value, "")
                        : LLVMBuildOr(b, n, LLVMBuildNot(b, o.value, ""), "");
        break;
    case 4: v = LLVMBuildXor(b, n, o.value, ""); break;
    default:
        logical = false;
        switch (op) {
        case 8: v = arithmetic(a, n, o.value, c32(a, 0), s); break;
        case 10: v = arithmetic(a, n, o.value, c, s); break;
        case 11: v = arithmetic(a, n, LLVMBuildNot(b, o.value, ""), c, s); break;
        case 13: v = arithmetic(a, n, LLVMBuildNot(b, o.value, ""), c32(a, 1), s); break;
        // Reverse subtract: the operands swap places, giving operand - n.
        default: v = arithmetic(a, o.value, LLVMBuildNot(b, n, ""), c32(a, 1), s); break;
        }
        break;
    }
    // Only logical operations take C from the shifter; the arithmetic ones have set their flags
    // inside arithmetic().
    if (logical && s)
        nz(a, v, o.carry);
    if (!compare)
        setreg(a, t->rd, v);
    return 0;
}

int load_store(ArmIR *a, const KivThumb *t)
{
    LLVMBuilderRef b = a->b;
    const uint32_t f = t->flags;
    LLVMValueRef off = f & TH_REG_OFFSET ? shl(a, treg(a, t->rm), t->imm) : c32(a, t->imm);
    LLVMValueRef base = f & TH_BASE_SP                    ? treg(a, 13)
                        : (f & TH_LITERAL) || t->rn == 15 ? aligned_pc(a)
                                                          : treg(a, t->rn);
    LLVMValueRef offset_addr =
        f & TH_U ? LLVMBuildAdd(b, base, off, "") : LLVMBuildSub(b, base, off, "");
    // Without TH_P the access uses the unmodified base (post-indexing) and the offset counts only
    // for write-back. With base 0x100 and offset 4, the access is at 0x100 and the base becomes
    // 0x104. Register-offset forms use the sum whether or not TH_P is set.
    LLVMValueRef addr = f & (TH_P | TH_REG_OFFSET) ? offset_addr : base;
    const unsigned size = (f & TH_SIZE_MASK) == 1 ? 1 : (f & TH_SIZE_MASK) == 2 ? 2 : 4;
    bounds(a, addr, size, 1);
    int stops = 0;
    if (t->shape == TH_LOAD) {
        LLVMValueRef v = readmem(a, addr, size, f & TH_SIGNED);
        // A load into r15 is an interworking branch: bit 0 of the loaded value selects the
        // instruction set, so it needs branch_exchange and ends the block.
        if (t->rd == 15) {
            branch_exchange(a, v);
            stops = 1;
        } else {
            setreg(a, t->rd, v);
        }
    } else {
        writemem(a, addr, size, treg(a, t->rd));
    }
    // Write-back comes after the transfer, so a store whose source is also the base stores the old
    // base value.
    if (f & TH_W)
        setreg(a, t->rn, offset_addr);
    return stops;
}

// Transfers two words between memory and the registers rd (low address) and rm (high address). rm
// is a second data register here, not an offset.
int dual(ArmIR *a, const KivThumb *t)
{
    LLVMBuilderRef b = a->b;
    const uint32_t f = t->flags;
    LLVMValueRef base = t->rn == 15 ? aligned_pc(a) : treg(a, t->rn), off = c32(a, t->imm);
    LLVMValueRef offset_addr =
        f & TH_U ? LLVMBuildAdd(b, base, off, "") : LLVMBuildSub(b, base, off, "");
    LLVMValueRef addr = f & TH_P ? offset_addr : base;
    LLVMValueRef addr2 = LLVMBuildAdd(b, addr, c32(a, 4), "");
    // One check spans all eight bytes and precedes both accesses, so the pair is not half done
    // when the second word is out of range.
    bounds(a, addr, 8, 4);
    if (t->op) {
        // Both words are read before either register is written.
        LLVMValueRef lo = readmem(a, addr, 4, false), hi = readmem(a, addr2, 4, false);
        setreg(a, t->rd, lo);
        setreg(a, t->rm, hi);
    } else {
        LLVMValueRef lo = treg(a, t->rd), hi = treg(a, t->rm);
        writemem(a, addr, 4, lo);
        writemem(a, addr2, 4, hi);
    }
    if (f & TH_W)
        setreg(a, t->rn, offset_addr);
    return 0;
}

int push_pop(ArmIR *a, const KivThumb *t)
{
    LLVMBuilderRef b = a->b;
    const uint32_t list = t->imm & 0xFF, n = (uint32_t)__builtin_popcount(list) + (t->ra ? 1 : 0);
    LLVMValueRef sp = treg(a, 13);
    // PUSH: the lowest register goes to the lowest address and LR on top. For {r0, r2, lr} with sp
    // = 0x100, low is 0xF4 and the words land at 0xF4, 0xF8 and 0xFC. sp is updated last, after
    // the stores.
    if (t->op == 0) {
        LLVMValueRef low = LLVMBuildSub(b, sp, c32(a, 4 * n), "");
        bounds(a, low, 4 * n, 4);
        // Nine slots: r0 to r7 plus LR.
        LLVMValueRef values[9];
        unsigned k = 0;
        for (unsigned r = 0; r < 8; r++)
            if (list >> r & 1)
                values[k++] = treg(a, r);
        if (t->ra)
            values[k++] = treg(a, 14);
        for (unsigned i = 0; i < k; i++)
            writemem(a, LLVMBuildAdd(b, low, c32(a, 4 * i), ""), 4, values[i]);
        setreg(a, 13, low);
        return 0;
    }
    bounds(a, sp, 4 * n, 4);
    // Indexed by register number, with null meaning not in the list, while k counts the words read
    // and so fixes each address.
    LLVMValueRef values[8] = {};
    unsigned k = 0;
    for (unsigned r = 0; r < 8; r++)
        if (list >> r & 1)
            values[r] = readmem(a, LLVMBuildAdd(b, sp, c32(a, 4 * k++), ""), 4, false);
    // After the loop, k is the number of low registers read, so the return address comes from the
    // word just above them.
    LLVMValueRef pc =
        t->ra ? readmem(a, LLVMBuildAdd(b, sp, c32(a, 4 * k), ""), 4, false) : nullptr;
    for (unsigned r = 0; r < 8; r++)
        if (values[r])
            setreg(a, r, values[r]);
    // The popped address may switch the instruction set, as for BX. sp is still written
    // afterwards, from the value read at the start, before the function reports the end of the
    // block.
    if (pc)
        branch_exchange(a, pc);
    setreg(a, 13, LLVMBuildAdd(b, sp, c32(a, 4 * n), ""));
    return pc ? 1 : 0;
}

int load_store_multiple(ArmIR *a, const KivThumb *t)
{
    LLVMBuilderRef b = a->b;
    const uint32_t list = t->imm & 0xFF, n = (uint32_t)__builtin_popcount(list);
    // An empty register list has no defined transfer, so it traps before memory is touched.
    if (!n) {
        trap(a, ARM_EXIT_UNDEFINED, c32(a, a->word));
        return 1;
    }
    // The base is read once and addresses derive from this value, so a load that overwrites the
    // base register does not shift the remaining ones.
    LLVMValueRef base = treg(a, t->rn);
    bounds(a, base, 4 * n, 4);
    LLVMValueRef values[8] = {};
    unsigned k = 0;
    if (t->op) {
        for (unsigned r = 0; r < 8; r++)
            if (list >> r & 1)
                values[r] = readmem(a, LLVMBuildAdd(b, base, c32(a, 4 * k++), ""), 4, false);
        for (unsigned r = 0; r < 8; r++)
            if (values[r])
                setreg(a, r, values[r]);
    } else {
        for (unsigned r = 0; r < 8; r++)
            if (list >> r & 1)
                values[r] = treg(a, r);
        for (unsigned r = 0; r < 8; r++)
            if (values[r])
                writemem(a, LLVMBuildAdd(b, base, c32(a, 4 * k++), ""), 4, values[r]);
    }
    if (t->flags & TH_W)
        setreg(a, t->rn, LLVMBuildAdd(b, base, c32(a, 4 * n), ""));
    return 0;
}

// The target of BW, BL and BLX (immediate) from the two halfwords.
uint32_t wide_target(ArmIR *a, const KivThumb *t)
{
    const uint32_t hw1 = t->rn, hw2 = t->rm;
    const uint32_t s = hw1 >> 10 & 1, j1 = hw2 >> 13 & 1, j2 = hw2 >> 11 & 1;
    // The encoding stores J1 and J2 as the offset bits XORed with the inverted sign, so they are
    // undone here. Example: halfwords 0xF7FF and 0xFFFE give s = i1 = i2 = 1 and raw = 0x1FFFFFC,
    // which sign-extends to -4, so the target is the branch itself.
    const uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
    uint32_t imm11 = hw2 & 0x7FF;
    const bool to_arm = t->op == BR_BLX_IMM;
    if (to_arm)
        imm11 &= ~1u;
    const uint32_t raw = s << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3FF) << 12 | imm11 << 1;
    // raw has 25 bits; shifting left by 7 puts its sign bit at bit 31, and the arithmetic shift
    // back extends it.
    const int32_t off = (int32_t)(raw << 7) >> 7;
    // ARM code is word-aligned, so BLX uses the aligned PC and, with the low bit of imm11 cleared
    // above, yields a multiple of 4.
    const uint32_t base = to_arm ? (a->pc & ~3u) + 4 : a->pc + 4;
    return base + (uint32_t)off;
}

// Both arms store r15 before they meet in tj, so the block ends with a definite next address
// whichever way it goes. The builder is left at tj, where the caller continues emitting.
int conditional_branch(ArmIR *a, LLVMValueRef taken, uint32_t target)
{
    LLVMBasicBlockRef tb = block(a, "tb"), nt = block(a, "nt"), tj = block(a, "tj");
    LLVMBuildCondBr(a->b, taken, tb, nt);
    LLVMPositionBuilderAtEnd(a->b, tb);
    setreg(a, 15, c32(a, target));
    LLVMBuildBr(a->b, tj);
    LLVMPositionBuilderAtEnd(a->b, nt);
    setreg(a, 15, c32(a, a->next));
    LLVMBuildBr(a->b, tj);
    LLVMPositionBuilderAtEnd(a->b, tj);
    return 1;
}

int branch(ArmIR *a, const KivThumb *t)
{
    LLVMBuilderRef b = a->b;
    // Sign-extends the low bits of v. For BR_B, an imm of 0x7FE doubles to 0xFFC, which as 12 bits
    // is -4, so the branch goes back to its own address.
    auto sext = [](uint32_t v, unsigned bits) {
        return (uint32_t)((int32_t)(v << (32 - bits)) >> (32 - bits));
    };
    switch (t->op) {
    case BR_B: return jump(a, a->pc + 4 + sext(t->imm * 2, 12));
    case BR_BCOND:
        return conditional_branch(a, condition(a, t->ra), a->pc + 4 + sext(t->imm * 2, 9));
    case BR_BCOND_W:
        return conditional_branch(a, condition(a, t->ra), a->pc + 4 + sext(t->imm * 2, 21));
    case BR_CBZ:
    case BR_CBNZ: {
        LLVMValueRef zero = LLVMBuildICmp(b, LLVMIntEQ, treg(a, t->rn), c32(a, 0), "");
        if (t->op == BR_CBNZ)
            zero = LLVMBuildNot(b, zero, "");
        // The CBZ and CBNZ offset is added as it stands, without doubling or sign extension.
        return conditional_branch(a, zero, a->pc + 4 + t->imm);
    }
    case BR_BW: return jump(a, wide_target(a, t));
    // The return address is that of the next instruction, with bit 0 set so that a later BX to LR
    // comes back in Thumb state. This form is 4 bytes long, while the register BLX below is 2,
    // hence its pc + 2.
    case BR_BL: setreg(a, 14, c32(a, (a->pc + 4) | 1)); return jump(a, wide_target(a, t));
    case BR_BLX_IMM: {
        setreg(a, 14, c32(a, (a->pc + 4) | 1));
        LLVMValueRef cpsr = get(a, ARM_OFF_CPSR, a->i32);
        // Clearing T makes execution continue in ARM state; jump by itself changes only r15.
        put(a, ARM_OFF_CPSR, LLVMBuildAnd(b, cpsr, c32(a, ~ARM_CPSR_T), ""));
        return jump(a, wide_target(a, t));
    }
    case BR_BX: branch_exchange(a, treg(a, t->rm)); return 1;
    case BR_BLX_REG: {
        // The target is read before LR is written, so BLX with LR as its operand branches to the
        // old value.
        LLVMValueRef target = treg(a, t->rm);
        branch_exchange(a, target);
        setreg(a, 14, c32(a, (a->pc + 2) | 1));
        return 1;
    }
    case BR_SVC:
        // r15 is moved past this 2-byte instruction before the trap, so execution can resume after
        // the SVC. BKPT does the same.
        setreg(a, 15, c32(a, a->pc + 2));
        store_it_after(a);
        trap(a, ARM_EXIT_SVC, c32(a, t->imm));
        return 1;
    case BR_BKPT:
        setreg(a, 15, c32(a, a->pc + 2));
        store_it_after(a);
        trap(a, ARM_EXIT_BREAKPOINT, c32(a, t->imm));
        return 1;
    default: trap(a, ARM_EXIT_UNDEFINED, c32(a, a->word)); return 1;
    }
}

// Branches forward through a table of bytes (TBB) or halfwords (TBH, index doubled). Entries are
// unsigned counts of halfwords from pc + 4: an entry of 3 lands at pc + 10. With Rn = 15, treg
// yields pc + 4, so the table directly follows the instruction.
int table_branch(ArmIR *a, const KivThumb *t)
{
    LLVMBuilderRef b = a->b;
    const unsigned size = t->op ? 2 : 1;
    LLVMValueRef index = treg(a, t->rm);
    if (size == 2)
        index = LLVMBuildShl(b, index, c32(a, 1), "");
    LLVMValueRef addr = LLVMBuildAdd(b, treg(a, t->rn), index, "");
    bounds(a, addr, size, 1);
    LLVMValueRef entry = readmem(a, addr, size, false);
    setreg(a, 15, LLVMBuildAdd(b, c32(a, a->pc + 4), LLVMBuildShl(b, entry, c32(a, 1), ""), ""));
    return 1;
}

void bitfield(ArmIR *a, const KivThumb *t)
{
    LLVMBuilderRef b = a->b;
    const uint32_t lsb = t->imm & 31;
    if (t->op <= 1) { // SBFX, UBFX
        const uint32_t width = t->ra + 1;
        LLVMValueRef x = treg(a, t->rn), v;
        // Full width is handled apart, because 1u << 32 in the mask below would be undefined.
        if (width >= 32) {
            v = lsr(a, x, lsb);
        } else if (t->op == 0) {
            // Signed extract: push the field's top bit up to bit 31, then shift back
            // arithmetically. For lsb 4 and width 8, shift left by 20, then right by 24. If lsb +
            // width exceeds 32, the unsigned subtraction wraps above 31 and the left shift becomes
            // 0, keeping the amount in range.
            v = LLVMBuildAShr(b, shl(a, x, 32 - lsb - width > 31 ? 0 : 32 - lsb - width),
                              c32(a, 32 - width), "");
        } else {
            v = LLVMBuildAnd(b, lsr(a, x, lsb), c32(a, (1u << width) - 1), "");
        }
        setreg(a, t->rd, v);
        return;
    }
    const uint32_t msb = t->ra;
    // Insert and clear encode the top bit, not the width. lsb 8 with msb 15 gives mask 0xFF and
    // field 0xFF00. A 32-bit field takes the all-ones branch to avoid an undefined shift.
    const uint32_t mask = msb < lsb || msb - lsb + 1 >= 32 ? ~0u : (1u << (msb - lsb + 1)) - 1;
    const uint32_t field = mask << lsb;
    LLVMValueRef src =
        t->op == 3 ? c32(a, 0) : LLVMBuildAnd(b, shl(a, treg(a, t->rn), lsb), c32(a, field), "");
    // Bits of rd outside the field are kept, so the old rd is an input here too.
    setreg(a, t->rd, LLVMBuildOr(b, LLVMBuildAnd(b, treg(a, t->rd), c32(a, ~field), ""), src, ""));
}

void misc16(ArmIR *a, const KivThumb *t)
{
    LLVMBuilderRef b = a->b;
    switch (t->shape) {
    case TH_ADDR: {
        LLVMValueRef base = t->rn == 15 ? aligned_pc(a) : treg(a, t->rn), imm = c32(a, t->imm);
        setreg(a, t->rd,
               t->op == ALU_SUB ? LLVMBuildSub(b, base, imm, "") : LLVMBuildAdd(b, base, imm, ""));
        break;
    }
    case TH_WIMM: {
        LLVMValueRef v;
        if (t->op == ALU_ADD || t->op == ALU_SUB) {
            LLVMValueRef base = t->rn == 15 ? aligned_pc(a) : treg(a, t->rn), imm = c32(a, t->imm);
            v = t->op == ALU_SUB ? LLVMBuildSub(b, base, imm, "") : LLVMBuildAdd(b, base, imm, "");
        } else if (t->op == 1) {
            // MOVT replaces the upper half and keeps the lower, so a preceding MOVW to the same
            // register completes a 32-bit constant.
            v = LLVMBuildOr(b, LLVMBuildAnd(b, treg(a, t->rd), c32(a, 0xFFFF), ""),
                            c32(a, t->imm << 16), "");
        } else {
            v = c32(a, t->imm & 0xFFFF);
        }
        setreg(a, t->rd, v);
        break;
    }
    case TH_EXTEND: {
        LLVMValueRef m = treg(a, t->rm);
        // Bit 0 of op selects byte over halfword, and bit 1 selects zero over sign extension.
        LLVMTypeRef narrow = t->op & 1 ? a->i8 : a->i16;
        LLVMValueRef x = LLVMBuildTrunc(b, m, narrow, "");
        setreg(a, t->rd,
               t->op & 2 ? LLVMBuildZExt(b, x, a->i32, "") : LLVMBuildSExt(b, x, a->i32, ""));
        break;
    }
    case TH_REV: {
        LLVMValueRef m = treg(a, t->rm), v;
        if (t->op == 0) {
            v = intrinsic(a, "llvm.bswap", a->i32, &m, 1);
        } else {
            // Swaps the bytes within each halfword: 0x11223344 becomes 0x22114433. For op 3, the
            // low half is then sign-extended, so 0x0080 becomes 0x8000 and finally 0xFFFF8000.
            v = LLVMBuildOr(b, LLVMBuildAnd(b, lsr(a, m, 8), c32(a, 0x00FF00FF), ""),
                            shl(a, LLVMBuildAnd(b, m, c32(a, 0x00FF00FF), ""), 8), "");
            if (t->op == 3)
                v = LLVMBuildSExt(b, LLVMBuildTrunc(b, v, a->i16, ""), a->i32, "");
        }
        setreg(a, t->rd, v);
        break;
    }
    case TH_MUL: {
        LLVMValueRef p = LLVMBuildMul(b, treg(a, t->rn), treg(a, t->rm), "");
        if (t->op == 1)
            p = LLVMBuildAdd(b, p, treg(a, t->ra), "");
        else if (t->op == 2)
            p = LLVMBuildSub(b, treg(a, t->ra), p, "");
        setreg(a, t->rd, p);
        break;
    }
    default: break;
    }
}

} // namespace

// Dispatches on the shape. A result of 1 means the block must end here, because r15 was written or
// a trap was emitted; 0 lets the caller go on to the next instruction.
int thumb_instruction(ArmIR *a, const KivThumb *t)
{
    switch (t->shape) {
    case TH_SHIFT_IMM:
    case TH_ADDSUB:
    case TH_IMM8:
    case TH_ALU: return data16(a, t);
    case TH_HI: return high_register(a, t);
    case TH_ADDR:
    case TH_WIMM:
    case TH_EXTEND:
    case TH_REV:
    case TH_MUL: misc16(a, t); return 0;
    case TH_BITFIELD: bitfield(a, t); return 0;
    case TH_WDATA: return wide_data(a, t);
    case TH_LOAD:
    case TH_STORE: return load_store(a, t);
    case TH_DUAL: return dual(a, t);
    case TH_PUSHPOP: return push_pop(a, t);
    case TH_LDMSTM: return load_store_multiple(a, t);
    case TH_BRANCH: return branch(a, t);
    case TH_TABLE: return table_branch(a, t);
    // IT emits nothing, since the block frame tracks the IT state, and hints have no effect on
    // registers or memory.
    case TH_IT:
    case TH_HINT: return 0;
    case TH_A32: {
        // The A32 emitter reads its encoding from a->word, so the converted word is swapped in
        // with t->ra as its companion value. Both fields are reset afterwards; otherwise later
        // Thumb traps would report the A32 form instead of the Thumb encoding.
        const uint32_t word = a->word;
        a->word = t->imm;
        a->pair = t->ra;
        const int stops = instruction(a, (KivA32Kind)t->op);
        a->word = word;
        a->pair = 0;
        return stops;
    }
    default: trap(a, ARM_EXIT_UNDEFINED, c32(a, a->word)); return 1;
    }
}
