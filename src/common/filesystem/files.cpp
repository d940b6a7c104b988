// File and folder helpers over the platform layer and POSIX.
//
// Invariants:
// - Every file the program rewrites goes through kiv_new_file: a temporary
//   "<target>.tmp-<pid>-<n>" of its own in the target's folder (created exclusively, never
//   through a link), written whole, synced and renamed over the target. A reader never sees
//   half a file, two writers never share a temporary, and a failed write keeps the old
//   file. An existing target keeps its permission bits (and owner where we may set it); a
//   target that is a link keeps the link and the file it names is replaced. Only regular
//   files are ever replaced.
// - Files are read through plat_open_read: a FIFO or device in a file's place is refused,
//   never waited on or read without end.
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

char *kiv_read_user_file(const char *path, uint64_t max, size_t *size)
{
    if (size)
        *size = 0;
    uint64_t st_size;
    int fd = plat_open_read(path, max, &st_size);
    if (fd < 0)
        return nullptr;
    // Files whose size the system cannot tell (those under /proc) are read to the end.
    size_t cap = st_size > 0 ? (size_t)st_size + 1 : 4096;
    size_t n = 0;
    char *buf = (char *)kiv_alloc(cap + 1);
    for (;;) {
        if (n == cap) {
            cap *= 2;
            buf = (char *)kiv_realloc(buf, cap + 1);
        }
        ssize_t r = read(fd, buf + n, cap - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            break;
        // A file that grows past the cap while it is read is refused like a large one.
        int err = r < 0 ? errno : n + (size_t)r > max ? EFBIG : 0;
        if (err) {
            free(buf);
            close(fd);
            errno = err;
            return nullptr;
        }
        n += (size_t)r;
    }
    close(fd);
    buf[n] = 0;
    if (size)
        *size = n;
    return buf;
}

char *kiv_read_file(const char *path, size_t *size)
{
    return kiv_read_user_file(path, UINT64_MAX, size);
}

// The name a write to path lands on: a link is followed (to its last link, relative links
// taken from the link's folder) to the name it finally stands for, which need not exist yet.
static std::string write_target(const char *path)
{
    std::string p = path;
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return p;
        char to[4096];
        ssize_t n = readlink(p.c_str(), to, sizeof to - 1);
        if (n <= 0)
            return p;
        to[n] = 0;
        size_t slash = p.rfind('/');
        if (to[0] == '/' || slash == std::string::npos)
            p = to;
        else
            p = p.substr(0, slash + 1) + to;
    }
    return p; // a loop of links: the last one is replaced like any link at the name
}

static std::atomic<unsigned> g_tmp_serial; // makes temporary names unique between threads

static void free_new_file(KivNewFile *nf)
{
    free(nf->tmp);
    free(nf->target);
    nf->tmp = nf->target = nullptr;
    nf->f = nullptr;
}

static int new_file(KivNewFile *nf, const char *path, bool follow)
{
    *nf = {};
    std::string target = follow ? write_target(path) : std::string(path);
    // Only a regular file (or, at a name taken as it stands, a link) is ever replaced: a
    // folder, FIFO or device at the name stays.
    struct stat st;
    bool exists = lstat(target.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode))
        exists = false; // the link itself is replaced; what it names is none of ours
    else if (exists && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return 1;
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        // Unique per process and call, so instances that write the same file at once never
        // share (or truncate) each other's temporary.
        std::string tmp =
            target + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(g_tmp_serial++);
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return 1;
        }
        // The replacement keeps what the user gave the file: its permission bits and, where
        // we may set them, its owner.
        if (exists) {
            // An owner we may not give it leaves the file ours, as any rewrite would.
            int owned = fchown(fd, st.st_uid, st.st_gid);
            (void)owned;
            fchmod(fd, st.st_mode & 07777);
        }
        FILE *f = fdopen(fd, "wb");
        if (!f) {
            int e = errno;
            close(fd);
            unlink(tmp.c_str());
            errno = e;
            return 1;
        }
        nf->f = f;
        nf->tmp = kiv_strdup(tmp.c_str());
        nf->target = kiv_strdup(target.c_str());
        return 0;
    }
    errno = EEXIST;
    return 1;
}

int kiv_new_file(KivNewFile *nf, const char *path)
{
    return new_file(nf, path, true);
}

int kiv_new_file_here(KivNewFile *nf, const char *path)
{
    return new_file(nf, path, false);
}

int kiv_new_file_commit(KivNewFile *nf)
{
    if (!nf->f)
        return 1;
    // A full disk must not replace the file with a cut-off copy.
    bool ok = fflush(nf->f) == 0 && !ferror(nf->f) && fsync(fileno(nf->f)) == 0;
    if (fclose(nf->f) != 0)
        ok = false;
    nf->f = nullptr;
    if (!ok)
        unlink(nf->tmp);
    // The one-step move, with the folder entry made durable too; it removes the temporary
    // when it fails.
    int r = ok && plat_replace_file(nf->tmp, nf->target) == 0 ? 0 : 1;
    int e = errno;
    free_new_file(nf);
    errno = e;
    return r;
}

int kiv_new_file_place(KivNewFile *nf, FILE **stream)
{
    *stream = nullptr;
    if (!nf->f)
        return 1;
    if (rename(nf->tmp, nf->target) != 0) {
        int e = errno;
        fclose(nf->f);
        unlink(nf->tmp);
        free_new_file(nf);
        errno = e;
        return 1;
    }
    *stream = nf->f;
    free_new_file(nf);
    return 0;
}

void kiv_new_file_discard(KivNewFile *nf)
{
    if (nf->f) {
        fclose(nf->f);
        unlink(nf->tmp);
    }
    free_new_file(nf);
}

int kiv_write_file_atomic(const char *path, const void *data, size_t size)
{
    KivNewFile nf;
    if (kiv_new_file(&nf, path) != 0)
        return 1;
    if (size && fwrite(data, 1, size, nf.f) != size) {
        kiv_new_file_discard(&nf);
        return 1;
    }
    return kiv_new_file_commit(&nf);
}

int kiv_write_file(const char *path, const void *data, size_t size)
{
    return kiv_write_file_atomic(path, data, size);
}

int kiv_write_changed(const char *path, const void *data, size_t size)
{
    size_t n;
    char *old = kiv_read_file(path, &n);
    bool same = old && n == size && memcmp(old, data, size) == 0;
    free(old);
    return same ? 0 : kiv_write_file_atomic(path, data, size);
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
    uint64_t src_size;
    int in = plat_open_read(source, UINT64_MAX, &src_size);
    if (in < 0)
        return 1;
    struct stat st;
    if (fstat(in, &st) != 0) {
        close(in);
        return 1;
    }
    struct stat ts;
    if (stat(target, &ts) == 0 && S_ISREG(ts.st_mode) && (uint64_t)ts.st_size == src_size) {
        int old = plat_open_read(target, UINT64_MAX, nullptr);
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
    KivNewFile nf;
    if (kiv_new_file(&nf, target) != 0) {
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
        if (fwrite(buf.data(), 1, (size_t)n, nf.f) != (size_t)n) {
            bad = 1;
            break;
        }
    }
    close(in);
    if (!bad)
        bad = fchmod(fileno(nf.f), st.st_mode & 07777) != 0;
    if (bad) {
        kiv_new_file_discard(&nf);
        return 1;
    }
    return kiv_new_file_commit(&nf);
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

FILE *kiv_fopen_user(const char *path, uint64_t max)
{
    int fd = plat_open_read(path, max, nullptr);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}
