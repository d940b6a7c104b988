/* The code-module ABI: every record that crosses the boundary between the runtime and a
 * recompiled code module, byte for byte. The module is Win64 code (a PE32+ DLL), so every
 * function type here carries KIV_ABI; on the module's side ms_abi is the default anyway.
 * This header is plain C: the run-time support library, compiled for the Windows target,
 * includes it too. Fixed-width types only: `long` is 4 bytes there and 8 bytes here.
 * Sizes and offsets are checked below on both sides. Bump KIV_MODULE_ABI with any change. */
#ifndef TROQ_MODULE_ABI_H
#define TROQ_MODULE_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Win64 passes the first argument in RCX, System V in RDI. A function pointer type without this
   attribute would still compile on a System V host, but the callee would read its arguments from
   the wrong registers. */
#define KIV_ABI __attribute__((ms_abi))

/* The checks at the end catch a moved or resized field, but not a changed parameter list or a
   field whose meaning changed. For those, this number is the only sign. */
#define KIV_MODULE_ABI 8
#define KIV_ARM_MODULE_ABI 0x41333203u

/* Generated AArch64 code and the library reach guest address a at mem + (a & KIV_GUEST_MASK):
 * the runtime reserves that whole span plus KIV_GUEST_GUARD inaccessible bytes after it, so
 * no guest pointer, however wild, reaches host memory outside the reservation (the widest
 * single access is 64 bytes). */
#define KIV_GUEST_MASK 0x1FFFFFFFFFull
/* The mask is applied to the start address only, so a wide access can run past the span. 64 bytes
   at masked address 0x1FFFFFFFFF touch 1 byte of the span and 63 of the guard. */
#define KIV_GUEST_GUARD 0x10000ull

/* The members overlay the same 16 bytes, and lane 0 is the lowest on this little-endian target:
   d[0] = 0x0000000200000001 reads as s[0] = 1 and s[1] = 2. The union is aligned to 8, not 16. */
typedef union V128 {
    uint8_t b[16];
    int8_t sb[16];
    uint16_t h[8];
    int16_t sh[8];
    uint32_t s[4];
    int32_t ss[4];
    uint64_t d[2];
    int64_t sd[2];
    float f[4];
    double df[2];
} V128;

/* Declared ahead because in C a struct first named inside a parameter list is local to that
   prototype, and the function types below would then not match the real records. */
struct CPU;
struct KivArmCPU;

typedef void(KIV_ABI *GuestFn)(struct CPU *cpu, uint64_t addr);
typedef void(KIV_ABI *KivArmBlock)(struct KivArmCPU *cpu);

/* The runtime callbacks of generated AArch64 code, in this order. */
typedef struct RtAPI {
    void(KIV_ABI *svc)(struct CPU *cpu, uint32_t imm);
    /* The pointer type has no noreturn attribute, so the compiler checks this on neither side; the
       implementation must keep the rule itself. */
    void(KIV_ABI *undef)(struct CPU *cpu, uint64_t pc, uint32_t insn); /* does not return */
    void(KIV_ABI *note_hint)(uint64_t addr);
    uint64_t(KIV_ABI *ticks)(void);
    void(KIV_ABI *brk)(struct CPU *cpu, uint64_t pc, uint32_t imm); /* does not return */
    void(KIV_ABI *fpcr_changed)(struct CPU *cpu);
    void(KIV_ABI *sev)(void);
    void(KIV_ABI *wfe)(struct CPU *cpu);
    void(KIV_ABI *poll)(struct CPU *cpu);
} RtAPI;

/* Generated code depends on these offsets, so inserting or reordering a field breaks modules that
   are already built. */
typedef struct CPU {
    /* AArch64 instructions use register number 31 for either the stack pointer or the zero
       register. This slot is the stack pointer, so a zero-register operand must not be read from
       or written to it. */
    uint64_t x[32]; /* X0..X30; entry 31 is the stack pointer */
    uint64_t pc;
    /* Four separate words fill bytes 264 to 279, so v follows at 280 without padding. */
    uint32_t n, z, cf, vf;
    /* 280 is not a multiple of 16, so in a record aligned to 16 these entries sit 8 bytes off.
       Host code needs unaligned 16-byte loads and stores here. */
    V128 v[32];
    uint32_t fpcr;
    uint32_t fpsr;
    uint64_t tpidr;
    uint64_t tpidrro;
    uint64_t excl_addr;
    uint64_t excl_val;
    /* With excl_val this makes room for 16 bytes, the size of an AArch64 exclusive pair of 64-bit
       registers. The 32-bit record has a single 8-byte value, enough for LDREXD. */
    uint64_t excl_val2;
    uint32_t excl_size;
    uint32_t excl_on;
    /* Host address of guest address 0. Guest address 0x2000001000 is masked to 0x1000 and so lands
       at mem + 0x1000. */
    uint8_t *mem;
    GuestFn *disp;
    uint64_t code_lo;
    uint64_t code_hi;
    /* A callback is reached in two loads: this pointer at offset 880, then the slot in the table,
       such as 24 for ticks. */
    const RtAPI *rt;
    /* Untyped, so the layout of what it points to is not part of the ABI. */
    void *thread;
    uint32_t poll;
    /* Names the 4 bytes that round 900 up to 904. A new 32-bit field put here would pass the size
       check unnoticed, so the ABI number has to be raised by hand. */
    uint32_t pad_;
} CPU;

typedef struct KivModInfo {
    const char *name;
    uint64_t base;
    uint64_t size;
    /* Raw bytes that may include zeros: compare all 32 with memcmp, not as a string. */
    uint8_t build_id[32];
    uint32_t text_off;
    uint32_t text_size;
    uint32_t ro_off;
    uint32_t ro_size;
    uint32_t data_off;
    uint32_t data_size;
    /* Unlike the text, ro and data sizes, this one has no offset field beside it. */
    uint32_t bss_size;
    uint32_t is_nro;
} KivModInfo;

typedef struct KivModule {
    /* First in both module records, so it can be read at offset 0 before the rest of the layout is
       relied on. */
    uint32_t abi;
    uint32_t nmods;
    const KivModInfo *mods;
    uint32_t nentries;
    uint32_t pad0_;
    /* Runs parallel to entry_fn: index i in both describes the same entry, so both need nentries
       elements and must be reordered together. */
    const uint64_t *entry_addr;
    const GuestFn *entry_fn;
    /* Has the same type as a compiled block, so it is called the same way, with the guest address
       as second argument. */
    GuestFn interp;
    uint64_t code_lo;
    uint64_t code_hi;
    const char *title;
    uint64_t title_id;
    uint32_t main_stack;
    uint32_t main_prio;
    uint32_t main_core;
    uint32_t pad1_;
} KivModule;

/* Matches KivModule up to entry_fn at offset 32, then differs: offset 40 is title here and interp
   there. Reading one record as the other would go wrong only from that point on. */
typedef struct KivArmModule {
    uint32_t abi;
    uint32_t nmods;
    const KivModInfo *mods;
    uint32_t nentries;
    uint32_t pad0_;
    /* For example, 0x00010001 is a Thumb block at 0x00010000, while 0x00010000 is an ARM block.
       Bit 0 is free because instructions start on even addresses. */
    const uint32_t *entry_addr; /* bit 0 set: a Thumb block at the address with bit 0 clear */
    const KivArmBlock *entry_fn;
    const char *title;
    uint64_t title_id;
    uint32_t main_stack;
    uint32_t main_prio;
    uint32_t main_core;
    uint32_t aspace;
} KivArmModule;

typedef struct KivArmRt {
    void(KIV_ABI *undefined)(struct KivArmCPU *cpu, uint32_t insn,
                             uint32_t reason); /* does not return */
    void(KIV_ABI *coproc)(struct KivArmCPU *cpu, uint32_t insn);
} KivArmRt;

typedef struct KivArmCPU {
    uint32_t r[16]; /* R15 is the program counter */
    uint32_t cpsr;  /* bit 5: Thumb state */
    /* Kept as uint32_t because the size of an enum is up to the compiler, and a different size
       would move the fields after it. */
    uint32_t exit;  /* KivArmExit */
    uint32_t syndrome;
    uint32_t pad0_;
    uint8_t *mem;
    /* 64 bits wide because a full 32-bit address space is 0x100000000 bytes, one more than
       uint32_t can hold. */
    uint64_t mem_size;
    uint64_t exclusive_value;
    uint32_t exclusive_address;
    uint32_t exclusive_size;
    uint32_t exclusive_valid;
    uint32_t tpidrurw;
    uint32_t tpidruro;
    uint32_t fpscr;
    uint64_t d[32];
    const KivArmRt *rt;
} KivArmCPU;

/* Built modules contain these numbers, so add new reasons at the end and never renumber. With OK
   as 0, a zeroed record starts without an exit reason. */
typedef enum KivArmExit {
    KIV_ARM_OK = 0,
    KIV_ARM_UNDEFINED = 1,
    KIV_ARM_THUMB16_UNSUPPORTED = 2,
    KIV_ARM_THUMB32_UNSUPPORTED = 3,
    KIV_ARM_SVC = 4,
    KIV_ARM_BREAKPOINT = 5,
    KIV_ARM_DATA_ABORT = 6,
    KIV_ARM_ALIGNMENT = 7,
    KIV_ARM_BAD_ENTRY = 8,
    KIV_ARM_ENDIAN_UNSUPPORTED = 9,
    KIV_ARM_BACKEND_UNSUPPORTED = 10,
    KIV_ARM_PREFETCH_ABORT = 11,
    KIV_ARM_CODE_CHANGED = 12
} KivArmExit;

/* KIV_ABI stands inside the parentheses so that it applies to the function pointed to, not to the
   returned pointer. */
typedef const KivModule *(KIV_ABI *KivModuleFn)(void);
typedef const KivArmModule *(KIV_ABI *KivArmModuleFn)(void);

#ifdef __cplusplus
/* C++ has static_assert as a keyword, while C11 spells it _Static_assert; the macro lets both
   languages share the checks below. */
#define KIV_ABI_ASSERT static_assert
#else
#define KIV_ABI_ASSERT _Static_assert
#endif

/* Comes first because the offsets below count 8 bytes for a pointer. */
KIV_ABI_ASSERT(sizeof(void *) == 8, "the module ABI is 64-bit");
KIV_ABI_ASSERT(sizeof(V128) == 16, "V128");
KIV_ABI_ASSERT(sizeof(RtAPI) == 72, "RtAPI");
KIV_ABI_ASSERT(offsetof(RtAPI, svc) == 0, "RtAPI.svc");
KIV_ABI_ASSERT(offsetof(RtAPI, undef) == 8, "RtAPI.undef");
KIV_ABI_ASSERT(offsetof(RtAPI, note_hint) == 16, "RtAPI.note_hint");
KIV_ABI_ASSERT(offsetof(RtAPI, ticks) == 24, "RtAPI.ticks");
KIV_ABI_ASSERT(offsetof(RtAPI, brk) == 32, "RtAPI.brk");
KIV_ABI_ASSERT(offsetof(RtAPI, fpcr_changed) == 40, "RtAPI.fpcr_changed");
KIV_ABI_ASSERT(offsetof(RtAPI, sev) == 48, "RtAPI.sev");
KIV_ABI_ASSERT(offsetof(RtAPI, wfe) == 56, "RtAPI.wfe");
KIV_ABI_ASSERT(offsetof(RtAPI, poll) == 64, "RtAPI.poll");
KIV_ABI_ASSERT(sizeof(CPU) == 904, "CPU");
KIV_ABI_ASSERT(offsetof(CPU, x) == 0, "CPU.x");
KIV_ABI_ASSERT(offsetof(CPU, pc) == 256, "CPU.pc");
KIV_ABI_ASSERT(offsetof(CPU, n) == 264, "CPU.n");
KIV_ABI_ASSERT(offsetof(CPU, z) == 268, "CPU.z");
KIV_ABI_ASSERT(offsetof(CPU, cf) == 272, "CPU.cf");
KIV_ABI_ASSERT(offsetof(CPU, vf) == 276, "CPU.vf");
KIV_ABI_ASSERT(offsetof(CPU, v) == 280, "CPU.v");
/* 280 + 32 * 16 = 792; a V128 of any other size would show up here as well. */
KIV_ABI_ASSERT(offsetof(CPU, fpcr) == 792, "CPU.fpcr");
KIV_ABI_ASSERT(offsetof(CPU, fpsr) == 796, "CPU.fpsr");
KIV_ABI_ASSERT(offsetof(CPU, tpidr) == 800, "CPU.tpidr");
KIV_ABI_ASSERT(offsetof(CPU, tpidrro) == 808, "CPU.tpidrro");
KIV_ABI_ASSERT(offsetof(CPU, excl_addr) == 816, "CPU.excl_addr");
KIV_ABI_ASSERT(offsetof(CPU, excl_val) == 824, "CPU.excl_val");
KIV_ABI_ASSERT(offsetof(CPU, excl_val2) == 832, "CPU.excl_val2");
KIV_ABI_ASSERT(offsetof(CPU, excl_size) == 840, "CPU.excl_size");
KIV_ABI_ASSERT(offsetof(CPU, excl_on) == 844, "CPU.excl_on");
KIV_ABI_ASSERT(offsetof(CPU, mem) == 848, "CPU.mem");
KIV_ABI_ASSERT(offsetof(CPU, disp) == 856, "CPU.disp");
KIV_ABI_ASSERT(offsetof(CPU, code_lo) == 864, "CPU.code_lo");
KIV_ABI_ASSERT(offsetof(CPU, code_hi) == 872, "CPU.code_hi");
KIV_ABI_ASSERT(offsetof(CPU, rt) == 880, "CPU.rt");
KIV_ABI_ASSERT(offsetof(CPU, thread) == 888, "CPU.thread");
KIV_ABI_ASSERT(offsetof(CPU, poll) == 896, "CPU.poll");
KIV_ABI_ASSERT(sizeof(KivModInfo) == 88, "KivModInfo");
KIV_ABI_ASSERT(offsetof(KivModInfo, name) == 0, "KivModInfo.name");
KIV_ABI_ASSERT(offsetof(KivModInfo, base) == 8, "KivModInfo.base");
KIV_ABI_ASSERT(offsetof(KivModInfo, size) == 16, "KivModInfo.size");
KIV_ABI_ASSERT(offsetof(KivModInfo, build_id) == 24, "KivModInfo.build_id");
KIV_ABI_ASSERT(offsetof(KivModInfo, text_off) == 56, "KivModInfo.text_off");
KIV_ABI_ASSERT(offsetof(KivModInfo, text_size) == 60, "KivModInfo.text_size");
KIV_ABI_ASSERT(offsetof(KivModInfo, ro_off) == 64, "KivModInfo.ro_off");
KIV_ABI_ASSERT(offsetof(KivModInfo, ro_size) == 68, "KivModInfo.ro_size");
KIV_ABI_ASSERT(offsetof(KivModInfo, data_off) == 72, "KivModInfo.data_off");
KIV_ABI_ASSERT(offsetof(KivModInfo, data_size) == 76, "KivModInfo.data_size");
KIV_ABI_ASSERT(offsetof(KivModInfo, bss_size) == 80, "KivModInfo.bss_size");
KIV_ABI_ASSERT(offsetof(KivModInfo, is_nro) == 84, "KivModInfo.is_nro");
KIV_ABI_ASSERT(sizeof(KivModule) == 96, "KivModule");
KIV_ABI_ASSERT(offsetof(KivModule, abi) == 0, "KivModule.abi");
KIV_ABI_ASSERT(offsetof(KivModule, nmods) == 4, "KivModule.nmods");
KIV_ABI_ASSERT(offsetof(KivModule, mods) == 8, "KivModule.mods");
KIV_ABI_ASSERT(offsetof(KivModule, nentries) == 16, "KivModule.nentries");
KIV_ABI_ASSERT(offsetof(KivModule, entry_addr) == 24, "KivModule.entry_addr");
KIV_ABI_ASSERT(offsetof(KivModule, entry_fn) == 32, "KivModule.entry_fn");
KIV_ABI_ASSERT(offsetof(KivModule, interp) == 40, "KivModule.interp");
KIV_ABI_ASSERT(offsetof(KivModule, code_lo) == 48, "KivModule.code_lo");
KIV_ABI_ASSERT(offsetof(KivModule, code_hi) == 56, "KivModule.code_hi");
KIV_ABI_ASSERT(offsetof(KivModule, title) == 64, "KivModule.title");
KIV_ABI_ASSERT(offsetof(KivModule, title_id) == 72, "KivModule.title_id");
KIV_ABI_ASSERT(offsetof(KivModule, main_stack) == 80, "KivModule.main_stack");
KIV_ABI_ASSERT(offsetof(KivModule, main_prio) == 84, "KivModule.main_prio");
KIV_ABI_ASSERT(offsetof(KivModule, main_core) == 88, "KivModule.main_core");
KIV_ABI_ASSERT(sizeof(KivArmModule) == 72, "KivArmModule");
KIV_ABI_ASSERT(offsetof(KivArmModule, abi) == 0, "KivArmModule.abi");
KIV_ABI_ASSERT(offsetof(KivArmModule, nmods) == 4, "KivArmModule.nmods");
KIV_ABI_ASSERT(offsetof(KivArmModule, mods) == 8, "KivArmModule.mods");
KIV_ABI_ASSERT(offsetof(KivArmModule, nentries) == 16, "KivArmModule.nentries");
KIV_ABI_ASSERT(offsetof(KivArmModule, entry_addr) == 24, "KivArmModule.entry_addr");
KIV_ABI_ASSERT(offsetof(KivArmModule, entry_fn) == 32, "KivArmModule.entry_fn");
KIV_ABI_ASSERT(offsetof(KivArmModule, title) == 40, "KivArmModule.title");
KIV_ABI_ASSERT(offsetof(KivArmModule, title_id) == 48, "KivArmModule.title_id");
KIV_ABI_ASSERT(offsetof(KivArmModule, main_stack) == 56, "KivArmModule.main_stack");
KIV_ABI_ASSERT(offsetof(KivArmModule, main_prio) == 60, "KivArmModule.main_prio");
KIV_ABI_ASSERT(offsetof(KivArmModule, main_core) == 64, "KivArmModule.main_core");
KIV_ABI_ASSERT(offsetof(KivArmModule, aspace) == 68, "KivArmModule.aspace");
KIV_ABI_ASSERT(sizeof(KivArmRt) == 16, "KivArmRt");
KIV_ABI_ASSERT(offsetof(KivArmRt, undefined) == 0, "KivArmRt.undefined");
KIV_ABI_ASSERT(offsetof(KivArmRt, coproc) == 8, "KivArmRt.coproc");
/* d ends at 128 + 32 * 8 = 384 and the 8-byte rt pointer closes the record at 392, with no tail
   padding. */
KIV_ABI_ASSERT(sizeof(KivArmCPU) == 392, "KivArmCPU");
KIV_ABI_ASSERT(offsetof(KivArmCPU, r) == 0, "KivArmCPU.r");
KIV_ABI_ASSERT(offsetof(KivArmCPU, cpsr) == 64, "KivArmCPU.cpsr");
KIV_ABI_ASSERT(offsetof(KivArmCPU, exit) == 68, "KivArmCPU.exit");
KIV_ABI_ASSERT(offsetof(KivArmCPU, syndrome) == 72, "KivArmCPU.syndrome");
KIV_ABI_ASSERT(offsetof(KivArmCPU, mem) == 80, "KivArmCPU.mem");
KIV_ABI_ASSERT(offsetof(KivArmCPU, mem_size) == 88, "KivArmCPU.mem_size");
KIV_ABI_ASSERT(offsetof(KivArmCPU, exclusive_value) == 96, "KivArmCPU.exclusive_value");
KIV_ABI_ASSERT(offsetof(KivArmCPU, exclusive_address) == 104, "KivArmCPU.exclusive_address");
KIV_ABI_ASSERT(offsetof(KivArmCPU, exclusive_size) == 108, "KivArmCPU.exclusive_size");
KIV_ABI_ASSERT(offsetof(KivArmCPU, exclusive_valid) == 112, "KivArmCPU.exclusive_valid");
KIV_ABI_ASSERT(offsetof(KivArmCPU, tpidrurw) == 116, "KivArmCPU.tpidrurw");
KIV_ABI_ASSERT(offsetof(KivArmCPU, tpidruro) == 120, "KivArmCPU.tpidruro");
KIV_ABI_ASSERT(offsetof(KivArmCPU, fpscr) == 124, "KivArmCPU.fpscr");
KIV_ABI_ASSERT(offsetof(KivArmCPU, d) == 128, "KivArmCPU.d");
KIV_ABI_ASSERT(offsetof(KivArmCPU, rt) == 384, "KivArmCPU.rt");

#ifdef __cplusplus
}
#endif

#endif
