// Drives the launcher's real GTK widgets from inside the process that shows them, as a user
// would: widgets are found by their names (the control identifiers), and buttons, check
// boxes, lists and tabs are activated through their own signals, so the launcher's handlers
// run exactly as for a click. Steps run from a GLib timer inside whatever loop is running
// (a dialog's own), each answering true once it is done; a step that is not done by the
// deadline fails the drive and closes every window, so nothing waits for a person.
//
// Used in-process by the dialog tests and, loaded as a GTK module, inside the real program.
#pragma once

#include <stdio.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtk/gtk.h>

struct Drive {
    std::vector<std::function<bool()>> steps;
    size_t at = 0;
    std::vector<std::string> errors;
    gint64 deadline = 0;
    gint64 budget = 0;
    bool finished = false;
    bool closing = false;
    guint source = 0;
    std::function<void()> on_finish;

    void add(std::function<bool()> step) { steps.push_back(std::move(step)); }
    // A step that acts once.
    void then(std::function<void()> step)
    {
        steps.push_back([step] {
            step();
            return true;
        });
    }
    void fail(const std::string &why) { errors.push_back(why); }

    void start(int seconds = 30)
    {
        // Each step has the whole budget: a loaded machine (sanitizers, parallel tests) slows
        // every step, while a step that never completes still fails.
        budget = (gint64)seconds * 1000000;
        deadline = g_get_monotonic_time() + budget;
        // Below the idle priority, so the clicks a step posts (drive_click) have happened
        // before the next step looks, however late a loaded machine runs the loop.
        source = g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE + 10, 30, tick, this, nullptr);
    }
    // Ends the drive where it is (the loop it ran in may be gone).
    void stop()
    {
        if (source)
            g_source_remove(source);
        source = 0;
        finished = true;
    }

    static gboolean tick(gpointer p)
    {
        Drive *d = (Drive *)p;
        if (d->closing) {
            // Until every window is gone: a message box closed may leave its dialog open.
            close_all();
            return G_SOURCE_CONTINUE;
        }
        if (d->at >= d->steps.size()) {
            // Done; the dialog should now end by itself. One still open 10 s later is closed.
            if (!d->finished) {
                d->finish();
                d->deadline = g_get_monotonic_time() + 10 * 1000000;
            } else if (g_get_monotonic_time() > d->deadline) {
                d->fail("the dialog was still open 10 s after the last step");
                d->closing = true;
            }
            return G_SOURCE_CONTINUE;
        }
        if (g_get_monotonic_time() > d->deadline) {
            d->fail("step " + std::to_string(d->at) + " not done in time");
            d->finish();
            d->closing = true;
            return G_SOURCE_CONTINUE;
        }
        if (d->steps[d->at]()) {
            d->at++;
            d->deadline = g_get_monotonic_time() + d->budget;
        }
        return G_SOURCE_CONTINUE;
    }

    void finish()
    {
        if (finished)
            return;
        finished = true;
        if (on_finish)
            on_finish();
    }

    // Asks every window to close, as its close box would.
    static void close_all()
    {
        GList *all = gtk_window_list_toplevels();
        for (GList *l = all; l; l = l->next) {
            GtkWidget *w = GTK_WIDGET(l->data);
            if (GTK_IS_DIALOG(w))
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
            else if (gtk_widget_get_visible(w)) {
                GdkEvent *ev = gdk_event_new(GDK_DELETE);
                ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w)));
                gtk_main_do_event(ev);
                gdk_event_free(ev);
            }
        }
        g_list_free(all);
    }
};

inline void drive_collect(GtkWidget *w, const char *name, GtkWidget **found)
{
    if (*found)
        return;
    if (!strcmp(gtk_widget_get_name(w), name)) {
        *found = w;
        return;
    }
    if (GTK_IS_CONTAINER(w)) {
        GList *kids = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList *l = kids; l; l = l->next)
            drive_collect(GTK_WIDGET(l->data), name, found);
        g_list_free(kids);
    }
}

// The visible toplevel whose name is name (a dialog's resource number, or "message").
inline GtkWidget *drive_window(const char *name)
{
    GtkWidget *found = nullptr;
    GList *all = gtk_window_list_toplevels();
    for (GList *l = all; l && !found; l = l->next) {
        GtkWidget *w = GTK_WIDGET(l->data);
        if (gtk_widget_get_mapped(w) && !strcmp(gtk_widget_get_name(w), name))
            found = w;
    }
    g_list_free(all);
    return found;
}

inline GtkWidget *drive_find(GtkWidget *root, int id)
{
    GtkWidget *found = nullptr;
    if (root)
        drive_collect(root, std::to_string(id).c_str(), &found);
    return found;
}

// The text a control shows, in its template form ("&Jugar": a mnemonic's '_' back to '&').
inline std::string drive_template_text(const char *gtk)
{
    std::string out;
    for (const char *p = gtk; p && *p; p++) {
        if (*p == '_' && p[1] == '_') {
            out += '_';
            p++;
        } else if (*p == '_') {
            out += '&';
        } else if (*p == '&') {
            out += "&&";
        } else {
            out += *p;
        }
    }
    return out;
}

// Every text shown on the dialog right now, by widget: labels, buttons, check boxes, group
// boxes, the tab titles and the lists' current entries (edits hold values, not texts).
inline std::map<std::string, std::string> drive_texts(GtkWidget *dialog)
{
    std::map<std::string, std::string> out;
    GtkWidget *fixed = gtk_bin_get_child(GTK_BIN(dialog));
    GList *kids = gtk_container_get_children(GTK_CONTAINER(fixed));
    for (GList *l = kids; l; l = l->next) {
        GtkWidget *w = GTK_WIDGET(l->data);
        if (!gtk_widget_get_visible(w))
            continue;
        std::string key = std::to_string((uintptr_t)w);
        if (GTK_IS_LABEL(w))
            out[key] = drive_template_text(gtk_label_get_label(GTK_LABEL(w)));
        else if (GTK_IS_FRAME(w))
            out[key] = gtk_frame_get_label(GTK_FRAME(w)) ? gtk_frame_get_label(GTK_FRAME(w)) : "";
        else if (GTK_IS_BUTTON(w))
            out[key] = drive_template_text(gtk_button_get_label(GTK_BUTTON(w)));
        else if (GTK_IS_COMBO_BOX_TEXT(w) && !gtk_combo_box_get_has_entry(GTK_COMBO_BOX(w)) &&
                 strcmp(gtk_widget_get_name(w), "1020") != 0) {
            // (The language list shows each language's own name, which no file translates.)
            gchar *t = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(w));
            out[key] = t ? t : "";
            g_free(t);
        } else if (GTK_IS_NOTEBOOK(w)) {
            for (int i = 0; i < gtk_notebook_get_n_pages(GTK_NOTEBOOK(w)); i++) {
                GtkWidget *page = gtk_notebook_get_nth_page(GTK_NOTEBOOK(w), i);
                GtkWidget *tab = gtk_notebook_get_tab_label(GTK_NOTEBOOK(w), page);
                out["tab" + std::to_string(i)] = gtk_label_get_text(GTK_LABEL(tab));
            }
        }
    }
    g_list_free(kids);
    return out;
}

// A language file's "strings", source text to translation.
inline std::map<std::string, std::string> drive_language(const std::string &path)
{
    std::map<std::string, std::string> out;
    gchar *text = nullptr;
    gsize n = 0;
    if (!g_file_get_contents(path.c_str(), &text, &n, nullptr))
        return out;
    cJSON *j = cJSON_ParseWithLength(text, n);
    g_free(text);
    const cJSON *e;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(j, "strings")) if (cJSON_IsString(e)) out[e->string] =
        e->valuestring;
    cJSON_Delete(j);
    return out;
}

// Clicks a button. The click happens just after the current step, from the loop: a button
// that opens a modal box runs that box's loop, and the drive must go on inside it.
inline void drive_click(GtkWidget *root, int id)
{
    GtkWidget *w = drive_find(root, id);
    if (!w)
        return;
    g_idle_add(
        [](gpointer p) {
            GtkWidget *b = GTK_WIDGET(p);
            if (gtk_widget_get_parent(b))
                gtk_button_clicked(GTK_BUTTON(b));
            g_object_unref(b);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(w));
}

inline bool drive_select(GtkWidget *root, int id, int index)
{
    GtkWidget *w = drive_find(root, id);
    if (!w || !GTK_IS_COMBO_BOX(w))
        return false;
    gtk_combo_box_set_active(GTK_COMBO_BOX(w), index);
    return true;
}

// Selects the entry of a list that shows text; false when none does.
inline bool drive_select_text(GtkWidget *root, int id, const char *text)
{
    GtkWidget *w = drive_find(root, id);
    if (!w || !GTK_IS_COMBO_BOX(w))
        return false;
    GtkTreeModel *m = gtk_combo_box_get_model(GTK_COMBO_BOX(w));
    GtkTreeIter it;
    int i = 0;
    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok;
         ok = gtk_tree_model_iter_next(m, &it), i++) {
        gchar *s = nullptr;
        gtk_tree_model_get(m, &it, 0, &s, -1);
        bool same = s && !strcmp(s, text);
        g_free(s);
        if (same) {
            gtk_combo_box_set_active(GTK_COMBO_BOX(w), i);
            return true;
        }
    }
    return false;
}

// Types into an edit (or an editable list's edit) as the keyboard would: the old text is
// deleted and the new one entered a character at a time, through the edit's own filters.
inline void drive_type(GtkWidget *root, int id, const char *text)
{
    GtkWidget *w = drive_find(root, id);
    if (w && GTK_IS_COMBO_BOX(w))
        w = gtk_bin_get_child(GTK_BIN(w));
    if (!w || !GTK_IS_EDITABLE(w))
        return;
    gtk_editable_delete_text(GTK_EDITABLE(w), 0, -1);
    for (const char *p = text; *p;) {
        const char *next = g_utf8_next_char(p);
        gint pos = gtk_editable_get_position(GTK_EDITABLE(w));
        gtk_editable_insert_text(GTK_EDITABLE(w), p, (gint)(next - p), &pos);
        gtk_editable_set_position(GTK_EDITABLE(w), pos);
        p = next;
    }
}

inline void drive_tab(GtkWidget *root, int page)
{
    if (GtkWidget *w = drive_find(root, 1011))
        gtk_notebook_set_current_page(GTK_NOTEBOOK(w), page);
}

// Ticks or unticks a row of the report list as a click on its check box does.
inline void drive_toggle_row(GtkWidget *root, int id, int row)
{
    GtkWidget *w = drive_find(root, id);
    if (!w || !GTK_IS_TREE_VIEW(w))
        return;
    GtkTreeViewColumn *c = gtk_tree_view_get_column(GTK_TREE_VIEW(w), 0);
    GList *cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(c));
    if (cells)
        g_signal_emit_by_name(cells->data, "toggled", std::to_string(row).c_str());
    g_list_free(cells);
}

inline void drive_select_row(GtkWidget *root, int id, int row)
{
    GtkWidget *w = drive_find(root, id);
    if (!w || !GTK_IS_TREE_VIEW(w))
        return;
    GtkTreePath *p = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(w)), p);
    gtk_tree_path_free(p);
}

// The rows of a report list: their first text column, "+" before a ticked one.
inline std::vector<std::string> drive_rows(GtkWidget *root, int id)
{
    std::vector<std::string> out;
    GtkWidget *w = drive_find(root, id);
    if (!w || !GTK_IS_TREE_VIEW(w))
        return out;
    GtkTreeModel *m = gtk_tree_view_get_model(GTK_TREE_VIEW(w));
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok;
         ok = gtk_tree_model_iter_next(m, &it)) {
        gboolean on = FALSE;
        gchar *s = nullptr;
        gtk_tree_model_get(m, &it, 0, &on, 1, &s, -1);
        out.push_back(std::string(on ? "+" : "") + (s ? s : ""));
        g_free(s);
    }
    return out;
}

// The text of the message box on show, and presses its OK button; "" when none is shown.
inline std::string drive_answer_message()
{
    GtkWidget *box = drive_window("message");
    if (!box)
        return "";
    std::string text;
    gchar *t = nullptr;
    g_object_get(box, "text", &t, nullptr);
    text = t ? t : "";
    g_free(t);
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    return text;
}

// The language switch check shared by the tests: on every tab, every text shown in Spanish
// before must show its translation from the language file afterwards (texts the file does
// not translate stay). `before` holds the Spanish texts by tab.
inline void drive_check_translated(Drive &d, GtkWidget *dialog,
                                   const std::map<std::string, std::string> &before,
                                   const std::map<std::string, std::string> &lang, int *translated)
{
    std::map<std::string, std::string> now = drive_texts(dialog);
    for (const auto &[w, es] : before) {
        auto it = now.find(w);
        if (it == now.end())
            continue;
        auto tr = lang.find(es);
        std::string want = tr == lang.end() ? es : tr->second;
        if (it->second != want)
            d.fail("\"" + es + "\" shows \"" + it->second + "\", not \"" + want + "\"");
        else if (tr != lang.end() && want != es)
            (*translated)++;
    }
}
