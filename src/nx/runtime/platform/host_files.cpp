// Read-only file mapping, positioned reads, folder listing and the one-step replace.
//
// Invariants:
// - Files are opened for reading only through plat_open_read: a FIFO, a device or a folder
//   put where a file is expected is refused instead of blocking or being read forever.
// - plat_replace_file leaves either the new content at the target (synced, with the folder
//   entry synced too) or the old target untouched and no temporary file.
#include "nx/runtime/platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int plat_open_read(const char *path, uint64_t max, uint64_t *size)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if ((uint64_t)st.st_size > max)
        err = EFBIG;
    if (err) {
        close(fd);
        errno = err;
        return -1;
    }
    // A regular file ignores the flag; cleared, a descriptor handed on (plat_file_share)
    // behaves as an ordinary one.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (size)
        *size = (uint64_t)st.st_size;
    return fd;
}

int plat_write_all(int fd, const void *data, size_t size)
{
    const uint8_t *p = (const uint8_t *)data;
    while (size > 0) {
        ssize_t w = write(fd, p, size);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        size -= (size_t)w;
    }
    return 0;
}

const char *plat_open_refusal(int err)
{
    switch (err) {
    case EINVAL: return "is not a regular file";
    case EISDIR: return "is a folder";
    case EFBIG: return "is too large";
    }
    return strerror(err);
}

static int map_fd(PFileMap *map, int fd, uint64_t size)
{
    map->data = nullptr;
    map->size = size;
    map->borrowed = 0;
    if (size == 0)
        return 0;
    void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        map->size = 0;
        return -1;
    }
    map->data = (const uint8_t *)p;
    return 0;
}

// size < 0: the whole file. A size beyond the end is refused: touching mapped bytes past
// the end of a file raises SIGBUS.
static int map_path(PFileMap *map, const char *path, int64_t size)
{
    uint64_t have;
    int fd = plat_open_read(path, UINT64_MAX, &have);
    if (fd < 0)
        return -1;
    int r = -1;
    if (size < 0 || (uint64_t)size <= have)
        r = map_fd(map, fd, size < 0 ? have : (uint64_t)size);
    close(fd);
    return r;
}

int plat_file_map(PFileMap *map, const char *path)
{
    return map_path(map, path, -1);
}

int plat_file_map_sized(PFileMap *map, const char *path, int64_t size)
{
    if (size < 0)
        return -1;
    return map_path(map, path, size);
}

void plat_file_unmap(PFileMap *map)
{
    if (map->data && !map->borrowed)
        munmap((void *)map->data, map->size);
    map->data = nullptr;
    map->size = 0;
    map->borrowed = 0;
}

int plat_file_share(const char *path, uint64_t size, int *fd_out, const uint8_t **data_out)
{
    *fd_out = -1;
    *data_out = nullptr;
    uint64_t have;
    int fd = plat_open_read(path, UINT64_MAX, &have);
    if (fd < 0)
        return -1;
    // The callers keep descriptors in tables of this size.
    if (fd >= 7936) {
        close(fd);
        return -1;
    }
    if (size > 0) {
        // Mapped bytes past the end of the file would raise SIGBUS when touched.
        if (size > have) {
            close(fd);
            return -1;
        }
        void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            close(fd);
            return -1;
        }
        *data_out = (const uint8_t *)p;
    }
    *fd_out = fd;
    return 0;
}

void plat_file_unshare(int fd, const uint8_t *data, uint64_t size)
{
    if (data && size)
        munmap((void *)data, size);
    if (fd >= 0)
        close(fd);
}

int64_t plat_pread(FILE *stream, void *buf, uint64_t size, uint64_t offset)
{
    int fd = fileno(stream);
    if (fd < 0)
        return -1;
    uint64_t done = 0;
    while (done < size) {
        uint64_t piece = size - done;
        if (piece > 0x40000000)
            piece = 0x40000000;
        ssize_t n = pread(fd, (uint8_t *)buf + done, piece, (off_t)(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += (uint64_t)n;
    }
    return (int64_t)done;
}

uint64_t plat_file_size(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    return (uint64_t)st.st_size;
}

int plat_is_dir(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int plat_mkdir(const char *path)
{
    return mkdir(path, 0777) == 0 ? 0 : -1;
}

int plat_dir_open(PDir *dir, const char *path)
{
    memset(dir, 0, sizeof *dir);
    size_t n = strlen(path);
    if (n + 1 > sizeof dir->path)
        return -1;
    DIR *d = opendir(path);
    if (!d)
        return -1;
    memcpy(dir->path, path, n + 1);
    dir->handle = d;
    dir->first = 1;
    return 0;
}

int plat_dir_next(PDir *dir)
{
    DIR *d = (DIR *)dir->handle;
    if (!d)
        return 0;
    dir->first = 0;
    for (;;) {
        dirent *e = readdir(d);
        if (!e)
            return 0;
        const char *name = e->d_name;
        if (!strcmp(name, ".") || !strcmp(name, ".."))
            continue;
        size_t n = strlen(name);
        if (n >= sizeof dir->name)
            continue;
        memcpy(dir->name, name, n + 1);
        // Links are followed, as a user who lists a folder expects.
        struct stat st;
        if (fstatat(dirfd(d), name, &st, 0) != 0 &&
            fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            dir->is_dir = 0;
            dir->size = 0;
        } else {
            dir->is_dir = S_ISDIR(st.st_mode);
            dir->size = dir->is_dir ? 0 : (uint64_t)st.st_size;
        }
        return 1;
    }
}

void plat_dir_close(PDir *dir)
{
    if (dir->handle)
        closedir((DIR *)dir->handle);
    dir->handle = nullptr;
}

static int sync_path(const char *path, int flags)
{
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC); // never waits on a FIFO
    if (fd < 0)
        return -1;
    int r = fsync(fd);
    close(fd);
    return r;
}

int plat_replace_file(const char *tmp, const char *target)
{
    if (sync_path(tmp, O_RDONLY) != 0 || rename(tmp, target) != 0) {
        unlink(tmp);
        return -1;
    }
    // The rename is durable only once the folder entry is on disk. The move itself has
    // happened by now, so a folder that cannot be synced does not undo the success.
    const char *slash = strrchr(target, '/');
    char folder[4096] = ".";
    if (slash) {
        size_t n = slash == target ? 1 : (size_t)(slash - target);
        if (n < sizeof folder) {
            memcpy(folder, target, n);
            folder[n] = 0;
        }
    }
    sync_path(folder, O_RDONLY | O_DIRECTORY);
    return 0;
}
