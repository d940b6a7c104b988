// The setup dialog (resource 242): the user names their own dumps (packages with their key
// files, or extracted ExeFS and RomFS folders), the worker prepares the game on a thread of
// its own, and the dialog follows it through its stage, its progress and the tail of the
// run's log. While the worker runs only the log, the antivirus help and cancelling are
// taken; cancelling only sets the flag the worker polls.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "common/utilities/alloc.h"
#include "nx/runtime/launcher_dialog.h"
#include "nx/runtime/launcher_lang.h"
#include "nx/runtime/launcher_security.h"
#include "nx/runtime/launcher_setup.h"
#include "nx/runtime/platform/dialogs.h"

namespace {

const DlgControl setup_controls[] = {
    {1066, DLG_LABEL, "Instalar desde NSP", 12, 10, 225, 15},
    {1020, DLG_LIST, "", 258, 8, 125, 65},
    {1067, DLG_LABEL, "", 12, 30, 370, 29},
    {1068, DLG_LABEL, "NSP del juego base:", 12, 67, 370, 12},
    {1050, DLG_READONLY, "", 12, 82, 306, 16},
    {1051, DLG_BUTTON, "Buscar...", 325, 81, 58, 18},
    {1069, DLG_LABEL, "NSP de actualización (opcional):", 12, 107, 370, 12},
    {1053, DLG_READONLY, "", 12, 122, 247, 16},
    {1054, DLG_BUTTON, "Buscar...", 265, 121, 58, 18},
    {1072, DLG_BUTTON, "Quitar", 328, 121, 55, 18},
    {1070, DLG_LABEL, "NSP de DLC (opcional, selección múltiple):", 12, 147, 370, 12},
    {1062, DLG_READONLY, "", 12, 162, 247, 16},
    {1063, DLG_BUTTON, "Buscar...", 265, 161, 58, 18},
    {1064, DLG_BUTTON, "Quitar", 328, 161, 55, 18},
    {1073, DLG_LABEL, "prod.keys:", 12, 187, 370, 12},
    {1055, DLG_EDIT, "", 12, 202, 306, 16},
    {1056, DLG_BUTTON, "Buscar...", 325, 201, 58, 18},
    {1074, DLG_LABEL, "title.keys (opcional):", 12, 227, 370, 12},
    {1057, DLG_EDIT, "", 12, 242, 306, 16},
    {1058, DLG_BUTTON, "Buscar...", 325, 241, 58, 18},
    {1059, DLG_PROGRESS, "", 12, 274, 370, 9},
    {1060, DLG_LABEL, "Se necesita espacio para preparar una copia local.", 12, 290, 245, 28},
    {1071, DLG_BUTTON, "Usar carpetas", 265, 291, 117, 20},
    {1065, DLG_LOG, "", 12, 322, 370, 43},
    {1077, DLG_LABEL, "", 12, 373, 246, 37},
    {1076, DLG_BUTTON, "Antivirus...", 265, 373, 117, 20},
    {1075, DLG_BUTTON, "Abrir registro", 12, 422, 115, 19},
    {1061, DLG_DEFAULT, "Preparar", 214, 422, 80, 19},
    {2, DLG_BUTTON, "Cancelar", 302, 422, 80, 19},
};

const DlgTemplate setup_template = {
    242, "Preparar TROQRecomp", 395,
    447, setup_controls,        (int)(sizeof setup_controls / sizeof setup_controls[0])};

const char *const STAGE_TEXT[] = {
    "Preparando...",
    "Comprobando carpetas extraídas...",
    "Comprobando la versión...",
    "Recompilando en este PC. Puede tardar varios minutos...",
    "Preparando los datos del juego...",
    "Terminando la instalación...",
    "Instalando los DLC seleccionados...",
    "Conservando partidas y contenido instalado...",
    "Leyendo y preparando los NSP seleccionados...",
};

const int INPUTS[] = {1050, 1051, 1053, 1054, 1055, 1056, 1057, 1058, 1061, 1063, 1064, 1071, 1072};

bool running(const Setup *s)
{
    return s->thread_started != 0;
}

bool regular_file(const std::string &p)
{
    struct stat st;
    return !p.empty() && lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t ticks_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

std::string text_of(DlgWindow *w, int id)
{
    char *t = dlg_get_text(w, id);
    std::string r = t ? t : "";
    free(t);
    return r;
}

void update_ui(DlgWindow *w, Setup *s)
{
    bool p = s->package_mode != 0;
    launcher_set_control_text(w, 1066, p ? "Instalar desde NSP" : "Archivos extraídos");
    launcher_set_control_text(
        w, 1067,
        p ? "Selecciona el NSP del juego base y tus claves locales. La actualización y los DLC "
            "son opcionales. La preparación se realiza aquí y conserva el registro."
          : "Selecciona las carpetas ExeFS y RomFS ya extraídas. Puedes volver al modo NSP con "
            "el botón inferior.");
    launcher_set_control_text(
        w, 1068, p ? "NSP del juego base:" : "Carpeta ExeFS (main, rtld, sdk y main.npdm):");
    launcher_set_control_text(
        w, 1069, p ? "NSP de actualización (opcional):" : "Carpeta RomFS (contenido del juego):");
    launcher_set_control_text(w, 1070,
                              p ? "NSP de DLC (opcional, selección múltiple):"
                                : "DLC extraídos (opcional, carpeta con TITULO/romfs o "
                                  "TITULO.romfs):");
    launcher_set_control_text(w, 1071, p ? "Usar carpetas" : "Usar NSP");
    for (int id : {1073, 1055, 1056, 1074, 1057, 1058})
        dlg_show(w, id, p);
    dlg_set_caption(
        w, launcher_text(s->update_only ? "Actualizar TROQRecomp" : "Preparar TROQRecomp"));
    launcher_set_control_text(w, 1061, s->update_only ? "Actualizar" : "Preparar");
    launcher_security_status(w, 1077);
}

void choose_file(DlgWindow *w, int edit, int keys)
{
    char *path = keys
                     ? dlg_pick_file(w, launcher_text("Buscar..."), "Keys", "*.keys")
                     : dlg_pick_file(w, launcher_text("Buscar..."), "Nintendo Switch NSP", "*.nsp");
    if (path)
        dlg_set_text(w, edit, path);
    free(path);
}

void choose_folder(DlgWindow *w, int edit)
{
    char *path = dlg_pick_folder(w, launcher_text("Buscar..."));
    if (path)
        dlg_set_text(w, edit, path);
    free(path);
}

void choose_dlc_packages(DlgWindow *w, Setup *s)
{
    int n = 0;
    char **paths =
        dlg_pick_files(w, launcher_text("Buscar..."), "Nintendo Switch NSP", "*.nsp", &n);
    if (!paths)
        return;
    if (n > SETUP_DLC_MAX) {
        launcher_message(w, "Selecciona como máximo 64 archivos DLC.", "TROQRecomp", DLG_MB_INFO);
    } else {
        s->dlc_packages.clear();
        for (int i = 0; i < n; i++)
            if (strlen(paths[i]) <= 32767)
                s->dlc_packages.push_back(paths[i]);
        s->dlc_count = (uint32_t)s->dlc_packages.size();
        char line[32];
        snprintf(line, sizeof line, "DLC: %u", s->dlc_count);
        dlg_set_text(w, 1062, line);
    }
    for (int i = 0; i < n; i++)
        free(paths[i]);
    free(paths);
}

void set_inputs(DlgWindow *w, int enabled)
{
    for (int id : INPUTS)
        dlg_enable(w, id, enabled);
}

void start(DlgWindow *w, Setup *s)
{
    s->source = text_of(w, 1050);
    s->update = text_of(w, 1053);
    s->dlc_folder = text_of(w, 1062);
    s->keys = text_of(w, 1055);
    s->title_keys = text_of(w, 1057);
    if (s->package_mode) {
        // The add-on edit shows a count in this mode; the packages are the chosen list.
        s->dlc_folder.clear();
        if (!regular_file(s->source) || !regular_file(s->keys) ||
            (!s->update.empty() && !regular_file(s->update)) ||
            (!s->title_keys.empty() && !regular_file(s->title_keys))) {
            launcher_message(w,
                             "Selecciona un NSP base y tu prod.keys. Comprueba los archivos "
                             "opcionales.",
                             "TROQRecomp", DLG_MB_INFO);
            return;
        }
    } else if (s->source.empty() || s->update.empty()) {
        launcher_message(w, "Selecciona las carpetas ExeFS y RomFS extraídas.", "Preparar TROQ",
                         DLG_MB_INFO);
        return;
    }
    s->done = 0;
    s->cancel = 0;
    s->stage = 0;
    s->error.clear();
    s->log_offset = 0;
    s->blocks = s->block_total = 0;
    s->bytes_done = s->bytes_total = 0;
    s->started = ticks_ms();
    s->lang = launcher_lang_id();
    // The run's folder is named here, so the dialog can read its log while the worker
    // (which creates it) runs.
    char name[48];
    snprintf(name, sizeof name, "setup-work/%016llx-%lu", (unsigned long long)s->started,
             (unsigned long)getpid());
    s->work = s->base + name;
    s->log = s->work + "/setup.log";
    pthread_t t;
    if (pthread_create(&t, nullptr, prepare_thread, s) != 0)
        return;
    s->thread = (unsigned long)t;
    s->thread_started = 1;
    set_inputs(w, 0);
    dlg_marquee(w, 1059, 30);
    dlg_timer(w, 4, 200);
}

// The newest lines of the run's log: whole lines only (a partial last line is read again
// at the next tick), at most 128 per tick, each cut into pieces of 2,047 bytes.
void tail_log(DlgWindow *w, Setup *s, const std::string &log)
{
    FILE *f = log.empty() ? nullptr : fopen(log.c_str(), "rbe");
    if (!f)
        return;
    if (fseeko(f, (off_t)s->log_offset, SEEK_SET) != 0) {
        fclose(f);
        return;
    }
    char line[2048];
    std::string shown;
    for (int n = 0; n < 128 && fgets(line, sizeof line, f); n++) {
        size_t len = strlen(line);
        bool whole = len && line[len - 1] == '\n';
        if (!whole && len < sizeof line - 1) {
            int c = fgetc(f);
            if (c == EOF)
                break; // the writer has not finished this line yet
            ungetc(c, f);
        }
        s->log_offset += len;
        if (const char *p = strstr(line, "compiled block ")) {
            unsigned a, b;
            if (sscanf(p, "compiled block %u/%u", &a, &b) == 2) {
                s->blocks = a;
                s->block_total = b;
            }
        }
        while (len && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = 0;
        if (len)
            shown = line;
    }
    fclose(f);
    if (!shown.empty())
        dlg_set_text(w, 1065, shown.c_str());
}

void follow(DlgWindow *w, Setup *s)
{
    int done = __atomic_load_n(&s->done, __ATOMIC_ACQUIRE);
    tail_log(w, s, s->log);
    if (!setup_cancelled(s)) {
        int stage = __atomic_load_n(&s->stage, __ATOMIC_ACQUIRE);
        uint64_t secs = (ticks_ms() - s->started) / 1000;
        char line[1024];
        snprintf(line, sizeof line, "%s\r\n%llu:%02llu  ·  %s",
                 launcher_text(STAGE_TEXT[stage >= 0 && stage <= 8 ? stage : 0]),
                 (unsigned long long)(secs / 60), (unsigned long long)(secs % 60),
                 launcher_text("Registro: setup-work / setup.log"));
        dlg_set_text(w, 1060, line);
        uint64_t bd = __atomic_load_n(&s->bytes_done, __ATOMIC_RELAXED);
        uint64_t bt = __atomic_load_n(&s->bytes_total, __ATOMIC_RELAXED);
        if (stage == 3 && s->block_total) {
            snprintf(line, sizeof line, "%u / %u  ·  %d%%", s->blocks, s->block_total,
                     (int)((uint64_t)s->blocks * 100 / s->block_total));
            dlg_set_text(w, 1065, line);
        } else if (stage != 3 && bt) {
            snprintf(line, sizeof line, "%.1f / %.1f MiB  ·  %d%%", bd / 1048576.0, bt / 1048576.0,
                     (int)(bd * 100 / bt));
            dlg_set_text(w, 1065, line);
        }
    }
    if (!done)
        return;
    pthread_join((pthread_t)s->thread, nullptr);
    s->thread = 0;
    s->thread_started = 0;
    dlg_kill_timer(w, 4);
    dlg_marquee(w, 1059, 0);
    if (done == 1) {
        dlg_end(w, 1);
    } else if (setup_cancelled(s)) {
        dlg_end(w, 0);
    } else {
        launcher_message(w,
                         s->error.empty() ? "No se ha podido preparar el juego. Revisa permisos, "
                                            "archivos y espacio libre. Consulta setup-work."
                                          : s->error.c_str(),
                         "Preparar TROQ", DLG_MB_ERROR);
        set_inputs(w, 1);
    }
}

void open_log(DlgWindow *w, Setup *s)
{
    if (!regular_file(s->log))
        return;
    std::string uri = "file://" + s->log;
    dlg_open_uri(w, uri.c_str());
}

void setup_proc(DlgWindow *w, int msg, int a, void *user)
{
    Setup *s = (Setup *)user;
    switch (msg) {
    case DLG_INIT: {
        launcher_icon_apply(w, launcher_icon_has_dlc(s->base.c_str()));
        launcher_lang_combo(w, 1020);
        launcher_lang_apply(w);
        dlg_timer(w, 5, 250);
        const char *home = getenv("USERPROFILE");
        if (!home || !*home)
            home = getenv("HOME");
        if (home && *home && regular_file(std::string(home) + "/.switch/prod.keys"))
            dlg_set_text(w, 1055, (std::string(home) + "/.switch/prod.keys").c_str());
        dlg_set_caption(w, launcher_text("Preparar TROQ"));
        update_ui(w, s);
        dlg_enable(w, 1075, 0);
        return;
    }
    case DLG_TIMER:
        if (a == 4) {
            follow(w, s);
        } else if (a == 5) {
            dlg_enable(w, 1075, regular_file(s->log));
            if (launcher_lang_choose(w))
                update_ui(w, s);
        }
        return;
    case DLG_SELCHANGE: return;
    case DLG_COMMAND: break;
    default: return;
    }
    if (a == 1075) {
        open_log(w, s);
        return;
    }
    if (a == 1076) {
        launcher_security_help(w, s->base.c_str());
        return;
    }
    if (a == 2) {
        if (running(s)) {
            __atomic_store_n(&s->cancel, 1, __ATOMIC_RELEASE);
            dlg_set_text(w, 1060, launcher_text("Cancelando..."));
        } else {
            dlg_end(w, 0);
        }
        return;
    }
    if (running(s))
        return;
    bool p = s->package_mode != 0;
    switch (a) {
    case 1051: p ? choose_file(w, 1050, 0) : choose_folder(w, 1050); break;
    case 1054: p ? choose_file(w, 1053, 0) : choose_folder(w, 1053); break;
    case 1056: choose_file(w, 1055, 1); break;
    case 1058: choose_file(w, 1057, 1); break;
    case 1063: p ? choose_dlc_packages(w, s) : choose_folder(w, 1062); break;
    case 1064:
        s->dlc_count = 0;
        s->dlc_packages.clear();
        dlg_set_text(w, 1062, "");
        break;
    case 1072: dlg_set_text(w, 1053, ""); break;
    case 1071:
        s->package_mode = !s->package_mode;
        s->dlc_count = 0;
        s->dlc_packages.clear();
        for (int id : {1050, 1053, 1062})
            dlg_set_text(w, id, "");
        update_ui(w, s);
        break;
    case 1061: start(w, s); break;
    }
}

} // namespace

int setup_run(Setup *s)
{
    int r = dlg_run(&setup_template, nullptr, setup_proc, s);
    // The dialog only ends with the worker finished; this is for a window closed by force.
    if (s->thread_started) {
        __atomic_store_n(&s->cancel, 1, __ATOMIC_RELEASE);
        pthread_join((pthread_t)s->thread, nullptr);
        s->thread_started = 0;
    }
    return r == 1;
}
