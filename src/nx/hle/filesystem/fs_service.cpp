// The filesystem services "fsp-srv", "fsp-pr" and "fsp-ldr" and the objects they hand
// out: one dispatcher per interface, each checking a command's request shape, then every
// guest size and offset against the message, the file and guest memory before any byte
// moves.
//
// Invariants:
// - Objects hold their nodes by reference from creation to destruction, so a file
//   deleted while open stays usable through its host file, and a file system or folder
//   whose node left the tree answers "not found".
// - IFileSystem, IFile and IDirectory requests run with the game-folder tree's lock held
//   for their whole duration; RomFS storage reads go to romfs_read without it.
// - Guest buffers are touched only through the guarded helpers of guest_buf.h; file data
//   moves through host pieces, so no disk wait holds the memory lock.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/utilities/log.h"
#include "nx/hle/filesystem/fs_internal.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/services/guest_buf.h"
#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"
#include "nx/runtime/runtime.h"

// The state of an IFileSystem: the folder its paths start from, retained by hostfs_new and
// released by fs_destroy.
struct FsData {
    FsNode *root;
};

// Shared by IFile and by archive storages, which is why both use file_destroy. The object owns `f`
// and one reference of `node`; `f` is null when the data comes from memory, and helpers must allow
// for that.
struct FileData {
    FILE *f;
    FsNode *node;
    uint32_t mode; // bit 0 read, bit 1 write, bit 2 append
};

struct DirData {
    FsNode *node;
    uint32_t filter; // bit 0 folders, bit 1 files
    // The cursor is a name and not a node pointer, so the entry it stands on may be deleted or
    // renamed between two reads without leaving a dangling pointer.
    char last[4096]; // name of the last entry visited
    int done;
};

// Layout as IDirectory_Read fills it: the name from byte 0, the type at 772 and the 64-bit size at
// 776, which ends at 784.
enum : uint64_t { DIR_ENTRY_SIZE = 784 };

// "-" shapes: no process id, no buffers, no minimum payload.
static int shape(IpcCtx *c, int pid, int na, int nb, int nx, uint32_t raw, bool cmif_only = false)
{
    return ipc_counts(c, pid, na, nb, nx, 0, raw, cmif_only ? 0 : raw);
}

// Call it after shape() has asked for enough payload: a minimum of 24 bytes covers the values at
// offsets 8 and 16.
static int64_t in_i64(IpcCtx *c, uint32_t off)
{
    int64_t v;
    ipc_in(c, off, &v, 8);
    return v;
}

static uint32_t in_u32(IpcCtx *c, uint32_t off)
{
    uint32_t v;
    ipc_in(c, off, &v, 4);
    return v;
}

// Writes at offset 0 and sets the reply size outright, so a second call replaces the first value
// and does not append to it.
static void out_u64(IpcCtx *c, uint64_t v)
{
    ipc_out(c, 0, &v, 8);
    c->out_size = 8;
}

// Zero bytes of reply payload (the layer has zeroed `out`).
static uint32_t zeros(IpcCtx *c, uint32_t n)
{
    c->out_size = n;
    return 0;
}

// For commands whose reply has an object slot: the slot is filled with null along with the error.
static uint32_t empty_slot(IpcCtx *c, uint32_t rc)
{
    out_obj(c, nullptr);
    return rc;
}

// Reads the path of X buffer i into out (769 bytes).
static uint32_t read_path(IpcCtx *c, int i, char out[769])
{
    IpcBuf x = ipc_buf(c->x, c->nx, i);
    if (!x.addr || !x.size)
        return FS_RC_INVALID;
    // 769 bytes hold 768 characters and the terminator. The guest's bytes are copied first and
    // searched afterwards, so a guest thread changing its buffer meanwhile cannot move the
    // terminator between the search and the copy.
    uint64_t n = std::min<uint64_t>(x.size, 769);
    uint8_t p[769];
    if (!guest_read(x.addr, p, n))
        return FS_RC_INVALID;
    // No terminator within the copied bytes gives "too long", also for a short buffer: four bytes
    // "abcd" without a zero fail the same way as 800 characters.
    const void *nul = memchr(p, 0, n);
    if (!nul)
        return FS_RC_PATH_TOO_LONG;
    memcpy(out, p, (size_t)((const uint8_t *)nul - p) + 1);
    return 0;
}

// ---- IFile ----

static void file_destroy(SvcObj *o)
{
    FileData *d = (FileData *)o->data;
    pm_lock(&fsp.tree.lock);
    if (d->f)
        fclose(d->f);
    fs_tree_release(d->node);
    pm_unlock(&fsp.tree.lock);
}

// A null stream counts as flushed, because nodes served from memory have nothing buffered.
static uint32_t flush_file(FILE *f)
{
    return f && fflush(f) != 0 ? FS_RC_IO : 0;
}

// Copies [off, off + n) of a node's data into guest memory at addr; bytes copied (fewer at
// the end of the host file), or -1 on a read error or when the guest range is gone. A
// host file, mapped or not, is read into host pieces first, so no disk wait happens with
// the memory lock held.
static int64_t read_node(FILE *f, FsNode *n, uint64_t off, uint64_t addr, uint64_t count)
{
    // Virtual data is already in host memory and goes out in one copy. The offset is not checked
    // here: callers keep off + count within the node's size.
    if (n->is_virtual)
        return guest_write(addr, n->virtual_data + off, count) ? (int64_t)count : -1;
    // With neither a mapping nor a host file there is no source, so only an empty read succeeds.
    if (!n->map && !f)
        return count ? -1 : 0;
    if (f)
        clearerr(f);
    bool failed = false, gone = false;
    // `at` is the piece's offset within the transfer, so its file position is off + at. A short
    // host read makes the total smaller than count; IFile passes that on, while IStorage treats it
    // as a failure.
    int64_t got = guest_fill(
        addr, count,
        [&](uint8_t *piece, uint64_t at, uint64_t len) -> int64_t {
            if (n->map) {
                memcpy(piece, n->map + off + at, len);
                return (int64_t)len;
            }
            int64_t k = plat_pread(f, piece, len, off + at);
            failed = k < 0;
            return k;
        },
        &gone);
    return failed || gone ? -1 : got;
}

// The checks run from the cheapest to those that need the node, and their order decides which
// error the game sees. The payload holds the offset at byte 8 and the size at byte 16.
static uint32_t nn_fssrv_sf_IFile_Read(IpcCtx *c, FileData *d)
{
    int64_t off = in_i64(c, 8), size = in_i64(c, 16);
    IpcBuf b = ipc_buf(c->b, c->nb, 0);
    if (off < 0)
        return FS_RC_NEGATIVE_OFFSET;
    if (size < 0 || (uint64_t)size > b.size)
        return FS_RC_BAD_SIZE;
    // An empty read succeeds before the mode is looked at, so it also works on a file opened for
    // writing only.
    if (size == 0) {
        out_u64(c, 0);
        return 0;
    }
    // Written as a subtraction because off + size could overflow; size is positive here, so the
    // right side cannot.
    if (off > INT64_MAX - size)
        return FS_RC_OUT_OF_RANGE;
    if (!(d->mode & 1))
        return FS_RC_NOT_READABLE;
    // An offset equal to the file size is allowed and reads 0 bytes. The guest range is checked
    // for the full requested size, even where the file ends earlier.
    if ((uint64_t)off > d->node->size || !svc_guest_ok(b.addr, (uint64_t)size))
        return FS_RC_OUT_OF_RANGE;
    // Reading 16 bytes at offset 90 of a 100-byte file gives a count of 10; the reply tells the
    // game how many arrived.
    uint64_t count = std::min<uint64_t>((uint64_t)size, d->node->size - (uint64_t)off);
    int64_t got = read_node(d->f, d->node, (uint64_t)off, b.addr, count);
    if (got < 0)
        return FS_RC_OUT_OF_RANGE;
    out_u64(c, (uint64_t)got);
    return 0;
}

// Writes straight to the descriptor at an explicit position, then brings the node's size up to
// date. Nothing is written until the request has passed the checks.
static uint32_t nn_fssrv_sf_IFile_Write(IpcCtx *c, FileData *d)
{
    uint32_t option = in_u32(c, 0);
    int64_t off = in_i64(c, 8), size = in_i64(c, 16);
    IpcBuf a = ipc_buf(c->a, c->na, 0);
    if (off < 0)
        return FS_RC_NEGATIVE_OFFSET;
    if (size < 0 || (uint64_t)size > a.size)
        return FS_RC_BAD_SIZE;
    // An empty write is accepted whatever the open mode; it does something only when option bit 0
    // asks for a flush.
    if (size == 0)
        return option & 1 ? flush_file(d->f) : 0;
    if (off > INT64_MAX - size)
        return FS_RC_OUT_OF_RANGE;
    if (!(d->mode & 2) || d->node->readonly || !d->f)
        return FS_RC_NOT_WRITABLE;
    if (!svc_guest_ok(a.addr, (uint64_t)size))
        return FS_RC_OUT_OF_RANGE;
    uint64_t end = (uint64_t)off + (uint64_t)size;
    // Without the append bit a write may not grow the file, and it is refused whole. For a
    // 100-byte file, 20 bytes at offset 90 end at 110: mode 2 fails with nothing written, mode 6
    // goes on.
    if (!(d->mode & 4) && end > d->node->size)
        return FS_RC_WRITE_PAST_END;
    int fd = fileno(d->f);
    // Through host pieces, each copied in under the memory lock: the disk write waits
    // with no lock held.
    bool gone = false;
    int64_t written = guest_drain(
        a.addr, (uint64_t)size,
        [&](const uint8_t *piece, uint64_t at, uint64_t len) -> int64_t {
            uint64_t put = 0;
            // pwrite may take only part of a piece, so the rest is offered again at the advanced
            // position. An interrupted call is repeated; any other failure, or a call that writes
            // nothing, leaves the loop, and the short count reports it.
            while (put < len) {
                ssize_t n =
                    pwrite(fd, piece + put, (size_t)(len - put), (off_t)((uint64_t)off + at + put));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                put += (uint64_t)n;
            }
            return (int64_t)put;
        },
        &gone);
    uint64_t done = written > 0 ? (uint64_t)written : 0;
    // The size follows the bytes that really reached the file, even when the request fails
    // halfway. The test on `done` matters for an append at offset 200 of a 100-byte file that
    // writes nothing: the size must stay 100.
    if ((uint64_t)off + done > d->node->size && done)
        d->node->size = (uint64_t)off + done;
    // A vanished guest buffer outranks a disk error. The flush below runs in either case and
    // whether or not option bit 0 was set; its own failure is reported only when the write itself
    // went well.
    uint32_t rc = gone ? FS_RC_OUT_OF_RANGE : done < (uint64_t)size ? FS_RC_IO : 0;
    uint32_t frc = flush_file(d->f);
    return rc ? rc : frc;
}

static uint32_t nn_fssrv_sf_IFile_SetSize(IpcCtx *c, FileData *d)
{
    int64_t size = in_i64(c, 0);
    if (size < 0)
        return FS_RC_BAD_SIZE;
    if (!(d->mode & 2) || d->node->readonly || !d->f)
        return FS_RC_NOT_WRITABLE;
    // The same cap as every other way a file of the tree changes size.
    if ((uint64_t)size > FS_TREE_SIZE_MAX)
        return tree_result(FS_TREE_INVALID);
    // Buffered data has to reach the file before the cut; flushed afterwards, it could write past
    // the new end and grow the file again.
    if (flush_file(d->f))
        return FS_RC_IO;
    int fd = fileno(d->f);
    if (ftruncate(fd, (off_t)size) != 0) {
        // After a failed resize the node takes the length the host file really has, so later
        // bounds checks match the disk. If that cannot be found out either, the old size stays.
        off_t now = lseek(fd, 0, SEEK_END);
        if (now >= 0)
            d->node->size = (uint64_t)now;
        return FS_RC_IO;
    }
    d->node->size = (uint64_t)size;
    return 0;
}

// The caller holds the tree lock. Each known command is checked for shape before its handler reads
// the payload.
static uint32_t nn_fssrv_sf_IFile_dispatch(SvcObj *o, IpcCtx *c)
{
    FileData *d = (FileData *)o->data;
    switch (c->cmd) {
    case 0: return shape(c, 0, 0, 1, 0, 24) ? nn_fssrv_sf_IFile_Read(c, d) : ipc_bad_request(o, c);
    case 1: return shape(c, 0, 1, 0, 0, 24) ? nn_fssrv_sf_IFile_Write(c, d) : ipc_bad_request(o, c);
    case 2: return shape(c, 0, 0, 0, 0, 0) ? flush_file(d->f) : ipc_bad_request(o, c);
    case 3:
        return shape(c, 0, 0, 0, 0, 8) ? nn_fssrv_sf_IFile_SetSize(c, d) : ipc_bad_request(o, c);
    case 4:
        if (!shape(c, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        // The size lives in the node, not in this object, so growth through one open file is seen
        // at once by others opened on the same node.
        out_u64(c, d->node->size);
        return 0;
    case 5: return shape(c, 0, 0, 0, 0, 24) ? zeros(c, 64) : ipc_bad_request(o, c);
    default: return stub_ok(o, c);
    }
}

// Holds the tree lock for the whole request: the node's size and the host file change
// together.
static uint32_t file_disp(SvcObj *o, IpcCtx *c)
{
    // Unlike folders and file systems, a file is not tested for being in the tree: it goes on
    // working after its node has been removed.
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    pm_lock(&fsp.tree.lock);
    uint32_t rc = nn_fssrv_sf_IFile_dispatch(o, c);
    pm_unlock(&fsp.tree.lock);
    return rc;
}

// Takes over `f`, which file_destroy closes, and adds a reference to `node`. The caller holds the
// tree lock, as OpenFile does through fs_disp.
static SvcObj *file_new(FILE *f, FsNode *node, uint32_t mode)
{
    SvcObj *o = svcobj_new("nn::fssrv::sf::IFile", file_disp, sizeof(FileData));
    o->destroy = file_destroy;
    FileData *d = (FileData *)o->data;
    d->f = f;
    d->node = node;
    d->mode = mode;
    fs_tree_retain(node);
    return o;
}

// ---- IDirectory ----

static void dir_destroy(SvcObj *o)
{
    pm_lock(&fsp.tree.lock);
    fs_tree_release(((DirData *)o->data)->node);
    pm_unlock(&fsp.tree.lock);
}

// Filter 1 admits folders, 2 files and 3 both; other bits of the filter have no effect here.
static bool admits(const DirData *d, const FsNode *n)
{
    return n->is_dir ? (d->filter & 1) : (d->filter & 2);
}

// Each call returns the next batch of entries and moves the cursor, so a game calls it until it
// gets 0 entries.
static uint32_t nn_fssrv_sf_IDirectory_Read(IpcCtx *c, DirData *d)
{
    IpcBuf b = ipc_buf(c->b, c->nb, 0);
    if (!svc_guest_ok(b.addr, b.size))
        return FS_RC_OUT_OF_RANGE;
    // The entries are gathered in host memory and copied in one step; when the buffer is
    // gone by then, the cursor goes back, so no entry is skipped.
    char last[sizeof d->last];
    memcpy(last, d->last, sizeof last);
    int was_done = d->done;
    std::vector<uint8_t> out;
    uint64_t written = 0;
    FsNode *n = d->node->children;
    // Resumes behind the last name visited, which needs the children in ascending strcmp order.
    // With a, b, c and the cursor on b, the next entry is c, even if b has been deleted since.
    while (n && strcmp(n->name, d->last) <= 0)
        n = n->next;
    if (!n)
        d->done = 1;
    // Only whole entries are returned: a 2000-byte buffer has room for 2, and the remaining 432
    // bytes are left alone.
    uint64_t room = b.size / DIR_ENTRY_SIZE;
    while (!d->done && written < room) {
        // The cursor moves before the filter is applied, so entries that are filtered out are not
        // looked at again by the next call.
        snprintf(d->last, sizeof d->last, "%s", n->name);
        if (admits(d, n)) {
            uint8_t e[DIR_ENTRY_SIZE] = {};
            // The entry starts zeroed and at most 768 name bytes are copied, so byte 768 stays 0
            // and ends the name.
            size_t len = std::min<size_t>(strlen(n->name), 768);
            memcpy(e, n->name, len);
            e[772] = n->is_dir ? 0 : 1;
            uint64_t size = n->is_dir ? 0 : n->size;
            memcpy(e + 776, &size, 8);
            out.insert(out.end(), e, e + DIR_ENTRY_SIZE);
            written++;
        }
        n = n->next;
        // Set as soon as the last child is passed. From then on the reads return 0 entries, even
        // if files are added to the folder later.
        if (!n)
            d->done = 1;
    }
    if (!guest_write(b.addr, out.data(), out.size())) {
        memcpy(d->last, last, sizeof last);
        d->done = was_done;
        return FS_RC_OUT_OF_RANGE;
    }
    out_u64(c, written);
    return 0;
}

// Counts what the filter admits in the whole folder as it is now, whatever the cursor has already
// passed.
static uint32_t nn_fssrv_sf_IDirectory_GetEntryCount(IpcCtx *c, DirData *d)
{
    uint64_t count = 0;
    for (FsNode *n = d->node->children; n; n = n->next)
        count += admits(d, n);
    out_u64(c, count);
    return 0;
}

static uint32_t nn_fssrv_sf_IDirectory_dispatch(SvcObj *o, IpcCtx *c)
{
    DirData *d = (DirData *)o->data;
    switch (c->cmd) {
    case 0:
        return shape(c, 0, 0, 1, 0, 0) ? nn_fssrv_sf_IDirectory_Read(c, d) : ipc_bad_request(o, c);
    case 1:
        return shape(c, 0, 0, 0, 0, 0) ? nn_fssrv_sf_IDirectory_GetEntryCount(c, d)
                                       : ipc_bad_request(o, c);
    default: return stub_ok(o, c);
    }
}

// The object's reference keeps the node's memory valid but not its place in the tree, so
// membership is tested on each request under the same lock that covers the work.
static uint32_t dir_disp(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    pm_lock(&fsp.tree.lock);
    uint32_t rc = fs_tree_node_in(fsp.tree.root, ((DirData *)o->data)->node)
                      ? nn_fssrv_sf_IDirectory_dispatch(o, c)
                      : FS_RC_NOT_FOUND;
    pm_unlock(&fsp.tree.lock);
    return rc;
}

// ---- IFileSystem ----

static void fs_destroy(SvcObj *o)
{
    pm_lock(&fsp.tree.lock);
    fs_tree_release(((FsData *)o->data)->root);
    pm_unlock(&fsp.tree.lock);
}

static uint32_t nn_fssrv_sf_IFileSystem_OpenFile(IpcCtx *c, FsNode *root, const char *path)
{
    uint32_t mode = in_u32(c, 0);
    // At least one of read and write is required and append only adds to them: 1, 2, 3, 5, 6 and 7
    // pass, while 0, 4 and anything from 8 up fail.
    bool valid = mode < 8 && (mode & 3);
    FsNode *n;
    FsTreeResult r = fs_tree_lookup(&fsp.tree, root, path, &n);
    // A bad mode outranks "not found", but other lookup errors, such as one for a malformed path,
    // outrank the mode. That is why the lookup comes before the mode is refused.
    if (r != FS_TREE_OK)
        return empty_slot(c, r == FS_TREE_NOTFOUND && !valid ? FS_RC_BAD_MODE : tree_result(r));
    if (!valid)
        return empty_slot(c, FS_RC_BAD_MODE);
    if (n->is_dir)
        return empty_slot(c, FS_RC_NOT_FOUND);
    if ((mode & 2) && n->readonly)
        return empty_slot(c, FS_RC_NOT_WRITABLE);
    FILE *f = nullptr;
    // Virtual nodes and nodes with their own descriptor are opened without a stream. "rb+" neither
    // creates nor empties the file, so opening for writing keeps its contents.
    if (!n->is_virtual && n->fd < 0) {
        f = fs_tree_open(&fsp.tree, n, (mode & 2) ? "rb+" : "rb");
        if (!f)
            return empty_slot(c, FS_RC_NOT_FOUND);
    }
    out_obj(c, file_new(f, n, mode));
    return 0;
}

static uint32_t nn_fssrv_sf_IFileSystem_OpenDirectory(IpcCtx *c, FsNode *root, const char *path)
{
    uint32_t mode = in_u32(c, 0);
    // Bits 0 and 1 choose what is listed and at least one must be set. Bit 31 is let through as
    // well: 0x80000003 is valid, 4 and 7 are not.
    bool valid = !(mode & 0x7FFFFFFCu) && (mode & 3);
    FsNode *n;
    FsTreeResult r = fs_tree_lookup(&fsp.tree, root, path, &n);
    if (r == FS_TREE_OK && n->is_dir && valid) {
        SvcObj *o = svcobj_new("nn::fssrv::sf::IDirectory", dir_disp, sizeof(DirData));
        o->destroy = dir_destroy;
        DirData *d = (DirData *)o->data;
        d->node = n;
        d->filter = mode;
        fs_tree_retain(n);
        out_obj(c, o);
        return 0;
    }
    // A path that names a file is answered like a missing one. As in OpenFile, a bad mode is
    // reported first, and other lookup errors keep their own result.
    if (r == FS_TREE_OK || r == FS_TREE_NOTFOUND)
        return empty_slot(c, valid ? FS_RC_NOT_FOUND : FS_RC_BAD_MODE);
    return empty_slot(c, tree_result(r));
}

// Checks a path command's shape and reads its paths (old first); 0 or the result.
static uint32_t path_request(SvcObj *o, IpcCtx *c, int nx, uint32_t raw, char *path,
                             char *path2 = nullptr)
{
    // The shape check comes first because it establishes that the X buffers read below are there.
    // `path2` is touched only when nx is 2, so callers with one path may leave it out.
    if (!shape(c, 0, 0, 0, nx, raw))
        return ipc_bad_request(o, c);
    uint32_t rc = read_path(c, 0, path);
    if (!rc && nx == 2)
        rc = read_path(c, 1, path2);
    return rc;
}

static FsNode *fs_root(SvcObj *o)
{
    return ((FsData *)o->data)->root;
}

// The payload must hold 16 bytes, of which the size at byte 8 is used. The 0 passed to
// fs_tree_create asks for a file; CreateDirectory passes 1.
static uint32_t nn_fssrv_sf_IFileSystem_CreateFile(SvcObj *o, IpcCtx *c)
{
    char path[769];
    if (uint32_t rc = path_request(o, c, 1, 16, path))
        return rc;
    int64_t size = in_i64(c, 8);
    if (size < 0)
        return FS_RC_BAD_SIZE;
    return tree_result(fs_tree_create(&fsp.tree, fs_root(o), path, 0, size, nullptr));
}

static uint32_t nn_fssrv_sf_IFileSystem_DeleteFile(SvcObj *o, IpcCtx *c)
{
    char path[769];
    if (uint32_t rc = path_request(o, c, 1, 0, path))
        return rc;
    return tree_result(fs_tree_remove(&fsp.tree, fs_root(o), path, 0, 0, 0));
}

static uint32_t nn_fssrv_sf_IFileSystem_CreateDirectory(SvcObj *o, IpcCtx *c)
{
    char path[769];
    if (uint32_t rc = path_request(o, c, 1, 0, path))
        return rc;
    return tree_result(fs_tree_create(&fsp.tree, fs_root(o), path, 1, 0, nullptr));
}

// DeleteDirectory, DeleteDirectoryRecursively and CleanDirectoryRecursively (keep).
static uint32_t remove_dir(SvcObj *o, IpcCtx *c, int recursive, int keep)
{
    char path[769];
    if (uint32_t rc = path_request(o, c, 1, 0, path))
        return rc;
    // The literal 1 asks for a folder, where DeleteFile passes 0. Command 3 comes here with
    // recursive and keep both 0, command 4 with 1 and 0, command 13 with 1 and 1.
    return tree_result(fs_tree_remove(&fsp.tree, fs_root(o), path, 1, recursive, keep));
}

// RenameFile and RenameDirectory.
static uint32_t rename_entry(SvcObj *o, IpcCtx *c, int is_dir)
{
    char from[769], to[769];
    if (uint32_t rc = path_request(o, c, 2, 0, from, to))
        return rc;
    // Both paths are resolved from the same root, so a rename stays inside this file system.
    return tree_result(fs_tree_rename(&fsp.tree, fs_root(o), from, to, is_dir));
}

static uint32_t nn_fssrv_sf_IFileSystem_GetEntryType(SvcObj *o, IpcCtx *c)
{
    char path[769];
    if (uint32_t rc = path_request(o, c, 1, 0, path))
        return rc;
    FsNode *n;
    FsTreeResult r = fs_tree_lookup(&fsp.tree, fs_root(o), path, &n);
    if (r != FS_TREE_OK)
        return tree_result(r);
    // The same coding as the type byte of a directory entry: 0 for a folder, 1 for a file.
    out32(c, n->is_dir ? 0 : 1);
    return 0;
}

// Asks for the 4 payload bytes that hold the open mode; the two handlers read it themselves at
// offset 0.
static uint32_t open_request(SvcObj *o, IpcCtx *c, bool dir)
{
    char path[769];
    if (uint32_t rc = path_request(o, c, 1, 4, path))
        return rc;
    return dir ? nn_fssrv_sf_IFileSystem_OpenDirectory(c, fs_root(o), path)
               : nn_fssrv_sf_IFileSystem_OpenFile(c, fs_root(o), path);
}

// Runs with the tree lock held and the root known to be in the tree, so handlers use the root
// without testing it again.
static uint32_t nn_fssrv_sf_IFileSystem_dispatch(SvcObj *o, IpcCtx *c)
{
    switch (c->cmd) {
    case 0: return nn_fssrv_sf_IFileSystem_CreateFile(o, c);
    case 1: return nn_fssrv_sf_IFileSystem_DeleteFile(o, c);
    case 2: return nn_fssrv_sf_IFileSystem_CreateDirectory(o, c);
    case 3: return remove_dir(o, c, 0, 0);
    case 4: return remove_dir(o, c, 1, 0);
    case 5: return rename_entry(o, c, 0);
    case 6: return rename_entry(o, c, 1);
    case 7: return nn_fssrv_sf_IFileSystem_GetEntryType(o, c);
    case 8: return open_request(o, c, false);
    case 9: return open_request(o, c, true);
    // Commit has nothing of its own to do, since IFile_Write flushes the host file before it
    // answers.
    case 10: return shape(c, 0, 0, 0, 0, 0) ? 0 : ipc_bad_request(o, c); // commit
    case 11:
    case 12:
        if (!shape(c, 0, 0, 0, 1, 0))
            return ipc_bad_request(o, c);
        // Fixed figures of 4 GiB free and 8 GiB in total; neither the path nor the host disk is
        // consulted.
        out_u64(c, c->cmd == 11 ? 0x100000000ull : 0x200000000ull); // free, total space
        return 0;
    case 13: return remove_dir(o, c, 1, 1);
    case 14: return shape(c, 0, 0, 0, 1, 0) ? zeros(c, 32) : ipc_bad_request(o, c);
    case 15: return shape(c, 0, 1, 1, 1, 4) ? 0 : ipc_bad_request(o, c);
    case 16: return shape(c, 0, 0, 0, 0, 0) ? zeros(c, 192) : ipc_bad_request(o, c);
    default: return stub_ok(o, c);
    }
}

// Holds the tree lock for the whole request; a file system whose root left the tree
// answers "not found" without dispatching.
static uint32_t fs_disp(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    pm_lock(&fsp.tree.lock);
    uint32_t rc = fs_tree_node_in(fsp.tree.root, fs_root(o))
                      ? nn_fssrv_sf_IFileSystem_dispatch(o, c)
                      : FS_RC_NOT_FOUND;
    pm_unlock(&fsp.tree.lock);
    return rc;
}

// The caller holds the tree lock, so the node cannot be removed and freed between finding it and
// retaining it.
SvcObj *hostfs_new(FsNode *root)
{
    SvcObj *o = svcobj_new("nn::fssrv::sf::IFileSystem", fs_disp, sizeof(FsData));
    o->destroy = fs_destroy;
    ((FsData *)o->data)->root = root;
    fs_tree_retain(root);
    return o;
}

// ---- IStorage ----

static uint32_t nn_fssrv_sf_IStorage_Read(IpcCtx *c, FileData *d)
{
    int64_t off = in_i64(c, 0), size = in_i64(c, 8);
    IpcBuf b = ipc_buf(c->b, c->nb, 0);
    if (off < 0)
        return FS_RC_NEGATIVE_OFFSET;
    if (size < 0 || (uint64_t)size > b.size)
        return FS_RC_BAD_SIZE;
    if (size == 0)
        return 0;
    // Covers the overflow of off + size as well, so `end` below can be compared with the storage's
    // size.
    if (off > INT64_MAX - size || !svc_guest_ok(b.addr, (uint64_t)size))
        return FS_RC_OUT_OF_RANGE;
    uint64_t end = (uint64_t)off + (uint64_t)size;
    if (!d) {
        if (end > fsp.rtotal)
            return FS_RC_OUT_OF_RANGE;
        // A part that fails to read arrives as zeros, and the whole read fails.
        bool failed = false;
        // The callback reports full pieces even after a failure, so the transfer runs on and the
        // guest buffer is filled to its end; `failed` carries the error past it.
        int64_t got = guest_fill(b.addr, (uint64_t)size,
                                 [&](uint8_t *piece, uint64_t at, uint64_t len) -> int64_t {
                                     if (romfs_read((uint64_t)off + at, piece, len) != 0)
                                         failed = true;
                                     return (int64_t)len;
                                 });
        return !failed && got == size ? 0 : FS_RC_OUT_OF_RANGE;
    }
    pm_lock(&fsp.tree.lock);
    uint32_t rc = FS_RC_OUT_OF_RANGE;
    // The size check and the read share one hold of the lock, so the size cannot change between
    // them. A short host read gives fewer bytes than asked for and fails too.
    if (end <= d->node->size &&
        read_node(d->f, d->node, (uint64_t)off, b.addr, (uint64_t)size) == size)
        rc = 0;
    pm_unlock(&fsp.tree.lock);
    return rc;
}

static uint32_t nn_fssrv_sf_IStorage_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    // Null for the object made by romfs_storage_new, which has no data; Read and GetSize tell the
    // two kinds of storage apart by this.
    FileData *d = (FileData *)o->data;
    switch (c->cmd) {
    case 0:
        return shape(c, 0, 0, 1, 0, 16) ? nn_fssrv_sf_IStorage_Read(c, d) : ipc_bad_request(o, c);
    case 1: {
        if (!shape(c, 0, 1, 0, 0, 16))
            return ipc_bad_request(o, c);
        // Storages are read-only, but bad arguments still get their own errors first: offset -1
        // gives "negative offset", and only a well-formed write gives "unsupported".
        int64_t off = in_i64(c, 0), size = in_i64(c, 8);
        if (off < 0)
            return FS_RC_NEGATIVE_OFFSET;
        if (size < 0 || (uint64_t)size > ipc_buf(c->a, c->na, 0).size)
            return FS_RC_BAD_SIZE;
        return FS_RC_UNSUPPORTED;
    }
    case 2: return shape(c, 0, 0, 0, 0, 0) ? 0 : ipc_bad_request(o, c);
    case 3:
        if (!shape(c, 0, 0, 0, 0, 8))
            return ipc_bad_request(o, c);
        return in_i64(c, 0) < 0 ? FS_RC_BAD_SIZE : FS_RC_UNSUPPORTED;
    case 4: {
        if (!shape(c, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        uint64_t size = fsp.rtotal;
        // A node's size is guarded by the tree lock and is copied out under it; the RomFS total is
        // read without the lock.
        if (d) {
            pm_lock(&fsp.tree.lock);
            size = d->node->size;
            pm_unlock(&fsp.tree.lock);
        }
        out_u64(c, size);
        return 0;
    }
    case 5: return shape(c, 0, 0, 0, 0, 24) ? zeros(c, 64) : ipc_bad_request(o, c);
    default: return stub_ok(o, c);
    }
}

// Takes over `f` and retains `node`; file_destroy undoes both. The mode is set to read, though the
// storage commands do not look at it.
SvcObj *archive_storage_new(FILE *f, FsNode *node)
{
    SvcObj *o =
        svcobj_new("nn::fssrv::sf::IStorage", nn_fssrv_sf_IStorage_dispatch, sizeof(FileData));
    o->destroy = file_destroy;
    FileData *d = (FileData *)o->data;
    d->f = f;
    d->node = node;
    d->mode = 1;
    fs_tree_retain(node);
    return o;
}

// Without a RomFS the game still gets a storage: its size is 0 and any read that is not empty
// fails as out of range. The log line tells the user why.
static SvcObj *romfs_storage_new(void)
{
    if (fsp.rtotal == 0)
        logf_(0, "fs: the game requests the RomFS but there is none (put the romfs folder in %s)\n",
              g_datadir);
    return svcobj_new("nn::fssrv::sf::IStorage", nn_fssrv_sf_IStorage_dispatch, 0);
}

// ---- small objects ----

static uint32_t nn_fssrv_sf_ISaveDataInfoReader_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    if (c->cmd != 0)
        return stub_ok(o, c);
    if (!shape(c, 0, 0, 1, 0, 0))
        return ipc_bad_request(o, c);
    // Answers a count of 0 and leaves the guest's buffer untouched.
    out_u64(c, 0); // no save data is listed
    return 0;
}

// For interfaces that only need to exist: their commands go to the common stub answer.
static uint32_t fs_stub_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    return stub_ok(o, c);
}

// Drops the event reference the notifier got from owned_event; u[0] holds the pointer as an
// integer.
static void notifier_destroy(SvcObj *o)
{
    kobj_unref(&((KEvent *)o->u[0])->o);
}

static uint32_t nn_fssrv_sf_IEventNotifier_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    if (c->cmd != 0)
        return stub_ok(o, c);
    if (!shape(c, 0, 0, 0, 0, 0))
        return ipc_bad_request(o, c);
    out_copy_h(c, ev_handle((KEvent *)o->u[0]));
    return 0;
}

static SvcObj *notifier_new(const char *event_name)
{
    SvcObj *o = svcobj_new("nn::fssrv::sf::IEventNotifier", nn_fssrv_sf_IEventNotifier_dispatch, 0);
    o->destroy = notifier_destroy;
    o->u[0] = (uint64_t)(uintptr_t)owned_event(event_name);
    return o;
}

// ---- IFileSystemProxy ----

// Commands without a counterpart here: their shape and their fixed answer.
struct FixedCmd {
    uint32_t id;
    int8_t pid, na, nx;
    uint8_t cmif_only;
    uint32_t raw;
    uint8_t kind;  // 0: result 0; 1: empty object slot, not provided; 2: not provided
    uint32_t zero; // bytes of zero payload for kind 0
};

// For example {1, 1, 0, 0, 1, 8, 0, 0} is command 1: it needs a process id and 8 payload bytes and
// answers success with no payload, while the last field of command 27 adds 4 zero bytes. An id
// listed here never reaches the switches of the dispatcher.
static const FixedCmd k_fixed[] = {
    {0, 0, 0, 1, 0, 4, 1, 0},     {11, 0, 0, 1, 0, 4, 1, 0},     {36, 0, 0, 1, 0, 4, 1, 0},
    {1, 1, 0, 0, 1, 8, 0, 0},     {2, 0, 0, 0, 0, 0, 1, 0},      {203, 0, 0, 0, 0, 0, 1, 0},
    {1008, 0, 0, 0, 0, 0, 1, 0},  {7, 0, 0, 0, 0, 16, 1, 0},     {8, 0, 0, 1, 0, 16, 1, 0},
    {9, 0, 0, 0, 0, 8, 1, 0},     {30, 0, 0, 0, 0, 8, 1, 0},     {31, 0, 0, 0, 0, 8, 1, 0},
    {12, 0, 0, 0, 0, 4, 1, 0},    {100, 0, 0, 0, 0, 4, 1, 0},    {110, 0, 0, 0, 0, 4, 1, 0},
    {17, 0, 0, 1, 0, 0, 1, 0},    {19, 0, 0, 0, 0, 0, 2, 0},     {22, 0, 0, 0, 0, 144, 0, 0},
    {23, 0, 0, 0, 0, 128, 0, 0},  {25, 0, 0, 0, 0, 16, 0, 0},    {620, 0, 0, 0, 0, 16, 0, 0},
    {26, 0, 0, 0, 0, 0, 0, 0},    {632, 0, 0, 0, 0, 0, 0, 0},    {1003, 0, 0, 0, 0, 0, 0, 0},
    {1007, 0, 0, 0, 0, 0, 0, 0},  {1013, 0, 0, 0, 0, 0, 0, 0},   {27, 0, 0, 0, 0, 0, 0, 4},
    {1005, 0, 0, 0, 0, 0, 0, 4},  {28, 0, 0, 0, 0, 72, 0, 0},    {32, 0, 0, 0, 0, 32, 0, 0},
    {33, 0, 0, 0, 0, 2, 0, 0},    {34, 0, 0, 0, 0, 2, 0, 16},    {35, 0, 0, 0, 0, 176, 0, 0},
    {37, 0, 0, 1, 0, 0, 0, 0},    {206, 0, 0, 1, 0, 8, 1, 0},    {630, 0, 0, 0, 0, 1, 0, 0},
    {800, 0, 0, 0, 0, 0, 0, 128}, {1009, 0, 0, 0, 0, 0, 0, 128}, {1004, 0, 0, 0, 0, 4, 0, 0},
    {1006, 0, 1, 0, 0, 0, 0, 0},  {1012, 0, 0, 0, 0, 4, 0, 4},
};

// Creates the "sdmc" folder on first use. The lock is held until hostfs_new has its own reference,
// so the folder cannot go away in between; on failure the reply carries a null object with the
// error.
static uint32_t nn_fssrv_sf_IFileSystemProxy_OpenSdCardFileSystem(IpcCtx *c)
{
    pm_lock(&fsp.tree.lock);
    FsNode *dir;
    FsTreeResult r = fs_tree_mkdirs(&fsp.tree, "sdmc", &dir);
    SvcObj *fs = r == FS_TREE_OK ? hostfs_new(dir) : nullptr;
    pm_unlock(&fsp.tree.lock);
    out_obj(c, fs);
    return tree_result(r);
}

// Also OpenSaveDataFileSystemBySystemSaveDataId and OpenReadOnlySaveDataFileSystem.
static uint32_t nn_fssrv_sf_IFileSystemProxy_OpenSaveDataFileSystem(IpcCtx *c)
{
    uint8_t attr[64];
    ipc_in(c, 8, attr, 64); // byte 0 is the save data space
    SvcObj *fs;
    // The object slot is filled on failure as well, so open_save has to set `fs` on every path.
    uint32_t rc = open_save(attr, &fs);
    out_obj(c, fs);
    return rc;
}

static uint32_t nn_fssrv_sf_IFileSystemProxy_OpenDataStorageByCurrentProcess(IpcCtx *c)
{
    out_obj(c, romfs_storage_new());
    return 0;
}

static uint32_t nn_fssrv_sf_IFileSystemProxy_OpenDataStorageByProgramId(IpcCtx *c)
{
    uint64_t id;
    ipc_in(c, 0, &id, 8);
    // Only the running title's own RomFS is available; any other program id is refused.
    if (id != g_title_id)
        return empty_slot(c, FS_RC_OTHER_PROGRAM);
    out_obj(c, romfs_storage_new());
    return 0;
}

static uint32_t nn_fssrv_sf_IFileSystemProxy_OpenDataStorageByDataId(IpcCtx *c)
{
    uint64_t id;
    ipc_in(c, 8, &id, 8); // byte 0 is the storage id
    SvcObj *s;
    // As with save data, open_data_archive has to set `s` even when it fails.
    uint32_t rc = open_data_archive(id, &s);
    out_obj(c, s);
    return rc;
}

// OpenDataFileSystemWithProgramIndex (no file system) and OpenDataStorageWithProgramIndex.
static uint32_t with_program_index(IpcCtx *c, bool storage)
{
    uint8_t index;
    ipc_in(c, 0, &index, 1);
    // Only program index 0 exists. This test comes first, so a different index gives the same
    // error for both commands.
    if (index)
        return empty_slot(c, FS_RC_OTHER_PROGRAM);
    if (!storage)
        return empty_slot(c, FS_RC_NOT_PROVIDED);
    out_obj(c, romfs_storage_new());
    return 0;
}

static uint32_t new_object(IpcCtx *c, SvcObj *o)
{
    out_obj(c, o);
    return 0;
}

// Works in three steps: the table answers the fixed commands, the first switch picks the payload
// minimum of the others, and the second one carries them out.
static uint32_t nn_fssrv_sf_IFileSystemProxy_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    for (const FixedCmd &f : k_fixed) {
        if (f.id != c->cmd)
            continue;
        if (!shape(c, f.pid, f.na, 0, f.nx, f.raw, f.cmif_only))
            return ipc_bad_request(o, c);
        if (f.kind == 1)
            return empty_slot(c, FS_RC_NOT_PROVIDED);
        if (f.kind == 2)
            return FS_RC_NOT_PROVIDED;
        return zeros(c, f.zero);
    }
    // The request shape of the commands below: no process id, no buffers, a minimum raw
    // payload.
    uint32_t raw;
    // A command added here needs a case in the second switch as well: the default there builds the
    // object of command 1200.
    switch (c->cmd) {
    case 51:
    case 52:
    case 53: raw = 72; break;
    case 61:
    case 204:
    case 205: raw = 1; break;
    case 83:
    case 201: raw = 8; break;
    case 202: raw = 16; break;
    case 18:
    case 60:
    case 62:
    case 200:
    case 400:
    case 500:
    case 501:
    case 510:
    case 631:
    case 1011:
    case 1200: raw = 0; break;
    default: return stub_ok(o, c);
    }
    if (!shape(c, 0, 0, 0, 0, raw))
        return ipc_bad_request(o, c);
    switch (c->cmd) {
    case 18: return nn_fssrv_sf_IFileSystemProxy_OpenSdCardFileSystem(c);
    case 51:
    case 52:
    case 53: return nn_fssrv_sf_IFileSystemProxy_OpenSaveDataFileSystem(c);
    case 60:
    case 61:
    case 62:
        return new_object(c, svcobj_new("nn::fssrv::sf::ISaveDataInfoReader",
                                        nn_fssrv_sf_ISaveDataInfoReader_dispatch, 0));
    case 83:
        return new_object(
            c, svcobj_new("nn::fssrv::sf::ISaveDataTransferProhibiter", fs_stub_dispatch, 0));
    case 200: return nn_fssrv_sf_IFileSystemProxy_OpenDataStorageByCurrentProcess(c);
    case 201: return nn_fssrv_sf_IFileSystemProxy_OpenDataStorageByProgramId(c);
    case 202: return nn_fssrv_sf_IFileSystemProxy_OpenDataStorageByDataId(c);
    case 204: return with_program_index(c, false);
    case 205: return with_program_index(c, true);
    case 400:
        return new_object(c, svcobj_new("nn::fssrv::sf::IDeviceOperator", fs_stub_dispatch, 0));
    case 500: return new_object(c, notifier_new("sd card detection"));
    case 501: return new_object(c, notifier_new("game card detection"));
    case 510: return new_object(c, notifier_new("system data update"));
    case 631:
        // zeros() only sets the reply length, so the byte stored before it survives and the
        // payload is 01 00 00 00.
        c->out[0] = 1; // the SD card is accessible
        return zeros(c, 4);
    case 1011:
        out32(c, 0); // program index
        out32(c, 1); // program count
        return 0;
    default: // 1200
        return new_object(c, svcobj_new("nn::fssrv::sf::IMultiCommitManager", fs_stub_dispatch, 0));
    }
}

// Accepts registrations without recording them: when the shape is right the answer is success, and
// the buffers are not read.
static uint32_t nn_fssrv_sf_IProgramRegistry_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 0: return shape(c, 0, 2, 0, 0, 40) ? 0 : ipc_bad_request(o, c);
    case 1: return shape(c, 0, 0, 0, 0, 8) ? 0 : ipc_bad_request(o, c);
    case 2: return shape(c, 1, 0, 0, 0, 8, true) ? 0 : ipc_bad_request(o, c);
    case 256: return shape(c, 0, 0, 0, 0, 1) ? 0 : ipc_bad_request(o, c);
    default: return stub_ok(o, c);
    }
}

static uint32_t nn_fssrv_sf_IFileSystemProxyForLoader_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    // Answers success with four zero bytes, whatever the 8 payload bytes were.
    case 1: return shape(c, 0, 0, 0, 0, 8) ? zeros(c, 4) : ipc_bad_request(o, c);
    case 2: return shape(c, 1, 0, 0, 0, 8, true) ? 0 : ipc_bad_request(o, c);
    default: return stub_ok(o, c);
    }
}

// The three service objects carry no data and no destroy function, so any number of sessions may
// exist side by side; what they share is in `fsp`.
SvcObj *new_fsp(void)
{
    return svcobj_new("nn::fssrv::sf::IFileSystemProxy", nn_fssrv_sf_IFileSystemProxy_dispatch, 0);
}

SvcObj *new_fsppr(void)
{
    return svcobj_new("nn::fssrv::sf::IProgramRegistry", nn_fssrv_sf_IProgramRegistry_dispatch, 0);
}

SvcObj *new_fspldr(void)
{
    return svcobj_new("nn::fssrv::sf::IFileSystemProxyForLoader",
                      nn_fssrv_sf_IFileSystemProxyForLoader_dispatch, 0);
}
