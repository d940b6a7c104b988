// The filesystem service as the rest of the runtime sees it: the game-folder index made at
// start-up, the small read functions other parts use to reach game files, the service
// registration, the virtual RomFS, the RomFS packer and the add-on archive index.
//
// All state lives in the one record `fsp`. Lock order: fsp.tree.lock (the game-folder
// tree), then fsp.mods.lock (the mods tree), then fsp.openlk (the RomFS open-file cache).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "common/filesystem/fs_tree.h"
#include "nx/runtime/platform/platform.h"

struct SvcObj;

// One folder of the RomFS being built: index 0 is the root (empty name, its own parent).
struct DNode {
    char *name;
    int32_t parent, first_child, next_sib, first_file; // indices, -1 for none
    uint32_t off;                                      // its entry in the folder table
};

// One file of the RomFS being built.
struct FNode {
    char *name;
    int32_t parent, next_sib;
    uint32_t off; // its entry in the file table
    uint64_t size;
    FsNode *node;    // retained holder of the data, or null for a file of the base image
    FsTree *owner;   // the tree whose lock guards node
    uint64_t source; // absolute offset of the data in the base image when node is null
};

// One file of the final layout, in file-table order.
struct RFile {
    FsNode *node;
    FsTree *owner;
    uint64_t source;
    uint64_t off; // absolute offset of the data in the RomFS
    uint64_t size;
    int logged; // 0 not read yet, 1 first read logged, 2 failure logged (atomic claims)
};

struct RomOpen {
    FsNode *node;
    FILE *f;
    uint64_t stamp; // 0: empty slot
};

enum { FS_OPEN_SLOTS = 48 };

struct Fsp {
    FsTree tree; // the game-folder tree over g_datadir; its lock guards all below
    FsTree mods; // the enabled mods (fsp.mods.lock guards its nodes)
    int mods_up;

    RFile *rfiles;
    int nrfiles;
    uint8_t *rmeta; // header and tables, padded to the data offset
    uint64_t rmeta_size, rdata_off, rtotal;
    FILE *rraw;     // an image read through the host (its mapping failed)
    FsNode *rimage; // the image node when it is mapped
    DNode *dn;
    int ndn, capdn;
    FNode *fn;
    int nfn, capfn;
    RomOpen openf[FS_OPEN_SLOTS];
    uint64_t openclk;
    PMutex openlk; // guards openf and openclk; taken after the tree locks

    uint8_t emptyrom[512];
};
extern Fsp fsp;

// Start-up: index the data folder, map the read-only content (fatal on failure).
void fs_init(void);
// "translations/es/romfs.bin" when TROQ_LANGUAGE is exactly "es", else "romfs.bin".
const char *selected_romfs_path(void);
// Reads of game files, under the tree lock; paths use the tree's syntax ("exefs/main").
FILE *fs_open_read(const char *path, uint64_t *size);
int fs_map_file(const char *path, PFileMap *map);
void *fs_read_file(const char *path, uint64_t *size);
int fs_add_virtual_file(const char *path, const void *data, uint64_t size);

// Registers "fsp-srv", "fsp-pr" and "fsp-ldr".
void svc_fs_init(void);
SvcObj *new_fsp(void);
SvcObj *new_fsppr(void);
SvcObj *new_fspldr(void);

// The virtual RomFS: set up once after the services are registered.
void romfs_init(void);
// Copies size bytes at off (within rtotal) into dst; 0, or -1 when some file data could
// not be read (those bytes are zeros; every byte of dst is written).
int romfs_read(uint64_t off, void *dst, uint64_t size);
void romfs_fill_empty(uint8_t out[512]);

// The RomFS packer: 0, or -1 with no output left behind. `output` must not exist.
typedef void (*FsPackProgress)(uint64_t done, uint64_t total, void *user);
int fs_pack_romfs_directory(const char *root, const char *output, volatile int *cancel,
                            FsPackProgress progress, void *user);
int fs_pack_romfs_folder(const char *root, const char *output, volatile int *cancel);
int fs_pack_romfs_progress(const char *root, const char *output, volatile int *cancel,
                           FsPackProgress progress, void *user);

// The add-on archives of this game in system/archives: their indices ascending, at most
// capacity of them; answers how many were written.
int fs_addon_indices(uint32_t *indices, int capacity);
