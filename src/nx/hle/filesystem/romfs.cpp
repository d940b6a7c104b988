// The virtual RomFS: what the game's read-only storage holds and how reads of it are
// served.
//
// Three sources: a RomFS image in the data folder (served as it is), a folder built into
// an image in memory, and either of them with the enabled mods merged over it. A built
// RomFS is never written out: its header and tables live in `fsp.rmeta` and each read
// gathers file data from the image mapping, mapped files, or host files through a small
// cache of open files.
//
// Invariants: the records (`fsp.dn`, `fsp.fn`) and the layout (`fsp.rfiles`, `rmeta`)
// are built once on the main thread and only read afterwards; `rfiles` is sorted by
// `off`. Set-up problems are fatal; at read time nothing is: unreadable data reaches the
// game as zeros, logged once per file.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/utilities/log.h"
#include "nx/hle/filesystem/fs_internal.h"
#include "nx/runtime/runtime.h"

// Turns a folder, or an image with mods, into numbered records, lays those out as RomFS tables,
// and answers reads by offset. romfs_init chooses the source: scan or mod_base_dir fills the
// records, mod_merge changes them, and romfs_tables fixes the offsets, so it has to come last. An
// image without mods skips all of this and leaves fsp.rmeta null, which is how romfs_read tells
// the two cases apart. Records link to each other by array index with -1 as the end; the written
// tables use byte offsets with NONE as the end.
static constexpr uint32_t NONE = 0xFFFFFFFFu;

static void put32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

static void put64(uint8_t *p, uint64_t v)
{
    // Table entries are aligned to 4 bytes only, so a 64-bit field may sit off its natural
    // alignment; memcpy copes with that where a pointer cast would not.
    memcpy(p, &v, 8);
}

static uint32_t get32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static uint64_t get64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

void romfs_fill_empty(uint8_t out[512])
{
    memset(out, 0, 512);
    // Header size, then offset and length of four areas, then the data offset: folder buckets at
    // 80 (4 bytes), folder table at 84 (24), file buckets at 108 (4), file table at 112 (0), data
    // at 512. Each area starts where the one before it ends: 80 + 4 = 84, 84 + 24 = 108, 108 + 4 =
    // 112.
    const uint64_t h[10] = {80, 80, 4, 84, 24, 108, 4, 112, 0, 512};
    for (int i = 0; i < 10; i++)
        put64(out + 8 * i, h[i]);
    put32(out + 80, 0); // the one folder bucket: the root
    put32(out + 84, 0); // root: its own parent
    // The root entry's four links at 88, 92, 96 and 100: next sibling, first child, first file and
    // next in the bucket.
    for (int i = 0; i < 4; i++)
        put32(out + 88 + 4 * i, NONE);
    put32(out + 104, 0); // empty name
    put32(out + 108, NONE);
}

// ---- records ----

static char *copy_name(const char *name, size_t len, const char *fail)
{
    char *s = (char *)malloc(len + 1);
    if (!s)
        fatal("%s", fail);
    memcpy(s, name, len);
    s[len] = 0;
    return s;
}

// Makes room for record n by doubling, for example 256 to 512. The array may move, so pointers and
// references into fsp.dn or fsp.fn do not survive an add_dir or add_file; callers hold indexes
// instead.
template <class T>
static void grow(T *&arr, int n, int &cap, int first, const char *too_many, const char *no_mem)
{
    if (n < cap)
        return;
    // The limit also keeps cap * 2 below within an int, since cap is not above n at this point.
    if (n >= 0x3FFFFFFF)
        fatal("%s", too_many);
    int ncap = cap ? cap * 2 : first;
    if (ncap > 0x3FFFFFFF)
        ncap = 0x3FFFFFFF;
    T *p = (T *)realloc(arr, sizeof(T) * (size_t)ncap);
    if (!p)
        fatal("%s", no_mem);
    arr = p;
    cap = ncap;
}

int add_dir(const char *name, size_t len, int parent)
{
    grow(fsp.dn, fsp.ndn, fsp.capdn, 256, "Too many RomFS directories",
         "Could not allocate RomFS directories");
    DNode *d = &fsp.dn[fsp.ndn];
    d->name = copy_name(name, len, "Could not allocate RomFS directory name");
    d->parent = parent;
    // The record starts unlinked; the caller hangs it into its parent's list, because the order of
    // that list differs between scan and mod_merge.
    d->first_child = d->next_sib = d->first_file = -1;
    d->off = 0;
    return fsp.ndn++;
}

int add_file(const char *name, size_t len, int parent, FsNode *node, FsTree *owner)
{
    grow(fsp.fn, fsp.nfn, fsp.capfn, 1024, "Too many RomFS files",
         "Could not allocate RomFS files");
    FNode *f = &fsp.fn[fsp.nfn];
    f->name = copy_name(name, len, "Could not allocate RomFS file name");
    f->parent = parent;
    f->next_sib = -1;
    f->off = 0;
    // A record without a node stands for data in the base image; mod_base_dir fills in its size
    // and source afterwards.
    f->size = node ? node->size : 0;
    f->node = node;
    f->owner = owner;
    f->source = 0;
    // The record holds a reference to its node, given back in romfs_free or when mod_merge puts
    // another node in its place.
    fs_tree_retain(node);
    return fsp.nfn++;
}

// Subfolders are handled completely before the folder's own files, so files deeper down get lower
// indexes, and with them lower data offsets. For a folder with file x and subfolder s holding y, y
// is recorded before x.
void scan(FsNode *dir, int di, FsTree *owner)
{
    int prev = -1;
    for (FsNode *c = dir->children; c; c = c->next) {
        if (!c->is_dir)
            continue;
        int ci = add_dir(c->name, strlen(c->name), di);
        // The last sibling is remembered by index, since the recursion below can move fsp.dn.
        if (prev < 0)
            fsp.dn[di].first_child = ci;
        else
            fsp.dn[prev].next_sib = ci;
        prev = ci;
        scan(c, ci, owner);
    }
    prev = -1;
    for (FsNode *c = dir->children; c; c = c->next) {
        if (c->is_dir)
            continue;
        int fi = add_file(c->name, strlen(c->name), di, c, owner);
        if (prev < 0)
            fsp.dn[di].first_file = fi;
        else
            fsp.fn[prev].next_sib = fi;
        prev = fi;
    }
}

// ---- layout ----

static uint32_t hcount(uint32_t n)
{
    // Gives the bucket count, which is never 0 because it is used as a divisor. Small counts are
    // made odd, with 3 as the least: 0 gives 3 and 10 gives 11. From 19 on it searches upwards for
    // a number without a prime factor up to 17: 20, 21 and 22 fail, so 20 gives 23.
    if (n < 3)
        return 3;
    if (n < 19)
        return n | 1;
    uint32_t m = n;
    for (;; m++) {
        bool ok = true;
        for (uint32_t p : {2u, 3u, 5u, 7u, 11u, 13u, 17u})
            if (m % p == 0) {
                ok = false;
                break;
            }
        if (ok)
            return m;
    }
}

static uint32_t rhash(uint32_t parent_off, const char *name, size_t len)
{
    uint32_t h = parent_off ^ 123456789u;
    // Rotates right by 5 bits and mixes in the next byte. The cast keeps bytes above 127 from
    // being sign-extended. The root, with parent offset 0 and an empty name, hashes to 123456789,
    // which falls in bucket 0 of 3.
    for (size_t i = 0; i < len; i++)
        h = ((h >> 5) | (h << 27)) ^ (uint8_t)name[i];
    return h;
}

static uint64_t pad4(uint64_t n)
{
    return (n + 3) & ~3ull;
}

void romfs_tables(void)
{
    // Offsets are settled for all records before anything is written, because an entry can point
    // to a sibling or child that comes later in the array. A folder named "sound" takes 24 + 8 =
    // 32 bytes, a file of that name 32 + 8 = 40.
    uint64_t dsum = 0, fsum = 0;
    for (int i = 0; i < fsp.ndn; i++) {
        fsp.dn[i].off = (uint32_t)dsum;
        dsum += 24 + pad4(strlen(fsp.dn[i].name));
        // Offsets are stored in 32 bits. Sizes here are multiples of 4, so a table that passes has
        // no entry at the value of NONE.
        if (dsum > 0xFFFFFFFFull)
            fatal("RomFS directory table is too large");
    }
    for (int i = 0; i < fsp.nfn; i++) {
        fsp.fn[i].off = (uint32_t)fsum;
        fsum += 32 + pad4(strlen(fsp.fn[i].name));
        if (fsum > 0xFFFFFFFFull)
            fatal("RomFS file table is too large");
    }
    uint32_t dcount = hcount((uint32_t)fsp.ndn), fcount = hcount((uint32_t)fsp.nfn);
    // With only the root and no files, both bucket counts are 3: folder buckets at 80, folder
    // table at 92, file buckets at 116, file table and its end at 128, and the metadata is rounded
    // up to 512.
    uint64_t dhash = 80, dtab = dhash + 4ull * dcount, fhash = dtab + dsum;
    uint64_t ftab = fhash + 4ull * fcount, end = ftab + fsum;
    uint64_t meta = (end + 511) & ~511ull;
    uint8_t *m = (uint8_t *)calloc(1, meta);
    if (!m)
        fatal("Could not allocate RomFS metadata");
    const uint64_t h[10] = {80,    dhash,         4ull * dcount, dtab, dsum,
                            fhash, 4ull * fcount, ftab,          fsum, meta};
    for (int i = 0; i < 10; i++)
        put64(m + 8 * i, h[i]);
    // The zeros from calloc would mean the entry at offset 0, which is a real one, so empty
    // buckets need NONE.
    for (uint32_t i = 0; i < dcount; i++)
        put32(m + dhash + 4 * i, NONE);
    for (uint32_t i = 0; i < fcount; i++)
        put32(m + fhash + 4 * i, NONE);

    RFile *rf = (RFile *)calloc((size_t)(fsp.nfn ? fsp.nfn : 1), sizeof(RFile));
    if (!rf)
        fatal("Could not allocate RomFS file index");
    uint64_t pos = 0;
    for (int i = 0; i < fsp.nfn; i++) {
        const FNode &f = fsp.fn[i];
        // File data starts on multiples of 16: after a file ending at 20 the next begins at 32.
        // The test below catches a wrap in the rounding and sums that would pass 64 bits.
        uint64_t aligned = (pos + 15) & ~15ull;
        if (aligned < pos || aligned > UINT64_MAX - meta || f.size > UINT64_MAX - meta - aligned)
            fatal("RomFS data is too large");
        pos = aligned;
        // rfiles holds offsets from the start of the whole image, hence meta + pos, while the
        // table entry below stores pos relative to the data area. Filling it in record order is
        // what keeps it sorted.
        rf[i] = {f.node, f.owner, f.source, meta + pos, f.size, 0};
        uint8_t *e = m + ftab + f.off;
        size_t len = strlen(f.name);
        uint32_t b = rhash(fsp.dn[f.parent].off, f.name, len) % fcount;
        put32(e, fsp.dn[f.parent].off);
        put32(e + 4, f.next_sib >= 0 ? fsp.fn[f.next_sib].off : NONE);
        put64(e + 8, pos);
        put64(e + 16, f.size);
        // The new entry becomes the head of its bucket's chain. The old head has to be saved in
        // the entry before the bucket is overwritten, or the rest of the chain is lost.
        put32(e + 24, get32(m + fhash + 4 * b));
        put32(m + fhash + 4 * b, f.off);
        put32(e + 28, (uint32_t)len);
        memcpy(e + 32, f.name, len);
        pos += f.size;
    }
    for (int i = 0; i < fsp.ndn; i++) {
        const DNode &d = fsp.dn[i];
        uint8_t *e = m + dtab + d.off;
        size_t len = strlen(d.name);
        // The root is its own parent, so this gives 0 for it without a special case.
        uint32_t parent = fsp.dn[d.parent].off;
        uint32_t b = rhash(parent, d.name, len) % dcount;
        put32(e, parent);
        put32(e + 4, d.next_sib >= 0 ? fsp.dn[d.next_sib].off : NONE);
        put32(e + 8, d.first_child >= 0 ? fsp.dn[d.first_child].off : NONE);
        put32(e + 12, d.first_file >= 0 ? fsp.fn[d.first_file].off : NONE);
        put32(e + 16, get32(m + dhash + 4 * b));
        put32(m + dhash + 4 * b, d.off);
        put32(e + 20, (uint32_t)len);
        memcpy(e + 24, d.name, len);
    }
    fsp.rmeta = m;
    fsp.rmeta_size = fsp.rdata_off = meta;
    fsp.rfiles = rf;
    fsp.nrfiles = fsp.nfn;
    // Replaces the image size that romfs_init stored, since merged files and new tables change the
    // total.
    fsp.rtotal = meta + pos;
    logf_(1, "RomFS: %d folders, %d files, %.1f MB\n", fsp.ndn, fsp.nfn,
          (double)fsp.rtotal / 1048576.0);
}

// ---- mods ----

static const uint8_t *img()
{
    return fsp.rimage->map;
}

static uint64_t img_size()
{
    return fsp.rimage->size;
}

// The entry at `off` of the table [toff, toff + tsize) has `fixed` bytes.
static const uint8_t *mod_entry(uint64_t toff, uint64_t tsize, uint64_t off, uint64_t fixed)
{
    // Each subtraction comes after the test that keeps it from wrapping. For a table of 100 bytes
    // and a fixed part of 24, offset 76 is the last one accepted.
    if (toff > img_size() || tsize > img_size() - toff || off > tsize || tsize - off < fixed)
        fatal("Invalid base RomFS table for mods");
    return img() + toff + off;
}

static std::string mod_name(const uint8_t *e, uint64_t fixed, uint32_t len, uint64_t left)
{
    // The caller computes left after mod_entry has accepted the fixed part, so it cannot have
    // wrapped.
    if (len > 255 || len > left)
        fatal("Invalid base RomFS name for mods");
    const char *s = (const char *)e + fixed;
    // A zero byte would cut the name short, because the records are measured with strlen later on.
    // Separators are refused because a record name is a single path component.
    for (uint32_t i = 0; i < len; i++)
        if (s[i] == 0 || s[i] == '/' || s[i] == '\\')
            fatal("Invalid base RomFS name for mods");
    return std::string(s, len);
}

// Copies the image's tree into records, files of a folder before its subfolders. Each folder and
// file visited uses up one unit of the shared budget, so links that form a loop end in a fatal
// error instead of running on.
static void mod_base_dir(const uint8_t *h, uint64_t off, int di, int depth, uint64_t *budget)
{
    if (depth > 128 || *budget == 0)
        fatal("Cyclic or excessively deep RomFS");
    (*budget)--;
    uint64_t dtab = get64(h + 24), dsize = get64(h + 32), ftab = get64(h + 56),
             fsize = get64(h + 64), data = get64(h + 72);
    const uint8_t *e = mod_entry(dtab, dsize, off, 24);
    uint32_t child = get32(e + 8), file = get32(e + 12);
    int prev = -1;
    while (file != NONE) {
        if (*budget == 0)
            fatal("Cyclic RomFS file list");
        (*budget)--;
        const uint8_t *fe = mod_entry(ftab, fsize, file, 32);
        std::string name = mod_name(fe, 32, get32(fe + 28), fsize - file - 32);
        int fi = add_file(name.data(), name.size(), di, nullptr, nullptr);
        uint64_t src = get64(fe + 8), size = get64(fe + 16);
        // Checked once here against the image size, so read_file_part can copy from the mapping
        // without checking again.
        if (data > img_size() || src > img_size() - data || size > img_size() - data - src)
            fatal("Invalid base RomFS payload");
        // Counted from the start of the image, not from its data area.
        fsp.fn[fi].source = data + src;
        fsp.fn[fi].size = size;
        if (prev < 0)
            fsp.dn[di].first_file = fi;
        else
            fsp.fn[prev].next_sib = fi;
        prev = fi;
        file = get32(fe + 4);
    }
    prev = -1;
    while (child != NONE) {
        const uint8_t *ce = mod_entry(dtab, dsize, child, 24);
        std::string name = mod_name(ce, 24, get32(ce + 20), dsize - child - 24);
        int ci = add_dir(name.data(), name.size(), di);
        if (prev < 0)
            fsp.dn[di].first_child = ci;
        else
            fsp.dn[prev].next_sib = ci;
        prev = ci;
        // The child's record exists and is linked before its contents are read, and prev stays
        // valid because it is an index.
        mod_base_dir(h, child, ci, depth + 1, budget);
        child = get32(ce + 4);
    }
}

static int find_dir_rec(int di, const char *name)
{
    // Names are compared exactly, case included, along the sibling list; -1 means no such folder.
    for (int c = fsp.dn[di].first_child; c >= 0; c = fsp.dn[c].next_sib)
        if (!strcmp(fsp.dn[c].name, name))
            return c;
    return -1;
}

static int find_file_rec(int di, const char *name)
{
    for (int f = fsp.dn[di].first_file; f >= 0; f = fsp.fn[f].next_sib)
        if (!strcmp(fsp.fn[f].name, name))
            return f;
    return -1;
}

// Lays one mod folder over record di: folders with the same name are merged, files with the same
// name are replaced, and new entries are added. A name that is a file on one side and a folder on
// the other is fatal.
static void mod_merge(FsNode *src, int di, int depth)
{
    if (depth > 128)
        fatal("Mod folder is too deep");
    for (FsNode *c = src->children; c; c = c->next) {
        int d = find_dir_rec(di, c->name), f = find_file_rec(di, c->name);
        if (c->is_dir) {
            if (f >= 0)
                fatal("Mod directory conflicts with a base file: %s", c->name);
            if (d < 0) {
                d = add_dir(c->name, strlen(c->name), di);
                // Put at the head of the list, which needs no walk to its end; sibling order
                // therefore differs from the mod folder's.
                fsp.dn[d].next_sib = fsp.dn[di].first_child;
                fsp.dn[di].first_child = d;
            }
            mod_merge(c, d, depth + 1);
        } else {
            if (d >= 0)
                fatal("Mod file conflicts with a base directory: %s", c->name);
            if (f >= 0) {
                // The record keeps its name and place in the list; only its content changes. Since
                // a node is now set, a source offset left from the base image is no longer looked
                // at.
                FNode &r = fsp.fn[f];
                fs_tree_release(r.node);
                fs_tree_retain(c);
                r.node = c;
                r.size = c->size;
                r.owner = &fsp.mods;
            } else {
                f = add_file(c->name, strlen(c->name), di, c, &fsp.mods);
                fsp.fn[f].next_sib = fsp.dn[di].first_file;
                fsp.dn[di].first_file = f;
            }
        }
    }
}

// The enabled mods in manifest order (the first line wins over the others).
static std::vector<std::string> read_manifest(std::string *mods_dir)
{
    std::vector<std::string> names;
    std::string dir = std::string(g_exedir) + "mods";
    std::string manifest = dir + "/active.txt";
    if (manifest.size() > 4095)
        return names;
    *mods_dir = dir;
    // No manifest means no mods, so the game runs on the plain image or folder.
    FILE *f = fopen(manifest.c_str(), "rb");
    if (!f)
        return names;
    char line[1024];
    // A line longer than the buffer arrives in pieces, but its first piece of 1023 characters
    // already fails the length test below.
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        size_t n = strlen(line);
        if (!n)
            continue;
        // A name must be a single folder name. At most 511 characters pass, so "/romfs" and the
        // terminator make 518 bytes, which fit the path buffer in merge_mods.
        if (names.size() >= 128 || n >= 512 || !strcmp(line, ".") || !strcmp(line, "..") ||
            strpbrk(line, "/\\:*?<>|\"\t")) {
            fclose(f);
            fatal("Invalid mod manifest");
        }
        names.push_back(line);
    }
    fclose(f);
    return names;
}

// Indexes the enabled mods (and only those: a damaged mod that is not enabled must not
// stop the game) and merges them over the records, last line first. Called with the
// game-folder tree's lock held.
static void merge_mods(const std::vector<std::string> &names, const std::string &dir)
{
    std::vector<const char *> list;
    // The pointers borrow the strings in names, which must stay unchanged while list is in use.
    for (auto &n : names)
        list.push_back(n.c_str());
    int failed = -1;
    FsTreeResult r =
        fs_tree_init_subset(&fsp.mods, dir.c_str(), list.data(), (int)list.size(), &failed);
    if (r != FS_TREE_OK) {
        // An index of 0 or more names the mod at fault; -1 means the error belongs to no single
        // mod.
        if (failed >= 0)
            fatal("Could not index mod %s (error %d: %s%s%s)", list[failed], (int)r,
                  fs_tree_result_text(r), fsp.mods.fail ? " at " : "",
                  fsp.mods.fail ? fsp.mods.fail : "");
        fatal("Could not index mods (error %d)", (int)r);
    }
    fsp.mods_up = 1;
    pm_lock(&fsp.mods.lock);
    // Runs from the last index down to 0, so with three mods the order is 2, 1, 0, and the first
    // line replaces what the others put in.
    for (size_t i = names.size(); i-- > 0;) {
        char path[560];
        snprintf(path, sizeof path, "%s/romfs", names[i].c_str());
        FsNode *folder = nullptr;
        if (fs_tree_lookup(&fsp.mods, nullptr, path, &folder) != FS_TREE_OK || !folder->is_dir) {
            pm_unlock(&fsp.mods.lock);
            fatal("Enabled mod is missing: %s", names[i].c_str());
        }
        unsigned mapped = 0, on_demand = 0;
        // Mapped before the merge, so that reads of these files can copy from memory without
        // taking a lock.
        if (fs_tree_share(&fsp.mods, folder, &mapped, &on_demand) != FS_TREE_OK) {
            pm_unlock(&fsp.mods.lock);
            fatal("Could not map mod %s", names[i].c_str());
        }
        mod_merge(folder, 0, 0);
        logf_(1, "mods: applied %s (%u mapped, %u on demand)\n", names[i].c_str(), mapped,
              on_demand);
    }
    pm_unlock(&fsp.mods.lock);
}

static void romfs_mods(void)
{
    std::string dir;
    std::vector<std::string> names = read_manifest(&dir);
    if (names.empty())
        return;
    // The tables are parsed in memory and the untouched base files are later copied from the same
    // mapping, so an image that is merely open as a file will not do.
    if (!fsp.rimage)
        fatal("Mods require a mapped RomFS image");
    if (img_size() < 80 || !img())
        fatal("Invalid base RomFS header");
    uint8_t h[80];
    memcpy(h, img(), 80);
    if (get64(h) != 80)
        fatal("Unsupported base RomFS header");
    // The root has to be record 0 and its own parent, as the walk, the merge and the table code
    // all start from or rely on index 0.
    add_dir("", 0, 0);
    // A folder entry takes at least 24 bytes and a file entry at least 32, so a sound image cannot
    // hold more entries than this. Tables of 240 and 320 bytes give 10 + 10 + 1 = 21.
    uint64_t budget = get64(h + 32) / 24 + get64(h + 64) / 32 + 1;
    mod_base_dir(h, 0, 0, 0, &budget);
    merge_mods(names, dir);
    romfs_tables();
}

// A RomFS built from the romfs folder, with the enabled mods over it.
static void romfs_build(FsNode *folder)
{
    // Added first so that it becomes record 0, which scan and merge_mods take as the root.
    add_dir("", 0, 0);
    scan(folder, 0, &fsp.tree);
    std::string dir;
    std::vector<std::string> names = read_manifest(&dir);
    if (!names.empty())
        merge_mods(names, dir);
    romfs_tables();
}

void romfs_init(void)
{
    pm_lock(&fsp.tree.lock);
    const char *image = selected_romfs_path();
    FsNode *n = nullptr;
    bool found = fs_tree_lookup(&fsp.tree, nullptr, image, &n) == FS_TREE_OK;
    // A chosen translation must exist as a file, whereas a missing romfs.bin falls back to the
    // romfs folder below.
    if (strcmp(image, "romfs.bin") != 0 && (!found || n->is_dir)) {
        pm_unlock(&fsp.tree.lock);
        fatal("The Spanish translation image is missing");
    }
    if (!found || n->is_dir) {
        FsNode *folder = nullptr;
        if (fs_tree_lookup(&fsp.tree, nullptr, "romfs:/", &folder) == FS_TREE_OK) {
            romfs_build(folder);
        } else {
            logf_(1, "RomFS: none in %s\n", g_datadir);
            FsNode *nro;
            // The hint is left out when exefs/main.nro exists; the game then starts without a
            // RomFS.
            if (fs_tree_lookup(&fsp.tree, nullptr, "exefs/main.nro", &nro) != FS_TREE_OK)
                logf_(0, "Extract the game's RomFS into %sromfs/ before running it\n", g_datadir);
        }
        pm_unlock(&fsp.tree.lock);
        return;
    }
    if (n->fd >= 0) {
        fsp.rimage = n;
    } else {
        // The image could not be mapped, so it stays open and romfs_read goes through this stream.
        fsp.rraw = fs_tree_open(&fsp.tree, n, "rb");
        if (!fsp.rraw) {
            pm_unlock(&fsp.tree.lock);
            fatal("Could not open indexed romfs.bin");
        }
    }
    fsp.rtotal = n->size;
    logf_(1, "RomFS: image (%.1f MB)\n", (double)n->size / 1048576.0);
    logf_(1, "translation: %s\n", image);
    // Runs with the tree lock still held, as merge_mods expects.
    romfs_mods();
    pm_unlock(&fsp.tree.lock);
}

// ---- reading ----

// The cached open host file of a node; called with the owner's lock and fsp.openlk held,
// which the caller keeps while it reads, so no other reader closes the file meanwhile.
static FILE *rf_open_nl(FsTree *owner, FsNode *node)
{
    RomOpen *slot = nullptr;
    for (RomOpen &s : fsp.openf)
        if (s.stamp && s.node == node) {
            slot = &s;
            break;
        }
    if (!slot) {
        slot = &fsp.openf[0];
        // Takes the smallest stamp, which is a free slot if there is one and otherwise the file
        // unused for longest: of 7, 3 and 9, the slot with 3 is closed and reused.
        for (RomOpen &s : fsp.openf)
            if (s.stamp < slot->stamp)
                slot = &s;
        if (slot->f)
            fclose(slot->f);
        slot->f = fs_tree_open(owner, node, "rb");
        slot->node = slot->f ? node : nullptr;
        if (!slot->f) {
            // A failed open leaves the slot free, so a later read tries again.
            slot->stamp = 0;
            return nullptr;
        }
    }
    slot->stamp = ++fsp.openclk;
    return slot->f;
}

// Copies [at, at + n) of one file's data; 0 or -1.
static int read_file_part(RFile *r, uint64_t at, uint8_t *dst, uint64_t n)
{
    int expected = 0;
    // The exchange from 0 to 1 succeeds for one thread only, so the first use of a file is logged
    // once even when several threads read it together.
    if (__atomic_compare_exchange_n(&r->logged, &expected, 1, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED))
        logf_(1, "romfs: %s (%.1f KB)\n", r->node ? r->node->name : "base image",
              (double)r->size / 1024.0);
    if (!r->node) {
        if (fsp.rimage && fsp.rimage->map) {
            memcpy(dst, fsp.rimage->map + r->source + at, n);
            return 0;
        }
        return -1;
    }
    // A mapped file needs neither lock nor open file, since its mapping stays for the whole run.
    if (r->node->map) {
        memcpy(dst, r->node->map + at, n);
        return 0;
    }
    int rc = -1;
    pm_lock(&r->owner->lock);
    // The record's reference does not keep the node in its tree, so its presence is checked under
    // the lock; a node that is gone counts as a failed read.
    if (fs_tree_node_in(r->owner->root, r->node)) {
        if (r->node->is_virtual) {
            // The record's size dates from set-up, so the node's present size is what bounds the
            // copy.
            if (at + n <= r->node->size) {
                memcpy(dst, r->node->virtual_data + at, n);
                rc = 0;
            }
        } else {
            // Taken inside the owner's lock; other code that needs both must keep this order or
            // risk a deadlock.
            pm_lock(&fsp.openlk);
            if (FILE *f = rf_open_nl(r->owner, r->node))
                rc = plat_pread(f, dst, n, at) == (int64_t)n ? 0 : -1;
            pm_unlock(&fsp.openlk);
        }
    }
    pm_unlock(&r->owner->lock);
    return rc;
}

int romfs_read(uint64_t off, void *dst_v, uint64_t size)
{
    uint8_t *dst = (uint8_t *)dst_v;
    if (!fsp.rmeta) {
        if (fsp.rimage && fsp.rimage->map) {
            memcpy(dst, fsp.rimage->map + off, size);
            return 0;
        }
        if (fsp.rraw) {
            pm_lock(&fsp.tree.lock);
            int64_t got = plat_pread(fsp.rraw, dst, size, off);
            pm_unlock(&fsp.tree.lock);
            if (got == (int64_t)size)
                return 0;
            // Keeps what was read and clears the rest: 60 of 100 bytes read leaves 40 zeros. An
            // error gives a negative count, treated as 0.
            memset(dst + (got > 0 ? got : 0), 0, size - (uint64_t)(got > 0 ? got : 0));
            return -1;
        }
        memset(dst, 0, size);
        return size ? -1 : 0;
    }
    int rc = 0;
    uint64_t pos = off, end = off + size;
    // A read may begin in the metadata and run on into file data: with 512 bytes of metadata, 100
    // bytes from 500 take 12 here and 88 in the loop.
    if (pos < fsp.rmeta_size) {
        uint64_t n = std::min(end, fsp.rmeta_size) - pos;
        memcpy(dst, fsp.rmeta + pos, n);
        pos += n;
    }
    while (pos < end) {
        // The last file starting at or before pos.
        int lo = 0, hi = fsp.nrfiles - 1, at = -1;
        while (lo <= hi) {
            int mid = lo + (hi - lo) / 2;
            if (fsp.rfiles[mid].off <= pos) {
                at = mid;
                lo = mid + 1;
            } else {
                hi = mid - 1;
            }
        }
        uint8_t *out = dst + (pos - off);
        if (at < 0) {
            memset(out, 0, end - pos);
            break;
        }
        RFile *r = &fsp.rfiles[at];
        if (pos < r->off + r->size) {
            uint64_t n = std::min(r->off + r->size, end) - pos;
            // One failing file costs its own bytes only: the loop goes on with the next file, and
            // rc remembers the failure.
            if (read_file_part(r, pos - r->off, out, n) != 0) {
                memset(out, 0, n);
                rc = -1;
                if (__atomic_load_n(&r->logged, __ATOMIC_RELAXED) <= 1) {
                    // State 2 means the failure has been reported; states 0 and 1 still allow the
                    // message.
                    __atomic_store_n(&r->logged, 2, __ATOMIC_RELAXED);
                    logf_(0,
                          "romfs: could not read %s (at %llu, %llu bytes), the game gets zeros\n",
                          r->node ? r->node->name : "base image",
                          (unsigned long long)(pos - r->off), (unsigned long long)n);
                }
            }
            pos += n;
        } else {
            uint64_t next = at + 1 < fsp.nrfiles ? fsp.rfiles[at + 1].off : fsp.rtotal;
            // Fills the padding between files with zeros: a file at 512 with 10 bytes and the next
            // at 528 leave 522 to 527. Beyond fsp.rtotal, pos + 1 makes sure the loop still
            // advances.
            uint64_t stop = std::min(std::max(next, pos + 1), end);
            memset(out, 0, stop - pos);
            pos = stop;
        }
    }
    return rc;
}

void romfs_free(void)
{
    // Must not run while reads are under way, since it closes the cached files and frees the
    // tables they use.
    for (RomOpen &s : fsp.openf)
        if (s.f)
            fclose(s.f);
    for (int i = 0; i < fsp.ndn; i++)
        free(fsp.dn[i].name);
    for (int i = 0; i < fsp.nfn; i++) {
        free(fsp.fn[i].name);
        fs_tree_release(fsp.fn[i].node);
    }
    free(fsp.dn);
    free(fsp.fn);
    free(fsp.rfiles);
    free(fsp.rmeta);
    fsp.dn = nullptr;
    fsp.fn = nullptr;
    fsp.rfiles = nullptr;
    fsp.rmeta = nullptr;
    // With the arrays null and the capacities 0, grow would start again from its first size.
    fsp.ndn = fsp.nfn = fsp.capdn = fsp.capfn = fsp.nrfiles = 0;
    fsp.rmeta_size = fsp.rdata_off = fsp.rtotal = 0;
    // Zero stamps mark the slots free, so no closed file can be found in the cache.
    memset(fsp.openf, 0, sizeof fsp.openf);
    fsp.openclk = 0;
}
