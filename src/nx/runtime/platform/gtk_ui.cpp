// The dialog layer on GTK 3 (see dialogs.h): the one file of the program that calls GTK.
//
// A dialog is a toplevel window holding one GtkFixed; every control of the template is
// placed on it at its position, converted from dialog units with the factors of the
// design's 9-point font (a dialog unit is 7/4 pixels across and 15/8 pixels down). The
// tab control's pages are empty: the dialog procedure shows and hides the controls of each
// tab itself, so controls keep one parent and one place whatever tab is shown.
//
// Each control's widget carries its identifier as its name (the dialog window carries its
// resource number), so tests and accessibility tools find them as the procedure does.
#include "nx/runtime/platform/dialogs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "common/utilities/alloc.h"
#include "nx/runtime/platform/backend/icon.h"

// One control of a running dialog. Signal handlers keep a raw pointer to it, so it must not move;
// the window therefore holds its items through unique_ptr, and growing the vector leaves them in
// place.
struct DlgItem {
    DlgWindow *win;
    int index, id, kind;
    GtkWidget *widget; // the control itself (the tree view of a list, the text view of a log)
    GtkWidget *placed; // what sits on the dialog (a scrolled window around lists and logs)
    std::string text;  // template-form text of labels, buttons, check boxes and groups
    std::map<std::string, std::string> props;
    // Not a reference of its own: the tree view keeps the store alive, so the pointer is good only
    // as long as the widget. Null for controls that are not lists with rows.
    GtkListStore *store; // check-box lists: checked, first, second; report lists: 3 texts
    int limit;           // edits: the most characters typing may leave, 0 for no limit
};

// The state of one dlg_run call. It is freed when that call returns, so a DlgWindow pointer must
// not be kept after the dialog has ended.
struct DlgWindow {
    const DlgTemplate *t;
    DlgProc proc;
    void *user;
    GtkWidget *window, *fixed;
    std::vector<std::unique_ptr<DlgItem>> items;
    // Null while DLG_INIT is handled and again after the loop has finished; dlg_end checks it
    // before quitting.
    GMainLoop *loop;
    int result;
    // Once set, send passes nothing more to the procedure, even while the window is being taken
    // down.
    bool ended;
    int quiet; // above 0 while the program itself changes controls
    // The procedure's timer numbers, each with the GLib source that runs it.
    std::map<int, guint> timers;
};

namespace {

int px_x(int dlu)
{
    // Adding half the divisor rounds to the nearest pixel: 10 units are 17.5 pixels and give (70 +
    // 2) / 4 = 18.
    return (dlu * 7 + 2) / 4;
}
int px_y(int dlu)
{
    // Rounded likewise: 10 units are 18.75 pixels and give (150 + 4) / 8 = 19.
    return (dlu * 15 + 4) / 8;
}

// "&Jugar" -> "_Jugar"; "&&" -> "&"; a literal '_' doubled, as GTK's mnemonics want.
std::string to_mnemonic(const char *text)
{
    std::string out;
    for (const char *p = text; *p; p++) {
        if (*p == '&' && p[1] == '&') {
            out += '&';
            p++;
        } else if (*p == '&' && p[1]) {
            out += '_';
        } else if (*p == '_') {
            out += "__";
        } else {
            // An "&" that ends the text marks no letter and also lands here, so it is shown as it
            // is.
            out += *p;
        }
    }
    return out;
}

// The text without its mnemonic marks, for places that show no mnemonic (group boxes).
std::string plain(const char *text)
{
    std::string out;
    for (const char *p = text; *p; p++) {
        // Skipping the mark and then adding the character after it handles both cases: "&Video"
        // gives "Video" and "A && B" gives "A & B". A final "&" stays.
        if (*p == '&' && p[1]) {
            p++;
        }
        out += *p;
    }
    return out;
}

// Marks a stretch in which the program, not the user, changes controls. GTK emits signals such as
// "changed" and "toggled" from inside the setters, and the handlers check the counter and keep
// silent. A counter rather than a flag lets such stretches nest.
struct Quiet {
    DlgWindow *w;
    explicit Quiet(DlgWindow *win) : w(win) { w->quiet++; }
    ~Quiet() { w->quiet--; }
};

// Every message to the procedure goes through here. After dlg_end GTK may still deliver events or
// timers, and they are dropped.
void send(DlgWindow *w, int msg, int a)
{
    if (!w->ended || msg == DLG_INIT)
        w->proc(w, msg, a, w->user);
}

// Serves "clicked" of buttons and "toggled" of check boxes, which are buttons to GTK as well. A
// check box also emits "toggled" when the program sets it, hence the test of quiet.
void on_clicked(GtkButton *, gpointer data)
{
    DlgItem *c = (DlgItem *)data;
    if (!c->win->quiet)
        send(c->win, DLG_COMMAND, c->id);
}

void on_combo_changed(GtkComboBox *box, gpointer data)
{
    DlgItem *c = (DlgItem *)data;
    // Typing into an editable combo box is no selection.
    if (!c->win->quiet && gtk_combo_box_get_active(box) >= 0)
        send(c->win, DLG_SELCHANGE, c->id);
}

void on_switch_page(GtkNotebook *, GtkWidget *, guint, gpointer data)
{
    DlgItem *c = (DlgItem *)data;
    if (!c->win->quiet)
        send(c->win, DLG_SELCHANGE, c->id);
}

// What typing may put into an edit: digits only where the edit takes digits, no more
// characters than its limit. A text the program sets (a stored value) shows as it is, so a
// bad stored value is seen and refused on saving rather than changed silently.
void on_insert(GtkEditable *editable, gchar *text, gint length, gint *, gpointer data)
{
    DlgItem *c = (DlgItem *)data;
    if (c->win->quiet)
        return;
    bool bad = false;
    // The text is given with a length and need not end in a zero, so the loop goes by length.
    if (c->kind == DLG_DIGITS)
        for (gint i = 0; i < length && !bad; i++)
            bad = text[i] < '0' || text[i] > '9';
    if (!bad && c->limit > 0) {
        const gchar *now = gtk_entry_get_text(GTK_ENTRY(editable));
        // Counts characters, not bytes. With a limit of 5 and 4 characters present, pasting 2
        // makes 6 and the whole paste is refused, not shortened to fit.
        bad = g_utf8_strlen(now, -1) + g_utf8_strlen(text, length) > c->limit;
    }
    if (bad) {
        // The entry's own handler, which does the inserting, runs after this one; stopping the
        // emission keeps the text out.
        g_signal_stop_emission_by_name(editable, "insert-text");
        gtk_widget_error_bell(GTK_WIDGET(editable));
    }
}

// A toggle cell only reports the click; the box changes on screen because its value in the store
// is flipped here. The procedure is not told and reads the state later with dlg_list_checked.
void on_toggle_row(GtkCellRendererToggle *, gchar *path, gpointer data)
{
    DlgItem *c = (DlgItem *)data;
    GtkTreeIter it;
    if (!gtk_tree_model_get_iter_from_string(GTK_TREE_MODEL(c->store), &it, path))
        return;
    gboolean on = FALSE;
    gtk_tree_model_get(GTK_TREE_MODEL(c->store), &it, 0, &on, -1);
    gtk_list_store_set(c->store, &it, 0, !on, -1);
}

gboolean on_delete(GtkWidget *, GdkEvent *, gpointer data)
{
    // Closing the window sends the same command, 2, as the Escape key, so the procedure has one
    // way of cancelling to handle.
    send((DlgWindow *)data, DLG_COMMAND, 2);
    return TRUE; // the procedure decides whether the dialog ends
}

// Connected to the window itself, so Escape is seen before the focused control gets the key. Other
// keys go on to GTK's normal handling.
gboolean on_key(GtkWidget *, GdkEventKey *ev, gpointer data)
{
    if (ev->keyval == GDK_KEY_Escape) {
        send((DlgWindow *)data, DLG_COMMAND, 2);
        return TRUE;
    }
    return FALSE;
}

// What a timer source needs to find its dialog. The source owns it and deletes it when it is
// removed.
struct TimerRef {
    DlgWindow *w;
    int id;
};

gboolean on_timer(gpointer data)
{
    TimerRef *t = (TimerRef *)data;
    // The procedure may kill this very timer, so t is not touched after the call.
    send(t->w, DLG_TIMER, t->id);
    // The timer repeats until dlg_kill_timer or the end of dlg_run removes it.
    return G_SOURCE_CONTINUE;
}

// Decides where a label's mnemonic leads and where dlg_focus_step may stop. Read-only edits and
// logs count as focusable, so their text can be reached and copied from the keyboard.
bool focusable(const DlgItem *c)
{
    switch (c->kind) {
    case DLG_GROUP:
    case DLG_LABEL:
    case DLG_PROGRESS: return false;
    default: return true;
    }
}

// The widget that takes the keyboard focus for a control.
GtkWidget *focus_widget(DlgItem *c)
{
    // An editable combo box is a container; the keyboard belongs to the entry inside it.
    if (c->kind == DLG_COMBO)
        return gtk_bin_get_child(GTK_BIN(c->widget));
    return c->widget;
}

// Builds the widget for one template control and connects its signals with c as their data, so c
// must already be at its final address. For the two list kinds with rows it also sets c->store.
GtkWidget *make(DlgItem *c, const DlgControl &d)
{
    GtkWidget *w = nullptr;
    const char *text = d.text ? d.text : "";
    switch (d.kind) {
    case DLG_TAB:
        w = gtk_notebook_new();
        // Connected to run after the notebook's own handler, which does the switch, so
        // dlg_tab_selected already answers the new page when the procedure asks.
        g_signal_connect_after(w, "switch-page", G_CALLBACK(on_switch_page), c);
        break;
    case DLG_GROUP: w = gtk_frame_new(plain(text).c_str()); break;
    case DLG_LABEL: {
        w = gtk_label_new(nullptr);
        gtk_label_set_text_with_mnemonic(GTK_LABEL(w), to_mnemonic(text).c_str());
        gtk_label_set_xalign(GTK_LABEL(w), 0);
        gtk_label_set_yalign(GTK_LABEL(w), 0);
        gtk_label_set_line_wrap(GTK_LABEL(w), TRUE);
        // Makes the label's natural width tiny, so the width requested from the template decides
        // where the text wraps. Without it, a long text would ask for a wider label than its
        // place.
        gtk_label_set_max_width_chars(GTK_LABEL(w), 1);
        break;
    }
    case DLG_BUTTON:
    case DLG_DEFAULT:
        w = gtk_button_new_with_mnemonic(to_mnemonic(text).c_str());
        g_signal_connect(w, "clicked", G_CALLBACK(on_clicked), c);
        if (d.kind == DLG_DEFAULT)
            gtk_widget_set_can_default(w, TRUE);
        break;
    case DLG_CHECK:
        w = gtk_check_button_new_with_mnemonic(to_mnemonic(text).c_str());
        g_signal_connect(w, "toggled", G_CALLBACK(on_clicked), c);
        break;
    case DLG_LIST:
    case DLG_COMBO:
        w = d.kind == DLG_LIST ? gtk_combo_box_text_new() : gtk_combo_box_text_new_with_entry();
        // Both kinds share the handler, which tells a choice from typed text by the active row.
        g_signal_connect(w, "changed", G_CALLBACK(on_combo_changed), c);
        if (d.kind == DLG_COMBO) {
            GtkEntry *e = GTK_ENTRY(gtk_bin_get_child(GTK_BIN(w)));
            g_signal_connect(e, "insert-text", G_CALLBACK(on_insert), c);
            gtk_entry_set_width_chars(e, 1);
            // Enter in the entry presses the dialog's DLG_DEFAULT button, as it does in the plain
            // edits.
            gtk_entry_set_activates_default(e, TRUE);
        }
        break;
    case DLG_EDIT:
    case DLG_DIGITS:
    case DLG_READONLY:
        w = gtk_entry_new();
        // As wide as the template says, not the toolkit's default of about 20 characters.
        gtk_entry_set_width_chars(GTK_ENTRY(w), 1);
        // Set before "insert-text" is connected, so the template's own text is not checked against
        // the digits rule.
        gtk_entry_set_text(GTK_ENTRY(w), text);
        gtk_entry_set_activates_default(GTK_ENTRY(w), TRUE);
        g_signal_connect(w, "insert-text", G_CALLBACK(on_insert), c);
        if (d.kind == DLG_DIGITS)
            gtk_entry_set_input_purpose(GTK_ENTRY(w), GTK_INPUT_PURPOSE_DIGITS);
        if (d.kind == DLG_READONLY)
            gtk_editable_set_editable(GTK_EDITABLE(w), FALSE);
        break;
    case DLG_LOG: {
        w = gtk_text_view_new();
        gtk_text_view_set_editable(GTK_TEXT_VIEW(w), FALSE);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(w), GTK_WRAP_WORD_CHAR);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), text, -1);
        break;
    }
    case DLG_LISTVIEW: {
        c->store = gtk_list_store_new(3, G_TYPE_BOOLEAN, G_TYPE_STRING, G_TYPE_STRING);
        w = gtk_tree_view_new_with_model(GTK_TREE_MODEL(c->store));
        g_object_unref(c->store); // the view holds it
        GtkCellRenderer *check = gtk_cell_renderer_toggle_new();
        g_signal_connect(check, "toggled", G_CALLBACK(on_toggle_row), c);
        // Binding "active" to column 0 of the store makes the box follow the stored value, with no
        // separate update of the view.
        gtk_tree_view_append_column(GTK_TREE_VIEW(w), gtk_tree_view_column_new_with_attributes(
                                                          "", check, "active", 0, nullptr));
        for (int col = 1; col <= 2; col++) {
            GtkTreeViewColumn *tc = gtk_tree_view_column_new_with_attributes(
                "", gtk_cell_renderer_text_new(), "text", col, nullptr);
            // The first text column takes the spare width; the second stays as wide as its
            // content.
            gtk_tree_view_column_set_expand(tc, col == 1);
            gtk_tree_view_append_column(GTK_TREE_VIEW(w), tc);
        }
        break;
    }
    case DLG_REPORT: {
        c->store = gtk_list_store_new(3, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
        w = gtk_tree_view_new_with_model(GTK_TREE_MODEL(c->store));
        g_object_unref(c->store);
        for (int col = 0; col < 3; col++) {
            GtkTreeViewColumn *tc = gtk_tree_view_column_new_with_attributes(
                "", gtk_cell_renderer_text_new(), "text", col, nullptr);
            // Fixed sizing makes the view use the widths given by dlg_report_columns instead of
            // measuring the rows.
            gtk_tree_view_column_set_sizing(tc, GTK_TREE_VIEW_COLUMN_FIXED);
            gtk_tree_view_column_set_resizable(tc, TRUE);
            gtk_tree_view_append_column(GTK_TREE_VIEW(w), tc);
        }
        break;
    }
    case DLG_PROGRESS: w = gtk_progress_bar_new(); break;
    }
    // A kind not handled above still gets a widget, so layout goes on and the items keep the same
    // order and numbers as the template's controls.
    if (!w)
        w = gtk_label_new("");
    // -1 stands for a control without an identifier, which keeps GTK's default name.
    if (d.id != -1)
        gtk_widget_set_name(w, std::to_string(d.id).c_str());
    return w;
}

DlgItem *by_id(DlgWindow *w, int id)
{
    // A null window or an unknown identifier gives null. The setters that look controls up here
    // then do nothing, so a procedure may address a control its template lacks.
    return w ? dlg_item(w, id) : nullptr;
}

GtkComboBoxText *combo_of(DlgWindow *w, int id)
{
    DlgItem *c = by_id(w, id);
    // Null for a control that is no combo box, so the dlg_combo_ functions ignore a wrong
    // identifier instead of casting the wrong widget.
    return c && (c->kind == DLG_LIST || c->kind == DLG_COMBO) ? GTK_COMBO_BOX_TEXT(c->widget)
                                                              : nullptr;
}

// -1 until first asked, then 0 or 1 for the rest of the process.
int g_available = -1;

} // namespace

int dlg_available(void)
{
    if (g_available >= 0)
        return g_available;
    const char *x = getenv("DISPLAY"), *wl = getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as absent. With neither display named, GTK is not
    // started at all.
    if ((!x || !*x) && (!wl || !*wl)) {
        g_available = 0;
        return 0;
    }
    // The process locale stays "C": the game and the settings parse numbers with '.'.
    gtk_disable_setlocale();
    // Unlike gtk_init, this answers false when the display cannot be opened instead of ending the
    // program. The locale call above has an effect only before it.
    g_available = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    return g_available;
}

// Runs a dialog from start to end: builds the controls, sends DLG_INIT, waits in its own main loop
// until dlg_end, then clears up and answers the result. -1 means no dialog could be shown, in
// which case the procedure was never called. The procedure may run another dialog with this one as
// owner, as each has its own loop.
int dlg_run(const DlgTemplate *t, DlgWindow *owner, DlgProc proc, void *user)
{
    if (!dlg_available())
        return -1;
    std::unique_ptr<DlgWindow> w(new DlgWindow{});
    // Kept by pointer, and dlg_report_columns reads it again later, so the template must live as
    // long as the dialog.
    w->t = t;
    w->proc = proc;
    w->user = user;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w->window)
        return -1;
    gtk_widget_set_name(w->window, std::to_string(t->resource).c_str());
    gtk_window_set_title(GTK_WINDOW(w->window), t->caption);
    gtk_window_set_modal(GTK_WINDOW(w->window), TRUE);
    // A window that cannot be resized takes the size its content asks for, here the template's
    // size set on the fixed container.
    gtk_window_set_resizable(GTK_WINDOW(w->window), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(w->window), GDK_WINDOW_TYPE_HINT_DIALOG);
    if (owner) {
        gtk_window_set_transient_for(GTK_WINDOW(w->window), GTK_WINDOW(owner->window));
        gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
        gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
    }
    w->fixed = gtk_fixed_new();
    gtk_widget_set_size_request(w->fixed, px_x(t->w), px_y(t->h));
    gtk_container_add(GTK_CONTAINER(w->window), w->fixed);

    GtkWidget *def = nullptr;
    for (int i = 0; i < t->count; i++) {
        const DlgControl &d = t->controls[i];
        // Created before its widget, because make hands its address to the signals.
        auto c = std::make_unique<DlgItem>();
        c->win = w.get();
        c->index = i;
        c->id = d.id;
        c->kind = d.kind;
        c->text = d.text ? d.text : "";
        c->widget = make(c.get(), d);
        c->placed = c->widget;
        // These three can hold more than fits, so they get a scrolled window. From here on, size,
        // place, visibility and enabling belong to c->placed, while content and focus belong to
        // c->widget.
        if (d.kind == DLG_LISTVIEW || d.kind == DLG_REPORT || d.kind == DLG_LOG) {
            c->placed = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(c->placed), GTK_SHADOW_IN);
            gtk_container_add(GTK_CONTAINER(c->placed), c->widget);
        }
        // Lists are as tall as their closed box; the template's height includes the drop-down.
        int h = d.h;
        // A combo box 60 units tall in the template is drawn 16 units high, which px_y makes (240
        // + 4) / 8 = 30 pixels.
        if (d.kind == DLG_LIST || d.kind == DLG_COMBO)
            h = h > 16 ? 16 : h;
        gtk_widget_set_size_request(c->placed, px_x(d.w), px_y(h));
        gtk_fixed_put(GTK_FIXED(w->fixed), c->placed, px_x(d.x), px_y(d.y));
        if (d.kind == DLG_DEFAULT)
            def = c->widget;
        w->items.push_back(std::move(c));
    }
    // A label's mnemonic moves the focus to the next control that takes it.
    for (size_t i = 0; i < w->items.size(); i++) {
        DlgItem *c = w->items[i].get();
        if (c->kind != DLG_LABEL)
            continue;
        // Only the nearest focusable control after the label counts; groups, progress bars and
        // other labels between them are passed over. A label with nothing after it gets no target.
        for (size_t j = i + 1; j < w->items.size(); j++)
            if (focusable(w->items[j].get())) {
                gtk_label_set_mnemonic_widget(GTK_LABEL(c->widget),
                                              focus_widget(w->items[j].get()));
                break;
            }
    }
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(w->window, "key-press-event", G_CALLBACK(on_key), w.get());
    // Shows the controls but not yet the window. It must come before DLG_INIT, since it would undo
    // what the procedure hides there.
    gtk_widget_show_all(w->fixed);
    if (def)
        gtk_widget_grab_default(def);

    // The procedure fills the controls while the window is still hidden, so the user never sees it
    // half set up. It may also call dlg_end here; then the window is never shown and no loop
    // starts.
    send(w.get(), DLG_INIT, 0);
    if (!w->ended) {
        gtk_widget_show(w->window);
        w->loop = g_main_loop_new(nullptr, FALSE);
        // Blocks here, handling events, until dlg_end quits the loop.
        g_main_loop_run(w->loop);
        g_main_loop_unref(w->loop);
        w->loop = nullptr;
    }
    // The timer sources hold a pointer to this window and would fire after it is freed if they
    // were left running.
    for (auto &tm : w->timers)
        g_source_remove(tm.second);
    w->timers.clear();
    // Destroyed while w and its items still exist, because signals sent during destruction still
    // carry pointers to them.
    gtk_widget_destroy(w->window);
    // Let the window go away on the display before the caller goes on.
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    return w->result;
}

// The first call decides the result; later ones are ignored. It only marks the end and stops the
// loop: the window and its controls stay valid until dlg_run clears up, so the procedure can still
// use them after calling this.
void dlg_end(DlgWindow *w, int result)
{
    if (w->ended)
        return;
    w->ended = true;
    w->result = result;
    if (w->loop)
        g_main_loop_quit(w->loop);
}

void *dlg_user(DlgWindow *w)
{
    return w->user;
}

int dlg_count(DlgWindow *w)
{
    return (int)w->items.size();
}

// Controls are numbered in the template's order, the same numbers dlg_focused answers. Null
// outside the range.
DlgItem *dlg_at(DlgWindow *w, int index)
{
    return index >= 0 && index < (int)w->items.size() ? w->items[(size_t)index].get() : nullptr;
}

DlgItem *dlg_item(DlgWindow *w, int id)
{
    // The first control with the identifier wins. Controls sharing -1 therefore cannot be told
    // apart here and are reached by number through dlg_at.
    for (auto &c : w->items)
        if (c->id == id)
            return c.get();
    return nullptr;
}

int dlg_item_id(DlgItem *c)
{
    return c->id;
}

// Sorts the kinds into coarser classes: group boxes and check boxes count as buttons, and the log
// counts as an edit. A kind with no case of its own is a static text.
int dlg_item_class(DlgItem *c)
{
    switch (c->kind) {
    case DLG_TAB: return DLG_CLASS_TAB;
    case DLG_GROUP:
    case DLG_BUTTON:
    case DLG_DEFAULT:
    case DLG_CHECK: return DLG_CLASS_BUTTON;
    case DLG_LIST:
    case DLG_COMBO: return DLG_CLASS_COMBO;
    case DLG_EDIT:
    case DLG_DIGITS:
    case DLG_READONLY:
    case DLG_LOG: return DLG_CLASS_EDIT;
    case DLG_LISTVIEW:
    case DLG_REPORT: return DLG_CLASS_LISTVIEW;
    case DLG_PROGRESS: return DLG_CLASS_PROGRESS;
    default: return DLG_CLASS_STATIC;
    }
}

// Each path answers a fresh copy that belongs to the caller. Labels, buttons, check boxes and
// groups give the stored template form with its "&" marks, so a text read here can be given back
// to dlg_item_set_text unchanged.
char *dlg_item_text(DlgItem *c)
{
    switch (c->kind) {
    case DLG_GROUP:
    case DLG_LABEL:
    case DLG_BUTTON:
    case DLG_DEFAULT:
    case DLG_CHECK: return kiv_strdup(c->text.c_str());
    case DLG_EDIT:
    case DLG_DIGITS:
    case DLG_READONLY: return kiv_strdup(gtk_entry_get_text(GTK_ENTRY(c->widget)));
    case DLG_COMBO:
        return kiv_strdup(gtk_entry_get_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(c->widget)))));
    case DLG_LIST: {
        gchar *s = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(c->widget));
        // GTK answers null when no row is selected, which becomes an empty text. Its string is
        // copied and then released with GLib's own g_free, so callers deal with one kind of
        // allocation.
        char *r = kiv_strdup(s ? s : "");
        g_free(s);
        return r;
    }
    case DLG_LOG: {
        GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(c->widget));
        GtkTextIter a, z;
        gtk_text_buffer_get_bounds(b, &a, &z);
        gchar *s = gtk_text_buffer_get_text(b, &a, &z, FALSE);
        char *r = kiv_strdup(s);
        g_free(s);
        return r;
    }
    default: return kiv_strdup("");
    }
}

// Sets text as the program, not the user: under Quiet, on_insert lets through a text that breaks
// the digits rule or the limit, and the procedure gets no message. Tabs, plain lists, tables and
// progress bars have no text to set and are left alone.
void dlg_item_set_text(DlgItem *c, const char *text)
{
    if (!text)
        text = "";
    Quiet q(c->win);
    switch (c->kind) {
    case DLG_GROUP:
        // The template form is stored as well, because GTK is given a converted text from which
        // the "&" marks could not be read back.
        c->text = text;
        gtk_frame_set_label(GTK_FRAME(c->widget), plain(text).c_str());
        break;
    case DLG_LABEL:
        c->text = text;
        gtk_label_set_text_with_mnemonic(GTK_LABEL(c->widget), to_mnemonic(text).c_str());
        break;
    case DLG_BUTTON:
    case DLG_DEFAULT:
    case DLG_CHECK:
        c->text = text;
        gtk_button_set_label(GTK_BUTTON(c->widget), to_mnemonic(text).c_str());
        gtk_button_set_use_underline(GTK_BUTTON(c->widget), TRUE);
        break;
    case DLG_EDIT:
    case DLG_DIGITS:
    case DLG_READONLY:
    case DLG_COMBO:
        gtk_entry_set_text(
            GTK_ENTRY(c->kind == DLG_COMBO ? gtk_bin_get_child(GTK_BIN(c->widget)) : c->widget),
            text);
        break;
    case DLG_LOG:
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(c->widget)), text, -1);
        break;
    default: break;
    }
}

// The pointer stays good until the property is set again or removed. Null means it was never set,
// which differs from an empty value.
const char *dlg_item_prop(DlgItem *c, const char *name)
{
    auto it = c->props.find(name);
    return it == c->props.end() ? nullptr : it->second.c_str();
}

void dlg_item_set_prop(DlgItem *c, const char *name, const char *value)
{
    // A null value removes the property.
    if (value)
        c->props[name] = value;
    else
        c->props.erase(name);
}

char *dlg_get_text(DlgWindow *w, int id)
{
    DlgItem *c = by_id(w, id);
    // An unknown identifier gives an empty copy, so the caller can read and release the answer the
    // same way in both cases.
    return c ? dlg_item_text(c) : kiv_strdup("");
}

void dlg_set_text(DlgWindow *w, int id, const char *text)
{
    if (DlgItem *c = by_id(w, id))
        dlg_item_set_text(c, text);
}

// Takes effect at the next typed or pasted text, since on_insert reads it then. A longer text
// already in the control is not cut.
void dlg_set_limit(DlgWindow *w, int id, int chars)
{
    if (DlgItem *c = by_id(w, id))
        c->limit = chars;
}

int dlg_get_check(DlgWindow *w, int id)
{
    DlgItem *c = by_id(w, id);
    return c && c->kind == DLG_CHECK && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(c->widget));
}

void dlg_set_check(DlgWindow *w, int id, int on)
{
    DlgItem *c = by_id(w, id);
    if (!c || c->kind != DLG_CHECK)
        return;
    // Without it, setting the box would send the procedure a DLG_COMMAND as if the user had
    // clicked.
    Quiet q(w);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c->widget), on ? TRUE : FALSE);
}

void dlg_show_item(DlgItem *c, int visible)
{
    // Acts on the outer widget, so a list or log disappears together with its scroll bars and
    // frame.
    gtk_widget_set_visible(c->placed, visible ? TRUE : FALSE);
}

void dlg_show(DlgWindow *w, int id, int visible)
{
    if (DlgItem *c = by_id(w, id))
        dlg_show_item(c, visible);
}

void dlg_enable(DlgWindow *w, int id, int enabled)
{
    if (DlgItem *c = by_id(w, id))
        gtk_widget_set_sensitive(c->placed, enabled ? TRUE : FALSE);
}

void dlg_focus(DlgWindow *w, int id)
{
    if (DlgItem *c = by_id(w, id))
        gtk_widget_grab_focus(focus_widget(c));
}

// Answers the control's number in the template, not its identifier, or -1 when nothing has the
// focus.
int dlg_focused(DlgWindow *w)
{
    GtkWidget *f = gtk_window_get_focus(GTK_WINDOW(w->window));
    if (!f)
        return -1;
    // The focused widget can be a part of a control, such as the entry inside an editable combo
    // box, so ancestors are checked too.
    for (auto &c : w->items)
        if (f == c->widget || gtk_widget_is_ancestor(f, c->widget))
            return c->index;
    return -1;
}

// Moves the focus to the next control (dir above 0) or the previous one in template order,
// wrapping at both ends.
void dlg_focus_step(DlgWindow *w, int dir)
{
    int n = (int)w->items.size();
    if (!n)
        return;
    int i = dlg_focused(w);
    // With nothing focused, the first step then lands on control 0 going forward or on n - 1 going
    // back.
    if (i < 0)
        i = dir > 0 ? -1 : n;
    // At most n steps, so a dialog in which nothing can take the focus ends the loop with no
    // change.
    for (int k = 0; k < n; k++) {
        // In C++ the remainder of a negative number is negative: going back from 0 with n = 5
        // gives -1, which adding 5 turns into 4.
        i = ((i + (dir > 0 ? 1 : -1)) % n + n) % n;
        DlgItem *c = w->items[(size_t)i].get();
        // Both questions include the parents, so controls in a hidden or disabled container are
        // skipped too.
        if (focusable(c) && gtk_widget_is_visible(c->placed) &&
            gtk_widget_is_sensitive(c->placed)) {
            gtk_widget_grab_focus(focus_widget(c));
            return;
        }
    }
}

// Acts as a user's click: the signal runs, a check box toggles and the procedure gets DLG_COMMAND.
// A disabled control ignores it, as it would the mouse.
void dlg_click(DlgWindow *w, int id)
{
    DlgItem *c = by_id(w, id);
    if (c && (c->kind == DLG_BUTTON || c->kind == DLG_DEFAULT || c->kind == DLG_CHECK) &&
        gtk_widget_is_sensitive(c->widget))
        gtk_button_clicked(GTK_BUTTON(c->widget));
}

void dlg_redraw(DlgWindow *w)
{
    gtk_widget_queue_draw(w->window);
}

void dlg_set_caption(DlgWindow *w, const char *text)
{
    gtk_window_set_title(GTK_WINDOW(w->window), text);
}

int dlg_is_foreground(DlgWindow *w)
{
    return gtk_window_is_active(GTK_WINDOW(w->window)) ? 1 : 0;
}

// Only the content is disabled, not the window, so closing it and the Escape key still reach the
// procedure.
void dlg_set_enabled_window(DlgWindow *w, int enabled)
{
    gtk_widget_set_sensitive(w->fixed, enabled ? TRUE : FALSE);
}

void dlg_present(DlgWindow *w)
{
    gtk_window_present(GTK_WINDOW(w->window));
}

void dlg_combo_clear(DlgWindow *w, int id)
{
    if (GtkComboBoxText *b = combo_of(w, id)) {
        Quiet q(w);
        gtk_combo_box_text_remove_all(b);
    }
}

int dlg_combo_add(DlgWindow *w, int id, const char *text)
{
    GtkComboBoxText *b = combo_of(w, id);
    if (!b)
        return -1;
    Quiet q(w);
    // The count before adding is the number of the new row, which is what the caller gets back.
    int n = dlg_combo_count(w, id);
    gtk_combo_box_text_append_text(b, text);
    return n;
}

int dlg_combo_count(DlgWindow *w, int id)
{
    GtkComboBoxText *b = combo_of(w, id);
    if (!b)
        return 0;
    // A null parent asks for the top-level rows, which in these flat models are all the rows.
    return gtk_tree_model_iter_n_children(gtk_combo_box_get_model(GTK_COMBO_BOX(b)), nullptr);
}

int dlg_combo_selected(DlgWindow *w, int id)
{
    GtkComboBoxText *b = combo_of(w, id);
    // -1 for an unknown control, for no selection, and for an editable combo box whose text was
    // typed and not chosen.
    return b ? gtk_combo_box_get_active(GTK_COMBO_BOX(b)) : -1;
}

void dlg_combo_select(DlgWindow *w, int id, int index)
{
    if (GtkComboBoxText *b = combo_of(w, id)) {
        Quiet q(w);
        // An index of -1 clears the selection.
        gtk_combo_box_set_active(GTK_COMBO_BOX(b), index);
    }
}

char *dlg_combo_entry(DlgWindow *w, int id, int index)
{
    GtkComboBoxText *b = combo_of(w, id);
    GtkTreeIter it;
    // The lookup fails for a row past the end, so a bad index gives an empty text like a missing
    // control.
    if (!b || index < 0 ||
        !gtk_tree_model_iter_nth_child(gtk_combo_box_get_model(GTK_COMBO_BOX(b)), &it, nullptr,
                                       index))
        return kiv_strdup("");
    gchar *s = nullptr;
    // gtk_tree_model_get hands out a copy of the string, which has to be freed here.
    gtk_tree_model_get(gtk_combo_box_get_model(GTK_COMBO_BOX(b)), &it, 0, &s, -1);
    char *r = kiv_strdup(s ? s : "");
    g_free(s);
    return r;
}

void dlg_tab_add(DlgWindow *w, int id, const char *text)
{
    DlgItem *c = by_id(w, id);
    if (!c || c->kind != DLG_TAB)
        return;
    // The first page added to a notebook becomes the current one and emits "switch-page", which
    // must not look like a choice of the user.
    Quiet q(w);
    GtkWidget *page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // A notebook does not show a tab whose page is hidden, so even this empty page must be made
    // visible.
    gtk_widget_show(page);
    gtk_notebook_append_page(GTK_NOTEBOOK(c->widget), page, gtk_label_new(text));
}

void dlg_tab_set_text(DlgWindow *w, int id, int index, const char *text)
{
    DlgItem *c = by_id(w, id);
    if (!c || c->kind != DLG_TAB)
        return;
    // Null for an index past the last page, and then nothing is changed.
    GtkWidget *page = gtk_notebook_get_nth_page(GTK_NOTEBOOK(c->widget), index);
    if (page)
        gtk_notebook_set_tab_label_text(GTK_NOTEBOOK(c->widget), page, text);
}

int dlg_tab_selected(DlgWindow *w, int id)
{
    DlgItem *c = by_id(w, id);
    return c && c->kind == DLG_TAB ? gtk_notebook_get_current_page(GTK_NOTEBOOK(c->widget)) : -1;
}

static DlgItem *list_of(DlgWindow *w, int id)
{
    DlgItem *c = by_id(w, id);
    // Both table kinds keep their rows in c->store, so counting, clearing and selecting work for
    // either. Functions that depend on the column types check the kind themselves.
    return c && (c->kind == DLG_LISTVIEW || c->kind == DLG_REPORT) ? c : nullptr;
}

void dlg_list_columns(DlgWindow *w, int id, const char *first, const char *second)
{
    DlgItem *c = list_of(w, id);
    if (!c || c->kind != DLG_LISTVIEW)
        return;
    // Column 0 holds the check boxes and has no title, so the two titles go to columns 1 and 2.
    gtk_tree_view_column_set_title(gtk_tree_view_get_column(GTK_TREE_VIEW(c->widget), 1), first);
    gtk_tree_view_column_set_title(gtk_tree_view_get_column(GTK_TREE_VIEW(c->widget), 2), second);
}

void dlg_list_clear(DlgWindow *w, int id)
{
    if (DlgItem *c = list_of(w, id))
        gtk_list_store_clear(c->store);
}

void dlg_list_add(DlgWindow *w, int id, const char *first, const char *second, int checked)
{
    DlgItem *c = list_of(w, id);
    if (!c || c->kind != DLG_LISTVIEW)
        return;
    GtkTreeIter it;
    gtk_list_store_append(c->store, &it);
    // The numbers are store columns, each followed by its value, and -1 ends the list. The store
    // copies the texts.
    gtk_list_store_set(c->store, &it, 0, checked ? TRUE : FALSE, 1, first, 2, second, -1);
}

int dlg_list_count(DlgWindow *w, int id)
{
    DlgItem *c = list_of(w, id);
    return c ? gtk_tree_model_iter_n_children(GTK_TREE_MODEL(c->store), nullptr) : 0;
}

int dlg_list_checked(DlgWindow *w, int id, int row)
{
    DlgItem *c = list_of(w, id);
    GtkTreeIter it;
    // A row that does not exist counts as not checked.
    if (!c || c->kind != DLG_LISTVIEW ||
        !gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(c->store), &it, nullptr, row))
        return 0;
    gboolean on = FALSE;
    gtk_tree_model_get(GTK_TREE_MODEL(c->store), &it, 0, &on, -1);
    return on ? 1 : 0;
}

int dlg_list_selected(DlgWindow *w, int id)
{
    DlgItem *c = list_of(w, id);
    if (!c)
        return -1;
    GtkTreeModel *m;
    GtkTreeIter it;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(c->widget)), &m,
                                         &it))
        return -1;
    // The path of a row in a flat list has one index, which is the row's number.
    GtkTreePath *p = gtk_tree_model_get_path(m, &it);
    int row = gtk_tree_path_get_indices(p)[0];
    gtk_tree_path_free(p);
    return row;
}

void dlg_list_select(DlgWindow *w, int id, int row)
{
    DlgItem *c = list_of(w, id);
    if (!c)
        return;
    GtkTreeSelection *sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(c->widget));
    GtkTreeIter it;
    // A negative row or one past the end means no selection, so a caller can clear it with -1.
    if (row < 0 || !gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(c->store), &it, nullptr, row)) {
        gtk_tree_selection_unselect_all(sel);
        return;
    }
    gtk_tree_selection_select_iter(sel, &it);
    GtkTreePath *p = gtk_tree_model_get_path(GTK_TREE_MODEL(c->store), &it);
    // Brings the row into view; with alignment off, the list scrolls no further than it must.
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(c->widget), p, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(p);
}

// Column widths are shares of the template's width, so they can be set before the window has been
// laid out.
void dlg_report_columns(DlgWindow *w, int id, const char *const titles[3], const int percent[3])
{
    DlgItem *c = list_of(w, id);
    if (!c || c->kind != DLG_REPORT)
        return;
    const DlgControl &d = w->t->controls[c->index];
    int width = px_x(d.w);
    for (int i = 0; i < 3; i++) {
        GtkTreeViewColumn *tc = gtk_tree_view_get_column(GTK_TREE_VIEW(c->widget), i);
        gtk_tree_view_column_set_title(tc, titles[i]);
        // A control 200 units wide is 350 pixels; at 50 percent the column gets 175 - 2 = 173. The
        // floor of 16 pixels keeps a column with a tiny share visible and wide enough to drag.
        int px = width * percent[i] / 100 - 2;
        gtk_tree_view_column_set_fixed_width(tc, px > 16 ? px : 16);
    }
}

void dlg_report_add(DlgWindow *w, int id, const char *const texts[3])
{
    DlgItem *c = list_of(w, id);
    if (!c || c->kind != DLG_REPORT)
        return;
    GtkTreeIter it;
    gtk_list_store_append(c->store, &it);
    gtk_list_store_set(c->store, &it, 0, texts[0], 1, texts[1], 2, texts[2], -1);
}

// Starts a repeating timer that sends DLG_TIMER with its number. Setting a number already in use
// replaces the old timer, so an interval can be changed by calling this again.
void dlg_timer(DlgWindow *w, int timer, int ms)
{
    dlg_kill_timer(w, timer);
    TimerRef *ref = new TimerRef{w, timer};
    // The lambda is the source's destroy function: however the source ends, it frees the TimerRef,
    // so no caller deletes it.
    w->timers[timer] = g_timeout_add_full(G_PRIORITY_DEFAULT, (guint)ms, on_timer, ref,
                                          [](gpointer p) { delete (TimerRef *)p; });
}

void dlg_kill_timer(DlgWindow *w, int timer)
{
    auto it = w->timers.find(timer);
    if (it == w->timers.end())
        return;
    g_source_remove(it->second);
    // Forgotten here so that dlg_run does not remove the same source a second time at the end.
    w->timers.erase(it);
}

void dlg_set_icon(DlgWindow *w, int has_dlc)
{
    // Drawn once per picture and kept for the process, as shared icons are.
    static GList *lists[2];
    int k = has_dlc ? 1 : 0;
    if (!lists[k]) {
        for (int size : g_icon_sizes) {
            // One 32-bit value per pixel, in rows with no gaps between them.
            std::vector<uint32_t> argb((size_t)size * size);
            icon_render(k, size, argb.data());
            GdkPixbuf *pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
            // A size that cannot be allocated is left out and the others still serve. If none
            // succeeds, the list stays empty and the next call tries again.
            if (!pb)
                continue;
            guchar *px = gdk_pixbuf_get_pixels(pb);
            // GdkPixbuf may pad its rows, so a row begins at y * stride and not at y * size * 4.
            int stride = gdk_pixbuf_get_rowstride(pb);
            for (int y = 0; y < size; y++)
                for (int x = 0; x < size; x++) {
                    uint32_t v = argb[(size_t)y * size + x];
                    guchar *p = px + (size_t)y * stride + (size_t)x * 4;
                    // Turns 0xAARRGGBB into the byte order red, green, blue, alpha: 0xFF102030 is
                    // stored as 10 20 30 FF.
                    p[0] = (guchar)(v >> 16);
                    p[1] = (guchar)(v >> 8);
                    p[2] = (guchar)v;
                    p[3] = (guchar)(v >> 24);
                }
            lists[k] = g_list_append(lists[k], pb);
        }
    }
    gtk_window_set_icon_list(GTK_WINDOW(w->window), lists[k]);
}

// Tells whether dialogs would block an unattended run: CI is set and not empty, or standard input
// is a pipe, a regular file or a socket. A terminal or another character device does not count,
// nor does a closed input, where fstat fails.
int dlg_quiet(void)
{
    const char *ci = getenv("CI");
    if (ci && *ci)
        return 1;
    struct stat st;
    return fstat(0, &st) == 0 &&
           (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode));
}

int dlg_message(DlgWindow *owner, const char *text, const char *caption, int style)
{
    // dlg_quiet is asked first, so a quiet run does not even start GTK. The message goes to stderr
    // and is answered as if the user had pressed OK.
    if (dlg_quiet() || !dlg_available()) {
        fprintf(stderr, "%s: %s\n", caption, text);
        return DLG_IDOK;
    }
    // The text is passed through "%s", so a percent sign in a message is not taken as a format.
    GtkWidget *box = gtk_message_dialog_new(
        owner ? GTK_WINDOW(owner->window) : nullptr, GTK_DIALOG_MODAL,
        style == DLG_MB_ERROR ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text);
    gtk_widget_set_name(box, "message");
    gtk_window_set_title(GTK_WINDOW(box), caption);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    return DLG_IDOK;
}

int dlg_clipboard_set(DlgWindow *, const char *text)
{
    GtkClipboard *cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb || !text)
        return 0;
    gtk_clipboard_set_text(cb, text, -1);
    // Asks the desktop's clipboard manager to take the text over, since otherwise it would be lost
    // when the program exits.
    gtk_clipboard_store(cb);
    return 1;
}

int dlg_open_uri(DlgWindow *w, const char *uri)
{
    // The desktop's handler, asked directly: the toolkit's own call answers success at once
    // for a window and reports a failure only later, where the user would never see it.
    GdkAppLaunchContext *ctx = gdk_display_get_app_launch_context(
        w ? gtk_widget_get_display(w->window) : gdk_display_get_default());
    GError *err = nullptr;
    // The result comes from the launch itself; the error object is only freed and its text is not
    // passed on.
    gboolean ok = g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(ctx), &err);
    if (err)
        g_error_free(err);
    g_object_unref(ctx);
    return ok ? 1 : 0;
}

namespace {

// Runs a dialog made here until it answers, then destroys it.
int run_box(GtkWidget *box)
{
    int r = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    return r;
}

GtkWindow *window_of(DlgWindow *owner)
{
    return owner ? GTK_WINDOW(owner->window) : nullptr;
}

} // namespace

// Shows an instruction with a column of wide buttons and answers the chosen one's identifier, from
// first_id to first_id + nlinks - 1. Close, Escape and a run without dialogs all answer 2, so the
// links should not use that number.
int dlg_task(DlgWindow *owner, const char *title, const char *instruction, const char *content,
             const char *const *links, int nlinks, int first_id, const char *close_text)
{
    if (dlg_quiet() || !dlg_available()) {
        fprintf(stderr, "%s: %s\n", title, instruction);
        return 2;
    }
    GtkWidget *box = gtk_dialog_new();
    gtk_widget_set_name(box, "task");
    gtk_window_set_title(GTK_WINDOW(box), title);
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    if (owner)
        gtk_window_set_transient_for(GTK_WINDOW(box), window_of(owner));
    GtkWidget *area = gtk_dialog_get_content_area(GTK_DIALOG(box));
    gtk_box_set_spacing(GTK_BOX(area), 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    GtkWidget *head = gtk_label_new(nullptr);
    // Escaping keeps a "<" or "&" in the instruction from being read as markup, which would make
    // the label's text invalid.
    char *markup = g_markup_printf_escaped("<big><b>%s</b></big>", instruction);
    gtk_label_set_markup(GTK_LABEL(head), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(head), 0);
    gtk_label_set_line_wrap(GTK_LABEL(head), TRUE);
    gtk_box_pack_start(GTK_BOX(area), head, FALSE, FALSE, 0);
    if (content && *content) {
        GtkWidget *body = gtk_label_new(content);
        gtk_widget_set_name(body, "content");
        gtk_label_set_xalign(GTK_LABEL(body), 0);
        gtk_label_set_line_wrap(GTK_LABEL(body), TRUE);
        // Wraps long content at about 60 characters instead of letting the box grow as wide as its
        // longest line.
        gtk_label_set_max_width_chars(GTK_LABEL(body), 60);
        gtk_box_pack_start(GTK_BOX(area), body, FALSE, FALSE, 0);
    }
    for (int i = 0; i < nlinks; i++) {
        // A command link: a wide button that answers the dialog with its identifier.
        GtkWidget *b = gtk_button_new_with_label(links[i]);
        gtk_widget_set_name(b, std::to_string(first_id + i).c_str());
        gtk_button_set_relief(GTK_BUTTON(b), GTK_RELIEF_NONE);
        if (GtkWidget *l = gtk_bin_get_child(GTK_BIN(b))) {
            gtk_label_set_xalign(GTK_LABEL(l), 0);
            gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
        }
        // The lambda below can capture nothing, as GTK takes a plain function pointer, and its
        // data is already the dialog; so the answer travels on the button itself.
        g_object_set_data(G_OBJECT(b), "answer", GINT_TO_POINTER(first_id + i));
        g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton *btn, gpointer dialog) {
                             gtk_dialog_response(
                                 GTK_DIALOG(dialog),
                                 GPOINTER_TO_INT(g_object_get_data(G_OBJECT(btn), "answer")));
                         }),
                         box);
        gtk_box_pack_start(GTK_BOX(area), b, FALSE, FALSE, 0);
    }
    GtkWidget *close = gtk_dialog_add_button(GTK_DIALOG(box), close_text, 2);
    gtk_widget_set_name(close, "2");
    gtk_widget_show_all(area);
    int r = run_box(box);
    // GTK answers a negative number when the box is closed by other means, and this turns
    // everything outside the links into 2. With first_id 100 and 3 links, 100 to 102 pass.
    return r >= first_id && r < first_id + nlinks ? r : 2;
}

static char *pick(DlgWindow *owner, const char *title, GtkFileChooserAction action,
                  const char *type_name, const char *pattern)
{
    // Null here reads the same as a cancelled choice.
    if (dlg_quiet() || !dlg_available())
        return nullptr;
    GtkWidget *box =
        gtk_file_chooser_dialog_new(title, window_of(owner), action, "_Cancel", GTK_RESPONSE_CANCEL,
                                    "_OK", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_widget_set_name(box, "chooser");
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(box), TRUE);
    if (pattern) {
        GtkFileFilter *f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, type_name);
        // Patterns match regardless of case, as on the file systems users copy ZIPs from.
        std::string p;
        // Each letter becomes a set of both its cases: "*.zip" turns into "*.[zZ][iI][pP]". Other
        // characters, the "*" among them, stay as they are.
        for (const char *c = pattern; *c; c++) {
            if (g_ascii_isalpha(*c)) {
                p += '[';
                p += (char)g_ascii_tolower(*c);
                p += (char)g_ascii_toupper(*c);
                p += ']';
            } else {
                p += *c;
            }
        }
        gtk_file_filter_add_pattern(f, p.c_str());
        // The chooser takes over the new filter, so it is not released here.
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(box), f);
    }
    char *out = nullptr;
    if (gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_ACCEPT) {
        // May be null even after OK, when the choice has no local path; the answer is then null as
        // well.
        gchar *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(box));
        if (name)
            out = kiv_strdup(name);
        g_free(name);
    }
    gtk_widget_destroy(box);
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    return out;
}

char *dlg_pick_folder(DlgWindow *owner, const char *title)
{
    // A folder choice has no filter, so no type name is needed either.
    return pick(owner, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
}

char *dlg_pick_file(DlgWindow *owner, const char *title, const char *type_name, const char *pattern)
{
    return pick(owner, title, GTK_FILE_CHOOSER_ACTION_OPEN, type_name, pattern);
}

// The form of dlg_pick_file for several files. It answers an array of copies with their number in
// count, or null and 0 when nothing was chosen. The pattern is required here, unlike in pick,
// which accepts null.
char **dlg_pick_files(DlgWindow *owner, const char *title, const char *type_name,
                      const char *pattern, int *count)
{
    *count = 0;
    if (dlg_quiet() || !dlg_available())
        return nullptr;
    GtkWidget *box = gtk_file_chooser_dialog_new(
        title, window_of(owner), GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
        "_OK", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_widget_set_name(box, "chooser");
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(box), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(box), TRUE);
    GtkFileFilter *f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, type_name);
    std::string pat;
    for (const char *c = pattern; *c; c++) {
        if (g_ascii_isalpha(*c)) {
            pat += '[';
            pat += (char)g_ascii_tolower(*c);
            pat += (char)g_ascii_toupper(*c);
            pat += ']';
        } else {
            pat += *c;
        }
    }
    gtk_file_filter_add_pattern(f, pat.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(box), f);
    char **out = nullptr;
    if (gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_ACCEPT) {
        GSList *names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(box));
        int n = (int)g_slist_length(names);
        // One element more than needed, so the zeroed array also ends with a null pointer.
        out = (char **)calloc((size_t)n + 1, sizeof *out);
        // If the array could not be allocated, the loop does not run, count stays 0 and the names
        // are still freed below.
        for (GSList *l = names; out && l; l = l->next)
            out[(*count)++] = kiv_strdup((const char *)l->data);
        g_slist_free_full(names, g_free);
    }
    gtk_widget_destroy(box);
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    return out;
}

namespace {
gboolean pulse_bar(gpointer bar)
{
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
    return G_SOURCE_CONTINUE;
}
// Called by GObject when the data holding the source's number is replaced, cleared or dropped with
// the bar.
void stop_pulse(gpointer id)
{
    g_source_remove(GPOINTER_TO_UINT(id));
}
} // namespace

void dlg_marquee(DlgWindow *w, int id, int ms)
{
    DlgItem *c = dlg_item(w, id);
    if (!c || c->kind != DLG_PROGRESS)
        return;
    GObject *bar = G_OBJECT(c->widget);
    // The pulse source is kept on the bar, so the bar's end also ends it.
    g_object_set_data(bar, "troq-pulse", nullptr);
    // Clearing the data just above has already stopped an earlier pulse, so a bar never has two. A
    // value of 0 or less leaves it stopped and empty.
    if (ms > 0) {
        // Each pulse moves the block by a twentieth of the bar, so ms sets its speed.
        gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(c->widget), 0.05);
        guint src = g_timeout_add((guint)ms, pulse_bar, c->widget);
        g_object_set_data_full(bar, "troq-pulse", GUINT_TO_POINTER(src), stop_pulse);
    } else {
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(c->widget), 0);
    }
}

// A progress window with no loop of its own. It is created by dlg_progress_open, belongs to the
// caller and is freed by dlg_progress_close.
struct DlgProgress {
    GtkWidget *window, *bar, *label;
    bool cancelled;
    gint64 shown; // when the window was last brought up to date (monotonic microseconds)
};

// Returns at once while the window stays up; the caller does its work and calls dlg_progress_step
// regularly, which is when the window's events get handled. Null without a display, which the
// other two functions accept, so the caller's loop needs no special case.
DlgProgress *dlg_progress_open(DlgWindow *owner, const char *title, const char *cancel_text)
{
    if (!dlg_available())
        return nullptr;
    DlgProgress *p = new DlgProgress{};
    p->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(p->window, "progress");
    gtk_window_set_title(GTK_WINDOW(p->window), title);
    gtk_window_set_modal(GTK_WINDOW(p->window), TRUE);
    gtk_window_set_deletable(GTK_WINDOW(p->window), FALSE);
    if (owner) {
        gtk_window_set_transient_for(GTK_WINDOW(p->window), window_of(owner));
        gtk_window_set_position(GTK_WINDOW(p->window), GTK_WIN_POS_CENTER_ON_PARENT);
    }
    GtkWidget *v = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(v), 12);
    p->label = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(p->label), 0);
    // A long text, such as a path, loses its middle and keeps both ends, and does not widen the
    // window.
    gtk_label_set_ellipsize(GTK_LABEL(p->label), PANGO_ELLIPSIZE_MIDDLE);
    p->bar = gtk_progress_bar_new();
    gtk_widget_set_size_request(p->bar, 360, -1);
    GtkWidget *cancel = gtk_button_new_with_label(cancel_text);
    gtk_widget_set_name(cancel, "2");
    gtk_widget_set_halign(cancel, GTK_ALIGN_END);
    g_signal_connect(
        cancel, "clicked",
        G_CALLBACK(+[](GtkButton *, gpointer d) { ((DlgProgress *)d)->cancelled = true; }), p);
    gtk_box_pack_start(GTK_BOX(v), p->label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(v), p->bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(v), cancel, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(p->window), v);
    gtk_widget_show_all(p->window);
    // Handles the waiting events so that the window can appear before the caller's work begins.
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    return p;
}

// Answers 1 to go on and 0 once Cancel was pressed. With no window nobody can cancel, so the work
// simply goes on.
int dlg_progress_step(DlgProgress *p, uint64_t done, uint64_t total, const char *text)
{
    if (!p)
        return 1;
    // Brought up to date at most 20 times a second: the work, not the drawing, should run.
    gint64 now = g_get_monotonic_time();
    // 50,000 microseconds are a twentieth of a second. Reaching the total draws regardless of
    // time, so the bar does not stop short of its end.
    if (now - p->shown >= 50000 || done >= total) {
        p->shown = now;
        // An unknown total of 0 shows an empty bar instead of dividing by zero.
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(p->bar),
                                      total ? (double)done / (double)total : 0.0);
        if (text)
            gtk_label_set_text(GTK_LABEL(p->label), text);
    }
    // Done at every step, even when nothing is drawn, so that a click on Cancel counts in the
    // answer just below.
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    return p->cancelled ? 0 : 1;
}

void dlg_progress_close(DlgProgress *p)
{
    if (!p)
        return;
    // Destroyed before p is freed, as the Cancel button's handler writes to p.
    gtk_widget_destroy(p->window);
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    delete p;
}
