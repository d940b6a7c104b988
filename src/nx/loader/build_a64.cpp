// The AArch64 code-module builder (see build.h): discovery, code units compiled on worker
// threads, the descriptor unit "module" with the export kiv_module, the run-time support
// library's object, the link through our own linker and the write of the DLL.
//
// The worker threads share the discovery result and the program images read-only; each
// unit has its own KivIr (LLVM context, module, builder, target machine), so nothing
// LLVM owns is shared between threads. The queue's lock guards next, done, failed, error
// and the progress lines, so those never interleave. With two or more jobs the first
// extra worker compiles the run-time library before it takes units (the library does not
// depend on them, and left to the end it is the longest serial step); the descriptor and
// the link run on the calling thread after every worker has ended. Units are taken largest
// first (by kiv_unit_work, ties in index order), so that a large unit does not start last
// and leave the other workers idle, and linked in unit order, so the module is the
// same whatever order they are taken or finish in. After each unit's progress line comes
// how many instructions are done and the time left at the rate so far.
#include "nx/loader/build.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "common/cpu/recompiler/discovery.h"
#include "common/cpu/recompiler/ir.h"
#include "common/cpu/recompiler/llvm/codegen.h"
#include "common/cpu/recompiler/link.h"
#include "common/filesystem/files.h"
#include "common/utilities/alloc.h"
#include "common/utilities/build_info.h"
#include "common/utilities/log.h"
#include "nx/loader/unit_cache.h"
#include "nx/runtime/module_abi.h"

namespace {

constexpr uint64_t kEntryBase = 0x8000000;

// What a unit compiles: a whole function, or one piece of a function built in pieces.
struct Item {
    size_t function;
    unsigned piece, pieces;
    uint64_t instructions;
};

struct Unit {
    size_t first, last; // item indices, half open
    uint8_t *object;
    size_t size;
    unsigned long fallbacks;
    uint64_t instructions; // of its items
    uint64_t work;         // kiv_unit_work of its items
    KivDigest key;         // its entry in the unit cache
};

struct Queue {
    const KivCodegen *cg;
    const KivLlvmBuild *build;
    std::vector<Item> items;
    Unit *units;
    size_t count;  // units to compile
    size_t total;  // all units, those the cache held too
    size_t *order; // unit indices in the order they are taken
    size_t next;   // into order
    size_t done;
    uint64_t instructions, instructions_done;
    double started; // when the first worker started
    int failed;
    char error[1024];
    const char *cache;    // the unit cache's folder, or null
    pthread_mutex_t lock; // guards next, done, failed, error and the progress lines
};

// Writes the IR text of a unit as "%s.ll" into folder; 0 or -1.
int save_ir(KivIr *ir, const char *folder, const char *name)
{
    char *text = kiv_ir_text(ir);
    char *file = kiv_format("%s.ll", name);
    char *path = kiv_path_join(folder, file);
    int rc = text && kiv_write_file(path, text, strlen(text)) == 0 ? 0 : -1;
    if (text)
        LLVMDisposeMessage(text);
    free(file);
    free(path);
    return rc;
}

// Compiles one unit into its object; 0, or -1 with the reason in error.
int compile_unit(Queue *q, size_t index, char *error, size_t error_size)
{
    Unit *u = &q->units[index];
    char name[32];
    snprintf(name, sizeof name, "code_%03lu", (unsigned long)index);
    KivIr *ir = kiv_ir_new(name, q->build->opt, error, error_size);
    if (!ir)
        return -1;
    for (size_t k = u->first; k < u->last; k++) {
        const Item &it = q->items[k];
        kiv_ir_emit_piece(ir, q->cg, &q->cg->functions[it.function], it.piece);
    }
    u->fallbacks = ir->fallbacks;
    int rc = 0;
    if (q->build->keep_ir && save_ir(ir, q->build->keep_ir, name) != 0) {
        snprintf(error, error_size, "cannot save the IR of %s", name);
        rc = -1;
    }
    if (rc == 0)
        rc = kiv_ir_object(ir, q->build->opt, &u->object, &u->size, error, error_size);
    kiv_ir_free(ir);
    return rc;
}

// The unit's label: what kiv_chunk_label says of its functions, or of a piece, its span
// and which piece of how many it is.
char *unit_label(const Queue *q, const Unit *u)
{
    const Item &it = q->items[u->first];
    if (it.pieces < 2)
        return kiv_chunk_label(q->cg, it.function, q->items[u->last - 1].function + 1);
    const KivFunction *f = &q->cg->functions[it.function];
    uint64_t lo = 0;
    for (unsigned k = 0; k < it.piece; k++)
        lo += kiv_ir_piece_size(f, k);
    uint64_t first = kiv_function_address(f, lo);
    uint64_t end = kiv_function_address(f, lo + it.instructions - 1) + 4;
    return kiv_format("0x%llX-0x%llX, piece %u of %u of the function at 0x%llX, %llu instructions",
                      (unsigned long long)first, (unsigned long long)end, it.piece + 1, it.pieces,
                      (unsigned long long)f->start, (unsigned long long)it.instructions);
}

void *worker(void *arg)
{
    Queue *q = (Queue *)arg;
    for (;;) {
        pthread_mutex_lock(&q->lock);
        if (q->failed || q->next == q->count) {
            pthread_mutex_unlock(&q->lock);
            return nullptr;
        }
        size_t index = q->order[q->next++];
        pthread_mutex_unlock(&q->lock);

        double t0 = kiv_seconds();
        char error[1024] = "";
        int rc = compile_unit(q, index, error, sizeof error);
        double seconds = kiv_seconds() - t0;
        if (rc == 0 && q->cache) {
            const Unit &u = q->units[index];
            kiv_unit_cache_put(q->cache, &u.key, u.object, u.size, u.fallbacks);
        }

        pthread_mutex_lock(&q->lock);
        q->done++;
        if (rc != 0) {
            if (!q->failed) {
                q->failed = 1;
                snprintf(q->error, sizeof q->error, "%s", error);
            }
        } else if (!q->build->quiet) {
            char name[32];
            snprintf(name, sizeof name, "code_%03lu", (unsigned long)index);
            char *label = unit_label(q, &q->units[index]);
            kiv_report_unit(q->done, q->total + 1, name, label, seconds);
            free(label);
            q->instructions_done += q->units[index].instructions;
            double elapsed = kiv_seconds() - q->started;
            double left = q->instructions_done
                              ? elapsed * (double)(q->instructions - q->instructions_done) /
                                    (double)q->instructions_done
                              : 0;
            printf("  %llu of %llu instructions compiled, about %.0f s left\n",
                   (unsigned long long)q->instructions_done, (unsigned long long)q->instructions,
                   left);
            fflush(stdout);
        }
        pthread_mutex_unlock(&q->lock);
    }
}

// The run-time library's object, compiled by one of the workers before it takes units.
struct RtJob {
    Queue *q;
    uint8_t *object;
    size_t size;
    int rc;
    int done;
    char error[1024];
    KivDigest key; // its entry in the unit cache
};

void compile_rtlib(RtJob *job)
{
    unsigned long none = 0;
    const char *cache = job->q->cache;
    if (cache && kiv_unit_cache_get(cache, &job->key, &job->object, &job->size, &none)) {
        job->rc = 0;
    } else {
        job->rc = kiv_ir_rtlib_object(job->q->build->opt, &job->object, &job->size, job->error,
                                      sizeof job->error);
        if (job->rc == 0 && cache)
            kiv_unit_cache_put(cache, &job->key, job->object, job->size, 0);
    }
    job->done = 1;
}

void *rtlib_worker(void *arg)
{
    RtJob *job = (RtJob *)arg;
    compile_rtlib(job);
    return worker(job->q);
}

// Runs the worker loop on min(units, jobs) threads, the caller being one of them. With
// two or more jobs the first extra thread compiles the run-time library first, so that
// the library, which does not depend on the units, is not left for the serial tail.
void run_workers(Queue *q, unsigned jobs, RtJob *rt)
{
    size_t w = q->count < jobs ? q->count : jobs;
    if (jobs >= 2 && w < 2)
        w = 2; // the library alone is worth a thread
    pthread_t *threads = (pthread_t *)kiv_alloc(sizeof(pthread_t) * (w ? w : 1));
    size_t started = 0;
    for (size_t i = 1; i < w; i++) {
        void *(*body)(void *) = started == 0 ? rtlib_worker : worker;
        void *arg = started == 0 ? (void *)rt : (void *)q;
        if (pthread_create(&threads[started], nullptr, body, arg) != 0)
            break; // the threads made so far carry the work
        started++;
    }
    worker(q);
    for (size_t i = 0; i < started; i++)
        pthread_join(threads[i], nullptr);
    free(threads);
}

// --- The descriptor unit -------------------------------------------------------------

LLVMValueRef add_global(KivIr *ir, LLVMTypeRef type, const char *name, LLVMValueRef init,
                        int constant)
{
    LLVMValueRef g = LLVMAddGlobal(ir->mod, type, name);
    LLVMSetInitializer(g, init);
    LLVMSetLinkage(g, LLVMInternalLinkage);
    LLVMSetGlobalConstant(g, constant);
    return g;
}

// A text as an internal constant with a global unnamed address.
LLVMValueRef kiv_module_string(KivIr *ir, const char *text)
{
    size_t n = strlen(text);
    LLVMValueRef init = LLVMConstStringInContext2(ir->ctx, text, n, 0);
    LLVMValueRef g = add_global(ir, LLVMArrayType2(ir->t_i8, n + 1), ".str", init, 1);
    LLVMSetUnnamedAddress(g, LLVMGlobalUnnamedAddr);
    LLVMSetAlignment(g, 1);
    return g;
}

LLVMValueRef const_u64(KivIr *ir, uint64_t v)
{
    return LLVMConstInt(ir->t_i64, v, 0);
}

LLVMValueRef const_u32(KivIr *ir, uint64_t v)
{
    return LLVMConstInt(ir->t_i32, v, 0);
}

// Stores value at byte offset off of the record g.
void store_at(KivIr *ir, LLVMValueRef g, uint64_t off, LLVMValueRef value)
{
    LLVMValueRef idx = const_u64(ir, off);
    LLVMValueRef p = LLVMBuildInBoundsGEP2(ir->b, ir->t_i8, g, &idx, 1, "");
    LLVMValueRef st = LLVMBuildStore(ir->b, value, p);
    LLVMSetAlignment(st, (unsigned)(off % 8 == 0 ? 8 : 4));
}

// Fills the descriptor module; 0, or -1 with the reason in error.
int emit_descriptor(KivIr *ir, const KivProgram *program, const KivCodegenOptions *options,
                    const KivCodegen *cg, const KivModuleEntry *entries, size_t nentries,
                    char *error, size_t error_size)
{
    for (size_t i = 0; i < nentries; i++)
        if (entries[i].address < kEntryBase || entries[i].address - kEntryBase > 0xFFFFFFFFull) {
            snprintf(error, error_size, "AOT entry exceeds the module ABI's 32-bit offset range");
            return -1;
        }

    LLVMTypeRef t_id = LLVMArrayType2(ir->t_i8, 32);
    LLVMTypeRef members[] = {ir->t_ptr, ir->t_i64, ir->t_i64, t_id,      ir->t_i32, ir->t_i32,
                             ir->t_i32, ir->t_i32, ir->t_i32, ir->t_i32, ir->t_i32, ir->t_i32};
    LLVMTypeRef t_info = LLVMStructCreateNamed(ir->ctx, "KivModInfo");
    LLVMStructSetBody(t_info, members, 12, 0);
    static const unsigned long long offsets[] = {0, 8, 16, 24, 56, 60, 64, 68, 72, 76, 80, 84};
    LLVMTargetDataRef td = LLVMGetModuleDataLayout(ir->mod);
    bool layout_ok = LLVMABISizeOfType(td, t_info) == sizeof(KivModInfo);
    for (unsigned i = 0; i < 12 && layout_ok; i++)
        layout_ok = LLVMOffsetOfElement(td, t_info, i) == offsets[i];
    if (!layout_ok) {
        snprintf(error, error_size,
                 "KivModInfo layout differs between the recompiler and the LLVM target");
        return -1;
    }

    size_t nfns = cg->function_count;
    size_t nf = nfns ? nfns : 1, ne = nentries ? nentries : 1;
    LLVMValueRef *vals = (LLVMValueRef *)kiv_alloc(sizeof(LLVMValueRef) * (nf > ne ? nf : ne));

    // FNS: the host function of each discovered function, in discovery order.
    for (size_t i = 0; i < nf; i++)
        vals[i] = nfns ? kiv_ir_guest_function(ir, cg->functions[i].start)
                       : LLVMConstPointerNull(ir->t_ptr);
    LLVMTypeRef t_fns = LLVMArrayType2(ir->t_ptr, nf);
    LLVMValueRef fns = add_global(ir, t_fns, "FNS", LLVMConstArray2(ir->t_ptr, vals, nf), 1);

    LLVMTypeRef t_ent32 = LLVMArrayType2(ir->t_i32, ne);
    for (size_t i = 0; i < ne; i++)
        vals[i] = const_u32(ir, nentries ? entries[i].address - kEntryBase : 0);
    LLVMValueRef ent_off =
        add_global(ir, t_ent32, "ENT_OFF", LLVMConstArray2(ir->t_i32, vals, ne), 1);
    for (size_t i = 0; i < ne; i++)
        vals[i] = const_u32(ir, nentries ? (uint32_t)entries[i].function : 0);
    LLVMValueRef ent_fn =
        add_global(ir, t_ent32, "ENT_FN", LLVMConstArray2(ir->t_i32, vals, ne), 1);
    LLVMTypeRef t_addr = LLVMArrayType2(ir->t_i64, ne);
    LLVMValueRef ent_addr = add_global(ir, t_addr, "ENT_ADDR", LLVMConstNull(t_addr), 0);
    LLVMTypeRef t_ptrs = LLVMArrayType2(ir->t_ptr, ne);
    LLVMValueRef ent_ptr = add_global(ir, t_ptrs, "ENT_PTR", LLVMConstNull(t_ptrs), 0);
    free(vals);

    // MODS: one KivModInfo per guest executable, in load order.
    size_t nm = program->module_count;
    LLVMValueRef *infos = (LLVMValueRef *)kiv_alloc(sizeof(LLVMValueRef) * nm);
    uint64_t code_lo = UINT64_MAX, code_hi = 0;
    for (size_t i = 0; i < nm; i++) {
        const KivModuleImage *m = &program->modules[i];
        LLVMValueRef id[32];
        for (int k = 0; k < 32; k++)
            id[k] = LLVMConstInt(ir->t_i8, m->build_id[k], 0);
        LLVMValueRef f[] = {kiv_module_string(ir, m->name), const_u64(ir, m->base),
                            const_u64(ir, m->size),         LLVMConstArray2(ir->t_i8, id, 32),
                            const_u32(ir, m->text_off),     const_u32(ir, m->text_size),
                            const_u32(ir, m->ro_off),       const_u32(ir, m->ro_size),
                            const_u32(ir, m->data_off),     const_u32(ir, m->data_size),
                            const_u32(ir, m->bss),          const_u32(ir, m->is_nro ? 1 : 0)};
        infos[i] = LLVMConstNamedStruct(t_info, f, 12);
        uint64_t lo = m->base + m->text_off, hi = lo + m->text_size;
        code_lo = lo < code_lo ? lo : code_lo;
        code_hi = hi > code_hi ? hi : code_hi;
    }
    LLVMTypeRef t_mods = LLVMArrayType2(t_info, nm);
    LLVMValueRef mods = add_global(ir, t_mods, "MODS", LLVMConstArray2(t_info, infos, nm), 1);
    free(infos);
    LLVMTypeRef t_mod = LLVMArrayType2(ir->t_i8, 96);
    LLVMValueRef mod = add_global(ir, t_mod, "MOD", LLVMConstNull(t_mod), 0);
    LLVMSetAlignment(mod, 8);

    // The two symbols of the run-time support library.
    LLVMValueRef interp = LLVMAddFunction(ir->mod, "kiv_interp", ir->t_guest);
    LLVMSetVisibility(interp, LLVMHiddenVisibility);
    LLVMValueRef interp_entry = LLVMAddGlobal(ir->mod, ir->t_ptr, "kiv_interp_entry");
    LLVMSetVisibility(interp_entry, LLVMHiddenVisibility);

    // kiv_module: widens the 32-bit tables into ENT_ADDR and ENT_PTR, then fills MOD.
    LLVMTypeRef t_fn = LLVMFunctionType(ir->t_ptr, nullptr, 0, 0);
    LLVMValueRef fn = LLVMAddFunction(ir->mod, "kiv_module", t_fn);
    if (ir->windows)
        LLVMSetDLLStorageClass(fn, LLVMDLLExportStorageClass);
    LLVMBasicBlockRef entry = LLVMAppendBasicBlockInContext(ir->ctx, fn, "entry");
    LLVMBasicBlockRef head = LLVMAppendBasicBlockInContext(ir->ctx, fn, "head");
    LLVMBasicBlockRef body = LLVMAppendBasicBlockInContext(ir->ctx, fn, "body");
    LLVMBasicBlockRef done = LLVMAppendBasicBlockInContext(ir->ctx, fn, "done");
    LLVMBuilderRef b = ir->b;
    LLVMPositionBuilderAtEnd(b, entry);
    LLVMBuildBr(b, head);

    LLVMPositionBuilderAtEnd(b, head);
    LLVMValueRef i = LLVMBuildPhi(b, ir->t_i32, "i");
    LLVMValueRef more = LLVMBuildICmp(b, LLVMIntULT, i, const_u32(ir, (uint32_t)nentries), "more");
    LLVMBuildCondBr(b, more, body, done);

    LLVMPositionBuilderAtEnd(b, body);
    LLVMValueRef i64 = LLVMBuildZExt(b, i, ir->t_i64, "");
    LLVMValueRef zero = const_u64(ir, 0);
    LLVMValueRef idx[] = {zero, i64};
    LLVMValueRef off =
        LLVMBuildLoad2(b, ir->t_i32, LLVMBuildGEP2(b, t_ent32, ent_off, idx, 2, ""), "off");
    LLVMValueRef addr =
        LLVMBuildAdd(b, const_u64(ir, kEntryBase), LLVMBuildZExt(b, off, ir->t_i64, ""), "addr");
    LLVMBuildStore(b, addr, LLVMBuildGEP2(b, t_addr, ent_addr, idx, 2, ""));
    LLVMValueRef which =
        LLVMBuildLoad2(b, ir->t_i32, LLVMBuildGEP2(b, t_ent32, ent_fn, idx, 2, ""), "fn");
    LLVMValueRef fidx[] = {zero, LLVMBuildZExt(b, which, ir->t_i64, "")};
    LLVMValueRef host =
        LLVMBuildLoad2(b, ir->t_ptr, LLVMBuildGEP2(b, t_fns, fns, fidx, 2, ""), "host");
    LLVMBuildStore(b, host, LLVMBuildGEP2(b, t_ptrs, ent_ptr, idx, 2, ""));
    LLVMValueRef next = LLVMBuildAdd(b, i, const_u32(ir, 1), "next");
    LLVMBuildBr(b, head);
    LLVMValueRef in_vals[] = {const_u32(ir, 0), next};
    LLVMBasicBlockRef in_blocks[] = {entry, body};
    LLVMAddIncoming(i, in_vals, in_blocks, 2);

    LLVMPositionBuilderAtEnd(b, done);
    LLVMBuildStore(b, interp, interp_entry);
    const KivNpdm &npdm = program->npdm;
    if (nm == 0)
        code_lo = code_hi = 0;
    store_at(ir, mod, 0, const_u32(ir, options->abi));
    store_at(ir, mod, 4, const_u32(ir, nm));
    store_at(ir, mod, 8, mods);
    store_at(ir, mod, 16, const_u32(ir, nentries));
    store_at(ir, mod, 24, ent_addr);
    store_at(ir, mod, 32, ent_ptr);
    store_at(ir, mod, 40, interp);
    store_at(ir, mod, 48, const_u64(ir, code_lo));
    store_at(ir, mod, 56, const_u64(ir, code_hi));
    store_at(ir, mod, 64, kiv_module_string(ir, options->title ? options->title : "Game"));
    store_at(ir, mod, 72, const_u64(ir, npdm.title_id));
    store_at(ir, mod, 80, const_u32(ir, npdm.stack));
    store_at(ir, mod, 84, const_u32(ir, npdm.prio));
    store_at(ir, mod, 88, const_u32(ir, npdm.core));
    LLVMBuildRet(b, mod);
    return 0;
}

const char *last_component(const char *path)
{
    const char *name = path;
    for (const char *c = path; *c; c++)
        if (*c == '/' || *c == '\\')
            name = c + 1;
    return name;
}

// The keys of the units and of the run-time library, and the units the cache already
// holds, which then leave the queue: answers how many. Without a usable cache (none asked
// for, the IR to be kept, the executable unreadable, the folder not made) q->cache stays
// null.
size_t open_cache(Queue *q, RtJob *rt)
{
    const KivLlvmBuild *build = q->build;
    KivDigest build_key;
    if (!build->cache || build->keep_ir || kiv_mkdirs(build->cache) != 0 ||
        kiv_unit_cache_build_key(build->opt, &build_key) != 0)
        return 0;
    q->cache = build->cache;
    const KivCodegen *cg = q->cg;
    // What every unit's code depends on beyond its own functions: which addresses start a
    // function (direct calls or lookups), the bound on pieces and the host's features.
    KivHash h;
    kiv_hash_begin(&h);
    kiv_hash_add(&h, build_key.bytes, 32);
    kiv_hash_u64(&h, kiv_ir_piece_max);
    kiv_hash_add(&h, &kiv_ir_host, sizeof kiv_ir_host);
    kiv_hash_u64(&h, cg->function_count);
    for (size_t i = 0; i < cg->function_count; i++)
        kiv_hash_u64(&h, cg->functions[i].start);
    KivDigest program = kiv_hash_end(&h);

    kiv_hash_begin(&h);
    kiv_hash_add(&h, build_key.bytes, 32);
    kiv_hash_text(&h, "rtlib");
    rt->key = kiv_hash_end(&h);

    size_t kept = 0, next = 0;
    for (size_t k = 0; k < q->count; k++) {
        size_t index = q->order[k];
        Unit *u = &q->units[index];
        kiv_hash_begin(&h);
        kiv_hash_add(&h, program.bytes, 32);
        kiv_hash_u64(&h, index);
        for (size_t j = u->first; j < u->last; j++) {
            const Item &it = q->items[j];
            const KivFunction *f = &cg->functions[it.function];
            kiv_hash_u64(&h, f->start);
            kiv_hash_u64(&h, f->count);
            kiv_hash_u64(&h, it.piece);
            for (uint64_t i = 0; i < f->count; i++) {
                uint64_t a = kiv_function_address(f, i);
                uint32_t w = 0;
                int fetched = kiv_codegen_word(cg, a, &w);
                kiv_hash_u64(&h, a);
                kiv_hash_u64(&h, (uint64_t)w << 9 | (uint64_t)f->leaders[i] << 1 | (fetched & 1));
            }
        }
        u->key = kiv_hash_end(&h);
        if (kiv_unit_cache_get(q->cache, &u->key, &u->object, &u->size, &u->fallbacks)) {
            kept++;
            q->instructions -= u->instructions;
        } else {
            q->order[next++] = index; // still to compile
        }
    }
    q->count = next;
    q->done = kept;
    return kept;
}

} // namespace

size_t kiv_cut_units(const size_t *counts, size_t count, size_t chunk, size_t *first, size_t *last)
{
    size_t units = 0, running = 0, start = 0;
    for (size_t i = 0; i < count; i++) {
        // A function of more than half a chunk is a unit of its own: the units are taken
        // largest first, and one that also carried its neighbours would end last.
        if (counts[i] > chunk / 2 && i > start) {
            first[units] = start;
            last[units] = i;
            units++;
            start = i;
            running = 0;
        }
        running += counts[i];
        if (running >= chunk || counts[i] > chunk / 2 || i + 1 == count) {
            first[units] = start;
            last[units] = i + 1;
            units++;
            start = i + 1;
            running = 0;
        }
    }
    return units;
}

uint64_t kiv_unit_work(const size_t *counts, size_t count)
{
    // Measured on real programs: a lone function of 2,700 instructions took 2.6 times as
    // long as 5,000 instructions of small functions.
    uint64_t work = 0;
    for (size_t i = 0; i < count; i++)
        work += (uint64_t)counts[i] + (uint64_t)counts[i] * counts[i] / 1000;
    return work;
}

int kiv_backend_parse(const char *name, int *backend)
{
    if (name && strcmp(name, "llvm") == 0) {
        *backend = KIV_BACKEND_LLVM;
        return 0;
    }
    if (name && strcmp(name, "gcc") == 0) {
        *backend = KIV_BACKEND_GCC;
        return 0;
    }
    return -1;
}

const char *kiv_backend_name(int backend)
{
    return backend == KIV_BACKEND_GCC ? "gcc" : "llvm";
}

uint32_t kiv_module_abi(void)
{
    return KIV_MODULE_ABI;
}

int kiv_build_module_gccjit(const KivProgram *, const KivCodegenOptions *, const KivLlvmBuild *)
{
    return kiv_error("this recompiler was built without libgccjit (KIV_GCCJIT); use "
                     "--backend=llvm");
}

int kiv_build_module_llvm(const KivProgram *program, const KivCodegenOptions *options,
                          const KivLlvmBuild *build)
{
    if (!program || program->module_count == 0)
        return kiv_error("No modules to generate");
    char error[1024] = "";
    if (kiv_ir_init(error, sizeof error) != 0)
        return kiv_error("%s", error);
    KivCodegen cg{};
    if (!options->interp_only &&
        kiv_nx_codegen_analyze(&cg, program, options->hints, options->hint_count,
                               options->quiet || build->quiet) != 0) {
        kiv_codegen_free(&cg);
        return 1;
    }

    // Code units: whole functions in discovery order (none without functions), and each
    // piece of a function built in pieces as a unit of its own.
    size_t chunk = options->chunk_instrs ? options->chunk_instrs : KIV_DEFAULT_CHUNK;
    Queue q{};
    q.cg = &cg;
    q.build = build;
    for (size_t i = 0; i < cg.function_count; i++) {
        const KivFunction *f = &cg.functions[i];
        unsigned pieces = kiv_ir_piece_count(f);
        for (unsigned k = 0; k < pieces; k++)
            q.items.push_back({i, k, pieces, pieces > 1 ? kiv_ir_piece_size(f, k) : f->count});
    }
    size_t nitems = q.items.size();
    std::vector<size_t> counts(nitems), firsts(nitems ? nitems : 1), lasts(nitems ? nitems : 1);
    size_t nunits = 0;
    for (size_t k = 0; k < nitems;) {
        // A run of whole functions, cut as kiv_cut_units cuts them; then a piece alone.
        size_t run = k;
        while (run < nitems && q.items[run].pieces < 2) {
            counts[run] = (size_t)q.items[run].instructions;
            run++;
        }
        if (run > k) {
            size_t made =
                kiv_cut_units(&counts[k], run - k, chunk, &firsts[nunits], &lasts[nunits]);
            for (size_t u = nunits; u < nunits + made; u++) {
                firsts[u] += k;
                lasts[u] += k;
            }
            nunits += made;
            k = run;
            continue;
        }
        firsts[nunits] = k;
        lasts[nunits] = k + 1;
        nunits++;
        k++;
    }
    q.units = (Unit *)kiv_alloc(sizeof(Unit) * (nunits ? nunits : 1));
    memset(q.units, 0, sizeof(Unit) * (nunits ? nunits : 1));
    q.order = (size_t *)kiv_alloc(sizeof(size_t) * (nunits ? nunits : 1));
    for (size_t i = 0; i < nunits; i++) {
        q.units[i].first = firsts[i];
        q.units[i].last = lasts[i];
        for (size_t k = firsts[i]; k < lasts[i]; k++) {
            q.units[i].instructions += q.items[k].instructions;
            size_t n = (size_t)q.items[k].instructions;
            q.units[i].work += kiv_unit_work(&n, 1);
        }
        q.instructions += q.units[i].instructions;
        q.order[i] = i;
    }
    std::stable_sort(q.order, q.order + nunits,
                     [&](size_t a, size_t b) { return q.units[a].work > q.units[b].work; });
    q.count = q.total = nunits;
    if (!build->quiet)
        printf("LLVM: %lu code unit%s and the module descriptor\n", (unsigned long)nunits,
               nunits == 1 ? "" : "s");
    RtJob rt{};
    rt.q = &q;
    size_t kept = open_cache(&q, &rt);
    if (kept && !build->quiet)
        printf("LLVM: %lu of them kept from an interrupted build\n", (unsigned long)kept);
    pthread_mutex_init(&q.lock, nullptr);
    q.started = kiv_seconds();
    run_workers(&q, build->jobs ? build->jobs : 1, &rt);
    pthread_mutex_destroy(&q.lock);

    int rc = 1;
    uint8_t *desc_obj = nullptr, *rt_obj = rt.object;
    size_t desc_size = 0, rt_size = 0, nentries = 0;
    KivModuleEntry *entries = nullptr;
    unsigned long fallbacks = 0;
    KivLinkOutput out{nullptr, 0};
    KivLinkInput *inputs = nullptr;
    char *tmp = nullptr;
    KivIr *ir = nullptr;
    double t0 = kiv_seconds();
    if (q.failed) {
        kiv_error("LLVM backend: %s", q.error);
        goto done;
    }
    for (size_t i = 0; i < nunits; i++)
        fallbacks += q.units[i].fallbacks;

    entries = kiv_module_entries(&cg, &nentries);
    ir = kiv_ir_new("module", build->opt, error, sizeof error);
    if (!ir ||
        emit_descriptor(ir, program, options, &cg, entries, nentries, error, sizeof error) != 0) {
        kiv_error("LLVM backend: %s", error);
        goto done;
    }
    if (build->keep_ir && save_ir(ir, build->keep_ir, "module") != 0) {
        kiv_error("LLVM backend: cannot save the IR of %s", "module");
        goto done;
    }
    if (kiv_ir_object(ir, build->opt, &desc_obj, &desc_size, error, sizeof error) != 0) {
        kiv_error("LLVM backend: %s", error);
        goto done;
    }
    if (!build->quiet) {
        char label[64];
        snprintf(label, sizeof label, "KivModule descriptor, %lu entries", (unsigned long)nentries);
        kiv_report_unit(nunits + 1, nunits + 1, "module", label, kiv_seconds() - t0);
    }
    if (!rt.done)
        compile_rtlib(&rt);
    rt_obj = rt.object;
    rt_size = rt.size;
    if (rt.rc != 0) {
        kiv_error("LLVM backend: %s", rt.error);
        goto done;
    }

    {
        inputs = (KivLinkInput *)kiv_alloc(sizeof(KivLinkInput) * (nunits + 2));
        inputs[0] = {rt_obj, rt_size, "rtlib"};
        inputs[1] = {desc_obj, desc_size, "module"};
        for (size_t i = 0; i < nunits; i++)
            inputs[2 + i] = {q.units[i].object, q.units[i].size, "code chunk"};
        const char *exports[] = {"kiv_module"};
        if (kiv_link(inputs, nunits + 2, exports, 1, last_component(build->output), &out, error,
                     sizeof error) != 0) {
            kiv_error("Linking failed: %s", error);
            goto done;
        }
    }
    tmp = kiv_format("%s.tmp", build->output);
    if (kiv_write_file(tmp, out.data, out.size) != 0 || kiv_replace(tmp, build->output) != 0) {
        if (kiv_path_exists(tmp))
            remove(tmp);
        kiv_error("Linking failed: cannot write %s", build->output);
        goto done;
    }
    if (q.cache)
        kiv_remove_tree(q.cache); // the module is in place: nothing to resume
    if (!build->quiet) {
        printf("LLVM module: %.1f MB, %lu entries\n", (double)out.size / 1000000.0,
               (unsigned long)nentries);
        if (fallbacks)
            printf("LLVM: %lu instructions run through the interpreter step\n", fallbacks);
    }
    rc = 0;

done:
    kiv_ir_free(ir);
    for (size_t i = 0; i < nunits; i++)
        free(q.units[i].object);
    free(q.units);
    free(q.order);
    free(desc_obj);
    free(rt_obj);
    free(inputs);
    free(out.data);
    free(tmp);
    free(entries);
    kiv_codegen_free(&cg);
    return rc;
}
