// A GTK module that drives the launcher inside the real program, as a user would: GTK loads
// it at start when GTK_MODULES names it, and it does nothing unless LAUNCHER_DRIVE_REPORT
// names the file its findings go to (one line per fault, then "done").
//
// The drive: wait for the main dialog; note the Spanish text of every control on each tab;
// switch to English through the language list and check that every one of those texts now
// shows its translation from langs/en.json; change settings on each tab; press "&Jugar".
#include <stdio.h>
#include <stdlib.h>

#include "launcher_drive.h"

namespace {

Drive g_drive;
GtkWidget *g_dialog;
std::map<std::string, std::string> g_spanish;
std::string g_report;

void write_report()
{
    FILE *f = fopen(g_report.c_str(), "w");
    if (!f)
        return;
    for (const std::string &e : g_drive.errors)
        fprintf(f, "%s\n", e.c_str());
    fprintf(f, "done\n");
    fclose(f);
}

void expect(bool ok, const std::string &what)
{
    if (!ok)
        g_drive.fail(what);
}

void scenario(const std::string &langs)
{
    Drive &d = g_drive;
    d.add([] { return (g_dialog = drive_window("240")) != nullptr; });
    d.then([] {
        for (int tab = 0; tab < 3; tab++) {
            drive_tab(g_dialog, tab);
            for (auto &[w, text] : drive_texts(g_dialog))
                g_spanish[w] = text;
        }
        expect(g_spanish.size() > 35, "only " + std::to_string(g_spanish.size()) + " texts");
        drive_tab(g_dialog, 0);
        expect(drive_select_text(g_dialog, 1020, "English"), "no English in the language list");
    });
    d.then([langs] {
        std::map<std::string, std::string> en = drive_language(langs + "/en.json");
        expect(!en.empty(), "langs/en.json is not there");
        int translated = 0;
        for (int tab = 0; tab < 3; tab++) {
            drive_tab(g_dialog, tab);
            drive_check_translated(g_drive, g_dialog, g_spanish, en, &translated);
        }
        expect(translated > 35, "only " + std::to_string(translated) + " texts changed");
    });
    // The first tab: the Spanish translation, a typed frame-rate limit, 150 %, full screen on,
    // shadows off, A and B swapped, dead zone 35, rumble 70.
    d.then([] {
        drive_tab(g_dialog, 0);
        drive_select(g_dialog, 1000, 1);
        drive_type(g_dialog, 1001, "45");
        drive_select(g_dialog, 1002, 3);
        drive_click(g_dialog, 1003);
        drive_click(g_dialog, 1005);
        drive_click(g_dialog, 1006);
        drive_type(g_dialog, 1007, "35");
        drive_type(g_dialog, 1008, "70");
    });
    // The mods: "beta" ticked and moved to the top.
    d.then([] {
        drive_tab(g_dialog, 1);
        std::vector<std::string> rows = drive_rows(g_dialog, 1012);
        expect(rows == std::vector<std::string>{"Alpha", "beta"},
               "mod rows " + std::to_string(rows.size()));
        drive_toggle_row(g_dialog, 1012, 1);
        drive_select_row(g_dialog, 1012, 1);
        drive_click(g_dialog, 1015);
    });
    d.then([] {
        std::vector<std::string> rows = drive_rows(g_dialog, 1012);
        expect(rows == std::vector<std::string>{"+beta", "Alpha"}, "beta is not ticked at the top");
    });
    // Discord: the texts and the session time off.
    d.then([] {
        drive_tab(g_dialog, 2);
        drive_type(g_dialog, 1103, "123456789012345678");
        drive_type(g_dialog, 1105, "Jugando · ñandú");
        drive_type(g_dialog, 1107, "Zona 1");
        drive_click(g_dialog, 1101);
    });
    d.then([] {
        drive_tab(g_dialog, 0);
        g_drive.finish();
        drive_click(g_dialog, 1);
    });
}

} // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint *, gchar ***)
{
    const char *report = getenv("LAUNCHER_DRIVE_REPORT");
    const char *langs = getenv("LAUNCHER_DRIVE_LANGS");
    if (!report || !langs)
        return;
    g_report = report;
    g_drive.on_finish = write_report;
    scenario(langs);
    g_drive.start(40);
}
