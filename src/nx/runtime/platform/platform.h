// The host platform layer: every use of the operating system outside the front end goes
// through these plain functions (plat_, pm_, pc_). This host is Linux; the layer is POSIX.
//
// Invariants:
// - A zero-filled PMutex or PCond is a valid, unlocked object (globals need no init call).
// - Functions answer 0 for success and -1 for failure unless said otherwise.
// - Paths are UTF-8.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// One exclusive, non-recursive lock.
struct PMutex {
    pthread_mutex_t m;
};
// One condition variable that works with a PMutex; time-outs are measured on
// CLOCK_MONOTONIC (pthread_cond_clockwait), so a zero-filled object is valid.
struct PCond {
    pthread_cond_t c;
};

struct PFileMap {
    const uint8_t *data; // read-only bytes, or null for an empty file
    uint64_t size;
    int borrowed; // set: unmapping leaves the bytes alone
};

struct PDir {
    void *handle; // the DIR* of the listing
    int first;
    char name[512];
    int is_dir;
    uint64_t size;
    char path[1100]; // the folder being listed, for stat of entries
};

// Locks and condition variables.
void pm_init(PMutex *m);
void pm_destroy(PMutex *m);
void pm_lock(PMutex *m);
void pm_unlock(PMutex *m);
int pm_trylock(PMutex *m); // 1 when taken

void pc_init(PCond *c);
void pc_signal(PCond *c);
void pc_broadcast(PCond *c);
// Waits at most ns nanoseconds, rounded up to whole milliseconds (negative: no limit).
// Answers 1 on time-out, else 0. Spurious wake-ups happen; callers loop on their condition.
int pc_wait(PCond *c, PMutex *m, int64_t ns);

// Threads and time.
typedef void (*PThreadFn)(void *arg);
int plat_thread(PThreadFn fn, void *arg, size_t stack_bytes);
// Called first in every thread plat_thread makes, when set (the profiler registers the
// threads through it while the setting `profile` is on).
extern void (*g_plat_thread_hook)(void);
[[noreturn]] void plat_thread_exit(void);
[[noreturn]] void plat_exit_now(int code);
void plat_sleep_ns(int64_t ns);
void plat_yield(void);
uint64_t plat_ns(void);
int64_t plat_unix_time(void);
int32_t plat_tz_offset(void);

// Virtual memory.
void *plat_vm_reserve(uint64_t size);
int plat_vm_commit(void *addr, uint64_t size);
int plat_vm_decommit(void *addr, uint64_t size); // non-zero on success
// Reports each run of written pages of [base, base + size) as (address, bytes) and resets
// them to unwritten. -1 when the reservation has no write watching or a scan failed: the
// caller must then treat the whole range as written.
typedef void (*PWwFn)(void *ctx, uint8_t *addr, uint64_t bytes);
int plat_ww_scan(void *base, uint64_t size, PWwFn fn, void *ctx);

// Files and folders.
// Opens a file for reading without ever blocking: only a regular file of at most max bytes.
// Answers the descriptor (close-on-exec, size in *size), or -1 with errno: EINVAL for a FIFO,
// device or socket, EISDIR for a folder, EFBIG when larger than max, else the system's.
int plat_open_read(const char *path, uint64_t max, uint64_t *size);
// write(2) until all of data is written (EINTR retried); 0 or -1. Async-signal-safe, for
// the crash handlers too.
int plat_write_all(int fd, const void *data, size_t size);
// What a refusal of plat_open_read means, for a message "PATH <text>".
const char *plat_open_refusal(int err);
int plat_file_map(PFileMap *map, const char *path);
int plat_file_map_sized(PFileMap *map, const char *path, int64_t size);
void plat_file_unmap(PFileMap *map);
int plat_file_share(const char *path, uint64_t size, int *fd_out, const uint8_t **data_out);
void plat_file_unshare(int fd, const uint8_t *data, uint64_t size);
int64_t plat_pread(FILE *stream, void *buf, uint64_t size, uint64_t offset);
uint64_t plat_file_size(const char *path);
int plat_is_dir(const char *path);
int plat_mkdir(const char *path);
int plat_dir_open(PDir *dir, const char *path);
int plat_dir_next(PDir *dir); // 1 with the next entry, 0 at the end; never "." or ".."
void plat_dir_close(PDir *dir);
// Moves the temporary file over the target in one step, after syncing both the file and
// its folder. On failure the temporary file is removed.
int plat_replace_file(const char *tmp, const char *target);

// Dynamic loading of the code module (a PE32+ image, loaded by our own loader).
void *plat_dl_open(const char *path);
void *plat_dl_sym(void *lib, const char *name);
const char *plat_dl_error(void);

// Crash handlers, installed once at start-up.
void plat_install_crash_handler(void);
// The runtime's crash report, called from the fault handler on the crashed thread (pc,
// accessed address when has_addr, signal number); it must be async-signal-safe and must
// not return. Null: the handler writes a short report and ends by the signal.
extern void (*g_plat_crash_report)(uintptr_t pc, uintptr_t addr, int has_addr, int code);
// SIGINT and SIGTERM: the first is recorded for plat_quit_signal, a second one ends the
// process at once by that signal.
void plat_install_quit_handler(void);
// The signal that asked the run to end, or 0.
int plat_quit_signal(void);

// Text entry: no window on this host, answers -1.
int plat_text_input(char *out, size_t capacity, const char *initial);
