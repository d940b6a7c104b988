// The RomFS packer and the add-on archive index.
//
// The packer turns a folder into a RomFS image file with the same builder that serves a
// folder RomFS at run time, in 1 MiB chunks. It builds and tears down the whole service
// state, so it runs only in a process where the service does not (the launcher). The
// image is written to a temporary file beside the output and moved into place (never over
// an existing file) only when complete, so a failed, cancelled or interrupted packing
// leaves no output at all.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "nx/hle/filesystem/fs_internal.h"
#include "nx/runtime/runtime.h"

static int write_all(int fd, const uint8_t *p, uint64_t n)
{
    while (n) {
        ssize_t w = write(fd, p, (size_t)std::min<uint64_t>(n, 0x40000000));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (uint64_t)w;
    }
    return 0;
}

static void sync_folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Writes the built RomFS to a temporary file and moves it to output; 0 or -1.
static int write_image(const char *output, volatile int *cancel, FsPackProgress progress,
                       void *user)
{
    struct stat st;
    if (lstat(output, &st) == 0 || errno != ENOENT)
        return -1;
    // A name of our own beside the output, created exclusively with the usual permissions
    // (the image is an ordinary file once it is in place).
    static std::atomic<unsigned> serial;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; attempt++) {
        tmp = std::string(output) + "." + std::to_string(getpid()) + "." +
              std::to_string(serial.fetch_add(1)) + ".tmp";
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return -1;
    }
    if (fd < 0)
        return -1;
    uint8_t *buf = (uint8_t *)malloc(0x100000);
    int ok = buf && fsp.rtotal != 0;
    uint64_t done = 0;
    while (ok && done < fsp.rtotal) {
        if (cancel && *cancel) {
            ok = 0;
            break;
        }
        uint64_t n = std::min<uint64_t>(fsp.rtotal - done, 0x100000);
        if (romfs_read(done, buf, n) != 0 || write_all(fd, buf, n) != 0) {
            ok = 0;
            break;
        }
        done += n;
        if (progress)
            progress(done, fsp.rtotal, user);
    }
    free(buf);
    if (fsync(fd) != 0)
        ok = 0;
    if (close(fd) != 0)
        ok = 0;
    if (ok && renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, output, RENAME_NOREPLACE) != 0)
        ok = 0;
    if (!ok) {
        unlink(tmp.c_str());
        return -1;
    }
    sync_folder_of(output);
    return 0;
}

static int pack_romfs_source(const char *root, const char *output, volatile int *cancel,
                             FsPackProgress progress, void *user, int direct)
{
    if (fsp.tree.root || !root || !output)
        return -1;
    FsTreeResult r =
        direct ? fs_tree_init_directory(&fsp.tree, root) : fs_tree_init(&fsp.tree, root);
    if (r != FS_TREE_OK) {
        fs_tree_destroy(&fsp.tree);
        return -1;
    }
    int rc = -1;
    FsNode *folder = fsp.tree.root;
    if (direct ||
        (fs_tree_lookup(&fsp.tree, nullptr, "romfs:/", &folder) == FS_TREE_OK && folder->is_dir)) {
        pm_lock(&fsp.tree.lock);
        add_dir("", 0, 0);
        scan(folder, 0, &fsp.tree);
        romfs_tables();
        pm_unlock(&fsp.tree.lock);
        rc = write_image(output, cancel, progress, user);
    }
    pm_lock(&fsp.tree.lock);
    romfs_free();
    pm_unlock(&fsp.tree.lock);
    fs_tree_destroy(&fsp.tree);
    memset(&fsp, 0, sizeof fsp);
    return rc;
}

int fs_pack_romfs_directory(const char *root, const char *output, volatile int *cancel,
                            FsPackProgress progress, void *user)
{
    return pack_romfs_source(root, output, cancel, progress, user, 1);
}

int fs_pack_romfs_folder(const char *root, const char *output, volatile int *cancel)
{
    return pack_romfs_source(root, output, cancel, nullptr, nullptr, 0);
}

int fs_pack_romfs_progress(const char *root, const char *output, volatile int *cancel,
                           FsPackProgress progress, void *user)
{
    return pack_romfs_source(root, output, cancel, progress, user, 0);
}

int fs_addon_indices(uint32_t *indices, int capacity)
{
    std::vector<uint32_t> found;
    uint64_t base = (g_title_id & ~0xFFFull) + 0x1000;
    pm_lock(&fsp.tree.lock);
    FsNode *dir;
    if (fsp.tree.root &&
        fs_tree_lookup(&fsp.tree, nullptr, "system/archives", &dir) == FS_TREE_OK && dir->is_dir) {
        for (FsNode *n = dir->children; n && found.size() < 4096; n = n->next) {
            if (n->is_dir || n->is_virtual || n->size < 80 || strlen(n->name) != 22 ||
                strcmp(n->name + 16, ".romfs") != 0 || strspn(n->name, "0123456789abcdef") < 16)
                continue;
            uint64_t id = strtoull(std::string(n->name, 16).c_str(), nullptr, 16);
            if ((id & ~0xFFFull) == base)
                found.push_back((uint32_t)(id - base));
        }
    }
    pm_unlock(&fsp.tree.lock);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    int n = 0;
    for (uint32_t v : found) {
        if (n >= capacity)
            break;
        indices[n++] = v;
    }
    return n;
}
