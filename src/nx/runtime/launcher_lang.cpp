// Launcher languages (see launcher_lang.h): the built-in files, loading `langs`, the
// dictionary of the current language, and retranslating an open dialog.
//
// The languages live for the whole process (their JSON trees too); the dictionary is rebuilt
// at start and on every change of language. Controls whose text the launcher manages keep
// their Spanish source text as the property "TROQ.LauncherText", so a later change of
// language translates from the source, never from a translation.
#include "nx/runtime/launcher_lang.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <unordered_map>

#include <cjson/cJSON.h>

#include "common/filesystem/files.h"
#include "common/utilities/alloc.h"
#include "common/utilities/log.h"
#include "nx/runtime/launcher_ini.h"
#include "nx/runtime/platform/dialogs.h"

namespace {

struct Language {
    std::string id;
    std::string name;
    cJSON *json;
};

Language g_languages[LANG_MAX];
int g_language_count;
int g_current_language;
std::unordered_map<std::string, std::string> g_translated;

const char *const source_property = "TROQ.LauncherText";

// Valid UTF-8 (the built-in conversion refuses what the launcher's would), at most max
// characters.
bool good_text(const char *s, size_t max_bytes)
{
    if (strlen(s) > max_bytes)
        return false;
    wchar_t *w = wide(s);
    if (!w)
        return false;
    free(w);
    return true;
}

// Cuts s to at most n characters.
std::string first_chars(const char *s, size_t n)
{
    const unsigned char *p = (const unsigned char *)s;
    size_t i = 0, chars = 0;
    while (p[i] && chars < n) {
        i++;
        while (p[i] && (p[i] & 0xC0) == 0x80)
            i++;
        chars++;
    }
    return std::string(s, i);
}

// Writes one built-in file when none is there: the bytes go to a temporary beside it and
// are linked in only complete, so a failed write leaves no partial file and an existing
// file (the user's edits) is never replaced.
void write_builtin(const char *langs, const LauncherBuiltin &b)
{
    std::string path = std::string(langs) + "/" + b.id + ".json";
    if (kiv_path_exists(path.c_str()))
        return;
    KivNewFile nf;
    if (!b.data || !b.size || kiv_new_file(&nf, path.c_str()) != 0) {
        logf_(0, "launcher: cannot write %s\n", path.c_str());
        return;
    }
    bool ok =
        fwrite(b.data, 1, b.size, nf.f) == b.size && fflush(nf.f) == 0 && fsync(fileno(nf.f)) == 0;
    if (!ok || kiv_link_file(nf.tmp, path.c_str()) != 0)
        if (!kiv_path_exists(path.c_str()))
            logf_(0, "launcher: cannot write %s\n", path.c_str());
    kiv_new_file_discard(&nf);
}

void load_file(const char *langs, const char *name, const char *saved)
{
    size_t len = strlen(name);
    if (len < 6 || len > 63 || strcasecmp(name + len - 5, ".json") != 0)
        return;
    std::string path = std::string(langs) + "/" + name;
    if (kiv_is_link(path.c_str()) || !kiv_is_file(path.c_str()))
        return;
    size_t size = 0;
    char *data = kiv_read_user_file(path.c_str(), LANG_FILE_MAX, &size);
    if (!data) {
        logf_(0, "launcher: language file %s skipped: %s\n", path.c_str(),
              errno == EFBIG ? "larger than 1 MiB" : strerror(errno));
        return;
    }
    cJSON *json = cJSON_ParseWithLength(data, size);
    free(data);
    const cJSON *nm = cJSON_GetObjectItemCaseSensitive(json, "name");
    const cJSON *strings = cJSON_GetObjectItemCaseSensitive(json, "strings");
    if (!json || !cJSON_IsString(nm) || !good_text(nm->valuestring, LANG_TEXT_MAX) ||
        !cJSON_IsObject(strings)) {
        logf_(0, "launcher: language file %s skipped: %s\n", path.c_str(),
              !json ? "not JSON" : "it needs a \"name\" text and a \"strings\" object");
        cJSON_Delete(json);
        return;
    }
    Language &l = g_languages[g_language_count];
    l.id = std::string(name, len - 5);
    l.name = first_chars(nm->valuestring, 127);
    l.json = json;
    if (strcasecmp(l.id.c_str(), saved) == 0)
        g_current_language = g_language_count;
    g_language_count++;
}

// Rebuilds the dictionary from the current language, entry by entry: an entry that is not
// a text, not UTF-8, too long, or a format whose conversions are not its source's is left
// out (and logged), so its source text shows.
void dictionary(void)
{
    g_translated.clear();
    if (g_current_language < 0 || g_current_language >= g_language_count)
        return;
    const Language &l = g_languages[g_current_language];
    const cJSON *strings = cJSON_GetObjectItemCaseSensitive(l.json, "strings");
    const cJSON *e;
    cJSON_ArrayForEach(e, strings)
    {
        if (!cJSON_IsString(e))
            continue;
        const char *why = nullptr;
        if (!e->string || !good_text(e->string, LANG_TEXT_MAX) ||
            !good_text(e->valuestring, LANG_TEXT_MAX))
            why = "not UTF-8 text of at most 4,096 bytes";
        else if (!launcher_same_conversions(e->string, e->valuestring))
            why = "its % conversions differ from the source text's";
        if (why) {
            logf_(0, "launcher: %s.json: entry \"%.60s\" skipped: %s\n", l.id.c_str(),
                  e->string && good_text(e->string, LANG_TEXT_MAX) ? e->string : "?", why);
            continue;
        }
        // A source text given twice takes the translation given last.
        g_translated[e->string] = e->valuestring;
    }
}

// One printf conversion at p (just after '%'): its text without flags and width, or ""
// for "%%" and for a '%' that starts no conversion.
std::string conversion(const char *&p)
{
    if (*p == '%') {
        p++;
        return "";
    }
    const char *s = p;
    while (*s && strchr("-+ #0'", *s))
        s++;
    while ((*s >= '0' && *s <= '9') || *s == '*')
        s++;
    if (*s == '.') {
        s++;
        while ((*s >= '0' && *s <= '9') || *s == '*')
            s++;
    }
    std::string len;
    while (*s && strchr("hlLqjzt", *s))
        len += *s++;
    if (!*s || !strchr("diouxXeEfFgGaAcCsSpn", *s))
        return "";
    std::string conv = len + *s;
    // A width or precision taken from the arguments is one more argument.
    for (const char *q = p; q < s; q++)
        if (*q == '*')
            conv = "*" + conv;
    p = s + 1;
    return conv;
}

std::string conversions(const char *s)
{
    std::string out;
    for (const char *p = s; *p;) {
        if (*p++ != '%')
            continue;
        std::string c = conversion(p);
        if (!c.empty())
            out += c + ",";
    }
    return out;
}

} // namespace

int launcher_same_conversions(const char *a, const char *b)
{
    return conversions(a) == conversions(b);
}

int launcher_lang_init(const char *folder, const char *ini_path)
{
    launcher_lang_reset();
    std::string langs = folder;
    if (!langs.empty() && langs.back() != '/')
        langs += '/';
    langs += "langs";
    kiv_mkdirs(langs.c_str());
    for (const LauncherBuiltin &b : g_launcher_builtin)
        write_builtin(langs.c_str(), b);
    char saved[64];
    launcher_ini_read(ini_path, "Launcher", "ui_language", "es", saved, sizeof saved);
    g_current_language = -1;
    char **names;
    size_t n;
    if (kiv_list_dir(langs.c_str(), &names, &n) == 0) {
        for (size_t i = 0; i < n && g_language_count < LANG_MAX; i++)
            load_file(langs.c_str(), names[i], saved);
        kiv_free_strings(names, n);
    }
    if (!g_language_count)
        return 0;
    if (g_current_language < 0)
        g_current_language = 0;
    dictionary();
    return 1;
}

void launcher_lang_reset(void)
{
    for (int i = 0; i < g_language_count; i++) {
        cJSON_Delete(g_languages[i].json);
        g_languages[i] = Language{};
    }
    g_language_count = 0;
    g_current_language = 0;
    g_translated.clear();
}

const char *launcher_lang_id(void)
{
    return g_language_count ? g_languages[g_current_language].id.c_str() : "auto";
}

int launcher_lang_count(void)
{
    return g_language_count;
}

int launcher_lang_current(void)
{
    return g_current_language;
}

const char *launcher_lang_name(int index)
{
    return index >= 0 && index < g_language_count ? g_languages[index].name.c_str() : "";
}

int launcher_lang_set(int index)
{
    if (index < 0 || index >= g_language_count)
        return 0;
    g_current_language = index;
    dictionary();
    return 1;
}

const char *launcher_text(const char *source)
{
    if (!source)
        return nullptr;
    auto it = g_translated.find(source);
    return it == g_translated.end() ? source : it->second.c_str();
}

char *launcher_text_arg(const char *source, const char *arg)
{
    // The dictionary only holds translations with the source's conversions, so the text
    // has its one "%ls" too; it is replaced as text, never handed to printf.
    std::string t = launcher_text(source);
    size_t at = t.find("%ls");
    if (at != std::string::npos)
        t.replace(at, 3, arg);
    return kiv_strdup(t.c_str());
}

void launcher_lang_combo(DlgWindow *w, int id)
{
    dlg_combo_clear(w, id);
    for (int i = 0; i < g_language_count; i++)
        dlg_combo_add(w, id, g_languages[i].name.c_str());
    if (g_language_count)
        dlg_combo_select(w, id, g_current_language);
}

static void apply_child(DlgItem *c)
{
    int cls = dlg_item_class(c);
    if (cls == DLG_CLASS_EDIT || cls == DLG_CLASS_COMBO || cls == DLG_CLASS_LISTVIEW)
        return;
    const char *source = dlg_item_prop(c, source_property);
    std::string copy;
    if (!source) {
        char *text = dlg_item_text(c);
        size_t n = strlen(text);
        if (n >= 1 && n <= LANG_TEXT_MAX)
            copy = text;
        free(text);
        if (copy.empty())
            return;
        dlg_item_set_prop(c, source_property, copy.c_str());
        source = dlg_item_prop(c, source_property);
    }
    dlg_item_set_text(c, launcher_text(source));
}

void launcher_lang_apply(DlgWindow *w)
{
    for (int i = 0; i < dlg_count(w); i++)
        apply_child(dlg_at(w, i));
    if (dlg_item(w, 1011)) {
        const char *tabs[3] = {"Juego y ajustes", "Mods", "Discord"};
        for (int i = 0; i < 3; i++)
            dlg_tab_set_text(w, 1011, i, launcher_text(tabs[i]));
    }
    dlg_redraw(w);
}

int launcher_lang_choose(DlgWindow *w)
{
    int sel = dlg_combo_selected(w, 1020);
    if (sel < 0 || sel >= g_language_count || sel == g_current_language)
        return 0;
    launcher_lang_set(sel);
    launcher_lang_apply(w);
    return 1;
}

int launcher_lang_save_to(LauncherIni *ini)
{
    return launcher_ini_set(ini, "Launcher", "ui_language", launcher_lang_id());
}

int launcher_lang_save(const char *ini_path)
{
    return launcher_ini_write(ini_path, "Launcher", "ui_language", launcher_lang_id());
}

void launcher_set_control_text(DlgWindow *w, int id, const char *source)
{
    DlgItem *c = dlg_item(w, id);
    if (!c)
        return;
    dlg_item_set_prop(c, source_property, source);
    dlg_item_set_text(c, launcher_text(source));
}

int launcher_message(DlgWindow *owner, const char *text, const char *caption, int style)
{
    return dlg_message(owner, launcher_text(text), launcher_text(caption), style);
}
