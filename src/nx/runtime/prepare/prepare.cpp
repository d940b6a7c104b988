// The preparation tool: turns the user's packages (base game, update, add-on content) into
// the extracted ExeFS folder, RomFS image and add-on images the setup installs.
//
//   prepare.exe --request SELECTION --output FOLDER --result ANSWER --backend PROGRAM
//               --title-id HEX16 --lang ID
//
// SELECTION is the setup's request (UTF-16LE, [Selection] base, update, keys, title_keys,
// dlc_count, dlc0...). The tool reads the packages' container itself (a PFS0 file system:
// header, file entries, string table, data) and copies each content archive it holds into
// its private folder; the extraction program (PROGRAM) decrypts them with the user's keys:
//
//   PROGRAM --keys KEYS [--title-keys TITLEKEYS] [--base BASE_ARCHIVE] --info INFO
//           [--exefs FOLDER] [--romfs FILE] ARCHIVE
//
// It writes INFO (section [Archive]: type=program|data|control|meta, title=HEX16) and, asked for
// them, the archive's ExeFS files into FOLDER and its RomFS image into FILE (with --base,
// the update's archive layered over the base game's). It exits 0 on success.
//
// The key copies live in "nsp-private/backend-home/.switch" beside SELECTION (folders mode
// 0700, files 0600), where the extraction program also finds them as its home's key files;
// the setup deletes them after the tool ended. ANSWER gets [Paths] exefs, romfs and, with
// add-on content, dlc. Exit status 0 is success; every failure prints one line naming the
// file and the reason.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nx/runtime/launcher_ini.h"

extern char **environ;

namespace {

struct Options {
    std::string request, output, result, backend, lang;
    uint64_t title = 0;
};

struct Entry {
    std::string name;
    uint64_t offset, size; // within the file
};

int failed(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "prepare: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    return 0;
}

uint32_t rd32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t rd64(const uint8_t *p)
{
    return (uint64_t)rd32(p) | (uint64_t)rd32(p + 4) << 32;
}

bool read_at(int fd, uint64_t off, void *dst, size_t n)
{
    return pread(fd, dst, n, (off_t)off) == (ssize_t)n;
}

// The package's file entries; every entry lies within the file.
int list_package(const std::string &path, int fd, std::vector<Entry> *entries)
{
    struct stat st;
    uint8_t h[16];
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !read_at(fd, 0, h, sizeof h) ||
        memcmp(h, "PFS0", 4) != 0)
        return failed("%s is not a package (no PFS0 header)", path.c_str());
    uint64_t size = (uint64_t)st.st_size, count = rd32(h + 4), strings = rd32(h + 8);
    if (count == 0 || count > 4096 || strings > (1u << 20) || 16 + count * 24 + strings > size)
        return failed("%s: the package's file table does not fit in it", path.c_str());
    std::vector<uint8_t> table((size_t)(count * 24 + strings));
    if (!read_at(fd, 16, table.data(), table.size()))
        return failed("%s: cannot read the package's file table", path.c_str());
    uint64_t data = 16 + count * 24 + strings;
    const char *names = (const char *)table.data() + count * 24;
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t *e = table.data() + i * 24;
        uint64_t off = rd64(e), len = rd64(e + 8), name = rd32(e + 16);
        if (name >= strings || off > size - data || len > size - data - off)
            return failed("%s: entry %llu lies outside the package", path.c_str(),
                          (unsigned long long)i);
        size_t n = strnlen(names + name, (size_t)(strings - name));
        std::string nm(names + name, n);
        if (n == (size_t)(strings - name) || nm.empty() || nm.find('/') != std::string::npos ||
            nm == "." || nm == "..")
            return failed("%s: entry %llu has no usable name", path.c_str(), (unsigned long long)i);
        entries->push_back({nm, data + off, len});
    }
    return 1;
}

int copy_range(int fd, const Entry &e, const std::string &to)
{
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0)
        return failed("cannot create %s: %s", to.c_str(), strerror(errno));
    std::vector<char> buf(1 << 20);
    uint64_t done = 0;
    bool ok = true;
    while (ok && done < e.size) {
        size_t n = (size_t)std::min<uint64_t>(buf.size(), e.size - done);
        ssize_t r = pread(fd, buf.data(), n, (off_t)(e.offset + done));
        ok = r > 0 && write(out, buf.data(), (size_t)r) == r;
        done += r > 0 ? (uint64_t)r : 0;
    }
    if (close(out) != 0 || !ok) {
        unlink(to.c_str());
        return failed("cannot write %s", to.c_str());
    }
    return 1;
}

int spawn(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    pid_t pid;
    int e = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (e != 0)
        return failed("cannot start %s: %s", argv[0], strerror(e));
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return failed("lost %s", argv[0]);
    if (WIFSIGNALED(status))
        return failed("%s was ended by signal %d", argv[0], WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return failed("%s failed with status %d", argv[0], WEXITSTATUS(status));
    return 1;
}

struct Archive {
    std::string path, type;
    uint64_t title = 0;
};

struct Work {
    Options o;
    std::string keys, title_keys, scratch;
    int serial = 0;
};

// Asks the extraction program what an archive is.
int identify(Work &w, Archive *a)
{
    std::string info = w.scratch + "/info-" + std::to_string(w.serial++) + ".txt";
    std::vector<std::string> args = {w.o.backend, "--keys", w.keys};
    if (!w.title_keys.empty())
        args.insert(args.end(), {"--title-keys", w.title_keys});
    args.insert(args.end(), {"--info", info, a->path});
    if (!spawn(args))
        return 0;
    char type[32], title[32];
    launcher_ini_read(info.c_str(), "Archive", "type", "", type, sizeof type);
    launcher_ini_read(info.c_str(), "Archive", "title", "", title, sizeof title);
    unlink(info.c_str());
    char *end;
    a->type = type;
    a->title = strtoull(title, &end, 16);
    if (!*type || !*title || *end)
        return failed("%s: the extraction program did not say what it holds", a->path.c_str());
    return 1;
}

// The content archives of one package, copied out and identified.
int open_package(Work &w, const std::string &package, std::vector<Archive> *out)
{
    int fd = open(package.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failed("cannot open %s: %s", package.c_str(), strerror(errno));
    std::vector<Entry> entries;
    int ok = list_package(package, fd, &entries);
    for (size_t i = 0; ok && i < entries.size(); i++) {
        const std::string &n = entries[i].name;
        if (n.size() < 4 || strcasecmp(n.c_str() + n.size() - 4, ".nca") != 0)
            continue;
        Archive a;
        a.path = w.scratch + "/" + std::to_string(w.serial++) + ".nca";
        ok = copy_range(fd, entries[i], a.path) && identify(w, &a);
        if (ok)
            out->push_back(a);
    }
    close(fd);
    if (ok && out->empty())
        return failed("%s holds no content archive", package.c_str());
    return ok;
}

int copy_key(const std::string &from, const std::string &to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return failed("cannot open %s: %s", from.c_str(), strerror(errno));
    Entry all{"", 0, 0};
    struct stat st;
    int ok = fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1 << 20);
    if (!ok)
        failed("%s is not a key file", from.c_str());
    all.size = (uint64_t)st.st_size;
    unlink(to.c_str());
    ok = ok && copy_range(in, all, to);
    close(in);
    return ok;
}

int make_private(const std::string &p)
{
    if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
        return failed("cannot create %s: %s", p.c_str(), strerror(errno));
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || chmod(p.c_str(), 0700) != 0)
        return failed("%s is not a private folder", p.c_str());
    return 1;
}

std::string read_key(const char *request, const char *key)
{
    char v[32768];
    launcher_ini_read(request, "Selection", key, "", v, sizeof v);
    return v;
}

int prepare(Work &w)
{
    const char *req = w.o.request.c_str();
    std::string base = read_key(req, "base"), update = read_key(req, "update");
    std::string keys = read_key(req, "keys"), title_keys = read_key(req, "title_keys");
    if (base.empty() || keys.empty())
        return failed("%s names no base package or no key file", req);
    std::string folder = w.o.request.substr(0, w.o.request.rfind('/') + 1);
    std::string priv = folder + "nsp-private", home = priv + "/backend-home";
    std::string dot = home + "/.switch";
    w.scratch = priv + "/archives";
    if (!make_private(priv) || !make_private(home) || !make_private(dot) ||
        !make_private(w.scratch))
        return 0;
    w.keys = dot + "/prod.keys";
    if (!copy_key(keys, w.keys))
        return 0;
    if (!title_keys.empty()) {
        w.title_keys = dot + "/title.keys";
        if (!copy_key(title_keys, w.title_keys))
            return 0;
    }
    // The extraction program finds the copies as its home's key files too.
    setenv("HOME", home.c_str(), 1);

    std::vector<Archive> archives;
    if (!open_package(w, base, &archives))
        return 0;
    const Archive *program = nullptr;
    for (const Archive &a : archives)
        if (a.type == "program")
            program = &a;
    if (!program)
        return failed("%s holds no program", base.c_str());
    if (program->title != w.o.title)
        return failed("%s belongs to title %016llx, not to %016llx", base.c_str(),
                      (unsigned long long)program->title, (unsigned long long)w.o.title);
    Archive base_program = *program;
    const Archive *layer = nullptr;
    std::vector<Archive> patch;
    if (!update.empty()) {
        if (!open_package(w, update, &patch))
            return 0;
        for (const Archive &a : patch)
            if (a.type == "program")
                layer = &a;
        if (!layer || (layer->title & ~0x800ull) != w.o.title)
            return failed("%s is no update of this game", update.c_str());
    }
    if (mkdir(w.o.output.c_str(), 0755) != 0 && errno != EEXIST)
        return failed("cannot create %s: %s", w.o.output.c_str(), strerror(errno));
    std::string exefs = w.o.output + "/exefs", romfs = w.o.output + "/romfs.bin";
    if (mkdir(exefs.c_str(), 0755) != 0)
        return failed("cannot create %s: %s", exefs.c_str(), strerror(errno));
    std::vector<std::string> args = {w.o.backend, "--keys", w.keys};
    if (!w.title_keys.empty())
        args.insert(args.end(), {"--title-keys", w.title_keys});
    std::string info = w.scratch + "/program.txt";
    if (layer)
        args.insert(args.end(), {"--base", base_program.path});
    args.insert(args.end(), {"--info", info, "--exefs", exefs, "--romfs", romfs,
                             layer ? layer->path : base_program.path});
    fprintf(stderr, "prepare: extracting the game from %s%s%s\n", base.c_str(),
            layer ? " with " : "", layer ? update.c_str() : "");
    if (!spawn(args))
        return 0;

    std::string dlc;
    int count = atoi(read_key(req, "dlc_count").c_str());
    for (int i = 0; i < count && i < 64; i++) {
        std::string pkg = read_key(req, ("dlc" + std::to_string(i)).c_str());
        std::vector<Archive> content;
        if (pkg.empty() || !open_package(w, pkg, &content))
            return failed("add-on package %d cannot be read", i);
        int found = 0;
        for (const Archive &a : content) {
            if (a.type != "data")
                continue;
            if (a.title >> 12 != (w.o.title | 0x1000) >> 12)
                return failed("%s is add-on content of another game", pkg.c_str());
            dlc = w.o.output + "/dlc";
            if (mkdir(dlc.c_str(), 0755) != 0 && errno != EEXIST)
                return failed("cannot create %s", dlc.c_str());
            char name[40];
            snprintf(name, sizeof name, "/%016llx.romfs", (unsigned long long)a.title);
            std::vector<std::string> x = {w.o.backend, "--keys", w.keys};
            if (!w.title_keys.empty())
                x.insert(x.end(), {"--title-keys", w.title_keys});
            x.insert(x.end(), {"--info", info, "--romfs", dlc + name, a.path});
            if (!spawn(x))
                return 0;
            found++;
        }
        if (!found)
            return failed("%s holds no add-on content", pkg.c_str());
    }
    LauncherIni *ini = launcher_ini_open(w.o.result.c_str());
    int ok = ini && launcher_ini_set(ini, "Paths", "exefs", exefs.c_str()) &&
             launcher_ini_set(ini, "Paths", "romfs", romfs.c_str()) &&
             (dlc.empty() || launcher_ini_set(ini, "Paths", "dlc", dlc.c_str())) &&
             launcher_ini_save(ini, w.o.result.c_str());
    launcher_ini_free(ini);
    if (!ok)
        return failed("cannot write %s", w.o.result.c_str());
    fprintf(stderr, "prepare: the extracted game is in %s\n", w.o.output.c_str());
    return 1;
}

void clean(Work &w)
{
    if (w.scratch.empty())
        return;
    for (int i = 0; i < w.serial; i++) {
        unlink((w.scratch + "/" + std::to_string(i) + ".nca").c_str());
        unlink((w.scratch + "/info-" + std::to_string(i) + ".txt").c_str());
    }
    unlink((w.scratch + "/program.txt").c_str());
    rmdir(w.scratch.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    Work w;
    const char *title = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char *v = argv[i + 1];
        if (k == "--request")
            w.o.request = v;
        else if (k == "--output")
            w.o.output = v;
        else if (k == "--result")
            w.o.result = v;
        else if (k == "--backend")
            w.o.backend = v;
        else if (k == "--title-id")
            title = v;
        else if (k == "--lang")
            w.o.lang = v;
        else
            return failed("unknown option %s", argv[i]), 2;
    }
    char *end = nullptr;
    if (title)
        w.o.title = strtoull(title, &end, 16);
    if (w.o.request.empty() || w.o.output.empty() || w.o.result.empty() || w.o.backend.empty() ||
        !title || !end || *end || w.o.request.find('/') == std::string::npos) {
        failed("usage: prepare.exe --request FILE --output FOLDER --result FILE --backend "
               "PROGRAM --title-id HEX --lang ID");
        return 2;
    }
    int ok = prepare(w);
    clean(w);
    return ok ? 0 : 1;
}
