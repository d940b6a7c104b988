// The command processor's speed (scripts/bench-gpu.sh): a long command list of inline 3D
// register writes run through the GPU worker, from submission to its fence, beside a plain
// memcpy of the same words. Prints the best of five runs of each.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "nx/gpu/gpu.h"
#include "nx/gpu/worker.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/platform.h"

namespace {

constexpr uint64_t CPU = 0x40000000, GVA = 0xB00000000;
// Entries of whole batches: 512 incrementing batches of 2048 register writes each.
constexpr uint32_t BATCH = 0x800, ENTRY_WORDS = 512 * (BATCH + 1), ENTRIES = 8;

} // namespace

int main()
{
    mem_init();
    uint64_t bytes = (uint64_t)ENTRY_WORDS * ENTRIES * 4;
    if (mem_map(CPU, bytes, MS_NORMAL, PERM_RW) != 0 || gmmu_map(GVA, CPU, bytes) != 0) {
        fprintf(stderr, "gpu_bench: no guest memory for the command list\n");
        return 1;
    }
    // Incrementing batches of register writes from method 0x100, one header each.
    std::vector<uint32_t> list;
    list.reserve((size_t)ENTRY_WORDS * ENTRIES);
    uint64_t methods = 0;
    while (list.size() < (size_t)ENTRY_WORDS * ENTRIES) {
        list.push_back(1u << 29 | BATCH << 16 | 0x100);
        for (uint32_t k = 0; k < BATCH; k++)
            list.push_back(k * 3 + 1);
        methods += BATCH;
    }
    if (mem_write(CPU, list.data(), bytes) != 0)
        return 1;
    uint64_t entries[ENTRIES];
    for (uint32_t e = 0; e < ENTRIES; e++)
        entries[e] = (GVA + (uint64_t)e * ENTRY_WORDS * 4) | (uint64_t)ENTRY_WORDS << 42;
    uint32_t ch = syncpt_alloc();

    double best_gpu = 1e30, best_copy = 1e30;
    std::vector<uint32_t> dst(list.size());
    for (int run = 0; run < 5; run++) {
        uint32_t target = syncpt_read(ch) + 2;
        uint64_t t0 = plat_ns();
        pm_lock(&nv.submit_lk);
        gpu_submit(entries, ENTRIES, ch, 2, GPU_NO_FENCE, 0, target);
        pm_unlock(&nv.submit_lk);
        if (!syncpt_wait(ch, target, 60000000000ll)) {
            fprintf(stderr, "gpu_bench: the submission did not finish\n");
            return 1;
        }
        best_gpu = std::min(best_gpu, (double)(plat_ns() - t0));
        t0 = plat_ns();
        memcpy(dst.data(), list.data(), bytes);
        __asm__ volatile("" : : "r"(dst.data()) : "memory");
        best_copy = std::min(best_copy, (double)(plat_ns() - t0));
    }
    double words = (double)list.size();
    printf("bench gpu_methods %.0f per s (%llu methods, %.1f ms)\n", methods / (best_gpu / 1e9),
           (unsigned long long)methods, best_gpu / 1e6);
    printf("bench memcpy_words %.0f per s (%.0f words, %.1f ms)\n", words / (best_copy / 1e9),
           words, best_copy / 1e6);
    printf("bench ratio %.1f (memcpy words per s over GPU methods per s)\n",
           (words / best_copy) / (methods / best_gpu));
    return 0;
}
