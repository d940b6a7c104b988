// ZIP mod import (see launcher_zip.h): the archive is read in place by libzip's own file
// source over the one descriptor checked here, every entry is checked before the first file
// is written, and the files are written below a locked hidden folder that becomes the mod
// folder in one rename.
#include "nx/runtime/launcher_zip.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <vector>

#include <zip.h>

#include "common/filesystem/files.h"
#include "nx/runtime/platform/platform.h"

namespace {

const char *const ERR_OPEN = "No se ha podido abrir el ZIP.";
const char *const ERR_UNSAFE =
    "El ZIP contiene rutas inseguras, archivos duplicados o contenido no compatible.";
const char *const ERR_LAYOUT = "El ZIP no contiene una única carpeta romfs ni data. Los parches "
                               "de código ExeFS no son compatibles.";
const char *const ERR_BROKEN = "El ZIP está dañado o no se ha podido escribir su contenido.";
const char *const ERR_STOPPED = "Importación cancelada. El mod no se ha activado.";

const size_t NAME_BYTES_MAX = 4095;  // without the terminating zero
const size_t NAME_UNITS_MAX = 2047;  // UTF-16 units, without the terminating zero
const size_t COMPONENT_MAX = 255;    // characters
const size_t PATH_UNITS_MAX = 32758; // destination and entry path together

// Decodes one UTF-8 sequence at s[i]; -1 when it is not valid (overlong, surrogate, cut).
long decode(std::string_view s, size_t &i)
{
    unsigned char c = (unsigned char)s[i];
    if (c < 0x80) {
        i++;
        return c;
    }
    int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (n < 0 || c > 0xF4 || i + (size_t)n >= s.size())
        return -1;
    long cp = c & (0x3F >> n);
    for (int k = 1; k <= n; k++) {
        unsigned char t = (unsigned char)s[i + (size_t)k];
        if ((t & 0xC0) != 0x80)
            return -1;
        cp = cp << 6 | (t & 0x3F);
    }
    static const long least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    i += (size_t)n + 1;
    return cp;
}

void encode(std::string &out, long cp)
{
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | cp >> 6);
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | cp >> 12);
        out += (char)(0x80 | (cp >> 6 & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | cp >> 18);
        out += (char)(0x80 | (cp >> 12 & 0x3F));
        out += (char)(0x80 | (cp >> 6 & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

// The code points of valid UTF-8 text, or false.
bool code_points(std::string_view s, std::vector<long> *out)
{
    for (size_t i = 0; i < s.size();) {
        long cp = decode(s, i);
        if (cp < 0)
            return false;
        if (out)
            out->push_back(cp);
    }
    return true;
}

size_t utf16_units(std::string_view s)
{
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        long cp = decode(s, i);
        if (cp < 0) {
            i++;
            n++;
        } else {
            n += cp >= 0x10000 ? 2 : 1;
        }
    }
    return n;
}

// Code page 437, bytes 0x80 to 0xFF.
const unsigned short cp437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

std::string from_cp437(std::string_view raw)
{
    std::string out;
    for (unsigned char c : raw)
        encode(out, c < 0x80 ? (long)c : (long)cp437[c - 0x80]);
    return out;
}

long fold_cp(long cp)
{
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    if (cp < 0x80)
        return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
    if (!utf8 || cp >= 0x10000)
        return cp;
    long l = (long)towlower_l((wint_t)cp, utf8);
    return l < 0x10000 ? l : cp;
}

bool starts_with_folded(const std::string &folded, const std::string &prefix_folded)
{
    return folded.compare(0, prefix_folded.size(), prefix_folded) == 0;
}

// Windows device names, which a mod folder must never hold (the design's target reads them
// as devices wherever they appear).
bool device_name(const std::vector<long> &cps)
{
    size_t n = 0;
    while (n < cps.size() && cps[n] != '.')
        n++;
    std::string stem;
    for (size_t i = 0; i < n; i++) {
        long c = fold_cp(cps[i]);
        if (c >= 0x80 && !(c == 0xB9 || c == 0xB2 || c == 0xB3))
            return false;
        encode(stem, c);
    }
    for (const char *d : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (stem == d)
            return true;
    if (n != 4)
        return false;
    bool com = stem.rfind("com", 0) == 0, lpt = stem.rfind("lpt", 0) == 0;
    long last = cps[3];
    return (com || lpt) &&
           ((last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3);
}

struct ZipEntry {
    std::string name;   // UTF-8, '/' separated
    std::string folded; // name lower-cased, for comparisons ignoring case
    zip_uint64_t index;
    uint64_t size;
    bool directory;
};

bool entry_compare(const ZipEntry &a, const ZipEntry &b)
{
    return a.folded < b.folded;
}

// Creates every folder between the destination prefix and the last separator of path;
// each must be a folder and not a link.
bool make_parents(const std::string &path, size_t prefix)
{
    for (size_t at = path.find('/', prefix + 1); at != std::string::npos;
         at = path.find('/', at + 1)) {
        std::string dir = path.substr(0, at);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
    }
    return true;
}

struct Archive {
    FILE *file = nullptr; // until a source owns it
    zip_t *za = nullptr;
    ~Archive()
    {
        if (za)
            zip_discard(za);
        if (file)
            fclose(file);
    }
};

void put_error(char *err, size_t capacity, const char *text)
{
    if (!err || !capacity)
        return;
    size_t n = strlen(text);
    if (n >= capacity) {
        n = capacity - 1;
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80)
            n--;
    }
    memcpy(err, text, n);
    err[n] = 0;
}

// The entry's name as UTF-8: kept as it is when the archive marks it as UTF-8 (refused when
// it is not valid), else read as code page 437. libzip keeps the mark to itself, but names
// it strictly: a marked name comes back unchanged, an unmarked one with bytes above 0x7F
// converted, so the two readings differ exactly when the name is not marked.
bool entry_name(zip_t *za, zip_uint64_t i, std::string *out)
{
    const char *raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    if (!raw)
        return false;
    std::string r = raw;
    if (r.empty() || r.size() > NAME_BYTES_MAX)
        return false;
    bool high = std::any_of(r.begin(), r.end(), [](char c) { return (unsigned char)c >= 0x80; });
    if (!high) {
        *out = r;
    } else {
        const char *strict = zip_get_name(za, i, ZIP_FL_ENC_STRICT);
        if (strict && r == strict) {
            if (!code_points(r, nullptr))
                return false;
            *out = r;
        } else {
            *out = from_cp437(r);
        }
    }
    return utf16_units(*out) <= NAME_UNITS_MAX;
}

// Writes one entry into a new file: 1, 0 when the file cannot be made, -1 when reading or
// writing failed (or the progress callback stopped it: *stopped).
int extract_one(zip_t *za, const ZipEntry &e, const std::string &target, uint64_t *done,
                uint64_t total, const ZipHooks *hooks, bool *stopped)
{
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    zip_file_t *zf = zip_fopen_index(za, e.index, 0);
    bool ok = zf != nullptr;
    uint64_t written = 0;
    // On the heap: a per-thread static of this size would be reserved in every thread's
    // static TLS, and threads made with small stacks (the audio device's) would fail.
    std::vector<char> buf(1 << 16);
    while (ok) {
        zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // No more than the entry said: a stream that inflates past its size is damaged.
        if (written + (uint64_t)n > e.size || plat_write_all(fd, buf.data(), (size_t)n) != 0) {
            ok = false;
            break;
        }
        written += (uint64_t)n;
        *done += (uint64_t)n;
        if (hooks->progress && !hooks->progress(hooks->ctx, *done, total)) {
            *stopped = true;
            ok = false;
        }
    }
    if (zf && zip_fclose(zf) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    return ok && written == e.size ? 1 : -1;
}

// Removes name below the folder dirfd with everything in it, by descriptors all the way
// down, so neither the depth nor the length of the paths inside can stop it and no link is
// ever followed.
void remove_at(int parent, const char *name)
{
    if (unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM))
        return;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    for (const std::string &n : names)
        remove_at(dirfd(d), n.c_str());
    closedir(d);
    unlinkat(parent, name, AT_REMOVEDIR);
}

} // namespace

void launcher_remove_tree(const char *path)
{
    remove_at(AT_FDCWD, path);
}

std::string launcher_fold(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t at = i;
        long cp = decode(text, i);
        if (cp < 0) {
            out += text[at];
            i = at + 1;
            continue;
        }
        encode(out, fold_cp(cp));
    }
    return out;
}

int safe_name(std::string &name)
{
    if (name.empty() || name[0] == '/' || name[0] == '\\')
        return 0;
    for (char &c : name) {
        if ((unsigned char)c < 32 || strchr(":*?\"<>|", c))
            return 0;
        if (c == '\\')
            c = '/';
    }
    size_t start = 0;
    while (start < name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::vector<long> cps;
        if (!code_points(std::string_view(name).substr(start, end - start), &cps))
            return 0;
        if (cps.empty() || cps.size() > COMPONENT_MAX)
            return 0;
        if (cps.back() == ' ' || cps.back() == '.')
            return 0;
        if (device_name(cps))
            return 0;
        if (end + 1 == name.size())
            return 1; // a folder entry
        start = end + 1;
    }
    return 1;
}

int launcher_incoming_open(LauncherIncoming *in, const char *dest)
{
    char *parent = kiv_dirname(dest);
    const char *base = strrchr(dest, '/');
    in->path = std::string(parent) + "/.incoming-" + (base ? base + 1 : dest);
    free(parent);
    in->fd = -1;
    if (kiv_path_exists(dest) || mkdir(in->path.c_str(), 0755) != 0)
        return 0;
    in->fd = open(in->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (in->fd < 0 || flock(in->fd, LOCK_EX | LOCK_NB) != 0) {
        launcher_incoming_discard(in);
        return 0;
    }
    return 1;
}

int launcher_incoming_commit(LauncherIncoming *in, const char *dest)
{
    if (in->fd < 0)
        return 0;
    int dir = open(in->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    if (renameat2(AT_FDCWD, in->path.c_str(), AT_FDCWD, dest, RENAME_NOREPLACE) != 0) {
        launcher_incoming_discard(in);
        return 0;
    }
    close(in->fd);
    in->fd = -1;
    return 1;
}

void launcher_incoming_discard(LauncherIncoming *in)
{
    if (!in->path.empty())
        launcher_remove_tree(in->path.c_str());
    if (in->fd >= 0)
        close(in->fd);
    in->fd = -1;
}

void launcher_zip_sweep(const char *folder)
{
    char **names;
    size_t n;
    if (kiv_list_dir(folder, &names, &n) != 0)
        return;
    for (size_t i = 0; i < n; i++) {
        if (strncmp(names[i], ".incoming-", 10) != 0)
            continue;
        std::string path = std::string(folder) + "/" + names[i];
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        // Another launcher of this folder may be filling it right now.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            launcher_remove_tree(path.c_str());
        close(fd);
    }
    kiv_free_strings(names, n);
}

int launcher_zip_extract(const char *archive, const char *dest, char *err, size_t capacity,
                         const ZipHooks *hooks)
{
    ZipHooks none{};
    if (!hooks)
        hooks = &none;
    Archive a;
    // Opened once here (a regular file, never a FIFO or device, within the size limit) and
    // read by libzip's own stream source straight from it.
    int fd = open(archive, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (uint64_t)st.st_size < ZIP_ARCHIVE_MIN || (uint64_t)st.st_size > ZIP_ARCHIVE_MAX ||
        !(a.file = fdopen(fd, "rb"))) {
        if (fd >= 0)
            close(fd);
        put_error(err, capacity, ERR_OPEN);
        return 0;
    }
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t *src = zip_source_filep_create(a.file, 0, st.st_size, &ze);
    if (src) {
        a.file = nullptr; // the source closes it
        a.za = zip_open_from_source(src, ZIP_RDONLY, &ze);
        if (!a.za)
            zip_source_free(src);
    }
    zip_error_fini(&ze);
    zip_int64_t count = a.za ? zip_get_num_entries(a.za, 0) : -1;
    if (!a.za || count < 1 || (uint64_t)count > ZIP_ENTRIES_MAX) {
        put_error(err, capacity, ERR_OPEN);
        return 0;
    }

    std::vector<ZipEntry> entries;
    try {
        entries.reserve((size_t)count);
    } catch (...) {
        put_error(err, capacity, ERR_OPEN);
        return 0;
    }
    uint64_t total = 0;
    std::string root, root_folded;
    bool has_data = false;
    auto unsafe = [&] {
        put_error(err, capacity, ERR_UNSAFE);
        return 0;
    };
    for (zip_int64_t i = 0; i < count; i++) {
        zip_stat_t zs;
        if (zip_stat_index(a.za, (zip_uint64_t)i, 0, &zs) != 0 || !(zs.valid & ZIP_STAT_SIZE) ||
            !(zs.valid & ZIP_STAT_COMP_METHOD) || !(zs.valid & ZIP_STAT_ENCRYPTION_METHOD) ||
            zs.encryption_method != ZIP_EM_NONE)
            return unsafe();
        if (zs.size > ZIP_ENTRY_MAX ||
            (zs.comp_method != ZIP_CM_STORE && zs.comp_method != ZIP_CM_DEFLATE))
            return unsafe();
        zip_uint8_t opsys;
        zip_uint32_t attr = 0;
        if (zip_file_get_external_attributes(a.za, (zip_uint64_t)i, 0, &opsys, &attr) != 0)
            return unsafe();
        unsigned type = attr >> 28; // the Unix file type, S_IFMT >> 12
        if (type != 0 && type != 4 && type != 8)
            return unsafe();
        total += zs.size;
        if (total > ZIP_TOTAL_MAX)
            return unsafe();
        ZipEntry e;
        if (!entry_name(a.za, (zip_uint64_t)i, &e.name) || !safe_name(e.name))
            return unsafe();
        e.folded = launcher_fold(e.name);
        e.index = (zip_uint64_t)i;
        e.size = zs.size;
        e.directory = e.name.back() == '/';
        // The RomFS root: the name up to its first "romfs/" component.
        for (size_t at = 0; at < e.folded.size();) {
            if (e.folded.compare(at, 6, "romfs/") == 0) {
                std::string r = e.folded.substr(0, at + 6);
                if (root.empty()) {
                    root = e.name.substr(0, at + 6);
                    root_folded = r;
                } else if (r != root_folded) {
                    return unsafe();
                }
                break;
            }
            size_t slash = e.folded.find('/', at);
            if (slash == std::string::npos)
                break;
            at = slash + 1;
        }
        has_data |= starts_with_folded(e.folded, "data/");
        entries.push_back(std::move(e));
    }
    std::sort(entries.begin(), entries.end(), entry_compare);
    for (size_t i = 1; i < entries.size(); i++)
        if (entries[i].folded == entries[i - 1].folded)
            return unsafe();
    if (root.empty() && !has_data) {
        put_error(err, capacity, ERR_LAYOUT);
        return 0;
    }

    LauncherIncoming in;
    if (!launcher_incoming_open(&in, dest))
        return unsafe();
    size_t dest_units = utf16_units(dest);
    uint64_t done = 0, wanted = 0;
    std::vector<std::pair<const ZipEntry *, std::string>> plan;
    for (const ZipEntry &e : entries) {
        if (e.directory)
            continue;
        std::string rel;
        if (!root.empty()) {
            if (!starts_with_folded(e.folded, root_folded))
                continue;
            rel = e.name.substr(root.size());
        } else {
            if (!starts_with_folded(e.folded, "data/"))
                continue;
            rel = e.name;
        }
        if (rel.empty())
            continue;
        if (dest_units + utf16_units(rel) > PATH_UNITS_MAX) {
            launcher_incoming_discard(&in);
            return unsafe();
        }
        plan.push_back({&e, rel});
        wanted += e.size;
    }
    bool stopped = false;
    for (auto &[e, rel] : plan) {
        std::string target = in.path + "/romfs/" + rel;
        if (!make_parents(target, in.path.size())) {
            launcher_incoming_discard(&in);
            return unsafe();
        }
        int r = extract_one(a.za, *e, target, &done, wanted, hooks, &stopped);
        if (r <= 0) {
            launcher_incoming_discard(&in);
            put_error(err, capacity, r == 0 ? ERR_UNSAFE : stopped ? ERR_STOPPED : ERR_BROKEN);
            return 0;
        }
    }
    if (plan.empty()) {
        launcher_incoming_discard(&in);
        return unsafe();
    }
    if (hooks->finish && !hooks->finish(hooks->ctx, in.path.c_str())) {
        launcher_incoming_discard(&in);
        put_error(err, capacity, "");
        return 0;
    }
    if (!launcher_incoming_commit(&in, dest))
        return unsafe();
    return 1;
}
