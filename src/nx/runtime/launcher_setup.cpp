// The setup worker: from the user's dumps to the prepared game in the install folder.
//
// Every run works in a folder of its own under "setup-work" (kept afterwards as the record
// of the run): the preparation tool's request and answer, the checked input ExeFS, the
// recompiled game and its new data folder. Nothing in the install folder changes before the
// last stage, which moves the finished game in (a fresh install, undone step by step when a
// move fails) or exchanges the changed parts (an update). Failures leave the message's
// source text in `error`; the dialog translates it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "nx/hle/filesystem/fs.h"
#include "nx/loader/program.h"
#include "nx/runtime/launcher_ini.h"
#include "nx/runtime/launcher_setup.h"
#include "nx/runtime/startup.h"

const char *g_setup_tool_file;

namespace {

const char *const MSG_TOOL =
    "No se puede iniciar la preparación integrada. Extrae el ZIP completo del launcher.";
const char *const MSG_PACKAGES =
    "No se ha podido completar la preparación del NSP. Abre el registro de esta instalación "
    "para ver el error y la ruta de los archivos conservados, si la extracción ya había "
    "terminado.";
const char *const MSG_MAIN =
    "El ejecutable extraído no es válido. Comprueba la extracción. No se ha modificado el "
    "original.";
const char *const MSG_TITLE = "La carpeta ExeFS no corresponde al juego compatible.";
const char *const MSG_RECOMPILE =
    "No se ha podido recompilar el juego. Consulta setup-work y vuelve a intentarlo.";
const char *const MSG_ROMFS =
    "No se ha podido preparar la carpeta RomFS. Comprueba los archivos y el espacio libre.";
const char *const MSG_KEEP =
    "No se han podido conservar los datos personales. La instalación anterior sigue intacta.";
const char *const MSG_DLC =
    "No se han podido importar los DLC extraídos. Usa archivos TITULO.romfs o carpetas "
    "TITULO/romfs, con el identificador de 16 cifras del DLC.";
const char *const MSG_PUBLISH =
    "No se ha podido publicar la actualización. Cierra otras instancias del juego. La copia "
    "anterior se conserva en setup-work; las partidas no se han movido.";

const char DEFAULT_INI[] = "[Display]\ndocked=1\nlanguage=1\n[Graphics]\nforce_visible=1\n"
                           "backface_culling=0\nresolution=1\nshadows=1\nvsync=1\n"
                           "[Performance]\nfps_limit=60\n[On-screen controls]\ncontrols=0\n"
                           "touch=2\n[Debug]\ndiag=0\nprofile=0\n";
static_assert(sizeof DEFAULT_INI - 1 == 199, "the default TROQ.ini is 199 bytes");

const char *const KEY_FILES[] = {"prod.keys", "title.keys"};

bool is_regular(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

bool make_new_folder(const std::string &p)
{
    return mkdir(p.c_str(), 0755) == 0;
}

bool make_folder(const std::string &p)
{
    return mkdir(p.c_str(), 0755) == 0 || (errno == EEXIST && is_folder(p));
}

uint64_t ticks_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

bool move_entry(const std::string &from, const std::string &to)
{
    if (g_setup_move_hook && g_setup_move_hook(from.c_str(), to.c_str()))
        return false;
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

int fail(Setup *s, const char *message)
{
    s->error = message ? message : "";
    return 0;
}

void set_stage(Setup *s, int stage)
{
    __atomic_store_n(&s->stage, stage, __ATOMIC_RELEASE);
    __atomic_store_n(&s->bytes_done, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&s->bytes_total, 0, __ATOMIC_RELAXED);
}

void log_line(Setup *s, const std::string &text)
{
    int fd = open(s->log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string line = "setup: " + text + "\n";
        if (write(fd, line.data(), line.size()) < 0) {
        }
        close(fd);
    }
}

bool write_tool(const std::string &path)
{
    if (g_setup_tool_file) {
        Setup quiet;
        return copy_progress(&quiet, g_setup_tool_file, path.c_str()) &&
               chmod(path.c_str(), 0700) == 0;
    }
    if (g_prepare_tool_size == 0)
        return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0)
        return false;
    size_t w = 0;
    while (w < g_prepare_tool_size) {
        ssize_t n = write(fd, g_prepare_tool + w, g_prepare_tool_size - w);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        w += (size_t)n;
    }
    bool ok = close(fd) == 0 && w == g_prepare_tool_size;
    if (!ok)
        unlink(path.c_str());
    return ok;
}

// A path the preparation tool answered must name something inside its output folder:
// resolved, it lies below the resolved folder, and its own last component is no link.
bool inside(const std::string &path, const std::string &folder)
{
    if (path.empty() || path.find("/../") != std::string::npos || path.compare(0, 3, "../") == 0 ||
        (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0))
        return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    char *a = realpath(path.c_str(), nullptr), *b = realpath(folder.c_str(), nullptr);
    bool ok = a && b && strncmp(a, b, strlen(b)) == 0 && a[strlen(b)] == '/';
    free(a);
    free(b);
    return ok;
}

void remove_key_copies(const std::string &work)
{
    for (const char *k : KEY_FILES)
        unlink((work + "/nsp-private/backend-home/.switch/" + k).c_str());
}

int prepare_packages(Setup *s)
{
    std::string tool = s->work + "/prepare.exe", selection = s->work + "/selection.ini";
    std::string answer = s->work + "/prepared.ini", output = s->work + "/imported";
    std::string backend = s->base + SETUP_BACKEND;
    bool started = is_regular(backend) && write_tool(tool);
    bool ran = false;
    if (started) {
        LauncherIni *ini = launcher_ini_new_utf16();
        bool written = ini != nullptr;
        auto put = [&](const char *key, const std::string &value) {
            written = written && launcher_ini_set(ini, "Selection", key, value.c_str());
        };
        put("base", s->source);
        put("update", s->update);
        put("keys", s->keys);
        put("title_keys", s->title_keys);
        put("dlc_count", std::to_string(s->dlc_count));
        for (uint32_t i = 0; i < s->dlc_count && i < s->dlc_packages.size(); i++)
            put(("dlc" + std::to_string(i)).c_str(), s->dlc_packages[i]);
        written = written && launcher_ini_save(ini, selection.c_str());
        launcher_ini_free(ini);
        if (written) {
            set_stage(s, 8);
            char title[17];
            snprintf(title, sizeof title, "%016llX", (unsigned long long)TROQ_TARGET_TITLE_ID);
            std::string lang = s->lang.empty() ? "auto" : s->lang;
            const char *argv[] = {
                tool.c_str(), "--request",    selection.c_str(), "--output",      output.c_str(),
                "--result",   answer.c_str(), "--backend",       backend.c_str(), "--title-id",
                title,        "--lang",       lang.c_str(),      nullptr};
            ran = run(s, argv);
        }
    }
    // The tool and the copies of the user's keys never outlive the run.
    unlink(tool.c_str());
    remove_key_copies(s->work);
    if (!started)
        return fail(s, MSG_TOOL);
    if (!ran || !is_regular(answer))
        return fail(s, MSG_PACKAGES);
    char exefs[PATH_MAX], romfs[PATH_MAX], dlc[PATH_MAX];
    launcher_ini_read(answer.c_str(), "Paths", "exefs", "", exefs, sizeof exefs);
    launcher_ini_read(answer.c_str(), "Paths", "romfs", "", romfs, sizeof romfs);
    launcher_ini_read(answer.c_str(), "Paths", "dlc", "", dlc, sizeof dlc);
    // The answer is checked, not trusted: everything it names lies in the tool's output.
    if (!*exefs || !*romfs || !inside(exefs, output) || !is_folder(exefs) ||
        !inside(romfs, output) || !is_regular(romfs) || !valid_romfs_image(romfs) ||
        (*dlc && (!inside(dlc, output) || !is_folder(dlc)))) {
        log_line(s, answer + " names paths that are missing, lie outside " + output +
                        " or fail their checks");
        return fail(s, MSG_PACKAGES);
    }
    s->source = exefs;
    s->update = romfs;
    s->dlc_folder = dlc;
    return 1;
}

// Both files read in 64-KiB blocks that must match.
bool identical_files(const std::string &a, const std::string &b)
{
    FILE *fa = fopen(a.c_str(), "rbe"), *fb = fopen(b.c_str(), "rbe");
    bool same = fa && fb;
    std::string ba(65536, '\0'), bb(65536, '\0');
    while (same) {
        size_t na = fread(ba.data(), 1, ba.size(), fa), nb = fread(bb.data(), 1, bb.size(), fb);
        if (na != nb || memcmp(ba.data(), bb.data(), na) != 0 || ferror(fa) || ferror(fb))
            same = false;
        else if (na == 0)
            break;
    }
    if (fa)
        fclose(fa);
    if (fb)
        fclose(fb);
    return same;
}

const char *const EXEFS_FILES[] = {"main", "rtld", "sdk", "main.npdm"};

// The fresh install's swap: old data and code module into the work folder, the new ones in;
// every step undone when a later one fails.
bool swap_in(Setup *s, const std::string &new_data, const std::string &new_code)
{
    std::string data = s->base + "TROQ_data", code = s->base + "TROQ_code.dll";
    std::string old_data = s->work + "/previous-data", old_code = s->work + "/previous-code.dll";
    bool moved_data = false, moved_code = false;
    if (exists(data)) {
        if (!move_entry(data, old_data))
            return false;
        moved_data = true;
    }
    if (is_regular(code)) {
        if (!move_entry(code, old_code)) {
            if (moved_data)
                move_entry(old_data, data);
            return false;
        }
        moved_code = true;
    }
    bool data_in = move_entry(new_data, data);
    bool code_in = data_in && move_entry(new_code, code);
    if (!code_in) {
        if (data_in)
            move_entry(data, new_data);
        if (moved_code)
            move_entry(old_code, code);
        if (moved_data)
            move_entry(old_data, data);
        return false;
    }
    return true;
}

int prepare(Setup *s)
{
    std::string input = s->work + "/input", exefs = input + "/exefs";
    if (!make_new_folder(input) || !make_new_folder(exefs))
        return fail(s, nullptr);
    set_stage(s, 2);
    for (const char *name : {"rtld", "sdk", "main.npdm"}) {
        std::string from = s->source + "/" + name;
        if (!is_regular(from) || !copy_progress(s, from.c_str(), (exefs + "/" + name).c_str())) {
            log_line(s, "cannot copy " + from);
            return fail(s, nullptr);
        }
    }
    s->timing_patch =
        launcher_prepare_main((s->source + "/main").c_str(), (exefs + "/main").c_str());
    if (s->timing_patch != 2)
        return fail(s, MSG_MAIN);
    KivNpdm npdm{};
    char message[512];
    if (kiv_load_npdm(input.c_str(), &npdm, message, sizeof message) != 0) {
        log_line(s, message);
        return fail(s, MSG_TITLE);
    }
    if (npdm.title_id != TROQ_TARGET_TITLE_ID) {
        char line[96];
        snprintf(line, sizeof line, "the ExeFS belongs to title %016llx",
                 (unsigned long long)npdm.title_id);
        log_line(s, line);
        return fail(s, MSG_TITLE);
    }
    if (setup_cancelled(s))
        return 0;

    set_stage(s, 3);
    std::string output = s->work + "/output", game = output + "/TROQ";
    std::string new_data = game + "/TROQ_data", new_code = game + "/TROQ_code.dll";
    bool reuse = s->update_only && is_regular(s->base + "TROQ_code.dll");
    for (const char *name : EXEFS_FILES)
        reuse = reuse && identical_files(exefs + "/" + name, s->base + "TROQ_data/exefs/" + name);
    if (reuse) {
        log_line(s, "the ExeFS is unchanged: the installed code module is kept");
        if (!make_new_folder(output) || !make_new_folder(game) || !make_new_folder(new_data) ||
            !copy_progress(s, (s->base + "TROQ_code.dll").c_str(), new_code.c_str()) ||
            !preserve_tree(s, exefs.c_str(), (new_data + "/exefs").c_str()))
            return fail(s, nullptr);
    } else {
        const char *argv[] = {s->executable.c_str(),
                              "--repo",
                              s->work.c_str(),
                              "--build-dir",
                              s->work.c_str(),
                              "-r",
                              input.c_str(),
                              "TROQ",
                              "--outdir",
                              output.c_str(),
                              "--runtime",
                              s->executable.c_str(),
                              "--jobs",
                              "4",
                              "-O",
                              "3",
                              nullptr};
        if (!run(s, argv) || !is_regular(new_code) || !is_folder(new_data))
            return fail(s, setup_cancelled(s) ? nullptr : MSG_RECOMPILE);
    }

    set_stage(s, 4);
    std::string romfs = new_data + "/romfs.bin";
    if (s->package_mode) {
        if (!valid_romfs_image(s->update.c_str()) || !move_entry(s->update, romfs))
            return fail(s, MSG_ROMFS);
    } else if (!is_folder(s->update) ||
               fs_pack_romfs_directory(s->update.c_str(), romfs.c_str(), &s->cancel, pack_progress,
                                       s) != 0) {
        return fail(s, MSG_ROMFS);
    }
    if (setup_cancelled(s))
        return 0;

    if (!s->update_only) {
        set_stage(s, 7);
        for (const char *name : {"save", "system", "translations", "sdmc"}) {
            std::string from = s->base + "TROQ_data/" + name, to = new_data + "/" + name;
            if (!preserve_tree(s, from.c_str(), to.c_str()))
                return fail(s, MSG_KEEP);
        }
    }
    if (!s->dlc_folder.empty()) {
        std::string archives = new_data + "/system/archives";
        if (s->update_only &&
            (!make_folder(new_data + "/system") ||
             !preserve_tree(s, (s->base + "TROQ_data/system/archives").c_str(), archives.c_str())))
            return fail(s, nullptr);
        set_stage(s, 6);
        if (!make_folder(new_data + "/system") || !import_extracted_dlcs(s, archives.c_str()))
            return fail(s, MSG_DLC);
    }
    if (setup_cancelled(s))
        return 0;

    // From here on the run goes to its end: a half-published game is worse than a late
    // cancel.
    set_stage(s, 5);
    if (s->update_only) {
        if (!launcher_publish_update(s->base.c_str(), new_data.c_str(), new_code.c_str(),
                                     (s->work + "/update-backup").c_str()))
            return fail(s, MSG_PUBLISH);
        return 1;
    }
    if (!swap_in(s, new_data, new_code))
        return fail(s, nullptr);
    std::string ini = s->base + "TROQ.ini";
    if (!is_regular(ini) && !exists(ini)) {
        int fd = open(ini.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (write(fd, DEFAULT_INI, sizeof DEFAULT_INI - 1) != (ssize_t)(sizeof DEFAULT_INI - 1))
                log_line(s, "cannot write " + ini);
            close(fd);
        }
    }
    if (s->timing_patch == 2 && !launcher_ini_write(ini.c_str(), "Performance", "fps_limit", "30"))
        log_line(s, "cannot write " + ini);
    return 1;
}

int prepare_all(Setup *s)
{
    std::string root = s->base + "setup-work";
    if (!make_folder(root))
        return fail(s, nullptr);
    bool made;
    if (s->work.empty()) {
        // A run that starts in the same millisecond as the last one (which failed at once)
        // takes the next free suffix rather than the last run's folder and log.
        char name[48];
        snprintf(name, sizeof name, "/%016llx-%lu", (unsigned long long)ticks_ms(),
                 (unsigned long)getpid());
        made = false;
        for (int n = 0; n < 1000 && !made; n++) {
            s->work = root + name + (n ? "-" + std::to_string(n) : std::string());
            made = make_new_folder(s->work);
            if (!made && errno != EEXIST)
                break;
        }
        s->log = s->work + "/setup.log";
    } else {
        made = make_new_folder(s->work);
    }
    if (!made)
        return fail(s, nullptr);
    if (s->package_mode && !prepare_packages(s))
        return 0;
    return prepare(s);
}

} // namespace

void *prepare_thread(void *setup)
{
    Setup *s = (Setup *)setup;
    int ok = prepare_all(s) &&
             !(setup_cancelled(s) && __atomic_load_n(&s->stage, __ATOMIC_ACQUIRE) != 5);
    if (!ok && !s->log.empty())
        log_line(s, setup_cancelled(s) ? "cancelled" : "failed: " + s->error);
    __atomic_store_n(&s->done, ok ? 1 : -1, __ATOMIC_RELEASE);
    return nullptr;
}

void launcher_setup_sweep(const char *base)
{
    std::string root = std::string(base) + "setup-work";
    DIR *d = opendir(root.c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            remove_key_copies(root + "/" + e->d_name);
    closedir(d);
}
