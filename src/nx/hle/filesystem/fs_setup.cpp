// Game folder and filesystem set-up: the one-time index of the data folder into the
// game-folder tree, the read-only content mapped for the whole run, the choice of the
// RomFS image, the service registrations, and the read functions through which the rest
// of the runtime reaches game files (each resolves its path in the tree under its lock).
#include <stdlib.h>
#include <string.h>

#include "common/utilities/log.h"
#include "nx/hle/filesystem/fs_internal.h"
#include "nx/hle/services/service.h"
#include "nx/runtime/runtime.h"

// Serves game files out of one indexed tree, fsp.tree. fs_init has to run first: it builds that
// tree, rewrites g_datadir from it and maps the read-only content. The read functions then resolve
// a path and finish with the node before they unlock, so the caller gets a stream, a mapping or a
// heap copy, but no node. A node with fd >= 0 is already mapped and is lent or copied from memory;
// other host files are opened when asked for.
Fsp fsp;

uint32_t tree_result(FsTreeResult r)
{
    // Indexed by the enum value, so the order must follow FsTreeResult. The unsigned cast below
    // turns a negative value into a huge one, which then ends as FS_RC_IO like other unknown
    // values.
    static const uint32_t rc[] = {0,
                                  FS_RC_NOT_FOUND,
                                  FS_RC_EXISTS,
                                  FS_RC_NOT_EMPTY,
                                  FS_RC_INVALID,
                                  FS_RC_PATH_TOO_LONG,
                                  FS_RC_IO,
                                  FS_RC_IO,
                                  FS_RC_NOT_WRITABLE,
                                  FS_RC_NOT_DELETABLE,
                                  FS_RC_NOT_RENAMABLE};
    return (unsigned)r < sizeof rc / sizeof rc[0] ? rc[r] : FS_RC_IO;
}

const char *selected_romfs_path(void)
{
    // Only the exact value "es" picks the translation; unset, empty or "ES" gives romfs.bin.
    // fs_init and romfs_init both ask, so a change in between would map one image and open
    // another.
    const char *lang = getenv("TROQ_LANGUAGE");
    return lang && !strcmp(lang, "es") ? "translations/es/romfs.bin" : "romfs.bin";
}

void fs_init(void)
{
    FsTreeResult r = fs_tree_init(&fsp.tree, g_datadir);
    if (r == FS_TREE_IO && !plat_is_dir(g_datadir))
        fatal("Could not index game filesystem %s (error %d: the folder is missing)", g_datadir,
              (int)r);
    if (r != FS_TREE_OK)
        fatal("Could not index game filesystem %s (error %d: %s%s%s)", g_datadir, (int)r,
              fs_tree_result_text(r), fsp.tree.fail ? " at " : "",
              fsp.tree.fail ? fsp.tree.fail : "");
    size_t n = strlen(fsp.tree.base);
    // Base, slash and terminator take at most 1022 + 1 + 1 = 1024 bytes. The slash is needed
    // because messages print g_datadir directly before a relative path.
    if (n > 1022)
        fatal("Game filesystem path is too long");
    snprintf(g_datadir, sizeof g_datadir, "%s/", fsp.tree.base);

    const char *image = selected_romfs_path();
    unsigned mapped = 0, failed = 0;
    pm_lock(&fsp.tree.lock);
    for (const char *path : {"romfs", "exefs", image}) {
        FsNode *node;
        // A missing entry is skipped here; romfs_init decides later whether an absent image is
        // fatal.
        if (fs_tree_lookup(&fsp.tree, nullptr, path, &node) != FS_TREE_OK)
            continue;
        r = fs_tree_share(&fsp.tree, node, &mapped, &failed);
        if (r != FS_TREE_OK) {
            pm_unlock(&fsp.tree.lock);
            fatal("Could not map %s%s (error %d)", g_datadir, path, (int)r);
        }
    }
    pm_unlock(&fsp.tree.lock);
    logf_(1, "fs: %u RomFS/ExeFS files mapped for the whole run\n", mapped);
    if (failed)
        logf_(0, "fs: %u RomFS/ExeFS files could not be mapped, they are read on demand\n", failed);
}

FILE *fs_open_read(const char *path, uint64_t *size)
{
    // Cleared first, so a failed lookup or open leaves the caller a size of 0.
    if (size)
        *size = 0;
    FILE *f = nullptr;
    pm_lock(&fsp.tree.lock);
    FsNode *n;
    if (fs_tree_lookup(&fsp.tree, nullptr, path, &n) == FS_TREE_OK) {
        f = fs_tree_open(&fsp.tree, n, "rb");
        if (f && size)
            *size = n->size;
    }
    pm_unlock(&fsp.tree.lock);
    return f;
}

int fs_map_file(const char *path, PFileMap *map)
{
    *map = {};
    int rc = -1;
    pm_lock(&fsp.tree.lock);
    FsNode *n;
    if (fs_tree_lookup(&fsp.tree, nullptr, path, &n) == FS_TREE_OK && !n->is_dir) {
        if (n->fd >= 0) {
            // The mapping lives for the run: lend it.
            map->data = n->map;
            map->size = n->size;
            // Marks the mapping as belonging to the tree, not to the receiver of map.
            map->borrowed = 1;
            rc = 0;
        } else if (!n->is_virtual) {
            char host[4096];
            // The host file is mapped at its indexed size; a virtual file does not get here and
            // leaves rc at -1.
            if (fs_tree_path(&fsp.tree, n, host, sizeof host) == FS_TREE_OK)
                rc = plat_file_map_sized(map, host, (int64_t)n->size);
        }
    }
    pm_unlock(&fsp.tree.lock);
    return rc;
}

void *fs_read_file(const char *path, uint64_t *size)
{
    if (size)
        *size = 0;
    uint8_t *block = nullptr;
    pm_lock(&fsp.tree.lock);
    FsNode *n;
    if (fs_tree_lookup(&fsp.tree, nullptr, path, &n) == FS_TREE_OK && !n->is_dir &&
        n->size < SIZE_MAX) {
        // An empty file still gets one byte, so a null result means failure and nothing else.
        block = (uint8_t *)malloc(n->size ? (size_t)n->size : 1);
        bool ok = false;
        if (block && (n->is_virtual || n->fd >= 0)) {
            // Held in memory: a virtual file, or one shared (mapped) for the run.
            if (n->size)
                memcpy(block, n->is_virtual ? n->virtual_data : n->map, n->size);
            ok = true;
        } else if (block) {
            if (FILE *f = fs_tree_open(&fsp.tree, n, "rb")) {
                // A host file now shorter than its indexed size fails here instead of giving a
                // partly filled block.
                ok = plat_pread(f, block, n->size, 0) == (int64_t)n->size;
                fclose(f);
            }
        }
        if (!ok) {
            free(block);
            block = nullptr;
        }
        if (block && size)
            *size = n->size;
    }
    pm_unlock(&fsp.tree.lock);
    return block;
}

int fs_add_virtual_file(const char *path, const void *data, uint64_t size)
{
    // The tree takes a signed size, so a larger value would turn negative in the cast.
    if (size > INT64_MAX)
        return -1;
    pm_lock(&fsp.tree.lock);
    FsTreeResult r = fs_tree_add_virtual(&fsp.tree, path, data, (int64_t)size, nullptr);
    pm_unlock(&fsp.tree.lock);
    return r == FS_TREE_OK ? 0 : -1;
}

void svc_fs_init(void)
{
    romfs_fill_empty(fsp.emptyrom);
    svc_register("fsp-srv", new_fsp);
    svc_register("fsp-pr", new_fsppr);
    svc_register("fsp-ldr", new_fspldr);
}
