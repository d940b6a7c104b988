// Reserved memory and write watching, file mapping, folder listing, the one-step replace,
// immediate exit and the crash handlers of the platform layer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/tmp_dir.h"
#include "common/utilities/log.h"
#include "nx/runtime/platform/platform.h"

// Exercises the platform layer against the real kernel, file system and child processes. The
// memory tests reserve a range first, then commit it, then touch it; scan passes collect to
// plat_ww_scan and turns the reported addresses into page runs that can be compared with a literal
// list. The file tests work inside a TmpDir and check both the answers and what is left on disk.
// The exit and crash tests run the fatal step in an EXPECT_EXIT child, so the parent survives to
// check the exit code or signal, the text on standard error and the files the child wrote.
static const uint64_t kPage = 4096;

using Runs = std::vector<std::pair<uint64_t, uint64_t>>; // (page index, pages)

// Travels through the scan's void pointer. The base is the origin from which page indices are
// counted, so it need not be where the scan starts.
struct ScanCtx {
    uint8_t *base;
    Runs runs;
};

// Called with a run of written memory as an address and a byte count. With addr at base + 20480
// and 4096 bytes it records {5, 1}. The divisions drop remainders, so both values must be whole
// pages from base.
static void collect(void *ctx, uint8_t *addr, uint64_t bytes)
{
    ScanCtx *c = (ScanCtx *)ctx;
    c->runs.push_back({(uint64_t)(addr - c->base) / kPage, bytes / kPage});
}

// Replaces the whole of out, also when the scan fails, so runs from an earlier call can't leak
// into the next check. Indices count from the base given here: page 20 of a range scanned from
// page 16 would come out as 4.
static int scan(uint8_t *base, uint64_t size, Runs *out)
{
    ScanCtx c{base, {}};
    int r = plat_ww_scan(base, size, collect, &c);
    *out = c.runs;
    return r;
}

TEST(PlatformMemory, CommitDecommitAndZeroedPages)
{
    const uint64_t size = 64 << 20;
    uint8_t *p = (uint8_t *)plat_vm_reserve(size);
    ASSERT_NE(p, nullptr);
    // Only pages 1 and 2 of the 64 MiB reservation are committed, and only they may be touched.
    ASSERT_EQ(plat_vm_commit(p + kPage, 2 * kPage), 0);
    memset(p + kPage, 0xAB, 2 * kPage);
    // Success is nonzero here, whereas plat_vm_commit answers 0 for success.
    EXPECT_NE(plat_vm_decommit(p + kPage, 2 * kPage), 0);
    // Decommitted pages must be committed again before they are read. The 0xAB fill makes the zero
    // check below meaningful, since old contents would show up.
    ASSERT_EQ(plat_vm_commit(p + kPage, 2 * kPage), 0);
    for (uint64_t i = 0; i < 2 * kPage; i++)
        ASSERT_EQ(p[kPage + i], 0) << "decommitted memory must read back as zero, byte " << i;
    munmap(p, size);
}

// Whether this kernel offers what write watching is built on: a userfaultfd with
// asynchronous write protection (uapi values, as the platform layer declares them).
static bool kernel_has_async_wp()
{
    // The user-mode-only flag lets unprivileged processes in where the system restricts
    // userfaultfd. Kernels that don't know the flag reject it, hence the second attempt without
    // it.
    int fd = (int)syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY);
    if (fd < 0)
        fd = (int)syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = (1ull << 15) | (1ull << 13); // WP_ASYNC, WP_UNPOPULATED
    // The handshake fails if the kernel lacks a requested feature, so its result alone answers the
    // question.
    bool ok = ioctl(fd, UFFDIO_API, &api) == 0;
    close(fd);
    return ok;
}

TEST(PlatformMemory, WriteWatchingReportsExactlyTheWrittenPages)
{
    const uint64_t pages = 32, size = pages * kPage;
    uint8_t *p = (uint8_t *)plat_vm_reserve(size);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(plat_vm_commit(p, size), 0);
    Runs runs;
    int r = scan(p, size, &runs);
    if (r == -1) {
        // Only a kernel (or privileges) without asynchronous write protection may answer -1:
        // there every later scan must say so too, so that callers keep treating the range
        // as written. Where the kernel has it, -1 is a fault.
        p[0] = 1;
        // The write just before must not change the answer: -1 means that nothing is known, which
        // differs from 0 with an empty list.
        EXPECT_EQ(scan(p, size, &runs), -1);
        munmap(p, size);
        if (getenv("KIV_NO_WW"))
            GTEST_SKIP() << "KIV_NO_WW is set";
        ASSERT_FALSE(kernel_has_async_wp())
            << "this kernel has asynchronous write protection, yet the scan answered -1";
        GTEST_SKIP() << "this kernel has no asynchronous write-protect userfaultfd";
    }
    EXPECT_TRUE(runs.empty()) << "a fresh reservation has no written pages";

    // These writes hit the first byte of page 1, the middle of page 2 and the last byte of page 5,
    // so a page counts wherever in it the write lands.
    p[1 * kPage] = 1;
    p[2 * kPage + 100] = 2;
    p[5 * kPage + kPage - 1] = 3;
    volatile uint8_t sink = p[7 * kPage]; // a read is not a write
    (void)sink;
    // A write by the kernel on our behalf counts as well.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "kernel", 6), 6);
    ASSERT_EQ(read(fds[0], p + 9 * kPage + 8, 6), 6);
    close(fds[0]);
    close(fds[1]);

    ASSERT_EQ(scan(p, size, &runs), 0);
    // Neighbouring pages 1 and 2 join into one run of two. Page 7 is missing because it was only
    // read, and page 9 is there through the read call that filled it.
    Runs want = {{1, 2}, {5, 1}, {9, 1}};
    EXPECT_EQ(runs, want);
    ASSERT_EQ(scan(p, size, &runs), 0);
    EXPECT_TRUE(runs.empty()) << "a scan resets what it reported";

    // A scan of part of the range sees only that part and leaves the rest.
    p[3 * kPage] = 4;
    p[20 * kPage] = 5;
    // Covers pages 16 to 31 and so consumes the write to page 20. The full scan that follows can
    // then report only page 3.
    ASSERT_EQ(scan(p + 16 * kPage, 16 * kPage, &runs), 0);
    ScanCtx c{p, {}};
    ASSERT_EQ(plat_ww_scan(p, size, collect, &c), 0);
    EXPECT_EQ(c.runs, (Runs{{3, 1}}));
    munmap(p, size);
}

TEST(PlatformMemory, WriteWatchingOffAnswersMinusOne)
{
    uint8_t other[64];
    Runs runs;
    EXPECT_EQ(scan(other, sizeof other, &runs), -1) << "memory outside any reservation";

    setenv("KIV_NO_WW", "1", 1);
    // The variable is set only while the range is reserved. The scan comes after it is removed and
    // must still answer -1 for this range.
    uint8_t *p = (uint8_t *)plat_vm_reserve(16 * kPage);
    unsetenv("KIV_NO_WW");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(plat_vm_commit(p, 16 * kPage), 0);
    p[0] = 1;
    EXPECT_EQ(scan(p, 16 * kPage, &runs), -1);
    EXPECT_TRUE(runs.empty());
    munmap(p, 16 * kPage);
}

TEST(PlatformMemory, CommitOutsideAnyMappingFails)
{
    // Address space that is certainly unmapped: a reservation just released.
    uint8_t *p = (uint8_t *)plat_vm_reserve(kPage);
    ASSERT_NE(p, nullptr);
    munmap(p, kPage);
    EXPECT_EQ(plat_vm_commit(p, kPage), -1);
}

TEST(PlatformFiles, MapWholeSizedAndEmptyFiles)
{
    TmpDir d;
    ASSERT_TRUE(put_file(d / "abc", "abcdef"));
    ASSERT_TRUE(put_file(d / "empty", ""));
    PFileMap m{};
    // A successful map hands back exactly the file's bytes, so the comparison below gives the
    // length 6 and relies on no terminator.
    ASSERT_EQ(plat_file_map(&m, (d / "abc").c_str()), 0);
    ASSERT_EQ(m.size, 6u);
    EXPECT_EQ(std::string((const char *)m.data, 6), "abcdef");
    plat_file_unmap(&m);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.size, 0u);

    // Mapping zero bytes is an error in mmap itself, so an empty file needs its own path: success
    // with a null pointer and size 0.
    ASSERT_EQ(plat_file_map(&m, (d / "empty").c_str()), 0);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.size, 0u);

    // A size below the file's length maps just that prefix; 7 bytes of the same 6-byte file are
    // refused in the table below.
    ASSERT_EQ(plat_file_map_sized(&m, (d / "abc").c_str(), 4), 0);
    EXPECT_EQ(m.size, 4u);
    EXPECT_EQ(memcmp(m.data, "abcd", 4), 0);
    plat_file_unmap(&m);

    struct Bad {
        const char *name;
        std::string path;
        int64_t size;
    } bad[] = {
        {"missing file", d / "none", 0},
        {"a folder", d.path, 0},
        {"negative size", d / "abc", -1},
        {"beyond the end", d / "abc", 7},
    };
    for (const Bad &b : bad)
        EXPECT_EQ(plat_file_map_sized(&m, b.path.c_str(), b.size), -1) << b.name;
    EXPECT_EQ(plat_file_map(&m, (d / "none").c_str()), -1);

    // Borrowed bytes are not ours to unmap.
    static const uint8_t bytes[4] = {1, 2, 3, 4};
    PFileMap b{bytes, 4, 1};
    // Unmapping still clears the data pointer of a borrowed map, while the bytes behind it stay
    // readable.
    plat_file_unmap(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(bytes[0], 1);
}

TEST(PlatformFiles, ShareAndPositionedReads)
{
    TmpDir d;
    ASSERT_TRUE(put_file(d / "f", "0123456789"));
    int fd;
    const uint8_t *data;
    ASSERT_EQ(plat_file_share((d / "f").c_str(), 4, &fd, &data), 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(memcmp(data, "0123", 4), 0);
    plat_file_unshare(fd, data, 4);
    EXPECT_EQ(plat_file_share((d / "none").c_str(), 4, &fd, &data), -1);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(plat_file_share((d / "f").c_str(), 11, &fd, &data), -1)
        << "more bytes than the file has";
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(data, nullptr);
    // Success with null data is valid here, so callers must judge by the return value. The
    // descriptor still has to be given back through plat_file_unshare.
    ASSERT_EQ(plat_file_share((d / "f").c_str(), 0, &fd, &data), 0) << "size 0 maps nothing";
    EXPECT_EQ(data, nullptr);
    plat_file_unshare(fd, data, 0);

    FILE *f = fopen((d / "f").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    // The arguments are length, then offset: 3 bytes from offset 5 give 567. Asking for 16 from
    // offset 8 of this 10-byte file gives 2, and starting past the end gives 0 instead of an
    // error.
    EXPECT_EQ(plat_pread(f, buf, 3, 5), 3);
    EXPECT_EQ(std::string(buf, 3), "567");
    EXPECT_EQ(ftell(f), 0) << "a positioned read does not move the stream";
    EXPECT_EQ(plat_pread(f, buf, 16, 8), 2) << "short at the end";
    EXPECT_EQ(plat_pread(f, buf, 4, 100), 0);
    fclose(f);

    EXPECT_EQ(plat_file_size((d / "f").c_str()), 10u);
    EXPECT_EQ(plat_file_size((d / "none").c_str()), 0u);
    EXPECT_EQ(plat_is_dir(d.path.c_str()), 1);
    EXPECT_EQ(plat_is_dir((d / "f").c_str()), 0);
    EXPECT_EQ(plat_mkdir((d / "sub").c_str()), 0);
    EXPECT_EQ(plat_is_dir((d / "sub").c_str()), 1);
    EXPECT_EQ(plat_mkdir((d / "sub").c_str()), -1) << "it exists";
}

TEST(PlatformFiles, ListingHasEveryEntryButDotAndDotDot)
{
    TmpDir d;
    ASSERT_TRUE(put_file(d / "a.txt", "12345"));
    ASSERT_TRUE(put_file(d / ".hidden", ""));
    ASSERT_EQ(mkdir((d / "sub").c_str(), 0777), 0);
    // The target is relative to the link's own folder. The link is expected to be listed as a
    // folder, so the listing reports what a link points to.
    ASSERT_EQ(symlink("sub", (d / "link").c_str()), 0);
    PDir dir;
    ASSERT_EQ(plat_dir_open(&dir, d.path.c_str()), 0);
    std::map<std::string, std::pair<int, uint64_t>> seen;
    while (plat_dir_next(&dir))
        seen[dir.name] = {dir.is_dir, dir.size};
    plat_dir_close(&dir);
    std::map<std::string, std::pair<int, uint64_t>> want = {
        {"a.txt", {0, 5}}, {".hidden", {0, 0}}, {"sub", {1, 0}}, {"link", {1, 0}}};
    EXPECT_EQ(seen, want);

    EXPECT_EQ(plat_dir_open(&dir, (d / "none").c_str()), -1);
    std::string longpath(1200, 'x');
    EXPECT_EQ(plat_dir_open(&dir, longpath.c_str()), -1);
}

// Sorted, because directory order is unspecified and the callers compare with literal lists. A
// folder that can't be opened gives an empty list.
static std::vector<std::string> names_in(const std::string &folder)
{
    std::vector<std::string> v;
    PDir dir;
    if (plat_dir_open(&dir, folder.c_str()) != 0)
        return v;
    while (plat_dir_next(&dir))
        v.push_back(dir.name);
    plat_dir_close(&dir);
    std::sort(v.begin(), v.end());
    return v;
}

TEST(PlatformFiles, ReplaceMovesInOneStepOrLeavesNoTemporaryFile)
{
    TmpDir d;
    ASSERT_TRUE(put_file(d / "target", "old"));
    ASSERT_TRUE(put_file(d / "target.tmp", "new"));
    ASSERT_EQ(plat_replace_file((d / "target.tmp").c_str(), (d / "target").c_str()), 0);
    EXPECT_EQ(get_file(d / "target"), "new");
    EXPECT_EQ(names_in(d.path), std::vector<std::string>{"target"});

    // A target that cannot be replaced (a folder with something in it): the temporary
    // file goes, the target stays as it was.
    ASSERT_EQ(mkdir((d / "folder").c_str(), 0777), 0);
    ASSERT_TRUE(put_file(d / "folder/inside", "keep"));
    ASSERT_TRUE(put_file(d / "folder.tmp", "new"));
    EXPECT_EQ(plat_replace_file((d / "folder.tmp").c_str(), (d / "folder").c_str()), -1);
    EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"folder", "target"}));
    EXPECT_EQ(get_file(d / "folder/inside"), "keep");

    // A missing source must fail before the target is touched, so the content from the first
    // replace remains.
    EXPECT_EQ(plat_replace_file((d / "missing.tmp").c_str(), (d / "target").c_str()), -1);
    EXPECT_EQ(get_file(d / "target"), "new");
}

TEST(PlatformMisc, TextInputHasNoWindowHere)
{
    char out[16] = "untouched";
    EXPECT_EQ(plat_text_input(out, sizeof out, "x"), -1);
}

TEST(PlatformDeath, ExitNowFlushesStreamsAndUsesTheCode)
{
    TmpDir d;
    std::string path = d / "out";
    // The child never closes the stream, so the text is still in the stdio buffer when
    // plat_exit_now runs and reaches the file only if that call flushes it.
    EXPECT_EXIT(
        {
            FILE *f = fopen(path.c_str(), "w");
            fputs("buffered", f);
            plat_exit_now(3);
        },
        testing::ExitedWithCode(3), "");
    EXPECT_EQ(get_file(path), "buffered");
}

static volatile int g_keep_going = 1;
// Volatile, so the compiler can't see the address and reason the faulting write away. The value 16
// is the 0x10 expected in the crash report.
static volatile uintptr_t g_bad_address = 16;

// Each level holds at least 1 KiB of stack. Reading pad after the recursive call keeps the frame
// alive and rules out a tail call, and the volatile flag hides that the recursion has no end.
static int deep(int n)
{
    volatile char pad[1024];
    pad[0] = (char)n;
    return g_keep_going ? deep(n + 1) + pad[0] : 0;
}

TEST(PlatformDeath, CrashHandlersReportAndTheProcessEndsByTheSignal)
{
    // KilledBySignal requires that the handler, once it has reported, lets the process die by the
    // original signal; leaving with an exit code would fail.
    EXPECT_EXIT(
        {
            plat_install_crash_handler();
            *(volatile int *)g_bad_address = 1;
        },
        testing::KilledBySignal(SIGSEGV),
        "\\*\\*\\* Shutdown: SIGSEGV \\(signal 11\\) at 0x[0-9a-f]+, address 0x10 \\*\\*\\*");
    // Sent by kill, the signal carries the sender's pid where a fault has its address: no
    // address is shown.
    for (int sig : {SIGSEGV, SIGBUS}) {
        // The pattern goes straight from the code address to the closing stars, so a report that
        // added an address part would not match.
        EXPECT_EXIT(
            {
                plat_install_crash_handler();
                kill(getpid(), sig);
            },
            testing::KilledBySignal(sig), "\\(signal [0-9]+\\) at 0x[0-9a-f]+ \\*\\*\\*")
            << sig;
    }
    EXPECT_EXIT(
        {
            plat_install_crash_handler();
            abort();
        },
        testing::KilledBySignal(SIGABRT),
        "\\*\\*\\* Shutdown: abort\\(\\) \\(signal 6\\), probably the video driver or out of "
        "memory \\*\\*\\*");
    // A normal exit with the handler installed also leaves a line on standard error, and the exit
    // code must stay 0.
    EXPECT_EXIT(
        {
            plat_install_crash_handler();
            exit(0);
        },
        testing::ExitedWithCode(0), "program shutdown");
}

TEST(PlatformDeath, CrashReportAlsoReachesTheLogFile)
{
    TmpDir d;
    std::string log = d / "Game.log";
    // The log file is chosen after the handler is installed, so the handler has to find it at
    // crash time. Both the earlier line and the report must be on disk although the child dies
    // without closing anything.
    EXPECT_EXIT(
        {
            plat_install_crash_handler();
            log_set_file(log.c_str());
            logf_(1, "running\n");
            *(volatile int *)g_bad_address = 1;
        },
        testing::KilledBySignal(SIGSEGV), "Shutdown");
    std::string text = get_file(log);
    EXPECT_NE(text.find("] running\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n*** Shutdown: SIGSEGV (signal 11)"), std::string::npos) << text;
}

static void fault_now(void *)
{
    *(volatile int *)g_bad_address = 1;
}

// The pipe's read end arrives packed in the pointer argument. The half-second pause keeps the pipe
// full while both threads fault; after that the loop reads until the process ends.
static void drain_later(void *arg)
{
    plat_sleep_ns(500000000);
    char buf[4096];
    while (read((int)(intptr_t)arg, buf, sizeof buf) > 0) {
    }
}

TEST(PlatformDeath, ASecondCrashWaitsForTheFirstReport)
{
    // Standard error is a full pipe that is drained only later, so the first thread is
    // still writing its report when the main thread faults too.
    TmpDir d;
    std::string log = d / "Game.log";
    // The pipe is filled in non-blocking mode so that the loop stops when it is full, then set
    // back to blocking so that writes to standard error wait. The first fault comes at about 0 ms,
    // the second at 100 ms and the draining at 500 ms. If the second crash ended the process at
    // once, the first report could be cut off.
    EXPECT_EXIT(
        {
            plat_install_crash_handler();
            log_set_file(log.c_str());
            logf_(1, "running\n");
            int p[2];
            if (pipe(p) != 0)
                _exit(90);
            fcntl(p[1], F_SETFL, O_NONBLOCK);
            char fill[4096] = {};
            while (write(p[1], fill, sizeof fill) > 0) {
            }
            fcntl(p[1], F_SETFL, 0);
            dup2(p[1], 2);
            plat_thread(drain_later, (void *)(intptr_t)p[0], 0);
            plat_thread(fault_now, nullptr, 0);
            plat_sleep_ns(100000000);
            fault_now(nullptr);
        },
        testing::KilledBySignal(SIGSEGV), "");
    std::string text = get_file(log);
    EXPECT_NE(text.find("\n*** Shutdown: SIGSEGV (signal 11)"), std::string::npos) << text;
}

// With a 256 KiB stack and at least 1 KiB per call, deep overflows within 256 levels. The main
// thread's 10-second sleep only keeps the process alive until then.
TEST(PlatformDeath, StackOverflowOnAPlatformThreadIsStillReported)
{
    // The handler runs on the thread's alternate stack; without it the overflow would end
    // the process with no word.
    EXPECT_EXIT(
        {
            plat_install_crash_handler();
            plat_thread([](void *) { deep(0); }, nullptr, 256 * 1024);
            plat_sleep_ns(10000000000ll);
        },
        testing::KilledBySignal(SIGSEGV), "\\*\\*\\* Shutdown: SIGSEGV");
}
