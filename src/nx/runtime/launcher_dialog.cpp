// The launcher's main dialog (see launcher_dialog.h): its template, the settings of the
// first tab, the Discord tab, saving, and navigation with a controller.
//
// Values read from "TROQ.ini" are held to the ranges of the runtime's settings table, as
// the runtime itself reads them, so the dialog shows what the game will use.
#include "nx/runtime/launcher_dialog.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "common/filesystem/files.h"
#include "common/utilities/alloc.h"
#include "nx/runtime/launcher_ini.h"
#include "nx/runtime/launcher_lang.h"
#include "nx/runtime/launcher_mods.h"
#include "nx/runtime/launcher_security.h"
#include "nx/runtime/platform/dialogs.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/settings.h"

// No registration of the program with Discord exists yet; this stands for it until one
// does, and users can enter their own on the Discord tab.
const char *const TROQ_DISCORD_APPLICATION_ID = "1000000000000000000";

namespace {

// clang-format off
const DlgControl launcher_controls[] = {
    {1011, DLG_TAB, "", 10, 7, 310, 289},
    {-1, DLG_GROUP, "Juego", 10, 33, 310, 45},
    {1021, DLG_BUTTON, "Instalar actualización...", 187, 155, 120, 18},
    {-1, DLG_LABEL, "&Traducción:", 20, 52, 78, 12},
    {1000, DLG_LIST, "", 103, 49, 204, 65},
    {-1, DLG_GROUP, "Imagen", 10, 85, 310, 93},
    {-1, DLG_LABEL, "&Límite de FPS:", 20, 105, 78, 12},
    {1001, DLG_COMBO, "", 103, 102, 92, 90},
    {-1, DLG_LABEL, "&Resolución:", 20, 131, 78, 12},
    {1002, DLG_LIST, "", 103, 128, 92, 90},
    {1003, DLG_CHECK, "&Pantalla completa", 207, 103, 104, 14},
    {1004, DLG_CHECK, "Sincronización &vertical", 207, 126, 107, 14},
    {1005, DLG_CHECK, "&Sombras", 20, 157, 100, 13},
    {-1, DLG_GROUP, "Mando", 10, 185, 310, 66},
    {-1, DLG_LABEL, "&Zona muerta (%):", 20, 206, 83, 12},
    {1007, DLG_DIGITS, "", 105, 203, 39, 15},
    {-1, DLG_LABEL, "Vi&bración (%):", 165, 206, 83, 12},
    {1008, DLG_DIGITS, "", 254, 203, 39, 15},
    {1006, DLG_CHECK, "Intercambiar botones &A y B", 20, 229, 200, 13},
    {1012, DLG_LISTVIEW, "", 19, 35, 292, 141},
    {1013, DLG_BUTTON, "Añadir mod...", 19, 183, 88, 19},
    {1014, DLG_BUTTON, "Añadir traducción...", 113, 183, 100, 19},
    {1018, DLG_BUTTON, "Añadir ZIP...", 219, 183, 92, 19},
    {1019, DLG_BUTTON, "GameBanana...", 19, 208, 88, 19},
    {1022, DLG_BUTTON, "Español y créditos...", 113, 208, 100, 19},
    {1015, DLG_BUTTON, "Subir", 219, 208, 43, 19},
    {1016, DLG_BUTTON, "Bajar", 268, 208, 43, 19},
    {1017, DLG_LABEL, "Arriba tiene prioridad. Copia carpetas con romfs o archivos ZIP a mods: se detectan automáticamente.", 19, 238, 292, 43},
    {-1, DLG_GROUP, "Launcher", 10, 258, 310, 35},
    {-1, DLG_LABEL, "Idioma del launcher:", 20, 274, 101, 12},
    {1020, DLG_LIST, "", 130, 270, 177, 90},
    {1100, DLG_CHECK, "Mostrar actividad en Discord", 20, 38, 285, 14},
    {1101, DLG_CHECK, "Mostrar tiempo de esta sesión", 20, 59, 285, 14},
    {1102, DLG_LABEL, "ID de aplicación:", 20, 84, 108, 12},
    {1103, DLG_DIGITS, "", 132, 81, 174, 16},
    {1104, DLG_LABEL, "Texto principal:", 20, 110, 108, 12},
    {1105, DLG_EDIT, "", 132, 107, 174, 16},
    {1106, DLG_LABEL, "Contexto o zona:", 20, 136, 108, 12},
    {1107, DLG_EDIT, "", 132, 133, 174, 16},
    {1108, DLG_LABEL, "Imagen sin DLC:", 20, 162, 108, 12},
    {1109, DLG_EDIT, "", 132, 159, 174, 16},
    {1110, DLG_LABEL, "Imagen con DLC:", 20, 188, 108, 12},
    {1111, DLG_EDIT, "", 132, 185, 174, 16},
    {1112, DLG_LABEL, "Discord debe estar abierto. El logo se elige según los DLC instalados. El contexto es editable; la zona aún no se detecta automáticamente. Los cambios se aplican al iniciar el juego.", 20, 218, 286, 62},
    {1010, DLG_LABEL, "", 14, 299, 302, 27},
    {1, DLG_DEFAULT, "&Jugar", 95, 333, 70, 19},
    {1009, DLG_BUTTON, "Aplicar", 171, 333, 70, 19},
    {2, DLG_BUTTON, "Salir", 247, 333, 70, 19},
};
// clang-format on

// The Discord tab's keys, edit controls and defaults, in the order they are written.
const char *const rpc_keys[5] = {"application_id", "details", "context", "normal_image",
                                 "dlc_image"};
// Parallel to `rpc_keys` and to the cases of `rpc_default`: `rpc_load` and `rpc_save` walk all
// three with one index, so a new field needs an entry at the same position in each and a larger
// count in both loops.
const int rpc_edits[5] = {1103, 1105, 1107, 1109, 1111};
// Index 0 is the application ID and index 1 the main text; the context and both image names start
// out empty.
const char *rpc_default(int i)
{
    return i == 0 ? TROQ_DISCORD_APPLICATION_ID : i == 1 ? "TROQRecomp" : "";
}

// These are both the texts in the list and the values stored in the file: `save_controls` writes
// the field's text as it stands.
const char *const fps_entries[] = {"30", "60", "120", "180", "game", "0"};
// The three scale arrays share one index. `load_controls` finds the stored number in
// `scale_numbers`, the list shows `scale_entries`, and `save_controls` writes `scale_values`.
// Stored "0.75" picks index 1, shown as "75 %" and written back as "0.75". An index of 5 stands
// for a stored value outside these five.
const char *const scale_entries[] = {"50 %", "75 %", "100 % (nativa)", "150 %", "200 %"};
const char *const scale_values[] = {"0.5", "0.75", "1", "1.5", "2"};
const double scale_numbers[] = {0.5, 0.75, 1, 1.5, 2};

// Works by exclusion, so that the labels and group boxes with the shared id -1 count as part of
// the first tab. A control added to another tab, or to the row that stays in view on every tab,
// must be listed in this condition or it will be shown and hidden with the first tab.
bool first_tab_only(int id)
{
    return !(id == 1 || id == 2 || id == 1009 || id == 1010 || id == 1011 ||
             (id >= 1012 && id <= 1019) || id == 1022 || (id >= 1100 && id <= 1112));
}

void combo_add(DlgWindow *w, int id, const char *source)
{
    dlg_combo_add(w, id, launcher_text(source));
}

// A setting's value as the runtime reads it: the leading number of the text held to the
// option's range in the settings table (fallback range for keys whose table the front end
// has not filled in), or false when the text has no number.
bool ranged(const char *text, const char *key, double lo, double hi, double *out)
{
    char *end;
    double d = strtod(text, &end);
    // NaN has to be refused before the range check: its comparisons are all false, so it would
    // come out unchanged. An infinity is let through and ends at one end of the range.
    if (end == text || isnan(d))
        return false;
    // The key is looked up in every filled table without regard to its section, and a later match
    // replaces an earlier one. With no match the caller's `lo` and `hi` stand: a dead zone of
    // "120" with the fallback 0 to 90 gives 90.
    for (const IniSec &sec : INI_SECS)
        for (const IniTable &t : sec.tables)
            if (t.opts)
                if (const IniOpt *o = ini_find(t.opts, key)) {
                    lo = o->lo;
                    hi = o->hi;
                }
    *out = d < lo ? lo : d > hi ? hi : d;
    // `*out` is written only on success, so a caller may set its default beforehand and keep it
    // when the text holds no number.
    return true;
}

// The frame-rate limit as the runtime takes it ("game", 0 or 10 to 1000), in the text the
// dialog shows; text it would ignore gives the default.
std::string fps_text(const char *stored)
{
    if (!strcasecmp(stored, "game"))
        return stored;
    char *end;
    double d = strtod(stored, &end);
    if (end == stored || isnan(d))
        return "60";
    // Only the setter knows how the runtime rounds; ask it, and leave its variable as it was.
    int saved = g_opt_fps;
    fps_limit_set(nullptr, stored);
    int fps = g_opt_fps;
    g_opt_fps = saved;
    // -1 is how the runtime's variable holds "game", so it is turned back into the word the list
    // and the file use.
    if (fps == -1)
        return "game";
    // A value the runtime takes as it stands is shown as it was typed.
    if (!*end && (double)fps == d)
        return stored;
    // Reached when the text holds more than the number, as in "60abc", or when the runtime settled
    // on another number than the one stored; the field then shows the number in force.
    return std::to_string(fps);
}

// Any number other than 0 after the range check means on, so with the range 0 to 1 both "2" and
// "0.5" are on and "-1" is off. Text without a number gives the default.
int ini_flag(LauncherIni *ini, const char *section, const char *key, int def)
{
    char v[64];
    launcher_ini_get(ini, section, key, def ? "1" : "0", v, sizeof v);
    double d;
    return ranged(v, key, 0, 1, &d) ? d != 0 : def;
}

// The range check comes before the cast: with the fallback range a negative number has become 0 by
// then, since converting it to unsigned directly would not be defined. Fractions are cut off, so
// "12.9" gives 12.
unsigned ini_number(LauncherIni *ini, const char *key, unsigned def, unsigned hi)
{
    char v[64];
    launcher_ini_get(ini, "Controllers", key, "", v, sizeof v);
    double d;
    return ranged(v, key, 0, hi, &d) ? (unsigned)d : def;
}

// A text of digits only, as a number no larger than the limit; false when empty, not
// digits, or larger.
bool read_unsigned(const char *text, unsigned long long limit, unsigned long long *out)
{
    if (!*text)
        return false;
    unsigned long long n = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + (unsigned)(*p - '0');
        // Checking after each digit keeps the sum from wrapping round: `n` is at most `limit`
        // before the next multiplication, so with the largest limit used in this file, 0xFFFFFFFF,
        // it stays far below 64 bits. A limit near the top of the 64-bit range would break this.
        if (n > limit)
            return false;
    }
    *out = n;
    return true;
}

// Owns a string from `malloc`, such as the dialog functions return, and frees it at the end of the
// scope, which covers the many early returns in `save_controls`. Copying is disabled because two
// owners would free the same string twice.
struct Text {
    char *s;
    explicit Text(char *p) : s(p) {}
    ~Text() { free(s); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
};

// Adds the five presets and, if `resolution_text` is not empty, a sixth entry with the stored
// value. Callers select by index, so the sixth must stay last, and the list must be cleared first
// or the entries would be doubled.
void fill_scale(DlgWindow *w, Launcher *l)
{
    for (const char *e : scale_entries)
        combo_add(w, 1002, e);
    if (!l->resolution_text.empty()) {
        char *t = launcher_text_arg("%ls (actual)", l->resolution_text.c_str());
        dlg_combo_add(w, 1002, t);
        free(t);
    }
}

// Runs from timer 1, started only when `read_pad` is set. It acts on buttons newly pressed since
// the last poll, with all four pads merged, so any pad can drive the dialog.
void controller_poll(DlgWindow *w, Launcher *l)
{
    // Leaving before the pads are read keeps presses meant for another window from closing or
    // changing this one.
    if (!dlg_is_foreground(w))
        return;
    uint16_t pressed = 0;
    for (int i = 0; i < 4; i++) {
        uint16_t word = 0;
        if (!l->read_pad(i, &word))
            word = 0;
        // Only bits that were clear at the last poll count: with 0x1000 before and 0x1001 now,
        // `pressed` gets 0x0001. A held button therefore acts once rather than every 80 ms. A pad
        // that cannot be read counts as having nothing pressed.
        pressed |= (uint16_t)(word & ~l->previous[i]);
        l->previous[i] = word;
    }
    if (pressed & 0x2000) {
        dlg_end(w, 0);
        return;
    }
    if (pressed & 0x0001)
        dlg_focus_step(w, -1);
    else if (pressed & 0x0002)
        dlg_focus_step(w, 1);
    // Comes after the focus step, so if both bits arrive in one poll the press applies to the
    // control that has just received the focus.
    if (pressed & 0x1000) {
        DlgItem *c = dlg_at(w, dlg_focused(w));
        if (!c)
            return;
        int id = dlg_item_id(c);
        if (dlg_item_class(c) == DLG_CLASS_BUTTON) {
            dlg_click(w, id);
        } else if (dlg_item_class(c) == DLG_CLASS_COMBO) {
            int n = dlg_combo_count(w, id);
            // Moves to the next entry and wraps round: with five entries, index 4 is followed by
            // 0. The check for an empty list also prevents a division by zero.
            if (n > 0)
                dlg_combo_select(w, id, (dlg_combo_selected(w, id) + 1) % n);
        }
    }
}

void init(DlgWindow *w, Launcher *l)
{
    launcher_icon_apply(w, launcher_icon_has_dlc(l->base.c_str()));
    l->settings_count = 0;
    for (int i = 0; i < dlg_count(w); i++) {
        DlgItem *c = dlg_at(w, i);
        // The items themselves are kept, not their ids, because the fixed labels and groups all
        // have id -1 and could not be told apart by it. The template has 21 such controls; past
        // the bound of 32 a control would be left out and `show_tab` would never hide it.
        if (first_tab_only(dlg_item_id(c)) && l->settings_count < 32)
            l->settings_controls[l->settings_count++] = c;
    }
    for (const char *tab : {"Juego y ajustes", "Mods", "Discord"})
        dlg_tab_add(w, 1011, tab);
    load_controls(w, l);
    rpc_load(w, l->base.c_str());
    l->mods = launcher_mods_load(w, l->base.c_str(), l->ini.c_str());
    launcher_lang_combo(w, 1020);
    launcher_lang_apply(w);
    show_tab(w, l);
    // Checked before the timers start, since the rescan on timer 3 needs the mods. The result 0 is
    // the same as for leaving without playing.
    if (!l->mods) {
        dlg_end(w, 0);
        return;
    }
    // Timer 3 looks for changes in the mods every 2 seconds; timer 1, set below, polls the
    // controllers every 80 ms.
    dlg_timer(w, 3, 2000);
    launcher_mods_rescan(w, l->mods);
    if (l->read_pad) {
        // Buttons already held when the dialog opens must be released before they act.
        for (int i = 0; i < 4; i++) {
            uint16_t word = 0;
            l->previous[i] = l->read_pad(i, &word) ? word : 0;
        }
        dlg_timer(w, 1, 80);
    }
    dlg_focus(w, 1);
}

// Ids are tried in order: the two that need work of this dialog's own, then the Mods tab through
// `launcher_mods_command`, which returns nonzero for an id it has handled, and last the bottom
// row. The dialog ends with 1 to play and 0 to leave.
void command(DlgWindow *w, Launcher *l, int id)
{
    switch (id) {
    case 1021:
        // Settings are saved first, so edits on screen are not lost when `load_controls` fills the
        // dialog again after an update. The window is disabled meanwhile, so no second command can
        // start from it.
        if (save_controls(w, l) && !l->executable.empty()) {
            dlg_set_enabled_window(w, 0);
            int updated = launcher_update(l->base.c_str(), l->executable.c_str());
            dlg_set_enabled_window(w, 1);
            dlg_present(w);
            if (updated)
                load_controls(w, l);
        }
        return;
    case 1022:
        launcher_mods_spanish(w, l->mods);
        if (launcher_mods_has_spanish(l->mods))
            dlg_combo_select(w, 1000, 1);
        return;
    }
    if (launcher_mods_command(w, l->mods, id))
        return;
    switch (id) {
    case 1:
        // Tested before saving, so a refused start leaves the files as they were. Entry 1 is the
        // Spanish translation; any other choice needs the original content.
        if (dlg_combo_selected(w, 1000) != 1 && !l->original_available) {
            launcher_message(w,
                             "No se encuentra el contenido original del juego. Selecciona una "
                             "traducción instalada o restaura los archivos originales.",
                             "TROQ", DLG_MB_INFO);
            return;
        }
        // If saving fails the dialog stays open, with the message already shown by
        // `save_controls`, and the game is not started.
        if (save_controls(w, l))
            dlg_end(w, 1);
        return;
    case 2: dlg_end(w, 0); return;
    case 1009: save_controls(w, l); return;
    }
}

} // namespace

const DlgTemplate g_launcher_dialog = {
    240, "TROQRecomp",      330,
    361, launcher_controls, (int)(sizeof launcher_controls / sizeof launcher_controls[0])};

// `user` is the `Launcher` that all handlers share. `a` depends on the message: the control's id
// for commands and selection changes, the timer's number for timers.
void launcher_proc(DlgWindow *w, int msg, int a, void *user)
{
    Launcher *l = (Launcher *)user;
    switch (msg) {
    case DLG_INIT: init(w, l); return;
    case DLG_COMMAND: command(w, l, a); return;
    case DLG_SELCHANGE:
        if (a == 1011) {
            show_tab(w, l);
        } else if (a == 1020 && launcher_lang_choose(w)) {
            translate_choices(w, l);
            launcher_mods_retranslate(w, l->mods);
        }
        return;
    case DLG_TIMER:
        if (a == 3) {
            if (launcher_lang_choose(w)) {
                translate_choices(w, l);
                launcher_mods_retranslate(w, l->mods);
            }
            launcher_mods_rescan(w, l->mods);
        } else if (a == 1 && l->read_pad) {
            controller_poll(w, l);
        }
        return;
    }
}

// Fills the first tab from the settings file, at the start and again after an update. It may run
// repeatedly, which is why the three lists are cleared first. The translation comes from
// `l->spanish`, not from the file.
void load_controls(DlgWindow *w, Launcher *l)
{
    LauncherIni *ini = launcher_ini_open(l->ini.c_str()); // null: every value at its default
    for (int id : {1000, 1001, 1002})
        dlg_combo_clear(w, id);
    combo_add(w, 1000, "Original (japonés)");
    combo_add(w, 1000, "Español · VALMOR 7.0");
    dlg_combo_select(w, 1000, l->spanish ? 1 : 0);

    for (const char *e : fps_entries)
        combo_add(w, 1001, e);
    char stored[128];
    launcher_ini_get(ini, "Performance", "fps_limit", "60", stored, sizeof stored);
    std::string fps = fps_text(stored);
    int at = -1;
    for (int i = 0; i < dlg_combo_count(w, 1001) && at < 0; i++) {
        Text e(dlg_combo_entry(w, 1001, i));
        if (!strcasecmp(e.s, fps.c_str()))
            at = i;
    }
    // A limit outside the six entries, such as "144", is added as a seventh and selected, so that
    // saving again without a change keeps it.
    if (at < 0)
        at = dlg_combo_add(w, 1001, fps.c_str());
    dlg_combo_select(w, 1001, at);
    dlg_set_limit(w, 1001, 8);

    char res[128];
    launcher_ini_get(ini, "Graphics", "resolution", "1", res, sizeof res);
    double scale = 1;
    // If this fails, `scale` is still 1 and the text is set to match. A stored "8", with the
    // fallback range, gives 4; the text is then rewritten as "4" so that the entry shows the value
    // in force.
    if (!ranged(res, "resolution", 0.25, 4, &scale))
        snprintf(res, sizeof res, "1");
    else if (scale != strtod(res, nullptr))
        snprintf(res, sizeof res, "%g", scale); // held to the range, as the game will use it
    int pick = -1;
    for (int i = 0; i < 5; i++)
        if (scale == scale_numbers[i])
            pick = i;
    // Empty for a preset; otherwise the text of the sixth entry. It must be set before
    // `fill_scale`, and index 5 below exists only because of it.
    l->resolution_text = pick < 0 ? res : "";
    fill_scale(w, l);
    dlg_combo_select(w, 1002, pick < 0 ? 5 : pick);

    dlg_set_check(w, 1003, ini_flag(ini, "Display", "fullscreen", 0));
    dlg_set_check(w, 1004, ini_flag(ini, "Graphics", "vsync", 1));
    dlg_set_check(w, 1005, ini_flag(ini, "Graphics", "shadows", 1));
    dlg_set_check(w, 1006, ini_flag(ini, "Controllers", "gamepad_swap_ab", 0));
    dlg_set_text(w, 1007, std::to_string(ini_number(ini, "gamepad_deadzone", 20, 90)).c_str());
    dlg_set_text(w, 1008, std::to_string(ini_number(ini, "gamepad_rumble", 100, 100)).c_str());
    dlg_set_limit(w, 1007, 3);
    dlg_set_limit(w, 1008, 3);
    launcher_ini_free(ini);

    launcher_set_control_text(
        w, 1010,
        "El límite de FPS no garantiza el rendimiento.\nLos ajustes se guardan en TROQ.ini.");
    dlg_enable(w, 1, 1);
}

// Hides and shows by tab: 0 the settings, 1 the mods, 2 Discord. The message line and the three
// bottom buttons are in none of the groups, so they stay in view.
void show_tab(DlgWindow *w, Launcher *l)
{
    int t = dlg_tab_selected(w, 1011);
    for (unsigned i = 0; i < l->settings_count; i++)
        dlg_show_item(l->settings_controls[i], t == 0);
    for (int id = 1012; id <= 1019; id++)
        dlg_show(w, id, t == 1);
    // Handled apart from the loop because ids 1020 and 1021 lie between and belong to the first
    // tab.
    dlg_show(w, 1022, t == 1);
    for (int id = 1100; id <= 1112; id++)
        dlg_show(w, id, t == 2);
}

void translate_choices(DlgWindow *w, Launcher *l)
{
    // Both selections are read before the lists are cleared and restored by index, which works
    // because the entries return in the same order. The frame-rate list is left alone, so a limit
    // being typed is not lost.
    int translation = dlg_combo_selected(w, 1000), scale = dlg_combo_selected(w, 1002);
    dlg_combo_clear(w, 1000);
    combo_add(w, 1000, "Original (japonés)");
    combo_add(w, 1000, "Español · VALMOR 7.0");
    dlg_combo_clear(w, 1002);
    // The sixth entry is rebuilt from the stored value, so it changes language too.
    fill_scale(w, l);
    dlg_combo_select(w, 1000, translation);
    dlg_combo_select(w, 1002, scale);
}

void rpc_load(DlgWindow *w, const char *folder)
{
    std::string path = std::string(folder) + "TROQ.discord.ini";
    LauncherIni *ini = launcher_ini_open(path.c_str());
    for (int i = 0; i < 5; i++) {
        // Room for 128 characters of up to 4 bytes each in UTF-8, the limit set on the text fields
        // below, and the terminator.
        char v[129 * 4];
        launcher_ini_get(ini, "Discord", rpc_keys[i], rpc_default(i), v, sizeof v);
        dlg_set_limit(w, rpc_edits[i], i == 0 ? 20 : 128);
        dlg_set_text(w, rpc_edits[i], v);
    }
    dlg_set_check(w, 1100, launcher_ini_get_int(ini, "Discord", "enabled", 1) != 0);
    dlg_set_check(w, 1101, launcher_ini_get_int(ini, "Discord", "show_time", 1) != 0);
    launcher_ini_free(ini);
}

int rpc_save(DlgWindow *w, Launcher *l)
{
    // Rewritten whole, as UTF-16LE with its byte-order mark.
    LauncherIni *ini = launcher_ini_new_utf16();
    int ok = 1;
    for (int i = 0; i < 5; i++) {
        Text v(dlg_get_text(w, rpc_edits[i]));
        ok &= launcher_ini_set(ini, "Discord", rpc_keys[i], v.s);
    }
    ok &= launcher_ini_set(ini, "Discord", "enabled", dlg_get_check(w, 1100) ? "1" : "0");
    ok &= launcher_ini_set(ini, "Discord", "show_time", dlg_get_check(w, 1101) ? "1" : "0");
    std::string path = l->base + "TROQ.discord.ini";
    // A failed key has cleared `ok` by now, so an incomplete file is never written over the old
    // one.
    ok = ok && launcher_ini_save(ini, path.c_str());
    launcher_ini_free(ini);
    return ok;
}

// Returns 1 only when everything was stored. All fields are checked before any file is touched;
// then the settings go to a staging file that replaces the old one, and the list of mods and the
// Discord file follow. Each failure has its own message or, for a translation that was not
// installed, none.
int save_controls(DlgWindow *w, Launcher *l)
{
    Text dead(dlg_get_text(w, 1007)), rumble(dlg_get_text(w, 1008));
    Text fps(dlg_get_text(w, 1001)), app(dlg_get_text(w, 1103));
    unsigned long long dz = 0, rb = 0;
    bool dz_ok = read_unsigned(dead.s, 0xFFFFFFFFull, &dz);
    bool rb_ok = read_unsigned(rumble.s, 0xFFFFFFFFull, &rb);

    // Up to 20 digits: the identifier may be larger than a 64-bit number holds.
    size_t app_len = strlen(app.s);
    // Checked as text, digit by digit. Zeros alone are refused, as the run of leading zeros then
    // covers the whole text: "000" fails and "0012" passes.
    bool app_ok = app_len >= 1 && app_len <= 20 && strspn(app.s, "0123456789") == app_len &&
                  strspn(app.s, "0") != app_len;
    if (!app_ok) {
        launcher_message(w, "Indica un ID de aplicación de Discord válido.", "Discord",
                         DLG_MB_INFO);
        return 0;
    }
    unsigned long long f = 0;
    // "game" is tested first because `read_unsigned` takes digits only. 0 passes as no limit, 5
    // and 1001 are refused, 10 and 1000 pass.
    bool fps_ok = !strcasecmp(fps.s, "game") ||
                  (read_unsigned(fps.s, 1000, &f) && (f == 0 || (f >= 10 && f <= 1000)));
    if (!fps_ok) {
        launcher_message(w,
                         "Indica un límite entre 10 y 1000 FPS, 0 para quitar el límite o game "
                         "para usar el del juego.",
                         "Límite de FPS", DLG_MB_INFO);
        dlg_focus(w, 1001);
        return 0;
    }
    if (!dz_ok || dz > 90 || !rb_ok || rb > 100) {
        launcher_message(w, "La zona muerta debe estar entre 0 y 90; la vibración, entre 0 y 100.",
                         "Ajustes del mando", DLG_MB_INFO);
        // If both values are wrong, the dead zone gets the focus first.
        dlg_focus(w, !dz_ok || dz > 90 ? 1007 : 1008);
        return 0;
    }

    // Built on the settings file's own path, so both lie in the same folder and the final
    // replacement is a plain rename. The process number keeps two open launchers from writing to
    // the same staging file.
    std::string staging = l->ini + ".launcher-" + std::to_string((unsigned long)getpid()) + ".tmp";
    std::string backup = l->ini + ".launcher.bak";
    // Also used before the staging file exists; `unlink` then fails without effect. It does not
    // free `ini`, so callers must have done that.
    auto fail = [&]() {
        unlink(staging.c_str());
        launcher_message(w,
                         "No se han podido guardar los ajustes. Comprueba que la carpeta permite "
                         "escritura y vuelve a intentarlo.",
                         "TROQ", DLG_MB_ERROR);
        return 0;
    };
    bool existed = kiv_path_exists(l->ini.c_str());
    if (existed && !kiv_is_file(l->ini.c_str()))
        return fail();
    LauncherIni *ini = launcher_ini_open(l->ini.c_str());
    if (!ini)
        return fail();

    bool es = dlg_combo_selected(w, 1000) == 1;
    // Offers to install the translation if it is chosen but not present, then asks again. If it is
    // still missing, saving stops before anything has been written.
    if (es && !l->spanish_available && !launcher_mods_has_spanish(l->mods)) {
        launcher_mods_spanish(w, l->mods);
        if (!launcher_mods_has_spanish(l->mods)) {
            launcher_ini_free(ini);
            return 0;
        }
    }
    launcher_mods_select_spanish(w, l->mods, es);

    // Results are joined with a bitwise AND, so every setting is attempted and one failure is
    // remembered. This relies on each call returning an odd value, such as 1, for success.
    int ok = 1;
    ok &= launcher_ini_set(ini, "Launcher", "translation", es ? "es" : "original");
    ok &= launcher_ini_set(ini, "Performance", "fps_limit", fps.s);
    int scale = dlg_combo_selected(w, 1002);
    // With the sixth entry selected nothing is set, so the resolution already in the opened
    // settings remains.
    if (scale >= 0 && scale <= 4)
        ok &= launcher_ini_set(ini, "Graphics", "resolution", scale_values[scale]);
    auto setting = [&](const char *section, const char *key, int id) {
        ok &= launcher_ini_set(ini, section, key, dlg_get_check(w, id) ? "1" : "0");
    };
    setting("Display", "fullscreen", 1003);
    setting("Graphics", "vsync", 1004);
    setting("Graphics", "shadows", 1005);
    setting("Controllers", "gamepad_swap_ab", 1006);
    ok &= launcher_ini_set(ini, "Controllers", "gamepad_deadzone", std::to_string(dz).c_str());
    ok &= launcher_ini_set(ini, "Controllers", "gamepad_rumble", std::to_string(rb).c_str());
    ok &= launcher_mods_write_ini(w, l->mods, ini);
    ok &= launcher_lang_save_to(ini);
    ok = ok && launcher_ini_save(ini, staging.c_str());
    launcher_ini_free(ini);
    if (!ok)
        return fail();

    // The previous file stays as the backup; the new one takes its name in one step.
    if (existed) {
        // The old backup is removed so that its name is free for the link; if linking fails the
        // file is copied. With neither, saving stops while the settings file is still untouched.
        unlink(backup.c_str());
        if (kiv_link_file(l->ini.c_str(), backup.c_str()) != 0 &&
            kiv_copy_file(l->ini.c_str(), backup.c_str()) != 0)
            return fail();
    }
    if (plat_replace_file(staging.c_str(), l->ini.c_str()) != 0)
        return fail();

    if (!launcher_mods_publish(l->mods)) {
        launcher_message(w,
                         "Se han guardado los ajustes, pero no la lista de mods. Comprueba la "
                         "carpeta mods y pulsa Aplicar otra vez antes de jugar.",
                         "Mods", DLG_MB_ERROR);
        return 0;
    }
    // Updated only once the settings and the list of mods are stored, because `load_controls`
    // selects the translation from it.
    l->spanish = es;
    if (!rpc_save(w, l))
        return fail();
    launcher_set_control_text(w, 1010, "Ajustes guardados. Se aplicarán al iniciar el juego.");
    return 1;
}
