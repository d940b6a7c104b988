// Path helpers: joining, parents, absolute forms, the program's own path, tool search and
// containment.
//
// kiv_dirname and kiv_path_within take '/' and '\\' alike (paths that came from a guest or
// a settings file may carry either); kiv_absolute works on host paths, where '/' is the
// only separator.
#include "common/filesystem/files.h"

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/utilities/alloc.h"
#include "common/utilities/bytes.h"

// Joins with one separator at most between the parts; an a that already ends in '/' or '\\' gets
// none added.
char *kiv_path_join(const char *a, const char *b)
{
    size_t n = strlen(a);
    // An empty a gets no separator, since "" and "x" would otherwise give "/x" and turn a relative
    // path into one from the root.
    const char *sep = n == 0 || kiv_is_sep(a[n - 1]) ? "" : "/";
    return kiv_format("%s%s%s", a, sep, b);
}

// Length of the root at the start of path: "/" (1), "C:/" (3), none (0).
static size_t root_len(const char *p)
{
    if (kiv_is_sep(p[0]))
        return 1;
    // The tests run left to right and stop at the terminator, so a path of one or two characters
    // is not read past its end.
    if (isalpha((unsigned char)p[0]) && p[1] == ':' && kiv_is_sep(p[2]))
        return 3;
    return 0;
}

static char *copy_n(const char *p, size_t n)
{
    char *r = (char *)kiv_alloc(n + 1);
    memcpy(r, p, n);
    r[n] = 0;
    return r;
}

// Trailing separators are dropped first, then the last name, then the separators before it:
// "/a/b//" shrinks to "/a/b" and gives "/a". A bare name or an empty path gives ".", and a root
// gives itself, so climbing with this function stops changing at the root.
char *kiv_dirname(const char *path)
{
    size_t r = root_len(path);
    size_t n = strlen(path);
    while (n > r && kiv_is_sep(path[n - 1]))
        n--;
    if (n <= r)
        return r ? copy_n(path, r) : kiv_strdup(".");
    size_t i = n;
    while (i > 0 && !kiv_is_sep(path[i - 1]))
        i--;
    if (i == 0)
        return kiv_strdup(".");
    size_t end = i - 1;
    while (end > r && kiv_is_sep(path[end - 1]))
        end--;
    // For "C:/x" the trimming leaves end at 2, which would cut the root to "C:"; raising it to 3
    // keeps "C:/".
    if (end < r)
        end = r;
    return copy_n(path, end);
}

static char *real(const char *p)
{
    char *r = realpath(p, nullptr);
    if (!r)
        return nullptr;
    char *k = kiv_strdup(r);
    free(r);
    return k;
}

// Links are resolved as far as the path exists, and a path that does not exist yet still gets an
// answer. With only "/data" on disk, "/data/new/x" collects "x" and then "new" in tail, and
// reading tail backwards rebuilds the order. Null means a null or empty path, or a current folder
// or root that cannot be resolved.
char *kiv_absolute(const char *path)
{
    if (!path || !*path)
        return nullptr;
    std::string full;
    if (path[0] != '/') {
        char *cwd = getcwd(nullptr, 0);
        if (!cwd)
            return nullptr;
        full = cwd;
        free(cwd);
        full += '/';
    }
    full += path;
    if (char *r = real(full.c_str()))
        return r;
    // The nearest existing parent, resolved, then the missing names in order. "." and ".."
    // among the missing names are applied as text: they name nothing on disk yet.
    std::vector<std::string> tail;
    std::string head = full;
    for (;;) {
        while (head.size() > 1 && head.back() == '/')
            head.pop_back();
        size_t slash = head.rfind('/');
        if (slash == std::string::npos)
            return nullptr;
        tail.push_back(head.substr(slash + 1));
        head = slash == 0 ? "/" : head.substr(0, slash);
        if (char *r = real(head.c_str())) {
            std::string out = r;
            free(r);
            for (size_t k = tail.size(); k-- > 0;) {
                const std::string &name = tail[k];
                if (name.empty() || name == ".")
                    continue;
                if (name == "..") {
                    // ".." at the root stays at "/", so out never becomes empty and back() below
                    // remains valid.
                    size_t s = out.rfind('/');
                    out = s == 0 || s == std::string::npos ? "/" : out.substr(0, s);
                    continue;
                }
                if (out.back() != '/')
                    out += '/';
                out += name;
            }
            return kiv_strdup(out.c_str());
        }
        if (head == "/")
            return nullptr;
    }
}

char *kiv_executable(const char *argv0)
{
    char buf[PATH_MAX];
    // readlink writes no terminator, so one byte of buf is held back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = 0;
        return kiv_strdup(buf);
    }
    return argv0 ? kiv_find_tool(argv0) : nullptr;
}

static bool runnable_file(const char *p)
{
    struct stat st;
    // The regular-file test is needed because access with X_OK also succeeds on a folder that may
    // be searched.
    return stat(p, &st) == 0 && S_ISREG(st.st_mode) && access(p, X_OK) == 0;
}

char *kiv_find_tool(const char *name)
{
    if (!name || !*name)
        return nullptr;
    // A name with a '/' bypasses PATH. Only folders are refused here, so a non-null result does
    // not prove that the file exists or can be run.
    if (strchr(name, '/')) {
        struct stat st;
        if (stat(name, &st) == 0 && S_ISDIR(st.st_mode))
            return nullptr;
        return kiv_absolute(name);
    }
    const char *path = getenv("PATH");
    if (!path)
        return nullptr;
    // Entries are ':'-separated here; an empty entry means the current folder.
    for (const char *p = path;;) {
        const char *e = strchr(p, ':');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        std::string dir = n ? std::string(p, n) : std::string(".");
        char *cand = kiv_path_join(dir.c_str(), name);
        if (runnable_file(cand)) {
            char *abs = kiv_absolute(cand);
            free(cand);
            return abs;
        }
        free(cand);
        // Tested after the candidate, so that the last entry, which has no ':' behind it, is still
        // tried.
        if (!e)
            return nullptr;
        p = e + 1;
    }
}

int kiv_path_within(const char *path, const char *parent)
{
    char *a = kiv_absolute(path);
    char *b = kiv_absolute(parent);
    int within = 1; // a path that cannot be made absolute counts as inside: callers refuse then
    if (a && b) {
        size_t n = strlen(b);
        // A parent of "/" shrinks to length 0, which makes every absolute path count as inside.
        while (n > 0 && kiv_is_sep(b[n - 1]))
            n--;
        size_t i = 0;
        for (; i < n && a[i]; i++) {
            char x = a[i], y = b[i];
            if (kiv_is_sep(x) && kiv_is_sep(y))
                continue;
            // Case is ignored, so "/Data/x" counts as inside "/data" even where the host keeps the
            // two apart.
            if (tolower((unsigned char)x) != tolower((unsigned char)y))
                break;
        }
        // The match must end at a name boundary: with parent "/data", "/data" and "/data/x" are
        // inside but "/data2" is not.
        within = i == n && (a[i] == 0 || kiv_is_sep(a[i]) || n == 0);
    }
    free(a);
    free(b);
    return within;
}

// Climbs from path to the nearest folder that exists; for a file this is the folder holding it.
// The caller frees the result.
char *existing_folder(const char *path)
{
    char *p = kiv_absolute(path);
    while (p) {
        struct stat st;
        if (stat(p, &st) == 0 && S_ISDIR(st.st_mode))
            return p;
        // kiv_dirname returns "/" for "/", so without this stop the loop would never end.
        if (!strcmp(p, "/")) {
            free(p);
            return nullptr;
        }
        char *up = kiv_dirname(p);
        free(p);
        p = up;
    }
    return nullptr;
}

// Compares device numbers of the nearest existing folders, so a target not yet created can be
// asked about. If either side cannot be resolved the answer is 0.
int kiv_same_disk(const char *a, const char *b)
{
    char *fa = existing_folder(a);
    char *fb = existing_folder(b);
    struct stat sa, sb;
    int same = fa && fb && stat(fa, &sa) == 0 && stat(fb, &sb) == 0 && sa.st_dev == sb.st_dev;
    free(fa);
    free(fb);
    return same;
}
