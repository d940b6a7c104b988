// The setup worker's helpers (see launcher_setup.h): the process runner, copies that keep
// what exists, the RomFS image check, the add-on import and the main executable's check.
//
// Everything here runs on the setup worker thread. Nothing trusts the files it reads:
// sizes and offsets are checked in 64-bit arithmetic before use, links are never followed
// (a link where a file or folder is expected fails the step), and new files are created
// exclusively so that nothing already there is overwritten.
#include "nx/runtime/launcher_setup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "nx/hle/filesystem/fs.h"
#include "nx/runtime/launcher_security.h"

// Runs the setup's external tools, copies files and folders, installs add-on images and checks the
// main executable, with 0 meaning failure throughout. The steps that take a Setup share its cancel
// state, and the copying and packing steps also publish byte counts through store_progress.
// copy_progress is the common base: preserve_tree calls it for each regular file, and the add-on
// import uses it for ready-made images. The import builds each image under a pending name, checks
// it with valid_romfs_image and only then renames it. launcher_prepare_main takes no Setup, so it
// neither reports progress nor can be cancelled midway.
extern char **environ;

namespace {

constexpr size_t COMMAND_LIMIT = 32764;
// 64 MiB, applied both to the whole input file and to each segment's unpacked length, which keeps
// the int casts for LZ4 in range.
constexpr uint64_t MAIN_LIMIT = 0x4000000;

// The two stores are separate and relaxed, so a reader on another thread may briefly pair a new
// count with an old total.
void store_progress(Setup *s, uint64_t done, uint64_t total)
{
    __atomic_store_n(&s->bytes_done, done, __ATOMIC_RELAXED);
    __atomic_store_n(&s->bytes_total, total, __ATOMIC_RELAXED);
}

// The length the arguments take as one quoted command line, as the setup's tools have
// always been given them; the limit keeps every start the same wherever the setup runs.
bool command_fits(const char *const *argv)
{
    size_t n = 0;
    for (int i = 0; argv[i]; i++) {
        // Two quotes for every argument and a separating space before all but the first: "a" then
        // "b c" count 3 + 6 = 9.
        n += (i ? 1 : 0) + 2;
        size_t slashes = 0;
        for (const char *p = argv[i]; *p; p++) {
            if (*p == '\\') {
                slashes++;
                continue;
            }
            // Backslashes count double only when a quote follows, and the quote needs one more to
            // escape it: one backslash and a quote take 1 * 2 + 2 = 4 characters.
            n += *p == '"' ? slashes * 2 + 2 : slashes + 1;
            slashes = 0;
            if (n >= COMMAND_LIMIT)
                return false;
        }
        n += slashes * 2;
        if (n >= COMMAND_LIMIT)
            return false;
    }
    return true;
}

void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

bool is_folder(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads exactly 16 characters and leaves the length check to the caller. A shorter string stops at
// its terminating zero, which is no hex digit, and value is written only on success.
bool is_hex16(const char *name, uint64_t *value)
{
    uint64_t v = 0;
    for (int i = 0; i < 16; i++) {
        char c = name[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0)
            return false;
        v = v << 4 | (uint64_t)d;
    }
    *value = v;
    return true;
}

// The names of a folder's entries, sorted so that every run handles them in one order;
// false when the folder cannot be read to its end.
bool list_names(const char *path, std::vector<std::string> *names)
{
    DIR *d = opendir(path);
    if (!d)
        return false;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after each entry because push_back may change it.
    errno = 0;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names->push_back(e->d_name);
        errno = 0;
    }
    bool ok = errno == 0;
    closedir(d);
    std::sort(names->begin(), names->end());
    return ok;
}

bool read_whole(const char *path, uint64_t limit, std::vector<uint8_t> *out)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st;
    // The limit is tested before the resize, so an oversized file never causes an allocation of
    // its size.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size <= limit;
    if (ok) {
        out->resize((size_t)st.st_size);
        size_t got = 0;
        while (got < out->size()) {
            ssize_t r = read(fd, out->data() + got, out->size() - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        ok = got == out->size();
        // A file that grew while read is not the one that was measured.
        char extra;
        ok = ok && read(fd, &extra, 1) == 0;
    }
    close(fd);
    return ok;
}

// Little-endian, built from the highest byte down, so p needs no alignment: 50 00 00 00 00 00 00
// 00 (hex) gives 80.
uint64_t rd64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

uint32_t rd32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

} // namespace

// Returns 1 only when the child exits by itself with status 0 and no cancel has been requested.
// argv[0] is used as a path, without a PATH search.
int run(Setup *s, const char *const *argv)
{
    if (!argv || !argv[0] || !command_fits(argv))
        return 0;
    int log = open(s->log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log < 0)
        return 0;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The duplicates on 1 and 2 do not inherit close-on-exec, so the child keeps its output while
    // the log descriptor itself closes at exec.
    posix_spawn_file_actions_adddup2(&fa, log, 1);
    posix_spawn_file_actions_adddup2(&fa, log, 2);
    posix_spawn_file_actions_addchdir_np(&fa, s->base.c_str());
    // The child leads a group of its own, so that cancelling ends whatever it started too.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive exec, so the child gets an empty mask and default
    // handling for the four signals below, whatever this process has set.
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, hence strerror(e) below.
    int e = posix_spawn(&pid, argv[0], &fa, &attr, (char *const *)argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (e != 0) {
        dprintf(log, "setup: cannot start %s: %s\n", argv[0], strerror(e));
        close(log);
        return 0;
    }
    close(log);
    int status = 0;
    bool exited = false;
    while (!exited) {
        // Checked before every poll, so a cancel is noticed after about 100 ms at most. The
        // negative pid addresses the group, whose id equals the child's pid.
        if (setup_cancelled(s)) {
            kill(-pid, SIGKILL);
            break;
        }
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            exited = true;
        else if (r < 0 && errno != EINTR)
            break;
        else
            sleep_ms(100);
    }
    // Whatever the child left running in its group ends with it.
    kill(-pid, SIGKILL);
    // A killed child must still be reaped or it stays a zombie. The group was killed just above,
    // so this blocking wait is expected to be short.
    if (!exited) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        status = -1;
    }
    return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !setup_cancelled(s);
}

// The target must not exist yet. Since O_EXCL makes this call its creator, the unlink on failure
// can only remove a file begun here.
int copy_progress(Setup *s, const char *source, const char *target)
{
    int in = open(source, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return 0;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return 0;
    }
    // Keeps the source's permission bits, subject to the umask, and drops set-id bits: 04755
    // becomes 0755. A source with no permission bits gets 0644.
    int out = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                   st.st_mode & 0777 ? st.st_mode & 0777 : 0644);
    if (out < 0) {
        close(in);
        return 0;
    }
    const size_t chunk = 1 << 20;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[chunk]);
    uint64_t total = (uint64_t)st.st_size, done = 0;
    bool ok = buf != nullptr;
    store_progress(s, 0, total);
    while (ok) {
        if (setup_cancelled(s)) {
            ok = false;
            break;
        }
        ssize_t r = read(in, buf.get(), chunk);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            ok = false;
        if (r <= 0)
            break;
        // write may accept fewer bytes than offered, so the loop goes on from w until the whole
        // block is out.
        for (ssize_t w = 0; ok && w < r;) {
            ssize_t n = write(out, buf.get() + w, (size_t)(r - w));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ok = false;
            else
                w += n;
        }
        done += (uint64_t)r;
        store_progress(s, done, total);
    }
    close(in);
    // close can report a delayed write error, so its result decides too whether the copy stands.
    if (close(out) != 0)
        ok = false;
    if (!ok)
        unlink(target);
    return ok;
}

void pack_progress(uint64_t done, uint64_t total, void *setup)
{
    store_progress((Setup *)setup, done, total);
}

// Merges into folders that exist, but a file already at the target stops the walk with 0. What was
// copied before a failure stays, and progress restarts with each file.
int preserve_tree(Setup *s, const char *source, const char *target)
{
    struct stat st;
    // A source that does not exist leaves nothing to keep and counts as success.
    if (lstat(source, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    if (S_ISLNK(st.st_mode) || setup_cancelled(s))
        return 0;
    if (S_ISREG(st.st_mode))
        return copy_progress(s, source, target);
    if (!S_ISDIR(st.st_mode))
        return 0;
    if (mkdir(target, 0755) != 0 && !(errno == EEXIST && is_folder(target)))
        return 0;
    std::vector<std::string> names;
    if (!list_names(source, &names))
        return 0;
    for (const std::string &n : names) {
        std::string from = std::string(source) + "/" + n, to = std::string(target) + "/" + n;
        if (from.size() >= 32766 || to.size() >= 32766)
            return 0;
        if (!preserve_tree(s, from.c_str(), to.c_str()))
            return 0;
    }
    return 1;
}

// Checks the 80-byte header only: its own size at 0, four offset and length pairs from 8 to 71,
// and a last offset at 72. The contents of the tables are not examined.
int valid_romfs_image(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    uint8_t h[80];
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 80 &&
              pread(fd, h, sizeof h, 0) == (ssize_t)sizeof h;
    close(fd);
    if (!ok)
        return 0;
    uint64_t size = (uint64_t)st.st_size;
    if (rd64(h) != 80 || rd64(h + 72) > size)
        return 0;
    for (int t = 0; t < 4; t++) {
        uint64_t off = rd64(h + 8 + t * 16), len = rd64(h + 16 + t * 16);
        // Subtracting avoids the wrap that off + len could have: with size 1000, off 900 and len
        // 200, 200 > 100 is refused.
        if (off > size || len > size - off)
            return 0;
    }
    return 1;
}

int import_extracted_dlcs(Setup *s, const char *destination)
{
    const char *folder = s->dlc_folder.c_str();
    if (!is_folder(folder) || s->dlc_folder.size() >= 32468)
        return 0;
    if (mkdir(destination, 0755) != 0 && !(errno == EEXIST && is_folder(destination)))
        return 0;
    std::vector<std::string> names;
    // An incomplete listing does not stop the loop: the names that were read are still installed,
    // but the final result is 0.
    bool listed = list_names(folder, &names);
    int installed = 0;
    for (const std::string &n : names) {
        std::string source = s->dlc_folder + "/" + n;
        struct stat st;
        if (setup_cancelled(s) || lstat(source.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            return 0;
        bool dir = S_ISDIR(st.st_mode);
        // 16 hex digits plus the 6 characters of the suffix make 22.
        bool image = S_ISREG(st.st_mode) && n.size() == 22 && !strcasecmp(n.c_str() + 16, ".romfs");
        // Names of another shape are skipped, while one of the right shape with a bad or foreign
        // id fails the whole import.
        if (!(dir && n.size() == 16) && !image)
            continue;
        uint64_t id;
        // The low 12 bits are free, so ids that differ from the base only in their last three hex
        // digits are accepted.
        if (!is_hex16(n.c_str(), &id) || id >> 12 != TROQ_TARGET_ADDON_BASE >> 12)
            return 0;
        char leaf[32];
        // The id is printed again in lower case, so the target name does not depend on the
        // source's spelling. A folder X and an image X.romfs share one target, and the image,
        // sorted later, is the one that remains.
        snprintf(leaf, sizeof leaf, "/%016llx", (unsigned long long)id);
        std::string target = std::string(destination) + leaf + ".romfs";
        std::string pending = std::string(destination) + leaf + ".incoming";
        struct stat pst;
        // Anything already under the pending name fails the import, so the unlink further down
        // only meets what this run wrote.
        if (lstat(pending.c_str(), &pst) == 0)
            return 0;
        bool ok;
        if (dir) {
            source += "/romfs";
            ok = is_folder(source.c_str()) &&
                 fs_pack_romfs_directory(source.c_str(), pending.c_str(), &s->cancel, pack_progress,
                                         s) == 0;
        } else {
            ok = valid_romfs_image(source.c_str()) &&
                 copy_progress(s, source.c_str(), pending.c_str());
        }
        if (ok && valid_romfs_image(pending.c_str())) {
            // The data is flushed before the rename, so the final name does not appear ahead of
            // the contents it stands for.
            int fd = open(pending.c_str(), O_RDONLY | O_CLOEXEC);
            ok = fd >= 0 && fsync(fd) == 0;
            if (fd >= 0)
                close(fd);
            ok = ok && rename(pending.c_str(), target.c_str()) == 0;
        } else {
            ok = false;
        }
        if (!ok) {
            unlink(pending.c_str());
            return 0;
        }
        installed++;
    }
    return listed && installed > 0;
}

// Returns 2 on success. Segments are unpacked only to check them, and the output is a
// byte-for-byte copy of the input, still compressed where it was.
int launcher_prepare_main(const char *input, const char *output)
{
    std::vector<uint8_t> f;
    // The 256-byte minimum covers every fixed header read below: the last hash ends at 160 + 2 *
    // 32 + 32 = 256.
    if (!read_whole(input, MAIN_LIMIT, &f) || f.size() < 256 || rd32(f.data()) != 0x304F534E)
        return 0;
    uint64_t size = f.size();
    uint32_t flags = rd32(&f[12]);
    std::vector<uint8_t> plain;
    for (int i = 0; i < 3; i++) {
        uint64_t off = rd32(&f[16 + i * 16]), len = rd32(&f[24 + i * 16]);
        uint64_t packed = rd32(&f[96 + i * 4]);
        // Bits 0 to 2 mark compressed segments and bits 3 to 5 those with a hash to compare: flags
        // 9 means segment 0 is both and the others neither.
        bool compressed = flags >> i & 1, checked = flags >> (i + 3) & 1;
        if (len < 1 || len > MAIN_LIMIT)
            return 0;
        uint64_t stored = compressed ? packed : len;
        if (off > size || stored > size - off)
            return 0;
        const uint8_t *bytes = f.data() + off;
        if (compressed) {
            plain.resize((size_t)len);
            int n = LZ4_decompress_safe((const char *)bytes, (char *)plain.data(), (int)stored,
                                        (int)len);
            // The unpacked size must match the header exactly, since the hash below reads len
            // bytes.
            if (n < 0 || (uint64_t)n != len)
                return 0;
            bytes = plain.data();
        }
        uint8_t hash[32];
        unsigned hlen = 0;
        if (!EVP_Digest(bytes, (size_t)len, hash, &hlen, EVP_sha256(), nullptr) || hlen != 32)
            return 0;
        // The stored hash covers the unpacked bytes, so it can only be compared after
        // decompression.
        if (checked && memcmp(hash, &f[160 + i * 32], 32) != 0)
            return 0;
    }
    int fd = open(output, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return 0;
    size_t w = 0;
    while (w < f.size()) {
        ssize_t n = write(fd, f.data() + w, f.size() - w);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        w += (size_t)n;
    }
    // close stands first so that the descriptor is released after a short write too.
    return close(fd) == 0 && w == f.size() ? 2 : 0;
}
