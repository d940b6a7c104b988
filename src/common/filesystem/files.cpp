// File and folder helpers over the platform layer and POSIX.
//
// Invariants:
// - Whole-file writes (kiv_write_file, kiv_write_changed, kiv_copy_file) go through
//   kiv_write_file_atomic's temporary file "<target>.tmp-<pid>-<n>" in the target's
//   folder, so a reader never sees half a file and a failed write keeps the old one. An
//   existing target keeps its permission bits; a target that is a link keeps the link and
//   the file it names is replaced.
// - No helper leaves a partial result behind on failure (lists are freed, temporary
//   files and folders removed).
#include "common/filesystem/files.h"

#include <algorithm>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/utilities/alloc.h"
#include "common/utilities/log.h"
#include "nx/runtime/platform/platform.h"

int kiv_is_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int kiv_is_dir(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The path without trailing separators (a root keeps its own): a name ending in '/' makes
// lstat follow a link, so link checks look at the name without them.
static std::string link_name(const char *path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

int kiv_is_link(const char *path)
{
    struct stat st;
    return lstat(link_name(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

int kiv_path_exists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

int kiv_mkdirs(const char *path)
{
    if (!path || !*path)
        return 1;
    if (kiv_is_dir(path))
        return 0;
    std::string p = path;
    for (size_t i = 1; i <= p.size(); i++) {
        if (i < p.size() && p[i] != '/')
            continue;
        std::string part = p.substr(0, i);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            return 1;
    }
    return kiv_is_dir(path) ? 0 : 1;
}

int kiv_list_dir(const char *path, char ***names, size_t *count)
{
    *names = nullptr;
    *count = 0;
    PDir d;
    if (plat_dir_open(&d, path) != 0)
        return 1;
    std::vector<char *> v;
    while (plat_dir_next(&d))
        v.push_back(kiv_strdup(d.name));
    plat_dir_close(&d);
    std::sort(v.begin(), v.end(), [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    char **out = (char **)kiv_alloc(v.size() * sizeof(char *));
    std::copy(v.begin(), v.end(), out);
    *names = out;
    *count = v.size();
    return 0;
}

void kiv_free_strings(char **names, size_t count)
{
    if (!names)
        return;
    for (size_t i = 0; i < count; i++)
        free(names[i]);
    free(names);
}

int kiv_remove_tree(const char *path_in)
{
    std::string name = link_name(path_in);
    const char *path = name.c_str();
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : 1;
    if (!S_ISDIR(st.st_mode))
        return unlink(path) == 0 ? 0 : 1;
    char **names;
    size_t n;
    if (kiv_list_dir(path, &names, &n) != 0)
        return 1;
    int bad = 0;
    for (size_t i = 0; i < n && !bad; i++) {
        char *child = kiv_path_join(path, names[i]);
        bad = kiv_remove_tree(child);
        free(child);
    }
    kiv_free_strings(names, n);
    if (bad)
        return 1;
    return rmdir(path) == 0 ? 0 : 1;
}

char *kiv_read_file(const char *path, size_t *size)
{
    if (size)
        *size = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    // Files whose size the system cannot tell (those under /proc) are read to the end.
    size_t cap = st.st_size > 0 ? (size_t)st.st_size + 1 : 4096;
    size_t n = 0;
    char *buf = (char *)kiv_alloc(cap + 1);
    for (;;) {
        if (n == cap) {
            cap *= 2;
            buf = (char *)kiv_realloc(buf, cap + 1);
        }
        ssize_t r = read(fd, buf + n, cap - n);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            free(buf);
            close(fd);
            return nullptr;
        }
        if (r == 0)
            break;
        n += (size_t)r;
    }
    close(fd);
    buf[n] = 0;
    if (size)
        *size = n;
    return buf;
}

static int write_all(int fd, const void *data, size_t size)
{
    const uint8_t *p = (const uint8_t *)data;
    while (size > 0) {
        ssize_t w = write(fd, p, size);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        p += w;
        size -= (size_t)w;
    }
    return 0;
}

// The file a write to path lands in: the link's target when path is a link.
static std::string write_target(const char *path)
{
    if (kiv_is_link(path)) {
        char *r = realpath(path, nullptr);
        if (r) {
            std::string s = r;
            free(r);
            return s;
        }
    }
    return path;
}

static std::atomic<unsigned> g_tmp_serial; // makes temporary names unique between threads

// Writes a new temporary file beside target with the given bytes; mode < 0 keeps the
// target's bits (or the default for a new file). Answers its name, empty on failure.
static std::string write_temp(const std::string &target, const void *data, size_t size, int mode)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string tmp =
            target + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(g_tmp_serial++);
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return {};
        }
        struct stat st;
        if (mode < 0 && stat(target.c_str(), &st) == 0)
            mode = (int)(st.st_mode & 07777);
        int bad = write_all(fd, data, size);
        if (!bad && mode >= 0)
            bad = fchmod(fd, (mode_t)mode) != 0;
        if (close(fd) != 0)
            bad = 1;
        if (bad) {
            unlink(tmp.c_str());
            return {};
        }
        return tmp;
    }
    return {};
}

static int replace_with(const char *path, const void *data, size_t size, int mode)
{
    std::string target = write_target(path);
    std::string tmp = write_temp(target, data, size, mode);
    if (tmp.empty())
        return 1;
    return plat_replace_file(tmp.c_str(), target.c_str()) == 0 ? 0 : 1;
}

int kiv_write_file_atomic(const char *path, const void *data, size_t size)
{
    return replace_with(path, data, size, -1);
}

int kiv_write_file(const char *path, const void *data, size_t size)
{
    return replace_with(path, data, size, -1);
}

int kiv_write_changed(const char *path, const void *data, size_t size)
{
    size_t n;
    char *old = kiv_read_file(path, &n);
    bool same = old && n == size && memcmp(old, data, size) == 0;
    free(old);
    return same ? 0 : replace_with(path, data, size, -1);
}

// 1 when both files hold the same bytes, compared in 64 KiB pieces.
static int same_content(int a, int b)
{
    static const size_t piece = 64 * 1024;
    std::vector<uint8_t> x(piece), y(piece);
    for (;;) {
        ssize_t n = read(a, x.data(), piece);
        if (n < 0)
            return 0;
        size_t got = 0;
        while (got < (size_t)n) {
            ssize_t m = read(b, y.data() + got, (size_t)n - got);
            if (m <= 0)
                return 0;
            got += (size_t)m;
        }
        if (memcmp(x.data(), y.data(), (size_t)n) != 0)
            return 0;
        if (n == 0) {
            uint8_t c;
            return read(b, &c, 1) == 0;
        }
    }
}

int kiv_copy_file(const char *source, const char *target)
{
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return 1;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return 1;
    }
    struct stat ts;
    if (stat(target, &ts) == 0 && S_ISREG(ts.st_mode) && ts.st_size == st.st_size) {
        int old = open(target, O_RDONLY | O_CLOEXEC);
        int same = old >= 0 && same_content(in, old);
        if (old >= 0)
            close(old);
        if (same) {
            close(in);
            return 0;
        }
        lseek(in, 0, SEEK_SET);
    }
    // The copy is built under a temporary name so the target never holds half of it.
    std::string dest = write_target(target);
    std::string tmp;
    int out = -1;
    for (int attempt = 0; attempt < 100 && out < 0; attempt++) {
        tmp = dest + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(g_tmp_serial++);
        out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out < 0 && errno != EEXIST)
            break;
    }
    if (out < 0) {
        close(in);
        return 1;
    }
    std::vector<uint8_t> buf(64 * 1024);
    int bad = 0;
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            bad = 1;
            break;
        }
        if (n == 0)
            break;
        if (write_all(out, buf.data(), (size_t)n)) {
            bad = 1;
            break;
        }
    }
    close(in);
    if (!bad)
        bad = fchmod(out, st.st_mode & 07777) != 0;
    if (close(out) != 0)
        bad = 1;
    if (bad) {
        unlink(tmp.c_str());
        return 1;
    }
    return plat_replace_file(tmp.c_str(), dest.c_str()) == 0 ? 0 : 1;
}

int kiv_link_file(const char *source, const char *target)
{
    return link(source, target) == 0 ? 0 : 1;
}

static int copy_tree_at(const char *source, const char *target, int depth)
{
    if (depth > 128 || kiv_is_link(source) || kiv_is_link(target)) {
        kiv_error("invalid copy tree: %s", depth > 128 || kiv_is_link(source) ? source : target);
        return 1;
    }
    if (!kiv_is_dir(source))
        return kiv_copy_file(source, target);
    if (kiv_mkdirs(target) != 0)
        return 1;
    char **names;
    size_t n;
    if (kiv_list_dir(source, &names, &n) != 0)
        return 1;
    int bad = 0;
    for (size_t i = 0; i < n && !bad; i++) {
        char *s = kiv_path_join(source, names[i]);
        char *t = kiv_path_join(target, names[i]);
        bad = copy_tree_at(s, t, depth + 1);
        free(s);
        free(t);
    }
    kiv_free_strings(names, n);
    return bad;
}

int kiv_copy_tree(const char *source, const char *target)
{
    if (kiv_path_within(target, source)) {
        kiv_error("copy destination is inside source: %s", target);
        return 1;
    }
    return copy_tree_at(source, target, 0);
}

int kiv_replace(const char *source, const char *target)
{
    return rename(source, target) == 0 ? 0 : 1;
}

int kiv_make_executable(const char *path)
{
    return chmod(path, 0755) == 0 ? 0 : 1;
}

uint64_t kiv_file_size(const char *path)
{
    return plat_file_size(path);
}

uint64_t kiv_free_space(const char *path)
{
    struct statvfs vs;
    if (statvfs(path, &vs) != 0)
        return 0;
    return (uint64_t)vs.f_bavail * (uint64_t)vs.f_frsize;
}

char *kiv_temp_dir(const char *parent)
{
    const char *base = parent;
    if (!base) {
        base = getenv("TMPDIR");
        if (!base || !*base)
            base = "/tmp";
    }
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    unsigned long ms = (unsigned long)t.tv_sec * 1000ul + (unsigned long)(t.tv_nsec / 1000000);
    for (unsigned attempt = 0; attempt < 10000; attempt++) {
        char name[96];
        snprintf(name, sizeof name, ".kiv-%lu-%lu-%u", (unsigned long)getpid(), ms, attempt);
        char *p = kiv_path_join(base, name);
        // Only the owner may enter; mkdir's mode is cut by the umask, never widened.
        if (mkdir(p, 0700) == 0)
            return p;
        int e = errno;
        free(p);
        if (e != EEXIST)
            return nullptr;
    }
    return nullptr;
}

const char *kiv_folder_unfit(const char *folder)
{
    struct stat st;
    if (stat(folder, &st) != 0)
        return "is not there";
    if (!S_ISDIR(st.st_mode))
        return "is not a folder";
    char *t = kiv_temp_dir(folder);
    if (!t)
        return "cannot be written";
    int gone = rmdir(t) == 0;
    free(t);
    return gone ? nullptr : "cannot be written";
}

FILE *kiv_fopen(const char *path, const char *mode)
{
    // Close-on-exec, so children started by kiv_run inherit no open files of ours.
    char m[16];
    snprintf(m, sizeof m, "%s%s", mode, strchr(mode, 'e') ? "" : "e");
    return fopen(path, m);
}
