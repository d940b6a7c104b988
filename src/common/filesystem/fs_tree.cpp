// The host directory mirror (see fs_tree.h).
//
// Host calls never follow a link: the scan reads entries with lstat semantics and walks
// into folders through O_NOFOLLOW descriptors, files are opened with O_NOFOLLOW, new
// files are created with O_EXCL and moves use RENAME_NOREPLACE, so an entry that appears
// behind the tree's back is refused rather than replaced. Every failure leaves the tree
// describing the host: a node changes only after its host call succeeded.
#include "common/filesystem/fs_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

// ---- names ----

static int upper(int c)
{
    // Only ASCII letters change. Bytes of 128 and above, as in UTF-8 names, pass through, and the
    // locale plays no part.
    return c >= 'a' && c <= 'z' ? c - 32 : c;
}

// Both the scan and the path parser use this test, so a name the scan accepts can also be reached
// by path. The length counts bytes, and s need not be terminated.
int fs_tree_valid_name(const char *s, size_t len)
{
    if (!s || len < 1 || len > FS_TREE_PATH_MAX)
        return 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        // The control test comes first, so a zero byte is refused there and does not reach strchr,
        // which would match it against the end of its own list. Bytes above 127 match nothing in
        // the list and pass.
        if (c < 32 || strchr("/:\\<>|?*\"", c))
            return 0;
    }
    // This also refuses "." and "..", so neither can become a node name or a component of a host
    // path.
    if (s[len - 1] == ' ' || s[len - 1] == '.')
        return 0;
    // The console refuses the device names of its host heritage, with any extension. A
    // stem cut at 15 bytes is longer than every device name, so the cut never matches one.
    char stem[16];
    size_t n = 0;
    // The stem ends at the first dot, not the last: "nul.tar.gz" gives "NUL" and is refused, while
    // "null.txt" gives "NULL" and passes.
    while (n < len && n < 15 && s[n] != '.') {
        stem[n] = (char)upper((unsigned char)s[n]);
        n++;
    }
    stem[n] = 0;
    for (const char *dev : {"NUL", "CON", "PRN", "AUX", "CONIN$", "CONOUT$"})
        if (!strcmp(stem, dev))
            return 0;
    // A port name needs exactly one digit from 1 to 9 after the prefix: "com1.txt" has the stem
    // "COM1" and is refused, while "COM", "COM0" and "COM10" pass.
    bool com_lpt = n >= 3 && (!strncmp(stem, "COM", 3) || !strncmp(stem, "LPT", 3));
    if (com_lpt && n == 4 && stem[3] >= '1' && stem[3] <= '9')
        return 0;
    // The superscript digits one, two and three count as port digits too. Each takes two bytes in
    // UTF-8, hence a stem of five bytes.
    if (com_lpt && n == 5 && (unsigned char)stem[3] == 0xC2 &&
        ((unsigned char)stem[4] == 0xB9 || (unsigned char)stem[4] == 0xB2 ||
         (unsigned char)stem[4] == 0xB3))
        return 0;
    return 1;
}

const char *fs_tree_result_text(FsTreeResult r)
{
    switch (r) {
    case FS_TREE_OK: return "success";
    case FS_TREE_NOTFOUND: return "not found";
    case FS_TREE_EXISTS: return "already exists";
    case FS_TREE_NOTEMPTY: return "folder not empty";
    case FS_TREE_INVALID: return "a bad name, a link, a device or a hard-linked file";
    case FS_TREE_TOOLONG: return "a path too long or a tree too deep";
    case FS_TREE_IO: return "a host file operation failed";
    case FS_TREE_NOMEM: return "out of memory";
    case FS_TREE_READONLY: return "read-only";
    case FS_TREE_NOTDELETABLE: return "cannot be deleted";
    case FS_TREE_NOTRENAMABLE: return "cannot be moved there";
    }
    // Reached for a value outside the enumeration. The switch has no default, so a compiler can
    // warn when a new result lacks its text.
    return "unknown error";
}

// strcmp order between a terminated name and (b, blen).
static int cmp_name(const char *a, const char *b, size_t blen)
{
    // When a is the shorter name, its terminator differs from the byte in b and ends the loop, so
    // a is not read past its end. This needs b to hold no zero byte, which valid names guarantee.
    // For "ab" against "abc" the third step compares 0 with 'c' and gives -1.
    for (size_t i = 0; i < blen; i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a[blen] ? 1 : 0;
}

// ---- nodes ----

static FsNode *node_new(const char *name, size_t len, int is_dir)
{
    // The zeroed block means no references, not attached, not virtual, not read-only and no
    // mapping, so the lines below set just what differs.
    FsNode *n = (FsNode *)calloc(1, sizeof(FsNode));
    if (!n)
        return nullptr;
    n->name = (char *)malloc(len + 1);
    if (!n->name) {
        free(n);
        return nullptr;
    }
    memcpy(n->name, name, len);
    n->name[len] = 0;
    n->is_dir = is_dir;
    // Zero is a valid descriptor, so "not shared" has to be -1. Otherwise node_free would unshare
    // descriptor 0.
    n->fd = -1;
    return n;
}

// Frees this one node and does not look at its children, so they must have been detached or freed
// before.
static void node_free(FsNode *n)
{
    // The size doubles as the length of the mapping. It cannot change in between, since sharing
    // marks the node read-only and fs_tree_resize refuses read-only nodes.
    if (n->fd >= 0)
        plat_file_unshare(n->fd, n->map, n->size);
    free(n->virtual_data);
    free(n->name);
    free(n);
}

// The early stop at the first greater name relies on the children being in strcmp order, which
// attach_sorted keeps and sort_children restores after a scan.
static FsNode *find_child(const FsNode *dir, const char *name, size_t len)
{
    for (FsNode *c = dir->children; c; c = c->next) {
        int r = cmp_name(c->name, name, len);
        if (r == 0)
            return c;
        if (r > 0)
            break;
    }
    return nullptr;
}

// Walks the links rather than the nodes, so head, middle and tail need no separate cases.
// Duplicates are not looked for here: callers check with find_child first.
static void attach_sorted(FsNode *parent, FsNode *n)
{
    FsNode **p = &parent->children;
    while (*p && strcmp((*p)->name, n->name) < 0)
        p = &(*p)->next;
    n->next = *p;
    *p = n;
    n->parent = parent;
    n->attached = 1;
}

// Unlinks without freeing, so the node can be attached elsewhere with its subtree intact, as a
// rename does. The root has no parent, and for it just the fields are reset.
static void detach(FsNode *n)
{
    if (n->parent) {
        FsNode **p = &n->parent->children;
        while (*p && *p != n)
            p = &(*p)->next;
        if (*p)
            *p = n->next;
    }
    n->next = nullptr;
    n->parent = nullptr;
    n->attached = 0;
}

// A node lives as long as it is attached or referenced. Whichever ends last, the detach or the
// final release, frees it through here.
static void drop_if_unused(FsNode *n)
{
    if (!n->attached && n->refs == 0)
        node_free(n);
}

void fs_tree_retain(FsNode *n)
{
    if (n)
        n->refs++;
}

void fs_tree_release(FsNode *n)
{
    // A release too many is ignored, so the count cannot pass below zero.
    if (!n || n->refs == 0)
        return;
    n->refs--;
    drop_if_unused(n);
}

// A detached node has its attached flag cleared and fails at once, which lets holders of a
// retained node find out that it was removed. The root counts as inside itself.
int fs_tree_node_in(const FsNode *root, const FsNode *n)
{
    for (; n && n->attached; n = n->parent)
        if (n == root)
            return 1;
    return 0;
}

// The root has depth 0 and its direct children depth 1, so the node for "a/b/c" has depth 3. The
// scan counts folder depth the same way.
static int depth_of(const FsNode *n)
{
    int d = 0;
    for (; n && n->parent; n = n->parent)
        d++;
    return d;
}

// Place and name decide, not how the tree was set up, so a top-level "root" passes this test in a
// subset tree as well.
static bool is_guest_root(const FsTree *t, const FsNode *n)
{
    return n->parent == t->root && !strcmp(n->name, "root");
}

// Drops a subtree from memory without touching the host. Children go first, so a node that someone
// still references is left detached and childless until its release.
static void discard(FsNode *n)
{
    // Each pass reads the head again, because the recursive call unlinks that child and may free
    // it.
    while (FsNode *c = n->children) {
        discard(c);
    }
    detach(n);
    drop_if_unused(n);
}

// ---- host paths ----

static FsTreeResult host_path(const FsTree *t, const FsNode *n, std::string &out)
{
    if (!t->base)
        return FS_TREE_INVALID;
    // This check also makes the loop below end: an attached node under this root reaches t->root
    // before its parent pointers run out.
    if (!fs_tree_node_in(t->root, n))
        return FS_TREE_NOTFOUND;
    std::vector<const FsNode *> chain;
    for (const FsNode *p = n; p != t->root; p = p->parent)
        chain.push_back(p);
    out = t->base;
    // The chain runs from the node up to the root, so it is read backwards. The root itself has an
    // empty chain and yields the base path.
    for (size_t i = chain.size(); i-- > 0;) {
        // The base "/" already ends in a separator: "/" and "a" give "/a", while "/data" and "a"
        // give "/data/a".
        if (out.empty() || out.back() != '/')
            out += '/';
        out += chain[i]->name;
        if (out.size() > FS_TREE_PATH_MAX)
            return FS_TREE_TOOLONG;
    }
    return out.size() > FS_TREE_PATH_MAX ? FS_TREE_TOOLONG : FS_TREE_OK;
}

// Length that host_path would produce for a child, by the same separator rule: "/data" with a name
// of 3 bytes gives 5 + 1 + 3 = 9, and "/" with the same name gives 4.
static size_t child_len(const std::string &parent, size_t name_len)
{
    return parent.size() + (parent.empty() || parent.back() != '/') + name_len;
}

// Virtual nodes get a path too, so a path returned here need not exist on the host yet.
FsTreeResult fs_tree_path(FsTree *t, const FsNode *node, char *out, size_t capacity)
{
    if (!t || !capacity || !out || !t->base)
        return FS_TREE_INVALID;
    if (!node)
        return FS_TREE_NOTFOUND;
    std::string p;
    FsTreeResult r = host_path(t, node, p);
    if (r != FS_TREE_OK)
        return r;
    // The terminator needs room as well: a path of 9 bytes asks for a capacity of 10. On failure
    // nothing is written to out.
    if (p.size() + 1 > capacity)
        return FS_TREE_TOOLONG;
    memcpy(out, p.c_str(), p.size() + 1);
    return FS_TREE_OK;
}

static FsTreeResult errno_result(int e)
{
    switch (e) {
    case EEXIST: return FS_TREE_EXISTS;
    case ENOTEMPTY: return FS_TREE_NOTEMPTY;
    case ENAMETOOLONG: return FS_TREE_TOOLONG;
    // Whatever has no result of its own, such as a full disk or a missing permission, is reported
    // as a plain host failure.
    default: return FS_TREE_IO;
    }
}

// ---- building ----

static void set_fail(FsTree *t, const std::string &path)
{
    // The first path stays. An error inside nested folders passes through scan_entry once per
    // level on its way up, and the innermost call has already recorded the most exact path.
    if (!t->fail)
        t->fail = strdup(path.c_str());
}

// Sorting once after a folder is read costs less than a sorted insertion per entry, which would
// walk the list each time.
static void sort_children(FsNode *dir)
{
    std::vector<FsNode *> v;
    for (FsNode *c = dir->children; c; c = c->next)
        v.push_back(c);
    std::stable_sort(v.begin(), v.end(),
                     [](const FsNode *a, const FsNode *b) { return strcmp(a->name, b->name) < 0; });
    FsNode **p = &dir->children;
    for (FsNode *c : v) {
        *p = c;
        p = &c->next;
    }
    *p = nullptr;
}

static FsTreeResult scan_dir(FsTree *t, FsNode *dir, int fd, std::string &path, int depth);

// One entry of a folder being scanned: checked, added at the head of the children, and
// for a folder scanned in turn.
static FsTreeResult scan_entry(FsTree *t, FsNode *dir, int dfd, const char *name, std::string &path,
                               int depth)
{
    size_t len = strlen(name);
    // One path string serves the whole scan, so each way out of this function must cut it back to
    // this length before the next sibling is added.
    size_t keep = path.size();
    path += '/';
    path += name;
    FsTreeResult r = FS_TREE_OK;
    struct stat st;
    // One entry that cannot be represented fails the whole scan instead of being left out, and
    // set_fail below records its path.
    if (!fs_tree_valid_name(name, len)) {
        r = FS_TREE_INVALID;
    } else if (path.size() > FS_TREE_PATH_MAX) {
        r = FS_TREE_TOOLONG;
    } else if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry that went away while the folder was listed is not part of it.
        r = errno == ENOENT ? FS_TREE_OK : FS_TREE_IO;
        path.resize(keep);
        return r;
    } else if (!S_ISDIR(st.st_mode) && !(S_ISREG(st.st_mode) && st.st_nlink == 1)) {
        // Links, devices, FIFOs, sockets, and files reachable under a second name.
        r = FS_TREE_INVALID;
    } else {
        int cfd = -1;
        if (S_ISDIR(st.st_mode)) {
            // The folder is opened relative to its parent's descriptor, so renaming a folder
            // higher up during the scan cannot lead the walk elsewhere.
            cfd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (cfd < 0 && errno == ENOENT) {
                path.resize(keep);
                return FS_TREE_OK; // gone meanwhile
            }
            // These two errors mean that the entry turned into a link or another non-folder after
            // fstatat looked at it, so it gets the same answer as a link seen there.
            if (cfd < 0)
                r = errno == ELOOP || errno == ENOTDIR ? FS_TREE_INVALID : FS_TREE_IO;
        }
        FsNode *n = r == FS_TREE_OK ? node_new(name, len, S_ISDIR(st.st_mode)) : nullptr;
        if (r == FS_TREE_OK && !n) {
            r = FS_TREE_NOMEM;
            // No node means no scan_dir call to take over the descriptor, so it is closed here. In
            // the other branch scan_dir closes it.
            if (cfd >= 0)
                close(cfd);
        } else if (n) {
            n->size = n->is_dir ? 0 : (uint64_t)st.st_size;
            // The node is linked before its own content is scanned. If that scan fails,
            // destroy_nodes finds the partial subtree through the root and frees it.
            n->parent = dir;
            n->attached = 1;
            n->next = dir->children;
            dir->children = n;
            if (n->is_dir)
                r = scan_dir(t, n, cfd, path, depth + 1);
        }
    }
    if (r != FS_TREE_OK)
        set_fail(t, path);
    path.resize(keep);
    return r;
}

// Takes ownership of fd.
static FsTreeResult scan_dir(FsTree *t, FsNode *dir, int fd, std::string &path, int depth)
{
    if (depth > FS_TREE_DIR_DEPTH || path.size() > 4092) {
        // The descriptor belongs to this function from the start, so even a refusal before
        // fdopendir must close it.
        close(fd);
        set_fail(t, path);
        return FS_TREE_TOOLONG;
    }
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return FS_TREE_IO;
    }
    FsTreeResult r = FS_TREE_OK;
    for (;;) {
        // readdir returns null both at the end and on an error, and errno alone tells them apart.
        // It must be cleared each time, since handling the previous entry may have set it.
        errno = 0;
        dirent *e = readdir(d);
        if (!e) {
            if (errno)
                r = FS_TREE_IO;
            break;
        }
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        r = scan_entry(t, dir, dirfd(d), e->d_name, path, depth);
        if (r != FS_TREE_OK)
            break;
    }
    // On success closedir also closes fd. Its failure counts when nothing failed earlier, so the
    // first error is the one returned.
    if (closedir(d) != 0 && r == FS_TREE_OK)
        r = FS_TREE_IO;
    sort_children(dir);
    return r;
}

// The absolute form of a path, made lexically (the host's full-path rule: "." and ".."
// and repeated separators folded, links not resolved). A backslash is part of a name on
// this host and stays one.
static FsTreeResult absolute(const char *dir, std::string &out)
{
    std::string in;
    if (dir[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            return FS_TREE_IO;
        in = cwd;
        in += '/';
    }
    in += dir;
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound includes in.size(), which gives a path ending in '/' one last empty component that
    // is skipped. For example "/srv/./a//b/../c" keeps srv, a and c and becomes "/srv/a/c".
    while (i <= in.size()) {
        size_t j = in.find('/', i);
        if (j == std::string::npos)
            j = in.size();
        std::string c = in.substr(i, j - i);
        if (c == "..") {
            // A ".." at the top has nothing to remove and is ignored, as the kernel does at "/":
            // "/../x" becomes "/x".
            if (!parts.empty())
                parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        i = j + 1;
    }
    out.clear();
    for (auto &p : parts)
        out += "/" + p;
    if (out.empty())
        out = "/";
    return out.size() > FS_TREE_PATH_MAX ? FS_TREE_TOOLONG : FS_TREE_OK;
}

static void destroy_nodes(FsTree *t)
{
    // Nodes that are still retained survive this, detached, until their last release. t->fail is
    // left alone, so after a failed init the caller can still read which path caused it.
    if (t->root)
        discard(t->root);
    free(t->base);
    t->root = nullptr;
    t->base = nullptr;
}

static FsTreeResult tree_init(FsTree *t, const char *directory, int guest_root,
                              const char *const *names, int count, int *failed)
{
    if (failed)
        *failed = -1;
    if (!t || !directory || !*directory)
        return FS_TREE_INVALID;
    // The old base and root are overwritten, not freed, while fail is freed. A tree must therefore
    // be zeroed before its first init and destroyed before it is initialised again.
    t->base = nullptr;
    t->root = nullptr;
    free(t->fail);
    t->fail = nullptr;
    pm_init(&t->lock);

    std::string base;
    FsTreeResult r = absolute(directory, base);
    if (r != FS_TREE_OK)
        return r;
    struct stat st;
    // With lstat a base folder whose final name is a link shows up as a link and is refused below.
    // O_NOFOLLOW at the open covers a swap made after this check.
    if (lstat(base.c_str(), &st) != 0)
        return FS_TREE_IO;
    if (!S_ISDIR(st.st_mode))
        return FS_TREE_INVALID;
    t->base = strdup(base.c_str());
    t->root = node_new("", 0, 1);
    if (!t->base || !t->root) {
        destroy_nodes(t);
        return FS_TREE_NOMEM;
    }
    t->root->attached = 1;

    int fd = open(t->base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        destroy_nodes(t);
        return FS_TREE_IO;
    }
    // scan_entry puts a '/' before each name, so the host root has to start as an empty string to
    // give "/etc" and not "//etc".
    std::string path = base == "/" ? "" : base;
    if (!names) {
        r = scan_dir(t, t->root, fd, path, 0);
    } else {
        // A listed name that the host does not have is skipped without error. A null or invalid
        // name, or a failed scan, ends the loop, and its index goes to failed.
        for (int i = 0; i < count && r == FS_TREE_OK; i++) {
            size_t len = names[i] ? strlen(names[i]) : 0;
            struct stat es;
            if (!fs_tree_valid_name(names[i], len))
                r = FS_TREE_INVALID;
            else if (find_child(t->root, names[i], len))
                continue; // named twice
            else if (fstatat(fd, names[i], &es, AT_SYMLINK_NOFOLLOW) != 0)
                r = errno == ENOENT ? FS_TREE_OK : FS_TREE_IO;
            else
                r = scan_entry(t, t->root, fd, names[i], path, 0);
            if (r != FS_TREE_OK && failed)
                *failed = i;
        }
        // The full scan hands fd to scan_dir, which closes it. Here the descriptor stays with this
        // function. Sorting follows because scan_entry adds at the head.
        close(fd);
        sort_children(t->root);
    }
    if (r != FS_TREE_OK) {
        destroy_nodes(t);
        return r;
    }
    if (guest_root) {
        FsNode *g = find_child(t->root, "root", 4);
        // A plain file in the place of the guest's root folder makes the tree unusable, so the
        // init fails.
        if (g && !g->is_dir) {
            destroy_nodes(t);
            return FS_TREE_INVALID;
        }
        if (!g) {
            g = node_new("root", 4, 1);
            if (!g) {
                destroy_nodes(t);
                return FS_TREE_NOMEM;
            }
            // The folder exists in memory alone for now. materialize makes it on the host when
            // something is first created in or moved into it.
            g->is_virtual = 1;
            attach_sorted(t->root, g);
        }
    }
    return FS_TREE_OK;
}

FsTreeResult fs_tree_init(FsTree *t, const char *directory)
{
    return tree_init(t, directory, 1, nullptr, 0, nullptr);
}

FsTreeResult fs_tree_init_directory(FsTree *t, const char *directory)
{
    return tree_init(t, directory, 0, nullptr, 0, nullptr);
}

FsTreeResult fs_tree_init_subset(FsTree *t, const char *directory, const char *const *names,
                                 int count, int *failed)
{
    static const char *const none[1] = {nullptr};
    return tree_init(t, directory, 0, names ? names : none, names ? count : 0, failed);
}

void fs_tree_destroy(FsTree *t)
{
    if (!t)
        return;
    destroy_nodes(t);
    free(t->fail);
    t->fail = nullptr;
}

// ---- paths ----

struct Parsed {
    // The folder the components count from: the scope, a top-level folder named before a colon,
    // "root" for a leading separator, or else the tree's root.
    FsNode *start;
    std::string norm; // components joined with '/', empty for the start itself
};

static bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

// Without a scope, "a/b" starts at the tree's root, "data:/a" in the top-level folder data, and
// "/a" in the top-level folder root. With a scope all paths are relative to it: leading separators
// are skipped, and a colon is refused as part of a bad name.
static FsTreeResult parse_path(FsTree *t, FsNode *scope, const char *path, Parsed *p)
{
    if (!t || !t->root || !path)
        return FS_TREE_INVALID;
    if (strnlen(path, FS_TREE_PATH_MAX + 1) > FS_TREE_PATH_MAX)
        return FS_TREE_TOOLONG;
    FsNode *start = scope ? scope : t->root;
    if (!start->is_dir || !fs_tree_node_in(t->root, start))
        return FS_TREE_NOTFOUND;
    const char *rest = path;
    if (!scope) {
        size_t first = 0;
        while (path[first] && !is_sep(path[first]) && path[first] != ':')
            first++;
        if (path[first] == ':') {
            if (!fs_tree_valid_name(path, first))
                return FS_TREE_INVALID;
            // After the colon comes a separator or the end, so "data:" and "data:/x" are accepted
            // and "data:x" is refused.
            if (path[first + 1] && !is_sep(path[first + 1]))
                return FS_TREE_INVALID;
            start = find_child(t->root, path, first);
            if (!start || !start->is_dir)
                return FS_TREE_NOTFOUND;
            rest = path + first + 1;
        } else if (is_sep(path[0])) {
            start = find_child(t->root, "root", 4);
            if (!start || !start->is_dir)
                return FS_TREE_NOTFOUND;
        }
    }
    // The views point into path itself, so dropping a component for ".." copies nothing. They are
    // joined into norm before this function returns.
    std::vector<std::string_view> comps;
    const char *s = rest;
    while (*s) {
        while (is_sep(*s))
            s++;
        const char *e = s;
        while (*e && !is_sep(*e))
            e++;
        std::string_view c(s, (size_t)(e - s));
        s = e;
        if (c.empty() || c == ".")
            continue;
        // Resolved on the text alone: "a/../b" becomes "b" even when no "a" exists. Climbing above
        // the start, as in "a/../..", is an error, so a path cannot leave its scope.
        if (c == "..") {
            if (comps.empty())
                return FS_TREE_INVALID;
            comps.pop_back();
            continue;
        }
        if (!fs_tree_valid_name(c.data(), c.size()))
            return FS_TREE_INVALID;
        comps.push_back(c);
    }
    p->start = start;
    p->norm.clear();
    for (auto c : comps) {
        if (!p->norm.empty())
            p->norm += '/';
        p->norm.append(c.data(), c.size());
        if (p->norm.size() > FS_TREE_PATH_MAX)
            return FS_TREE_TOOLONG;
    }
    return FS_TREE_OK;
}

// Walks the first `len` bytes of a normalised path from `from`.
static FsTreeResult walk(FsNode *from, const std::string &norm, size_t len, FsNode **out)
{
    // With len 0 the loop does not run and the start itself is the result. For "a/b/c" with len 3
    // the walk ends at b.
    FsNode *n = from;
    size_t i = 0;
    while (i < len) {
        size_t j = norm.find('/', i);
        if (j == std::string::npos || j > len)
            j = len;
        if (!n->is_dir)
            return FS_TREE_NOTFOUND;
        n = find_child(n, norm.data() + i, j - i);
        if (!n)
            return FS_TREE_NOTFOUND;
        i = j + 1;
    }
    *out = n;
    return FS_TREE_OK;
}

// Splits off the last component, which need not exist, and walks to its folder: "a/b/c" gives the
// node of "a/b" and the name "c". A single component has the start as its parent. An empty path
// has no name to split off.
static FsTreeResult resolve_parent(const Parsed &p, FsNode **parent, std::string *name)
{
    if (p.norm.empty())
        return FS_TREE_INVALID;
    size_t slash = p.norm.rfind('/');
    size_t plen = slash == std::string::npos ? 0 : slash;
    FsNode *dir;
    FsTreeResult r = walk(p.start, p.norm, plen, &dir);
    if (r != FS_TREE_OK)
        return r;
    if (!dir->is_dir)
        return FS_TREE_NOTFOUND;
    *parent = dir;
    *name = slash == std::string::npos ? p.norm : p.norm.substr(slash + 1);
    return FS_TREE_OK;
}

// The node is returned without a reference, so a caller that keeps it beyond later changes must
// call fs_tree_retain. out may be null to test for existence, and it is untouched on failure.
FsTreeResult fs_tree_lookup(FsTree *t, FsNode *scope, const char *path, FsNode **out)
{
    Parsed p;
    FsTreeResult r = parse_path(t, scope, path, &p);
    if (r != FS_TREE_OK)
        return r;
    FsNode *n;
    r = walk(p.start, p.norm, p.norm.size(), &n);
    if (r == FS_TREE_OK && out)
        *out = n;
    return r;
}

// ---- changing the tree ----

static FsTreeResult materialize(FsTree *t, FsNode *dir)
{
    if (!dir || !dir->is_dir || !fs_tree_node_in(t->root, dir))
        return FS_TREE_NOTFOUND;
    std::vector<FsNode *> pending;
    // Goes all the way up to the root before anything is made, so a read-only folder anywhere
    // above refuses the change while the host is still untouched.
    for (FsNode *n = dir; n; n = n->parent) {
        if (n->readonly)
            return FS_TREE_READONLY;
        if (n->is_virtual) {
            if (pending.size() >= FS_TREE_DIR_DEPTH)
                return FS_TREE_TOOLONG;
            pending.push_back(n);
        }
    }
    // The deepest folder was pushed first, so going backwards makes each parent before its child.
    for (size_t i = pending.size(); i-- > 0;) {
        std::string path;
        FsTreeResult r = host_path(t, pending[i], path);
        if (r != FS_TREE_OK)
            return r;
        if (plat_mkdir(path.c_str()) != 0)
            return FS_TREE_IO;
        // Cleared one by one: if a later mkdir fails, the folders already made are correctly
        // marked as real.
        pending[i]->is_virtual = 0;
    }
    return FS_TREE_OK;
}

FsTreeResult fs_tree_create(FsTree *t, FsNode *scope, const char *path, int is_dir, int64_t size,
                            FsNode **out)
{
    if (size < 0 || (is_dir && size != 0) || (uint64_t)size > FS_TREE_SIZE_MAX)
        return FS_TREE_INVALID;
    Parsed p;
    FsTreeResult r = parse_path(t, scope, path, &p);
    if (r != FS_TREE_OK)
        return r;
    // An empty path names the start, which is an existing folder. For a file the same path is
    // refused by resolve_parent.
    if (is_dir && p.norm.empty())
        return FS_TREE_EXISTS;
    FsNode *parent;
    std::string name;
    if ((r = resolve_parent(p, &parent, &name)) != FS_TREE_OK)
        return r;
    if (find_child(parent, name.data(), name.size()))
        return FS_TREE_EXISTS;
    if (parent->readonly)
        return FS_TREE_READONLY;
    if (depth_of(parent) + 1 > (is_dir ? FS_TREE_DIR_DEPTH : FS_TREE_FILE_DEPTH))
        return FS_TREE_TOOLONG;
    std::string ppath;
    if ((r = host_path(t, parent, ppath)) != FS_TREE_OK)
        return r;
    if (child_len(ppath, name.size()) > FS_TREE_PATH_MAX)
        return FS_TREE_TOOLONG;
    // The node is allocated before any host call, so running out of memory cannot leave a host
    // file that the tree does not know.
    FsNode *n = node_new(name.data(), name.size(), is_dir);
    if (!n)
        return FS_TREE_NOMEM;
    if ((r = materialize(t, parent)) != FS_TREE_OK) {
        node_free(n);
        return r;
    }
    std::string hp = ppath;
    if (hp.empty() || hp.back() != '/')
        hp += '/';
    hp += name;
    if (is_dir) {
        if (plat_mkdir(hp.c_str()) != 0) {
            node_free(n);
            return FS_TREE_IO;
        }
    } else {
        int fd = open(hp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            node_free(n);
            return errno_result(errno);
        }
        int err = 0;
        // Growing the new file with ftruncate makes it read as zeros up to size, without writing
        // any data.
        if (size && ftruncate(fd, (off_t)size) != 0)
            err = errno;
        if (err) {
            struct stat st;
            // Measured before the close, since the node needs the real length if the unlink fails:
            // the resize may not have taken effect.
            uint64_t actual = fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
            close(fd);
            if (unlink(hp.c_str()) != 0) {
                // The file stays on the host, so it stays in the tree too.
                n->size = actual;
                attach_sorted(parent, n);
            } else {
                node_free(n);
            }
            return errno_result(err);
        }
        if (close(fd) != 0) {
            err = errno;
            if (unlink(hp.c_str()) != 0) {
                n->size = (uint64_t)size;
                attach_sorted(parent, n);
            } else {
                node_free(n);
            }
            return errno_result(err);
        }
        n->size = (uint64_t)size;
    }
    attach_sorted(parent, n);
    if (out)
        *out = n;
    return FS_TREE_OK;
}

FsTreeResult fs_tree_mkdirs(FsTree *t, const char *rel, FsNode **out)
{
    // Without a leading separator or a colon the path can start nowhere but at the tree's root.
    if (!t || !rel || is_sep(rel[0]) || strchr(rel, ':'))
        return FS_TREE_INVALID;
    Parsed p;
    FsTreeResult r = parse_path(t, nullptr, rel, &p);
    if (r != FS_TREE_OK)
        return r;
    FsNode *n = p.start;
    size_t i = 0;
    while (i < p.norm.size()) {
        size_t j = p.norm.find('/', i);
        if (j == std::string::npos)
            j = p.norm.size();
        std::string comp = p.norm.substr(i, j - i);
        FsNode *c = find_child(n, comp.data(), comp.size());
        if (c && !c->is_dir)
            return FS_TREE_NOTFOUND;
        // Each missing folder is made relative to the one before it. When a later one fails, the
        // earlier ones stay, both on the host and in the tree.
        if (!c && (r = fs_tree_create(t, n, comp.c_str(), 1, 0, &c)) != FS_TREE_OK)
            return r;
        n = c;
        i = j + 1;
    }
    // Folders that were already in the tree may still be virtual, and this makes them real. It
    // also gives the read-only answer when nothing had to be created.
    if ((r = materialize(t, n)) != FS_TREE_OK)
        return r;
    if (out)
        *out = n;
    return FS_TREE_OK;
}

static FsTreeResult remove_node(FsTree *t, FsNode *n, int recursive, int keep)
{
    if (n->readonly)
        return FS_TREE_READONLY;
    if (n->children && !recursive)
        return FS_TREE_NOTEMPTY;
    // Children leave the host and the tree one at a time. If one fails, those before it are gone
    // and the rest stay, so tree and host still agree. keep applies to the top folder alone.
    while (FsNode *c = n->children) {
        FsTreeResult r = remove_node(t, c, 1, 0);
        if (r != FS_TREE_OK)
            return r;
    }
    if (keep)
        return FS_TREE_OK;
    // A virtual folder has no host entry to remove, so dropping its node is enough.
    if (!n->is_virtual) {
        std::string path;
        FsTreeResult r = host_path(t, n, path);
        if (r != FS_TREE_OK)
            return r;
        if ((n->is_dir ? rmdir(path.c_str()) : unlink(path.c_str())) != 0)
            return FS_TREE_IO;
    }
    detach(n);
    drop_if_unused(n);
    return FS_TREE_OK;
}

FsTreeResult fs_tree_remove(FsTree *t, FsNode *scope, const char *path, int is_dir, int recursive,
                            int keep)
{
    Parsed p;
    FsTreeResult r = parse_path(t, scope, path, &p);
    if (r != FS_TREE_OK)
        return r;
    FsNode *n;
    if ((r = walk(p.start, p.norm, p.norm.size(), &n)) != FS_TREE_OK)
        return r;
    // The negations reduce both flags to 0 or 1, so any non-zero is_dir from the caller compares
    // equal to the node's.
    if (!n->is_dir != !is_dir)
        return FS_TREE_NOTFOUND;
    if (keep && !n->is_dir)
        return FS_TREE_INVALID;
    // These folders can still be emptied with keep set. Only their own removal is refused.
    if (!keep && (n == scope || n == t->root || is_guest_root(t, n)))
        return FS_TREE_NOTDELETABLE;
    return remove_node(t, n, recursive, keep);
}

// The longest host-path suffix below n and the deepest levels of folders and files below
// it (0 for n itself).
static void subtree_extent(const FsNode *n, size_t suffix, int level, size_t *max_suffix,
                           int *dir_level, int *file_level)
{
    *max_suffix = std::max(*max_suffix, suffix);
    if (n->is_dir)
        *dir_level = std::max(*dir_level, level);
    else
        *file_level = std::max(*file_level, level);
    // The suffix counts a separator and the name for each level. For a folder holding "x/y.txt", x
    // gives 2 and y.txt gives 2 + 1 + 5 = 8, at file level 2.
    for (const FsNode *c = n->children; c; c = c->next)
        subtree_extent(c, suffix + 1 + strlen(c->name), level + 1, max_suffix, dir_level,
                       file_level);
}

FsTreeResult fs_tree_rename(FsTree *t, FsNode *scope, const char *src, const char *dst, int is_dir)
{
    Parsed ps, pd;
    FsTreeResult r = parse_path(t, scope, src, &ps);
    if (r != FS_TREE_OK)
        return r;
    if ((r = parse_path(t, scope, dst, &pd)) != FS_TREE_OK)
        return r;
    // Compared as text before any lookup, so moving a folder into itself or onto its own ancestor
    // gets this answer even when the source does not exist. The '/' test keeps siblings apart:
    // "a/b" is inside "a", but "ab" is not.
    if (is_dir && ps.start == pd.start) {
        auto inside = [](const std::string &a, const std::string &b) {
            return a.size() > b.size() && !a.compare(0, b.size(), b) && a[b.size()] == '/';
        };
        if (inside(pd.norm, ps.norm) || inside(ps.norm, pd.norm) ||
            ps.norm.empty() != pd.norm.empty())
            return FS_TREE_NOTRENAMABLE;
    }
    FsNode *n;
    if ((r = walk(ps.start, ps.norm, ps.norm.size(), &n)) != FS_TREE_OK)
        return r;
    if (!n->is_dir != !is_dir)
        return FS_TREE_NOTFOUND;
    if (n->readonly)
        return FS_TREE_READONLY;
    if (n == scope || n == t->root || is_guest_root(t, n))
        return FS_TREE_INVALID;
    FsNode *parent;
    std::string name;
    if ((r = resolve_parent(pd, &parent, &name)) != FS_TREE_OK)
        return r;
    if (find_child(parent, name.data(), name.size()))
        return FS_TREE_EXISTS;
    // Catches what the text comparison could not, because the two paths had different starts:
    // "data:/a" moved to "data/a/b" would put the folder inside itself.
    for (FsNode *a = parent; a; a = a->parent)
        if (a == n)
            return FS_TREE_INVALID;
    if (parent->readonly)
        return FS_TREE_READONLY;

    std::string from, ppath;
    if ((r = host_path(t, n, from)) != FS_TREE_OK ||
        (r = host_path(t, parent, ppath)) != FS_TREE_OK)
        return r;
    size_t max_suffix = 0;
    int dir_level = 0, file_level = 0;
    subtree_extent(n, 0, 0, &max_suffix, &dir_level, &file_level);
    // The depth the moved node will have. Its subtree shifts with it: placed at depth 3, a folder
    // with a file at level 2 puts that file at depth 5, and that sum must fit the limit.
    int at = depth_of(parent) + 1;
    if (child_len(ppath, name.size()) + max_suffix > FS_TREE_PATH_MAX ||
        (n->is_dir && at + dir_level > FS_TREE_DIR_DEPTH) ||
        (file_level && at + file_level > FS_TREE_FILE_DEPTH) ||
        (!n->is_dir && at > FS_TREE_FILE_DEPTH))
        return FS_TREE_TOOLONG;
    // Copied before the host changes, so that nothing after a successful rename can fail and leave
    // the tree with the old name.
    char *new_name = strdup(name.c_str());
    if (!new_name)
        return FS_TREE_NOMEM;
    // The target folder must exist on the host before the move, and so must a source folder that
    // is still virtual, or renameat2 would find nothing to move.
    if ((r = materialize(t, parent)) != FS_TREE_OK ||
        (n->is_dir && n->is_virtual && (r = materialize(t, n)) != FS_TREE_OK)) {
        free(new_name);
        return r;
    }
    std::string to = ppath;
    if (to.empty() || to.back() != '/')
        to += '/';
    to += name;
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        free(new_name);
        return errno == EEXIST ? FS_TREE_EXISTS : FS_TREE_IO;
    }
    // The subtree stays linked below n. Host paths are built from the names on demand, so no
    // descendant needs an update.
    detach(n);
    free(n->name);
    n->name = new_name;
    attach_sorted(parent, n);
    return FS_TREE_OK;
}

// Adds a read-only file that lives in memory, with its own copy of data. Missing folders on the
// way are added as virtual ones and stay writable. No host call is made.
FsTreeResult fs_tree_add_virtual(FsTree *t, const char *rel, const void *data, int64_t size,
                                 FsNode **out)
{
    if (!t || !rel || is_sep(rel[0]) || strchr(rel, ':') || size < 0 || (size && !data))
        return FS_TREE_INVALID;
    Parsed p;
    FsTreeResult r = parse_path(t, nullptr, rel, &p);
    if (r != FS_TREE_OK)
        return r;
    if (p.norm.empty())
        return FS_TREE_INVALID;
    FsNode *n = p.start;
    std::string path;
    // The host path is followed along although nothing is created there, so that virtual folders
    // keep within the length limit when they are made real later.
    if ((r = host_path(t, n, path)) != FS_TREE_OK)
        return r;
    size_t i = 0;
    for (;;) {
        size_t j = p.norm.find('/', i);
        bool last = j == std::string::npos;
        if (last)
            j = p.norm.size();
        std::string comp = p.norm.substr(i, j - i);
        FsNode *c = find_child(n, comp.data(), comp.size());
        if (c && last)
            return FS_TREE_EXISTS;
        if (c && !c->is_dir)
            return FS_TREE_NOTFOUND;
        if (child_len(path, comp.size()) > FS_TREE_PATH_MAX)
            return FS_TREE_TOOLONG;
        if (path.empty() || path.back() != '/')
            path += '/';
        path += comp;
        if (!c) {
            if (depth_of(n) + 1 > (last ? FS_TREE_FILE_DEPTH : FS_TREE_DIR_DEPTH))
                return FS_TREE_TOOLONG;
            c = node_new(comp.data(), comp.size(), !last);
            if (!c)
                return FS_TREE_NOMEM;
            c->is_virtual = 1;
            if (last) {
                c->readonly = 1;
                c->size = (uint64_t)size;
                // An empty file keeps virtual_data null, so readers must go by size and not by the
                // pointer.
                if (size) {
                    c->virtual_data = (uint8_t *)malloc((size_t)size);
                    if (!c->virtual_data) {
                        node_free(c);
                        return FS_TREE_NOMEM;
                    }
                    memcpy(c->virtual_data, data, (size_t)size);
                }
            }
            attach_sorted(n, c);
        }
        n = c;
        if (last)
            break;
        i = j + 1;
    }
    if (out)
        *out = n;
    return FS_TREE_OK;
}

// ---- host files of nodes ----

static int open_node(FsTree *t, const FsNode *n, int flags)
{
    std::string path;
    if (host_path(t, n, path) != FS_TREE_OK)
        return -1;
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Checked on the open descriptor, so the answer concerns the very file that was opened,
    // whatever happens to the name meanwhile.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

FILE *fs_tree_open(FsTree *t, FsNode *n, const char *mode)
{
    // Modes other than reading and updating an existing file are refused, since "w" or "a" could
    // truncate or create behind the tree's back. Virtual nodes have no host file to open.
    if (!t || !n || !mode || n->is_dir || n->is_virtual || mode[0] != 'r')
        return nullptr;
    bool rw = strchr(mode, '+') != nullptr;
    int fd = open_node(t, n, rw ? O_RDWR : O_RDONLY);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, rw ? "r+b" : "rb");
    if (!f) {
        close(fd);
        return nullptr;
    }
    // Without a buffer each write reaches the host file at once, so other streams and descriptors
    // on it see current data.
    setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

FsTreeResult fs_tree_resize(FsTree *t, FsNode *n, uint64_t size)
{
    if (!t || !n || n->is_virtual || n->readonly || n->is_dir || !fs_tree_node_in(t->root, n) ||
        size > FS_TREE_SIZE_MAX)
        return FS_TREE_INVALID;
    int fd = open_node(t, n, O_RDWR);
    if (fd < 0)
        return FS_TREE_IO;
    int ok = ftruncate(fd, (off_t)size) == 0;
    // A failed close can report a write error that was held back, so it counts as a failed resize,
    // and the node's size is then left as it was.
    if (close(fd) != 0)
        ok = 0;
    if (!ok)
        return FS_TREE_IO;
    n->size = size;
    return FS_TREE_OK;
}

FsTreeResult fs_tree_mtime(FsTree *t, FsNode *n, int64_t *unix_ms)
{
    if (!t || !n || !unix_ms || n->is_virtual || !fs_tree_node_in(t->root, n))
        return FS_TREE_INVALID;
    std::string path;
    FsTreeResult r = host_path(t, n, path);
    if (r != FS_TREE_OK)
        return r;
    struct stat st;
    // Times before 1970 are refused. The conversion below drops the part under a millisecond: 2 s
    // and 345678901 ns give 2345.
    if (lstat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0)
        return FS_TREE_IO;
    *unix_ms = (int64_t)st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000;
    return FS_TREE_OK;
}

// Opens a file for sharing without following a link, and maps its first size bytes.
static int share_file(const char *path, uint64_t size, int *fd_out, const uint8_t **map_out)
{
    *fd_out = -1;
    *map_out = nullptr;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The size from the scan is compared with the file as it is now. If the file has shrunk,
    // touching mapped pages beyond its end would raise SIGBUS.
    struct stat st;
    // The service keeps descriptors below this bound.
    if (fd >= 7936 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size > (uint64_t)st.st_size) {
        close(fd);
        return -1;
    }
    // mmap refuses a length of 0, so an empty file is shared with a descriptor and a null mapping.
    if (size) {
        void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            close(fd);
            return -1;
        }
        *map_out = (const uint8_t *)p;
    }
    *fd_out = fd;
    return 0;
}

// Shares a file or a whole subtree. A file that cannot be opened or mapped is counted in failed,
// and the walk goes on. Both counters are added to, not reset, so the caller sets them to zero
// first.
FsTreeResult fs_tree_share(FsTree *t, FsNode *n, unsigned *shared, unsigned *failed)
{
    if (!t || !n || !fs_tree_node_in(t->root, n))
        return FS_TREE_NOTFOUND;
    // Set before the file is opened and kept even if that fails. From here on the tree refuses to
    // resize, move or remove the node, which keeps its size equal to the mapped length.
    n->readonly = 1;
    if (n->is_dir) {
        for (FsNode *c = n->children; c; c = c->next) {
            FsTreeResult r = fs_tree_share(t, c, shared, failed);
            if (r != FS_TREE_OK)
                return r;
        }
        return FS_TREE_OK;
    }
    // A second call skips files that are already shared, so they are neither mapped nor counted
    // twice, while files that failed before are tried again.
    if (n->is_virtual || n->fd >= 0)
        return FS_TREE_OK;
    std::string path;
    FsTreeResult r = host_path(t, n, path);
    if (r != FS_TREE_OK)
        return r;
    if (share_file(path.c_str(), n->size, &n->fd, &n->map) == 0) {
        if (shared)
            (*shared)++;
    } else if (failed) {
        (*failed)++;
    }
    return FS_TREE_OK;
}
