// User folders, application folders, checkouts and name rules (see user_dirs.h).
#include "common/utilities/user_dirs.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "common/filesystem/files.h"
#include "common/utilities/alloc.h"
#include "common/utilities/bytes.h"

// Works out where user files belong and applies the name rules for launchers and dumps. Lookups
// prefer a portable folder and fall back to the per-user one. app_of climbs from a path to the
// application folder holding it, and kiv_user_path and kiv_menu_dir build on that climb to reach a
// kind folder. Files still at an old place are reported, not moved. Strings pass between helpers
// as heap blocks, and each helper frees the ones it made but does not return.
static const char *const kind_names[] = {nullptr, "config", "state", "cache"};
static const char *const checkout_items[] = {"games", "work", "prod.keys", "title.keys", "linux"};

// The result points into p, so it is not freed separately. A path ending in a separator gives an
// empty name.
static const char *base_name(const char *p)
{
    const char *b = p;
    for (const char *s = p; *s; s++)
        if (kiv_is_sep(*s))
            b = s + 1;
    return b;
}

// The portable folder in dir, when there is one; dir is freed (and may be null).
static char *portable_in(char *dir)
{
    if (!dir)
        return nullptr;
    char *p = kiv_path_join(dir, ".TROQRecomp");
    free(dir);
    if (kiv_is_dir(p))
        return p;
    free(p);
    return nullptr;
}

// The portable folder beside the running program, when there is one.
static char *beside_program(void)
{
    char *self = kiv_executable(nullptr);
    if (!self)
        return nullptr;
    char *dir = kiv_dirname(self);
    free(self);
    return portable_in(dir);
}

// The per-user folder: $APPDATA, else the XDG data folder.
static char *per_user_dir(void)
{
    const char *appdata = getenv("APPDATA");
    if (appdata && *appdata)
        return kiv_path_join(appdata, "TROQRecomp");
    // A relative XDG_DATA_HOME is ignored and HOME is tried instead.
    const char *xdg = getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/')
        return kiv_path_join(xdg, "TROQRecomp");
    const char *home = getenv("HOME");
    // The separator is added only when HOME lacks one, so "/home/u" and "/home/u/" give the same
    // folder. The test for an empty HOME also keeps the strlen - 1 index in range.
    if (home && *home)
        return kiv_format("%s%s.local/share/TROQRecomp", home,
                          kiv_is_sep(home[strlen(home) - 1]) ? "" : "/");
    return nullptr;
}

char *kiv_user_data_dir(void)
{
    if (char *p = beside_program())
        return p;
    return per_user_dir();
}

char *kiv_user_dir(int kind)
{
    char *d = kiv_user_data_dir();
    if (!d)
        return nullptr;
    char *r = kiv_app_kind_dir(d, kind);
    free(d);
    return r;
}

// Compares the absolute forms as exact text. A path that cannot be made absolute matches nothing,
// not even itself.
static bool same_path(const char *a, const char *b)
{
    char *x = kiv_absolute(a);
    char *y = kiv_absolute(b);
    bool same = x && y && !strcmp(x, y);
    free(x);
    free(y);
    return same;
}

int kiv_app_dir(const char *folder)
{
    if (!folder || !*folder)
        return 0;
    std::string f = folder;
    // Trailing separators would leave base_name with an empty string. Stopping at one character
    // keeps "/" from becoming empty.
    while (f.size() > 1 && kiv_is_sep(f.back()))
        f.pop_back();
    // The name alone decides here; the folder need not exist.
    if (!strcmp(base_name(f.c_str()), ".TROQRecomp"))
        return 1;
    char *u = per_user_dir();
    bool yes = u && same_path(f.c_str(), u);
    free(u);
    return yes;
}

// The climb starts at the path itself, so an application folder is its own answer and the nearest
// one wins: "/g/.TROQRecomp/work/x" gives "/g/.TROQRecomp". The caller frees the result.
char *app_of(const char *path)
{
    char *p = kiv_absolute(path);
    while (p) {
        if (kiv_app_dir(p))
            return p;
        char *up = kiv_dirname(p);
        // At the root kiv_dirname gives back the same path, which ends the climb. The comparison
        // has to come before p is freed.
        bool top = !strcmp(up, p);
        free(p);
        if (top) {
            free(up);
            return nullptr;
        }
        p = up;
    }
    return nullptr;
}

char *kiv_app_kind_dir(const char *app, int kind)
{
    // Kind 0 and unknown kinds get a copy of the folder itself, which also keeps the index off the
    // table's null entry 0.
    if (kind <= 0 || kind > 3)
        return kiv_strdup(app);
    return kiv_path_join(app, kind_names[kind]);
}

// Moves a path into the kind folder of its application folder: "/g/.TROQRecomp/work" with kind 3
// becomes "/g/.TROQRecomp/cache/work". A path outside any application folder comes back as a copy,
// unchanged. Pass a path only once: mapping the result again would add a second "cache".
char *kiv_user_path(const char *path, int kind)
{
    if (kind <= 0 || kind > 3)
        return kiv_strdup(path);
    char *full = kiv_absolute(path);
    char *app = full ? app_of(full) : nullptr;
    if (!app) {
        free(full);
        return kiv_strdup(path);
    }
    char *kdir = kiv_app_kind_dir(app, kind);
    // app_of only cuts parts off the end of this absolute path, so app is a leading piece of full
    // and its length finds the remainder. The remainder is empty when path is the application
    // folder itself.
    const char *rest = full + strlen(app);
    while (kiv_is_sep(*rest))
        rest++;
    char *r = *rest ? kiv_path_join(kdir, rest) : kiv_strdup(kdir);
    free(kdir);
    free(app);
    free(full);
    return r;
}

char *kiv_menu_dir(const char *folder, int kind)
{
    // A folder outside any application folder is treated like null: the user data folder takes its
    // place.
    char *app = folder ? app_of(folder) : nullptr;
    if (!app)
        app = kiv_user_data_dir();
    if (!app)
        return nullptr;
    char *r = kiv_app_kind_dir(app, kind);
    free(app);
    return r;
}

char *kiv_data_dir(const char *program_folder)
{
    // A program inside a mounted AppImage keeps its data beside the AppImage file.
    const char *appimage = getenv("APPIMAGE");
    // Both variables must be set and the program must lie inside APPDIR. A program merely started
    // from another AppImage inherits the variables but fails the last test, so it keeps its own
    // folder.
    const char *appdir = getenv("APPDIR");
    char *where = nullptr;
    if (appimage && *appimage && appdir && *appdir && program_folder &&
        kiv_path_within(program_folder, appdir))
        where = kiv_dirname(appimage);
    else if (program_folder)
        where = kiv_strdup(program_folder);
    if (char *p = portable_in(where))
        return p;
    return per_user_dir();
}

char *kiv_work_dir(const char *data_dir)
{
    // In an application folder the work folder moves to "cache/work". Elsewhere both paths are
    // equal and no message is printed.
    char *old = kiv_path_join(data_dir, "work");
    char *now = kiv_user_path(old, 3);
    if (kiv_left_behind(old, now))
        printf("%s was left by an older version: this one keeps extractions in %s\n", old, now);
    free(old);
    return now;
}

int kiv_left_behind(const char *old, const char *now)
{
    // Equal paths mean the place did not change, so what exists there is in use and not a
    // leftover.
    return strcmp(old, now) != 0 && kiv_path_exists(old);
}

char *kiv_checkout(const char *checkout, const char *build, const char *program_folder)
{
    if (!checkout || !*checkout)
        return nullptr;
    char *top = kiv_path_join(checkout, "CMakeLists.txt");
    bool ok = kiv_is_file(top);
    free(top);
    // With both folders given, the program must also run from inside that build folder. If either
    // is null, CMakeLists.txt alone decides.
    if (ok && build && program_folder)
        ok = kiv_is_dir(build) && kiv_path_within(program_folder, build);
    return ok ? kiv_strdup(checkout) : nullptr;
}

char *kiv_checkout_now(const char *data_dir, const char *item)
{
    char *p = kiv_path_join(data_dir, item);
    // Only "work" is remapped to the cache kind; the other items sit directly in the data folder.
    if (strcmp(item, "work") != 0)
        return p;
    char *r = kiv_user_path(p, 3);
    free(p);
    return r;
}

void kiv_checkout_left(const char *checkout, const char *data_dir)
{
    for (const char *item : checkout_items) {
        char *there = kiv_path_join(checkout, item);
        char *now = kiv_checkout_now(data_dir, item);
        // When the checkout is itself the data folder, an item can already be in its current place
        // and needs no message.
        if (kiv_path_exists(there) && !same_path(there, now))
            fprintf(stderr,
                    "TROQRecomp: %s was left by an older version: this one keeps it in %s "
                    "(docs/DEPRECATIONS.md)\n",
                    there, now);
        free(there);
        free(now);
    }
}

int kiv_launcher_name(const char *name)
{
    static const char prefix[] = "TROQRecomp";
    size_t n = sizeof prefix - 1;
    if (!name || strncasecmp(name, prefix, n) != 0)
        return 0;
    // The prefix matched in full, so name[n] is at worst the terminator. "troqrecomp-x" and
    // "TROQRecomp.exe" pass, "TROQRecomp2" does not.
    char c = name[n];
    return c == 0 || c == '-' || c == '.';
}

char *kiv_dump_name(const char *input)
{
    const char *file = base_name(input ? input : "");
    size_t n = strlen(file);
    // Only the last extension is cut, and a leading dot does not start one. "Foo (USA) [01].xci"
    // ends up as "Foo USA 01", while ".xci" becomes "xci".
    const char *dot = strrchr(file, '.');
    if (dot && dot != file)
        n = (size_t)(dot - file);
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // isalnum needs an unsigned value. Bytes from 0x80 up are kept so that UTF-8 characters
        // stay whole.
        unsigned char c = (unsigned char)file[i];
        if (isalnum(c) || c >= 0x80 || c == ' ' || c == '-' || c == '_')
            out += (char)c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return kiv_strdup(out.empty() ? "Game" : out.c_str());
}
