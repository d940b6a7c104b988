// The IR primitives (see ir_prims.h): constants and casts, CPU-record and guest-memory
// accesses with their alias tags, calls of module functions, intrinsics, library entry
// points and runtime callbacks, fences, YIELD, branch weights, blocks and zeroed locals.
#include "common/cpu/recompiler/llvm/ir_prims.h"

#include <stdio.h>
#include <string.h>

#include "nx/runtime/module_abi.h"

// Works on integer types only, so ir_cast and the register stores built on it must be given a
// scalar integer, not a float, pointer or vector.
static unsigned width(LLVMValueRef v)
{
    return LLVMGetIntTypeWidth(LLVMTypeOf(v));
}

static LLVMTypeRef int_type(KivIr *ir, unsigned bits)
{
    return LLVMIntTypeInContext(ir->ctx, bits);
}

LLVMValueRef ir_i8(KivIr *ir, uint64_t value)
{
    // The mask drops the high bits of a sign-extended argument: ir_i8 of -1 becomes 0xFF, a value
    // that fits the 8-bit type. ir_i32 does the same at 32 bits.
    return LLVMConstInt(ir->t_i8, value & 0xFF, 0);
}

LLVMValueRef ir_i32(KivIr *ir, uint64_t value)
{
    return LLVMConstInt(ir->t_i32, value & 0xFFFFFFFFu, 0);
}

LLVMValueRef ir_i64(KivIr *ir, uint64_t value)
{
    return LLVMConstInt(ir->t_i64, value, 0);
}

// is_signed matters only when the value grows. At equal widths no instruction is built and the
// caller gets back the very same value, so a cast that turns out to be needless costs nothing.
LLVMValueRef ir_cast(KivIr *ir, LLVMValueRef value, LLVMTypeRef type, int is_signed)
{
    unsigned from = width(value), to = LLVMGetIntTypeWidth(type);
    if (from == to)
        return value;
    if (to < from)
        return LLVMBuildTrunc(ir->b, value, type, "");
    return is_signed ? LLVMBuildSExt(ir->b, value, type, "")
                     : LLVMBuildZExt(ir->b, value, type, "");
}

LLVMValueRef ir_u32(KivIr *ir, LLVMValueRef value)
{
    return ir_cast(ir, value, ir->t_i32, 0);
}

LLVMValueRef ir_u64(KivIr *ir, LLVMValueRef value)
{
    return ir_cast(ir, value, ir->t_i64, 0);
}

LLVMValueRef ir_s64(KivIr *ir, LLVMValueRef value)
{
    return ir_cast(ir, value, ir->t_i64, 1);
}

LLVMValueRef ir_bool32(KivIr *ir, LLVMValueRef condition)
{
    // The condition must be an i1. Zero extension makes true 1; a sign extension would make it -1
    // and break code that uses the flag as a number, such as a carry.
    return LLVMBuildZExt(ir->b, condition, ir->t_i32, "");
}

// The two tag functions mirror each other: each access names its own scope and declares itself
// disjoint from the other one. A missing tag only costs optimisation, but a tag on the wrong kind
// of access lets LLVM reorder accesses that do overlap.
void ir_tag_cpu(KivIr *ir, LLVMValueRef access)
{
    LLVMSetMetadata(access, ir->kind_scope, ir->scope_cpu);
    LLVMSetMetadata(access, ir->kind_noalias, ir->scope_guest);
}

void ir_tag_guest(KivIr *ir, LLVMValueRef access)
{
    LLVMSetMetadata(access, ir->kind_scope, ir->scope_guest);
    LLVMSetMetadata(access, ir->kind_noalias, ir->scope_cpu);
}

LLVMValueRef ir_cpu(KivIr *ir, unsigned offset)
{
    if (!offset)
        return ir->c;
    // While a shadow is set, offsets 280 up to but not including 792, the 32 vector registers, are
    // redirected to it and rebased to its start: offset 296 (register 1) becomes shadow + 16.
    // Vector register accesses therefore have to come through here; an address built directly on
    // ir->c would miss the shadow.
    if (ir->v_shadow && offset >= ir_off_v(0) && offset < ir_off_v(32)) {
        LLVMValueRef at = ir_i64(ir, offset - ir_off_v(0));
        return LLVMBuildInBoundsGEP2(ir->b, ir->t_i8, ir->v_shadow, &at, 1, "");
    }
    LLVMValueRef idx = ir_i64(ir, offset);
    return LLVMBuildInBoundsGEP2(ir->b, ir->t_i8, ir->c, &idx, 1, "");
}

LLVMValueRef ir_cpu_load(KivIr *ir, LLVMTypeRef type, unsigned offset)
{
    LLVMValueRef v = LLVMBuildLoad2(ir->b, type, ir_cpu(ir, offset), "");
    // The alignment claimed is the type's ABI alignment, so the offset must honour it for the type
    // that is passed.
    LLVMSetAlignment(v, LLVMABIAlignmentOfType(LLVMGetModuleDataLayout(ir->mod), type));
    ir_tag_cpu(ir, v);
    return v;
}

void ir_cpu_store(KivIr *ir, LLVMValueRef value, unsigned offset)
{
    LLVMValueRef s = LLVMBuildStore(ir->b, value, ir_cpu(ir, offset));
    LLVMSetAlignment(s,
                     LLVMABIAlignmentOfType(LLVMGetModuleDataLayout(ir->mod), LLVMTypeOf(value)));
    ir_tag_cpu(ir, s);
}

LLVMValueRef ir_x(KivIr *ir, unsigned n)
{
    // Register 31 lands at byte 248, the last 8-byte slot before pc at 256. The mask keeps a
    // larger number from reaching the fields behind it.
    return ir_cpu_load(ir, ir->t_i64, 8 * (n & 31));
}

void ir_set_x(KivIr *ir, unsigned n, LLVMValueRef value)
{
    // Widening a 32-bit value with zeros clears the upper half of the register, which is what
    // AArch64 requires of every write to a W register.
    ir_cpu_store(ir, ir_u64(ir, value), 8 * (n & 31));
}

LLVMValueRef ir_rx(KivIr *ir, unsigned n)
{
    return (n & 31) == 31 ? ir_i64(ir, 0) : ir_x(ir, n);
}

void ir_setx(KivIr *ir, unsigned n, LLVMValueRef value)
{
    // Nothing is stored for register 31; without the test the write would land in the stack
    // pointer's slot.
    if ((n & 31) != 31)
        ir_set_x(ir, n, value);
}

LLVMValueRef ir_vd(KivIr *ir, unsigned n, unsigned lane)
{
    return ir_cpu_load(ir, ir->t_i64, ir_off_v(n & 31) + 8 * (lane & 1));
}

void ir_set_vd(KivIr *ir, unsigned n, unsigned lane, LLVMValueRef value)
{
    ir_cpu_store(ir, ir_u64(ir, value), ir_off_v(n & 31) + 8 * (lane & 1));
}

// Element offsets stay inside the 16-byte register whatever the index.
static unsigned element_offset(unsigned n, unsigned size, unsigned index)
{
    if (size > 3)
        size = 3;
    // An index past the end wraps round: with size 2 and index 5 the byte offset 20 is masked with
    // 12 and gives 4, which is element 1.
    return ir_off_v(n & 31) + ((index << size) & (15u & ~((1u << size) - 1)));
}

LLVMValueRef ir_ve(KivIr *ir, unsigned n, unsigned size, unsigned index)
{
    // The same clamp as in element_offset, so that the width accessed and the offset agree: size 3
    // and above are both 64 bits wide.
    unsigned s = size > 3 ? 3 : size;
    return ir_cpu_load(ir, int_type(ir, 8u << s), element_offset(n, size, index));
}

void ir_set_ve(KivIr *ir, unsigned n, unsigned size, unsigned index, LLVMValueRef value)
{
    unsigned s = size > 3 ? 3 : size;
    // Only the element's own bytes are stored and the rest of the register keeps its contents,
    // unlike ir_rd_fpreg, which clears them.
    ir_cpu_store(ir, ir_cast(ir, value, int_type(ir, 8u << s), 0), element_offset(n, size, index));
}

LLVMValueRef ir_pc(KivIr *ir)
{
    return ir_cpu_load(ir, ir->t_i64, ir_off_pc);
}

void ir_set_pc(KivIr *ir, LLVMValueRef value)
{
    ir_cpu_store(ir, ir_u64(ir, value), ir_off_pc);
}

LLVMValueRef ir_load(KivIr *ir, LLVMTypeRef type, LLVMValueRef pointer)
{
    // No alignment is set, so LLVM assumes the ABI alignment of the type; the pointer has to
    // satisfy that.
    return LLVMBuildLoad2(ir->b, type, pointer, "");
}

void ir_store(KivIr *ir, LLVMValueRef value, LLVMValueRef pointer)
{
    LLVMBuildStore(ir->b, value, pointer);
}

LLVMValueRef ir_mp(KivIr *ir, LLVMValueRef address)
{
    // The mask keeps every pointer inside the guest reservation and its guard tail; the
    // plain (not in-bounds) offset lets any value through without undefined behaviour.
    LLVMValueRef a = LLVMBuildAnd(ir->b, ir_u64(ir, address), ir_i64(ir, KIV_GUEST_MASK), "");
    return LLVMBuildGEP2(ir->b, ir->t_i8, ir->M, &a, 1, "");
}

static LLVMValueRef guest_load(KivIr *ir, LLVMTypeRef type, LLVMValueRef address)
{
    LLVMValueRef v = LLVMBuildLoad2(ir->b, type, ir_mp(ir, address), "");
    // Volatile keeps LLVM from dropping, duplicating or merging the access, or reordering it
    // against other volatile ones. Accesses to the CPU record are not volatile and may still move
    // across it, thanks to the tags.
    LLVMSetVolatile(v, 1);
    LLVMSetAlignment(v, 1);
    ir_tag_guest(ir, v);
    return v;
}

static void guest_store(KivIr *ir, LLVMValueRef value, LLVMValueRef address)
{
    LLVMValueRef s = LLVMBuildStore(ir->b, value, ir_mp(ir, address));
    LLVMSetVolatile(s, 1);
    // Guest addresses need not be aligned. Claiming more than 1 would allow the backend to pick
    // instructions that fault on an unaligned address.
    LLVMSetAlignment(s, 1);
    ir_tag_guest(ir, s);
}

LLVMValueRef ir_rd(KivIr *ir, LLVMValueRef address, unsigned bits)
{
    // The result has exactly the requested width; extending it to the register size, with or
    // without sign, is left to the caller.
    return guest_load(ir, int_type(ir, bits), address);
}

void ir_wr(KivIr *ir, LLVMValueRef address, unsigned bits, LLVMValueRef value)
{
    guest_store(ir, ir_cast(ir, value, int_type(ir, bits), 0), address);
}

void ir_rd_fpreg(KivIr *ir, unsigned n, LLVMValueRef address, unsigned bits)
{
    LLVMTypeRef ft =
        bits == 64 ? LLVMDoubleTypeInContext(ir->ctx) : LLVMFloatTypeInContext(ir->ctx);
    // Two doubles or four floats fill the 16 bytes. Any width other than 64 is taken as a float,
    // so bits must be 32 or 64 for the vector to match the register.
    LLVMTypeRef vt = LLVMVectorType(ft, 128 / bits);
    // The loaded value goes into lane 0 of a zero vector, so the single 16-byte store below also
    // clears the upper lanes.
    LLVMValueRef v = LLVMBuildInsertElement(ir->b, LLVMConstNull(vt), guest_load(ir, ft, address),
                                            ir_i32(ir, 0), "");
    LLVMValueRef s = LLVMBuildStore(ir->b, v, ir_cpu(ir, ir_off_v(n & 31)));
    // Vector registers start at 280 + 16n, a multiple of 8 but not of 16. The ABI alignment that
    // ir_cpu_store would claim can be 16 for this vector type, hence the separate store with
    // alignment 8.
    LLVMSetAlignment(s, 8);
    ir_tag_cpu(ir, s);
}

void ir_wr_fpreg(KivIr *ir, LLVMValueRef address, unsigned n, unsigned bits)
{
    LLVMTypeRef ft =
        bits == 64 ? LLVMDoubleTypeInContext(ir->ctx) : LLVMFloatTypeInContext(ir->ctx);
    guest_store(ir, ir_cpu_load(ir, ft, ir_off_v(n & 31)), address);
}

LLVMValueRef ir_rd_bytes(KivIr *ir, LLVMValueRef address, unsigned count)
{
    return guest_load(ir, LLVMVectorType(ir->t_i8, count), address);
}

void ir_wr_bytes(KivIr *ir, LLVMValueRef address, LLVMValueRef value)
{
    guest_store(ir, value, address);
}

void ir_rdq(KivIr *ir, LLVMValueRef destination, LLVMValueRef address)
{
    LLVMValueRef v = ir_rd_bytes(ir, address, 16);
    LLVMValueRef s = LLVMBuildStore(ir->b, v, destination);
    // The destination is an arbitrary host pointer, so this store claims neither an alignment nor
    // an alias scope; only the guest side of the copy is tagged.
    LLVMSetAlignment(s, 1);
}

void ir_wrq(KivIr *ir, LLVMValueRef address, LLVMValueRef source)
{
    LLVMValueRef v = LLVMBuildLoad2(ir->b, LLVMVectorType(ir->t_i8, 16), source, "");
    LLVMSetAlignment(v, 1);
    guest_store(ir, v, address);
}

LLVMValueRef ir_ldacq(KivIr *ir, LLVMValueRef address, unsigned bits)
{
    LLVMValueRef v = LLVMBuildLoad2(ir->b, int_type(ir, bits), ir_mp(ir, address), "");
    // Sequential consistency is used here and in ir_strel because AArch64 keeps a load-acquire
    // behind an earlier store-release. Plain acquire and release orderings would allow that pair
    // to swap.
    LLVMSetOrdering(v, LLVMAtomicOrderingSequentiallyConsistent);
    // Atomics need their natural alignment, 4 bytes for 32 bits, to become single host
    // instructions; with less, LLVM may fall back to a library call.
    LLVMSetAlignment(v, bits / 8);
    ir_tag_guest(ir, v);
    return v;
}

void ir_strel(KivIr *ir, LLVMValueRef address, unsigned bits, LLVMValueRef value)
{
    LLVMValueRef s =
        LLVMBuildStore(ir->b, ir_cast(ir, value, int_type(ir, bits), 0), ir_mp(ir, address));
    LLVMSetOrdering(s, LLVMAtomicOrderingSequentiallyConsistent);
    LLVMSetAlignment(s, bits / 8);
    ir_tag_guest(ir, s);
}

LLVMValueRef ir_call(KivIr *ir, LLVMValueRef function, LLVMValueRef *args, unsigned count)
{
    // The call type is read from the function itself, so this takes a function of the module. A
    // pointer loaded at run time carries no such type, which is why ir_rt_call builds one.
    return LLVMBuildCall2(ir->b, LLVMGlobalGetValueType(function), function, args, count, "");
}

LLVMValueRef ir_extern(KivIr *ir, const char *name, LLVMTypeRef ret, LLVMTypeRef *params,
                       unsigned count)
{
    // Looking the name up first matters: LLVM would rename a second function of the same name, and
    // the call would then refer to a different symbol. When the function exists already, ret and
    // params are ignored, so every request has to agree on the signature.
    LLVMValueRef f = LLVMGetNamedFunction(ir->mod, name);
    if (f)
        return f;
    f = LLVMAddFunction(ir->mod, name, LLVMFunctionType(ret, params, count, 0));
    LLVMSetVisibility(f, LLVMHiddenVisibility);
    unsigned kind = LLVMGetEnumAttributeKindForName("nounwind", 8);
    LLVMAddAttributeAtIndex(f, LLVMAttributeFunctionIndex,
                            LLVMCreateEnumAttribute(ir->ctx, kind, 0));
    return f;
}

LLVMValueRef ir_intrinsic(KivIr *ir, const char *name, LLVMTypeRef type, LLVMValueRef *args,
                          unsigned count)
{
    unsigned id = LLVMLookupIntrinsicID(name, strlen(name));
    LLVMTypeRef types[1] = {type};
    // With a null type the overload count is 0 and the array is not read. The name has to be one
    // LLVM knows, since the id is passed on as it comes.
    LLVMValueRef f = LLVMGetIntrinsicDeclaration(ir->mod, id, types, type ? 1 : 0);
    LLVMTypeRef ft = LLVMIntrinsicGetType(ir->ctx, id, types, type ? 1 : 0);
    return LLVMBuildCall2(ir->b, ft, f, args, count, "");
}

LLVMValueRef ir_rt_call(KivIr *ir, unsigned slot, LLVMTypeRef ret, LLVMTypeRef *params,
                        LLVMValueRef *args, unsigned count)
{
    LLVMValueRef rt = ir_cpu_load(ir, ir->t_ptr, ir_off_rt);
    LLVMValueRef idx = ir_i64(ir, slot);
    // The slot is a byte offset into the callback table, not an index: ir_rt_undef is 8, the
    // second pointer. Slot 0 needs no address arithmetic.
    LLVMValueRef at = slot ? LLVMBuildInBoundsGEP2(ir->b, ir->t_i8, rt, &idx, 1, "") : rt;
    // The table is neither part of the CPU record nor guest memory, so the load of the function
    // pointer carries no alias tag.
    LLVMValueRef f = LLVMBuildLoad2(ir->b, ir->t_ptr, at, "");
    LLVMSetAlignment(f, 8);
    return LLVMBuildCall2(ir->b, LLVMFunctionType(ret, params, count, 0), f, args, count, "");
}

void ir_undef(KivIr *ir, LLVMValueRef pc, LLVMValueRef word)
{
    LLVMTypeRef params[3] = {ir->t_ptr, ir->t_i64, ir->t_i32};
    LLVMValueRef args[3] = {ir->c, ir_u64(ir, pc), ir_u32(ir, word)};
    ir_rt_call(ir, ir_rt_undef, ir->t_void, params, args, 3);
}

void ir_fence(KivIr *ir)
{
    LLVMBuildFence(ir->b, LLVMAtomicOrderingSequentiallyConsistent, 0, "");
}

void ir_yield(KivIr *ir)
{
    const char *triple = LLVMGetTarget(ir->mod);
    if (!strncmp(triple, "x86_64", 6))
        ir_intrinsic(ir, "llvm.x86.sse2.pause", nullptr, nullptr, 0);
    LLVMTypeRef ft = LLVMFunctionType(ir->t_void, nullptr, 0, 0);
    // Declared with side effects and a memory clobber, this statement is neither removed nor
    // crossed by memory accesses, so a spinning loop reads memory again on each pass. It is
    // emitted on every target, the pause only on x86_64.
    LLVMValueRef barrier = LLVMGetInlineAsm(ft, (char *)"", 0, (char *)"~{memory}", 9, 1, 0,
                                            LLVMInlineAsmDialectATT, 0);
    LLVMBuildCall2(ir->b, ft, barrier, nullptr, 0, "");
}

void ir_unlikely(KivIr *ir, LLVMValueRef branch)
{
    LLVMMetadataRef ops[3] = {
        LLVMMDStringInContext2(ir->ctx, "branch_weights", 14),
        LLVMValueAsMetadata(ir_i32(ir, 1)),
        LLVMValueAsMetadata(ir_i32(ir, 2000)),
    };
    unsigned kind = LLVMGetMDKindIDInContext(ir->ctx, "prof", 4);
    LLVMSetMetadata(branch, kind,
                    LLVMMetadataAsValue(ir->ctx, LLVMMDNodeInContext2(ir->ctx, ops, 3)));
}

LLVMBasicBlockRef ir_block(KivIr *ir, const char *name)
{
    // The block is appended to the function, but the builder stays where it is; the caller has to
    // position it and end the block it leaves.
    return LLVMAppendBasicBlockInContext(ir->ctx, ir->fn, name);
}

LLVMTypeRef ir_v128(KivIr *ir)
{
    // An array rather than a vector: its ABI alignment is that of a byte, so default-aligned
    // accesses through ir_load and ir_store make no 16-byte claim.
    return LLVMArrayType2(ir->t_i8, 16);
}

LLVMValueRef ir_local(KivIr *ir, LLVMTypeRef type)
{
    // The slot goes to the top of the entry block so that it is a fixed stack slot; the
    // clearing copy stays where the local is asked for, so a loop clears it each pass.
    LLVMBasicBlockRef here = LLVMGetInsertBlock(ir->b);
    LLVMBasicBlockRef entry = LLVMGetEntryBasicBlock(ir->fn);
    LLVMValueRef first = LLVMGetFirstInstruction(entry);
    if (first)
        LLVMPositionBuilderBefore(ir->b, first);
    else
        LLVMPositionBuilderAtEnd(ir->b, entry);
    LLVMValueRef slot = LLVMBuildAlloca(ir->b, type, "");
    LLVMSetAlignment(slot, 8);
    // The builder returns to the end of the block it was in, not to its exact former position, so
    // a local may only be requested while emitting at the end of a block.
    LLVMPositionBuilderAtEnd(ir->b, here);

    unsigned long long size = LLVMABISizeOfType(LLVMGetModuleDataLayout(ir->mod), type);
    char name[40];
    // The name carries the size, so locals of equal size share one constant within the module:
    // every 16-byte type copies from kiv_zero16.
    snprintf(name, sizeof name, "kiv_zero%llu", size);
    LLVMValueRef zero = LLVMGetNamedGlobal(ir->mod, name);
    if (!zero) {
        LLVMTypeRef at = LLVMArrayType2(ir->t_i8, size);
        zero = LLVMAddGlobal(ir->mod, at, name);
        LLVMSetInitializer(zero, LLVMConstNull(at));
        LLVMSetLinkage(zero, LLVMPrivateLinkage);
        LLVMSetUnnamedAddress(zero, LLVMGlobalUnnamedAddr);
        LLVMSetGlobalConstant(zero, 1);
    }
    LLVMBuildMemCpy(ir->b, slot, 8, zero, 1, ir_i64(ir, size));
    return slot;
}
