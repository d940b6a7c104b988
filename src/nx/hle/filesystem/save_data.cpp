// Save data, the SD card and system data archives: the open commands of the filesystem
// proxy mapped onto folders of the data folder ("save/<kind>", "sdmc",
// "system/archives/<id>.romfs"), the one-time move of the older save layout, and an
// empty RomFS for system data the folder does not hold.
//
// The move of "save/system" to "save/user" is one rename of the folder (no replace), so a
// run cut short at any point leaves every save file either in the old place or in the
// new one. Everything here runs under the game-folder tree's lock.
#include <string.h>

#include "common/utilities/log.h"
#include "nx/hle/filesystem/fs_internal.h"
#include "nx/runtime/runtime.h"

void (*g_save_migrate_hook)(int step);

static const char *const g_save_kinds[] = {"system", "user",  "bcat",   "device",
                                           "temp",   "cache", "sysbcat"};

static void migrate_step(int step)
{
    if (g_save_migrate_hook)
        g_save_migrate_hook(step);
}

// 0, or the console result of a failed move.
static uint32_t save_migrate(void)
{
    FsNode *user, *sys;
    if (fs_tree_lookup(&fsp.tree, nullptr, "save/user", &user) == FS_TREE_OK)
        return 0;
    if (fs_tree_lookup(&fsp.tree, nullptr, "save/system", &sys) != FS_TREE_OK || !sys->is_dir ||
        !sys->children)
        return 0;
    migrate_step(1);
    FsTreeResult r = fs_tree_rename(&fsp.tree, nullptr, "save/system", "save/user", 1);
    if (r != FS_TREE_OK) {
        logf_(0, "fs: could not move save/system to save/user\n");
        return tree_result(r);
    }
    migrate_step(2);
    logf_(1, "fs: moved save/system to save/user\n");
    return 0;
}

uint32_t open_save(const uint8_t attribute[64], SvcObj **out)
{
    *out = nullptr;
    uint8_t type = attribute[32];
    char folder[64];
    snprintf(folder, sizeof folder, "save/%s", g_save_kinds[type <= 6 ? type : 0]);
    pm_lock(&fsp.tree.lock);
    uint32_t rc = type == 1 ? save_migrate() : 0;
    if (rc == 0) {
        FsNode *dir;
        FsTreeResult r = fs_tree_mkdirs(&fsp.tree, folder, &dir);
        if (r == FS_TREE_OK)
            *out = hostfs_new(dir);
        else
            rc = tree_result(r);
    }
    pm_unlock(&fsp.tree.lock);
    return rc;
}

uint32_t open_data_archive(uint64_t data_id, SvcObj **out)
{
    *out = nullptr;
    char path[64];
    snprintf(path, sizeof path, "system/archives/%016llx.romfs", (unsigned long long)data_id);
    uint32_t rc = 0;
    pm_lock(&fsp.tree.lock);
    FsNode *n = nullptr;
    FsTreeResult r = fs_tree_lookup(&fsp.tree, nullptr, path, &n);
    if (r == FS_TREE_NOTFOUND) {
        uint64_t addon_base = (g_title_id & ~0xFFFull) + 0x1000;
        if ((data_id & ~0xFFFull) == addon_base) {
            rc = FS_RC_NOT_FOUND;
        } else {
            r = fs_tree_add_virtual(&fsp.tree, path, fsp.emptyrom, sizeof fsp.emptyrom, &n);
            if (r == FS_TREE_OK)
                logf_(1, "fs: provided empty system archive %016llx\n",
                      (unsigned long long)data_id);
            else
                rc = tree_result(r);
        }
    } else if (r != FS_TREE_OK) {
        rc = tree_result(r);
    }
    if (rc == 0) {
        FILE *f = nullptr;
        if (n->is_dir)
            rc = FS_RC_NOT_FOUND;
        else if (!n->is_virtual && n->fd < 0 && !(f = fs_tree_open(&fsp.tree, n, "rb")))
            rc = FS_RC_NOT_FOUND;
        else
            *out = archive_storage_new(f, n);
    }
    pm_unlock(&fsp.tree.lock);
    return rc;
}
