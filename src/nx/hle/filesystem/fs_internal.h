// What the filesystem service's files share among themselves: the RomFS builder steps the
// packer reuses, the service objects that save data and the proxy hand out, and the
// mapping of tree results to console results.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "nx/hle/filesystem/fs.h"

struct IpcCtx;

// Console results of the filesystem (module 2).
constexpr uint32_t FS_RC_NOT_FOUND = 0x202;
constexpr uint32_t FS_RC_EXISTS = 0x402;
constexpr uint32_t FS_RC_NOT_EMPTY = 0x1002;
constexpr uint32_t FS_RC_IO = 0x3C02;
constexpr uint32_t FS_RC_NOT_PROVIDED = 0x7D202;
constexpr uint32_t FS_RC_OTHER_PROGRAM = 0x7D402;
constexpr uint32_t FS_RC_OUT_OF_RANGE = 0x177A02;
constexpr uint32_t FS_RC_PATH_TOO_LONG = 0x2EE602;
constexpr uint32_t FS_RC_INVALID = 0x2EEC02;
constexpr uint32_t FS_RC_NOT_DELETABLE = 0x2F1E02;
constexpr uint32_t FS_RC_NOT_RENAMABLE = 0x2F2002;
constexpr uint32_t FS_RC_NEGATIVE_OFFSET = 0x2F5A02;
constexpr uint32_t FS_RC_BAD_SIZE = 0x2F5C02;
constexpr uint32_t FS_RC_BAD_MODE = 0x2F7002;
constexpr uint32_t FS_RC_WRITE_PAST_END = 0x307202;
constexpr uint32_t FS_RC_NOT_READABLE = 0x307402;
constexpr uint32_t FS_RC_NOT_WRITABLE = 0x307602;
constexpr uint32_t FS_RC_UNSUPPORTED = 0x313802;

uint32_t tree_result(FsTreeResult r);

// RomFS builder steps (romfs.cpp); failures are fatal.
int add_dir(const char *name, size_t len, int parent);
int add_file(const char *name, size_t len, int parent, FsNode *node, FsTree *owner);
void scan(FsNode *dir, int di, FsTree *owner);
void romfs_tables(void);
// Frees every record, the metadata and the open-file cache (the packer's clean-up).
void romfs_free(void);

// Service objects (fs_service.cpp). Each takes its own reference of the node.
SvcObj *hostfs_new(FsNode *root);
SvcObj *archive_storage_new(FILE *f, FsNode *node);

// Save data and system archives (save_data.cpp), under the tree lock.
uint32_t open_save(const uint8_t attribute[64], SvcObj **out);
uint32_t open_data_archive(uint64_t data_id, SvcObj **out);
// Test seam: called between the steps of the save migration (step 1 before the rename,
// 2 after the host rename). Null in the product.
extern void (*g_save_migrate_hook)(int step);
