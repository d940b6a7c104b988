// Build facts. The version and the commit are recorded by the build (TROQ_VERSION,
// TROQ_COMMIT); a build without them says "unknown".
#include "common/utilities/build_info.h"

#include <sched.h>
#include <unistd.h>

#include "common/utilities/alloc.h"
#include "nx/runtime/platform/platform.h"

#ifndef TROQ_VERSION
#define TROQ_VERSION "unknown"
#endif
#ifndef TROQ_COMMIT
#define TROQ_COMMIT "unknown"
#endif

#if defined(__clang__)
#define KIV_COMPILER "clang " __clang_version__
#elif defined(__GNUC__)
#define KIV_COMPILER "GCC " __VERSION__
#else
#define KIV_COMPILER "unknown compiler"
#endif

static const char *text_or_unknown(const char *t)
{
    return t && *t ? t : "unknown";
}

char *kiv_build_info(void)
{
    return kiv_format("TROQRecomp %s %s (%s, Linux x86-64)", text_or_unknown(TROQ_VERSION),
                      text_or_unknown(TROQ_COMMIT), KIV_COMPILER);
}

char *kiv_build_commit(void)
{
    return kiv_strdup(text_or_unknown(TROQ_COMMIT));
}

double kiv_seconds(void)
{
    return (double)plat_ns() / 1e9;
}

int kiv_cpu_count(void)
{
    // The affinity mask is what we may use (a container or taskset may narrow it).
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

void kiv_tool_console(void) {}
