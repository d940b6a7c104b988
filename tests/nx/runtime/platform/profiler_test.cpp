// The sampling profiler's attribution and report, and its start conditions; and the crash
// report, in child processes (it ends the process), called directly and from a real fault.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>

#include "nx/memory/memory.h"
#include "nx/runtime/platform/crash_report.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/platform/profiler.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"

namespace {

// prof_write needs a FILE, so the text goes through a temporary file that is deleted on closing.
// The rewind takes reading back to the start.
std::string report(void)
{
    FILE *f = tmpfile();
    prof_write(f);
    fflush(f);
    rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// The lines of one section of the report, after its heading line.
std::string section(const std::string &r, const std::string &heading)
{
    // A missing heading gives an empty string, which then fails the comparison in the caller.
    size_t p = r.find(heading);
    if (p == std::string::npos)
        return "";
    p += heading.size();
    size_t e = r.find("\n\n", p);
    // The section ends at a blank line. The + 1 keeps the newline of its last line, and without a
    // blank line the rest of the report is taken.
    return r.substr(p, e == std::string::npos ? std::string::npos : e - p + 1);
}

TEST(Profiler, SamplesAreCountedToTheFunctionBelowThemOrToAModule)
{
    // The host addresses are deliberately out of order and pair with the guest addresses by index:
    // 0x300000 belongs to 0x8000200. The entry with host address 0 must not act as a function, or
    // the samples at 0xFFFFF would be counted to 0x8000300.
    const uintptr_t host[] = {0x300000, 0x100000, 0x200000, 0};
    const uint64_t guest[] = {0x8000200, 0x8000000, 0x8000100, 0x8000300};
    prof_tables(host, guest, 4);
    struct Case {
        const char *name;
        uintptr_t pc;
        uint64_t times;
    };
    // The counts add up to 15. The functions get 6, 3 and 1 samples, which is 40 %, 20 % and 6.67
    // %, together the 66.67 % of game code. The two cases without a function make 4 of 15, or
    // 26.67 %.
    const Case cases[] = {
        {"the first function's start", 0x100000, 1},
        {"inside the second function", 0x2FFFFF, 3},
        {"0x3000 past the last function's start", 0x303000, 6},
        {"0x5000 past it: no function", 0x305000, 2},
        {"below the first function", 0xFFFFF, 2},
        {"inside the program itself", (uintptr_t)&prof_count, 1},
    };
    for (const Case &k : cases)
        for (uint64_t i = 0; i < k.times; i++)
            prof_count(k.pc);
    // Searching with rfind from position 0 can match only at the very start, so the check below is
    // a prefix test.
    std::string r = report();
    // 15 samples, none in a wait module: every one is active.
    EXPECT_EQ(r.rfind("TROQRecomp profile: 15 samples, 15 active (excluding waits). % of active "
                      "time\n\nmodules:\n",
                      0),
              0u)
        << r;
    EXPECT_EQ(section(r, "\ngame functions (guest address):\n"),
              "   40.00%  8000200\n   20.00%  8000100\n    6.67%  8000000\n")
        << r;
    EXPECT_NE(r.find("   26.67%  (no module: generated/JIT code)\n"), std::string::npos) << r;
    EXPECT_NE(r.find("   66.67%  game code (functions below)\n"), std::string::npos) << r;
    // The program's own sample, by its module name and by its offset in the program.
    EXPECT_NE(r.find("    6.67%  profiler_test\n"), std::string::npos) << r;
    // The offset depends on the build, so only the number of lines is checked: one sample, one
    // line.
    std::string exe = section(r, "\nruntime (offset in the exe):\n");
    EXPECT_EQ(std::count(exe.begin(), exe.end(), '\n'), 1) << r;
}

TEST(Profiler, FunctionsUnderAThousandthOfASampleShareAreLeftOut)
{
    const uintptr_t host[] = {0x100000, 0x200000};
    const uint64_t guest[] = {0x8000000, 0x8000100};
    // The expected share leaves no room for samples counted earlier in the process, so setting the
    // tables is relied on to start the counts afresh.
    prof_tables(host, guest, 2);
    for (int i = 0; i < 2001; i++)
        prof_count(0x100010);
    prof_count(0x200010); // 1 of 2002: below 0.05 %
    std::string r = report();
    EXPECT_EQ(section(r, "\ngame functions (guest address):\n"), "   99.95%  8000000\n") << r;
}

TEST(Profiler, AnEndedThreadIsDroppedOnTheNextPass)
{
    prof_tables(nullptr, nullptr, 0);
    // Compared as a difference, since other threads may already be registered.
    int before = prof_threads();
    std::thread t([] { plat_prof_add_thread(); });
    t.join();
    // Ending does not unregister a thread: after the join it is still counted, until a pass finds
    // it gone.
    EXPECT_EQ(prof_threads(), before + 1);
    // It ended before the pass, so no signal is sent to it (none is installed here).
    prof_pass();
    EXPECT_EQ(prof_threads(), before);
}

TEST(Profiler, DoesNotStartWithoutCompiledFunctions)
{
    // Zeroed apart from the ABI number, so the module is recognisable but has no functions to
    // attribute samples to.
    KivModule empty{};
    empty.abi = KIV_MODULE_ABI;
    g_mod = &empty;
    plat_prof_start();
    EXPECT_EQ(plat_prof_running(), 0);
    struct sigaction sa;
    // With a null new action this only reads the handler. SIG_DFL shows that no profiling handler
    // was installed.
    ASSERT_EQ(sigaction(SIGPROF, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
    // The module is a local of this test, so the global must not keep pointing at it.
    g_mod = nullptr;
}

// ---- the crash report ----

void report_guest_access(uint64_t gaddr, int mem_gb)
{
    // Runs in the child process of EXPECT_EXIT, so the memory set-up and the changed option do not
    // reach the other tests.
    mem_init();
    g_opt_mem_gb = mem_gb;
    // The third argument says whether there is an access address. With 0 the report prints
    // "(exception)" in its place.
    crash_report(0x1234, (uintptr_t)(g_mem + gaddr), 1, SIGSEGV);
}

TEST(CrashReportDeath, NamesTheAccessAndGivesTheHints)
{
    struct Case {
        const char *name;
        uint64_t gaddr;
        int mem_gb;
        const char *want; // a regular expression
    };
    // 0xFFFFFF still counts as null plus an offset and 0x1000000, 16 MiB, no longer does. The
    // memory_gb advice is expected at setting 0 but not at 6. Exception b is SIGSEGV, 11 in
    // hexadecimal. Where [^\n]* stands for the memory line, an extra hint line after it would
    // break the match.
    const Case cases[] = {
        {"null plus an offset, default memory", 0x10, 0,
         "\\*\\*\\* Crash \\(exception b\\) at host pc=0x1234, access to 0x[0-9a-f]+ \\(game "
         "address 10\\) \\*\\*\\*\n  memory: heap 0 MB, .*\n  the address is a null pointer plus "
         "an offset: the game probably got NULL from its allocator \\(out of memory\\?\\)\\. Try "
         "memory_gb=6 in the \\.ini\n.*FATAL: The game crashed \\(invalid memory access\\)\\. See "
         "the \\.log\\."},
        {"null plus an offset, more memory", 0xFFFFFF, 6,
         "\\(game address ffffff\\) \\*\\*\\*\n  memory: [^\n]*\n  the address is a null pointer "
         "plus an offset\n"},
        {"far from null", 0x1000000, 0,
         "\\(game address 1000000\\) \\*\\*\\*\n  memory: [^\n]*\nFATAL"},
    };
    for (const Case &k : cases)
        EXPECT_EXIT(report_guest_access(k.gaddr, k.mem_gb), testing::ExitedWithCode(1), k.want)
            << k.name;
    // An address outside guest memory, and no address at all; a pc in the program itself.
    EXPECT_EXIT(crash_report(0x1234, 0x40, 1, SIGBUS), testing::ExitedWithCode(1),
                "\\(exception 7\\) at host pc=0x1234, access to 0x40 \\*\\*\\*\n");
    // The address lies a few bytes inside a function of this program, so the report has to place
    // it in the executable and not in game code.
    EXPECT_EXIT(crash_report((uintptr_t)&report_guest_access + 4, 0, 0, SIGILL),
                testing::ExitedWithCode(1),
                "\\(exception 4\\) at host pc=0x[0-9a-f]+ \\(exception\\) \\*\\*\\*\n  in the "
                "runtime itself \\(exe offset \\+[0-9a-f]+\\), thread of the runtime \\(GPU, audio "
                "or window\\)\n.*FATAL: The game crashed \\(exception\\)\\.");
}

// Stays zero. Being volatile, it hides from the compiler that the addresses built from it are
// constant and invalid, so the faulting stores are really made.
volatile uintptr_t g_zero;

// Takes the place of crash_report and faults itself, at address 8, while the first crash is being
// handled.
void fault_in_report(uintptr_t, uintptr_t, int, int)
{
    *(volatile int *)(g_zero + 8) = 1;
}

TEST(CrashReportDeath, AFaultReachesTheReportAndASecondOneEndsTheProcess)
{
    // A real fault this time: the store to guest address 0x20000 must reach crash_report through
    // the handler with its address intact. The hook is set before the store, as the handler
    // reports through it.
    EXPECT_EXIT(
        {
            mem_init();
            plat_install_crash_handler();
            g_plat_crash_report = crash_report;
            *(volatile uint64_t *)(g_mem + 0x20000 + g_zero) = 1;
        },
        testing::ExitedWithCode(1), "\\(game address 20000\\) \\*\\*\\*\n");
    // The store to address 16 enters fault_in_report, whose own fault must produce the short
    // message and exit code 1 instead of another report.
    EXPECT_EXIT(
        {
            plat_install_crash_handler();
            g_plat_crash_report = fault_in_report;
            *(volatile int *)(g_zero + 16) = 1;
        },
        testing::ExitedWithCode(1),
        "\\*\\*\\* Another crash while writing the crash report: SIGSEGV at 0x[0-9a-f]+ \\*\\*\\*");
}

} // namespace
