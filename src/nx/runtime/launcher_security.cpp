// The antivirus help and the window icon (see launcher_security.h).
#include "nx/runtime/launcher_security.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "common/filesystem/files.h"
#include "nx/runtime/launcher_lang.h"
#include "nx/runtime/platform/dialogs.h"

namespace {

// What the system told about its antivirus products, asked once per process.
struct Antivirus {
    int queried;
    int detected; // the system answered
    int avast;    // one product's name contains "avast"
    std::string products;
} g_av;

// Guides opened by "Abrir guía": the exclusion page of the one product the launcher tells
// apart, else the system's general page on virus protection.
const char *const guide_avast =
    "https://support.avast.com/en-us/article/antivirus-scan-exclusions/";
const char *const guide_general =
    "https://support.microsoft.com/windows/"
    "virus-and-threat-protection-in-the-windows-security-app-1362f4cd-d71a-b52a-0b66-c2820032b65e";
const char *const security_app = "windowsdefender:";

// There is no register of antivirus products to ask on this host: the query is made once
// and reports that it could not be answered.
void detect(void)
{
    if (g_av.queried)
        return;
    g_av.queried = 1;
}

const DlgControl security_controls[] = {
    {1200, DLG_LABEL, "", 12, 12, 370, 30},
    {-1, DLG_LABEL,
     "Si el antivirus bloquea la preparación, revisa su historial o cuarentena. Si has "
     "comprobado que el archivo es fiable, puedes autorizarlo o añadir una excepción para la "
     "carpeta del launcher.",
     12, 48, 370, 42},
    {-1, DLG_LABEL,
     "Una exclusión deja de analizar esa carpeta. Evita excluir el disco completo o Descargas. "
     "La confirmación se realiza en tu antivirus.",
     12, 94, 370, 30},
    {1201, DLG_READONLY, "", 12, 133, 370, 17},
    {1202, DLG_BUTTON, "Copiar ruta", 12, 159, 115, 20},
    {1203, DLG_BUTTON, "Abrir antivirus", 139, 159, 115, 20},
    {1204, DLG_BUTTON, "Abrir guía", 266, 159, 116, 20},
    {1205, DLG_LABEL, "", 12, 186, 270, 36},
    {2, DLG_DEFAULT, "Cerrar", 302, 210, 80, 19},
};

const DlgTemplate security_dialog = {
    243, "Antivirus",       395,
    235, security_controls, (int)(sizeof security_controls / sizeof security_controls[0])};

void open_target(DlgWindow *w, const char *target)
{
    if (!dlg_open_uri(w, target))
        launcher_message(w,
                         "No se pudo abrir la configuración o la guía. Abre tu antivirus desde el "
                         "menú Inicio.",
                         "Antivirus", DLG_MB_INFO);
}

void security_proc(DlgWindow *w, int msg, int a, void *user)
{
    const char *folder = (const char *)user;
    if (msg == DLG_INIT) {
        launcher_icon_apply(w, launcher_icon_has_dlc(folder));
        launcher_lang_apply(w);
        launcher_security_status(w, 1200);
        dlg_set_text(w, 1201, folder);
        return;
    }
    if (msg != DLG_COMMAND)
        return;
    switch (a) {
    case 1202:
        launcher_set_control_text(
            w, 1205,
            dlg_clipboard_set(w, folder)
                ? "Ruta copiada. Pégala en el selector de exclusiones de tu antivirus."
                : "No se pudo copiar la ruta. Selecciónala y pulsa Ctrl+C.");
        break;
    case 1203: open_target(w, security_app); break;
    case 1204: open_target(w, g_av.avast ? guide_avast : guide_general); break;
    case 2: dlg_end(w, 0); break;
    }
}

bool hex16(const char *s, uint64_t *v)
{
    uint64_t n = 0;
    for (int i = 0; i < 16; i++) {
        char c = s[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0)
            return false;
        n = n << 4 | (uint64_t)d;
    }
    *v = n;
    return true;
}

} // namespace

void launcher_security_help(DlgWindow *owner, const char *folder)
{
    detect();
    dlg_run(&security_dialog, owner, security_proc, (void *)folder);
}

void launcher_security_status(DlgWindow *w, int id)
{
    detect();
    std::string line;
    if (!g_av.products.empty()) {
        line = std::string(launcher_text("Antivirus registrados:")) + " " + g_av.products;
        launcher_set_control_text(w, id, line.c_str());
    } else {
        launcher_set_control_text(w, id,
                                  g_av.detected
                                      ? "Windows no ha informado de antivirus registrados."
                                      : "No se pudo consultar el antivirus de Windows.");
    }
}

int launcher_security_detected(void)
{
    return g_av.detected;
}

int launcher_icon_has_dlc(const char *folder)
{
    if (strlen(folder) >= 32704)
        return 0;
    std::string dir = std::string(folder) + "TROQ_data/system/archives";
    char **names;
    size_t n;
    if (kiv_list_dir(dir.c_str(), &names, &n) != 0)
        return 0;
    int found = 0;
    for (size_t i = 0; i < n && !found; i++) {
        const char *name = names[i];
        uint64_t id;
        if (strlen(name) != 22 || strcasecmp(name + 16, ".romfs") != 0 || !hex16(name, &id) ||
            id < TROQ_TARGET_ADDON_BASE + 1 || id > TROQ_TARGET_ADDON_BASE + 0x7FF)
            continue;
        std::string path = dir + "/" + name;
        found = !kiv_is_link(path.c_str()) && kiv_is_file(path.c_str()) &&
                kiv_file_size(path.c_str()) != 0;
    }
    kiv_free_strings(names, n);
    return found;
}

void launcher_icon_apply(DlgWindow *w, int has_dlc)
{
    dlg_set_icon(w, has_dlc);
}
