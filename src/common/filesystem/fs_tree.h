// The host directory mirror: an in-memory tree of one host folder, the only way the
// filesystem service, the RomFS and the packer reach host files.
//
// The folder is scanned once when the tree is built; afterwards every create, delete,
// rename and resize goes through the tree and the host together, so the tree keeps
// describing the folder without another scan. On top of the host it adds a path syntax
// with named top-level folders ("save:/x"), strict name validation, confinement of a
// caller to a scope folder, virtual nodes (files held in memory, folders not yet created
// on the host), read-only shared mappings and reference counts that keep a node alive for
// open handles after it has left the tree.
//
// Invariants:
// - Children are sorted by strcmp of their names and unique within a folder; lookups
//   compare names exactly, so on this host "a" and "A" are two entries.
// - `attached` is 1 exactly while a node is linked into a tree; a detached node lives only
//   while `refs` is not 0.
// - The host folder holds only folders and regular files with one link each: links,
//   devices, FIFOs, sockets and hard-linked files are refused by the scan, and every later
//   host call refuses to follow a link.
// - No function takes `lock`: callers hold it around every call, retain and release
//   included.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "nx/runtime/platform/platform.h"

enum FsTreeResult {
    FS_TREE_OK = 0,
    FS_TREE_NOTFOUND = 1,      // path, parent or scope missing or of the wrong kind
    FS_TREE_EXISTS = 2,        // the target name is taken
    FS_TREE_NOTEMPTY = 3,      // folder not empty and no recursion asked
    FS_TREE_INVALID = 4,       // bad argument or name, climbing above the start, refused entry
    FS_TREE_TOOLONG = 5,       // a path over 4,095 characters or a tree too deep
    FS_TREE_IO = 6,            // a host call failed
    FS_TREE_NOMEM = 7,         // allocation failed
    FS_TREE_READONLY = 8,      // the node or a parent is read-only
    FS_TREE_NOTDELETABLE = 9,  // the scope, the tree root or the top-level folder "root"
    FS_TREE_NOTRENAMABLE = 10, // a folder moved into itself or onto an ancestor
};

enum {
    FS_TREE_PATH_MAX = 4095,  // characters of a host or normalised path
    FS_TREE_DIR_DEPTH = 256,  // folders lie at most this many levels below the root
    FS_TREE_FILE_DEPTH = 257, // a file may sit in a folder of the deepest level
};

// Files may not grow past 1 TiB, whether created at that size or resized to it.
constexpr uint64_t FS_TREE_SIZE_MAX = 0x10000000000ull;

struct FsNode {
    char *name;
    FsNode *parent, *children, *next;
    uint64_t size; // 0 for folders
    int32_t is_dir, is_virtual, readonly, attached;
    uint8_t *virtual_data; // a virtual file's bytes (null when empty)
    int fd;                // shared: a descriptor kept open, else -1
    const uint8_t *map;    // shared: read-only mapping of the first size bytes
    uint32_t refs;         // open service objects and RomFS records
};

struct FsTree {
    char *base;   // absolute host path of the folder, no trailing '/' (except "/")
    FsNode *root; // empty name, a folder standing for base
    // Guards the whole tree, held by callers around every call. Of two trees, the game
    // folder's is taken before the mods tree's.
    PMutex lock;
    char *fail; // host path of the entry that made the last build fail, or null
};

FsTreeResult fs_tree_init(FsTree *t, const char *directory);           // with a guest "root"
FsTreeResult fs_tree_init_directory(FsTree *t, const char *directory); // without it
// Mirrors only the named top-level entries of the folder (missing ones are left out), so
// a damaged entry that is not named cannot stop the build. *failed gets the index of the
// name whose scan failed, or -1.
FsTreeResult fs_tree_init_subset(FsTree *t, const char *directory, const char *const *names,
                                 int count, int *failed);
void fs_tree_destroy(FsTree *t);

FsTreeResult fs_tree_lookup(FsTree *t, FsNode *scope, const char *path, FsNode **out);
FsTreeResult fs_tree_path(FsTree *t, const FsNode *node, char *out, size_t capacity);
FsTreeResult fs_tree_create(FsTree *t, FsNode *scope, const char *path, int is_dir, int64_t size,
                            FsNode **out);
FsTreeResult fs_tree_mkdirs(FsTree *t, const char *relative_path, FsNode **out);
FsTreeResult fs_tree_remove(FsTree *t, FsNode *scope, const char *path, int is_dir, int recursive,
                            int keep);
FsTreeResult fs_tree_rename(FsTree *t, FsNode *scope, const char *src, const char *dst, int is_dir);
FsTreeResult fs_tree_add_virtual(FsTree *t, const char *relative_path, const void *data,
                                 int64_t size, FsNode **out);
// Opens the host file of a node ("rb" or "rb+"/"r+b"), unbuffered; null for folders,
// virtual or detached nodes and other modes.
FILE *fs_tree_open(FsTree *t, FsNode *node, const char *mode);
FsTreeResult fs_tree_resize(FsTree *t, FsNode *node, uint64_t size);
FsTreeResult fs_tree_mtime(FsTree *t, FsNode *node, int64_t *unix_ms);
FsTreeResult fs_tree_share(FsTree *t, FsNode *node, unsigned *shared, unsigned *failed);
void fs_tree_retain(FsNode *node);
void fs_tree_release(FsNode *node);

int fs_tree_valid_name(const char *s, size_t len); // 1 when the name may be used
const char *fs_tree_result_text(FsTreeResult r);
// 1 while the node is linked into the tree of which root is the root.
int fs_tree_node_in(const FsNode *root, const FsNode *node);
