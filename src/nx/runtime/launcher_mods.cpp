// The mod list (see launcher_mods.h): the first scan of `mods`, the order from "TROQ.ini",
// the rows of the list control, the [Mods] keys and "active.txt".
#include "nx/runtime/launcher_mods.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>
#include <wctype.h>
#include <locale.h>

#include "common/filesystem/files.h"
#include "common/utilities/alloc.h"
#include "nx/runtime/launcher_ini.h"
#include "nx/runtime/launcher_lang.h"
#include "nx/runtime/platform/dialogs.h"

namespace {

// The code points of UTF-8 text as UTF-16 code units (bytes that are not UTF-8 count as
// themselves, so every name has a key).
template <class Fn>
void utf16_units(const char *text, Fn fn)
{
    wchar_t *w = wide(text);
    if (!w) {
        for (const unsigned char *p = (const unsigned char *)text; *p; p++)
            fn((uint32_t)*p);
        return;
    }
    for (const wchar_t *p = w; *p; p++) {
        uint32_t c = (uint32_t)*p;
        if (c >= 0x10000) {
            fn(0xD800 + ((c - 0x10000) >> 10));
            fn(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            fn(c);
        }
    }
    free(w);
}

// Lower case by Unicode's rules, whatever the process locale is (it stays "C").
uint32_t lower_unit(uint32_t u)
{
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    if (u >= 0xD800 && u <= 0xDFFF)
        return u;
    if (!utf8)
        return u < 0x80 ? (uint32_t)towlower((wint_t)u) : u;
    uint32_t l = (uint32_t)towlower_l((wint_t)u, utf8);
    return l < 0x10000 ? l : u;
}

std::string key_text(uint64_t h)
{
    char buf[17];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h);
    return buf;
}

void sync_checks(DlgWindow *w, LauncherMods *m)
{
    if (dlg_list_count(w, 1012) != m->count)
        return;
    for (int i = 0; i < m->count; i++)
        m->items[i].enabled = dlg_list_checked(w, 1012, i);
}

void rows(DlgWindow *w, LauncherMods *m, int select)
{
    dlg_list_clear(w, 1012);
    for (int i = 0; i < m->count; i++)
        dlg_list_add(w, 1012, m->items[i].name.c_str(),
                     launcher_text(m->items[i].translation ? "Traducción" : "Mod"),
                     m->items[i].enabled);
    dlg_list_select(w, 1012, select < m->count ? select : -1);
}

bool is_folder(const std::string &p)
{
    return !kiv_is_link(p.c_str()) && kiv_is_dir(p.c_str());
}

} // namespace

uint64_t launcher_fnv_utf16(const char *text, int fold)
{
    uint64_t h = 0x14650FB0739D0383ull;
    utf16_units(text, [&](uint32_t u) {
        h ^= fold ? lower_unit(u) : u;
        h *= 0x100000001B3ull;
    });
    return h;
}

int launcher_mod_valid_id(const char *id)
{
    size_t n = strlen(id);
    return n >= 1 && n <= 127 && id[0] != '.' && !strpbrk(id, "/\\:*?\"<>|\r\n\t");
}

LauncherMods *launcher_mods_load(DlgWindow *w, const char *folder, const char *ini_path)
{
    auto *m = new LauncherMods{};
    m->root = std::string(folder) + "mods";
    kiv_mkdirs(m->root.c_str());
    m->ini = ini_path;
    dlg_list_columns(w, 1012, launcher_text("Nombre"), launcher_text("Tipo"));
    LauncherIni *ini = launcher_ini_open(ini_path);
    char **names;
    size_t n;
    if (kiv_list_dir(m->root.c_str(), &names, &n) == 0) {
        for (size_t i = 0; i < n && m->count < MODS_MAX; i++) {
            std::string dir = m->root + "/" + names[i];
            if (!launcher_mod_valid_id(names[i]) || !is_folder(dir))
                continue;
            std::string meta = dir + "/mod.ini";
            if (!kiv_path_exists(meta.c_str())) {
                if (!is_folder(dir + "/romfs"))
                    continue;
                launcher_ini_write(meta.c_str(), "Mod", "name", names[i]);
            }
            Mod &mod = m->items[m->count++];
            mod.id = names[i];
            mod.key = key_text(launcher_fnv_utf16(names[i], 0));
            LauncherIni *mi = launcher_ini_open(meta.c_str());
            char name[1024];
            launcher_ini_get(mi, "Mod", "name", names[i], name, sizeof name);
            mod.name = name;
            mod.spanish = launcher_ini_get_int(mi, "Mod", "valmor_spanish", 0) != 0;
            mod.translation = launcher_ini_get_int(mi, "Mod", "translation", 0) != 0;
            launcher_ini_free(mi);
            long long old = launcher_ini_get_int(ini, "Mods", names[i], 0);
            mod.enabled = launcher_ini_get_int(ini, "Mods", mod.key.c_str(), old) != 0;
        }
        kiv_free_strings(names, n);
    }
    // The saved order: each key in turn is brought to the next place; unknown keys are
    // skipped and mods the order does not name keep where the exchanges leave them.
    char order[8192];
    launcher_ini_get(ini, "Mods", "order", "", order, sizeof order);
    launcher_ini_free(ini);
    int placed = 0;
    for (char *k = order; *k && placed < m->count;) {
        char *comma = strchr(k, ',');
        if (comma)
            *comma = 0;
        if (!*k)
            break;
        for (int i = placed; i < m->count; i++)
            if (m->items[i].key == k) {
                std::swap(m->items[i], m->items[placed]);
                placed++;
                break;
            }
        if (!comma)
            break;
        k = comma + 1;
    }
    rows(w, m, -1);
    return m;
}

void launcher_mods_free(LauncherMods *m)
{
    delete m;
}

int launcher_mods_command(DlgWindow *w, LauncherMods *m, int id)
{
    if (!m || m->busy)
        return 0;
    if (id != 1015 && id != 1016)
        return 0;
    int r = dlg_list_selected(w, 1012);
    int to = id == 1015 ? r - 1 : r + 1;
    if (r >= 0 && to >= 0 && to < m->count) {
        sync_checks(w, m);
        std::swap(m->items[r], m->items[to]);
        rows(w, m, to);
    }
    return 1;
}

void launcher_mods_retranslate(DlgWindow *w, LauncherMods *m)
{
    if (!m)
        return;
    sync_checks(w, m);
    int sel = dlg_list_selected(w, 1012);
    dlg_list_columns(w, 1012, launcher_text("Nombre"), launcher_text("Tipo"));
    rows(w, m, sel);
}

void launcher_mods_rescan(DlgWindow *, LauncherMods *) {}

int launcher_mods_write_ini(DlgWindow *w, LauncherMods *m, LauncherIni *ini)
{
    sync_checks(w, m);
    std::string order;
    for (int i = 0; i < m->count; i++) {
        if (!launcher_ini_set(ini, "Mods", m->items[i].key.c_str(),
                              m->items[i].enabled ? "1" : "0"))
            return 0;
        if (i)
            order += ",";
        order += m->items[i].key;
    }
    return launcher_ini_set(ini, "Mods", "order", order.c_str());
}

int launcher_mods_publish(LauncherMods *m)
{
    kiv_mkdirs(m->root.c_str());
    std::string text;
    for (int i = 0; i < m->count; i++) {
        if (!m->items[i].enabled)
            continue;
        if (m->items[i].id.size() > 512)
            return 0;
        text += m->items[i].id + "\n";
    }
    std::string path = m->root + "/active.txt";
    return kiv_write_file_atomic(path.c_str(), text.data(), text.size()) == 0;
}

int launcher_mods_has_spanish(const LauncherMods *m)
{
    if (!m)
        return 0;
    for (int i = 0; i < m->count; i++)
        if (m->items[i].spanish)
            return 1;
    return 0;
}

void launcher_mods_select_spanish(DlgWindow *w, LauncherMods *m, int enable)
{
    if (!m)
        return;
    sync_checks(w, m);
    bool taken = false;
    for (int i = 0; i < m->count; i++) {
        if (!m->items[i].spanish)
            continue;
        m->items[i].enabled = enable && !taken;
        if (m->items[i].enabled)
            taken = true;
    }
    rows(w, m, -1);
}

void launcher_mods_spanish(DlgWindow *, LauncherMods *) {}
