// The launcher's dialog layer: modal dialogs built from a template of controls (identifier,
// kind, text, place in dialog units), in the manner of the resource dialogs the launcher's
// design describes, with notifications delivered to one procedure per dialog. Every toolkit
// call of the launcher lives behind these functions (gtk_ui.cpp); the launcher itself knows
// only identifiers, texts and states.
//
// Invariants:
// - Everything runs on the main thread, inside dlg_run's loop (nested for nested dialogs).
// - Texts are UTF-8. Control texts use '&' before the mnemonic letter ("&&" for a literal
//   '&'), as the templates do; dlg_item_text gives them back in the same form.
// - Programmatic changes (texts, selections, checks) never notify the procedure; only what
//   the user does (or dlg_click) does.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Control kinds of a template.
enum DlgKind {
    DLG_TAB,      // tab control (its pages hold nothing: the dialog shows and hides controls)
    DLG_GROUP,    // group box
    DLG_LABEL,    // static text
    DLG_BUTTON,   // push button
    DLG_DEFAULT,  // default push button (Enter presses it)
    DLG_CHECK,    // check box
    DLG_LIST,     // drop-down list
    DLG_COMBO,    // editable combo box
    DLG_EDIT,     // one-line edit
    DLG_DIGITS,   // one-line edit that takes digits only
    DLG_READONLY, // read-only one-line edit
    DLG_LOG,      // read-only multi-line edit
    DLG_LISTVIEW, // report list with check boxes, two columns
    DLG_REPORT,   // report list of three text columns, no check boxes
    DLG_PROGRESS, // progress bar
};

// Window classes as the launcher tells controls apart.
enum DlgClass {
    DLG_CLASS_STATIC,
    DLG_CLASS_BUTTON,
    DLG_CLASS_EDIT,
    DLG_CLASS_COMBO,
    DLG_CLASS_LISTVIEW,
    DLG_CLASS_TAB,
    DLG_CLASS_PROGRESS
};

struct DlgControl {
    int id; // -1 for static texts and group boxes without a role
    int kind;
    const char *text;
    int x, y, w, h; // dialog units
};

struct DlgTemplate {
    int resource; // the dialog's number, also its widget name
    const char *caption;
    int w, h; // dialog units
    const DlgControl *controls;
    int count;
};

// Notifications (the procedure's msg).
enum {
    DLG_INIT,      // before the dialog is shown; a = 0
    DLG_COMMAND,   // a button, check box or menu choice; a = control id. The close box and
                   // Esc send the command 2, as a cancel button would
    DLG_SELCHANGE, // the user changed a list's selection or the tab; a = control id
    DLG_TIMER,     // a = timer id
};

struct DlgWindow;
struct DlgItem;
typedef void (*DlgProc)(DlgWindow *w, int msg, int a, void *user);

// Message-box styles and answers.
enum { DLG_MB_INFO = 0x40, DLG_MB_ERROR = 0x10 };
enum { DLG_IDOK = 1 };

// 1 when dialogs can be shown (a display is set and the toolkit opened it), else 0. The
// first call opens the toolkit; later calls give the same answer.
int dlg_available(void);

// Runs a modal dialog: builds it, sends DLG_INIT, shows it and returns the result given
// to dlg_end, or -1 when it could not be created. owner may be null.
int dlg_run(const DlgTemplate *t, DlgWindow *owner, DlgProc proc, void *user);
void dlg_end(DlgWindow *w, int result);
void *dlg_user(DlgWindow *w);

// Controls in template order.
int dlg_count(DlgWindow *w);
DlgItem *dlg_at(DlgWindow *w, int index);
DlgItem *dlg_item(DlgWindow *w, int id); // the first control with that id, or null
int dlg_item_id(DlgItem *c);
int dlg_item_class(DlgItem *c);
// The control's text in template form (see above), as a new string; "" for controls that
// have none (tabs, lists, progress bars).
char *dlg_item_text(DlgItem *c);
void dlg_item_set_text(DlgItem *c, const char *text);
// A string kept on the control under a name, freed with the control; null when none.
const char *dlg_item_prop(DlgItem *c, const char *name);
void dlg_item_set_prop(DlgItem *c, const char *name, const char *value); // null removes it

// Conveniences by identifier; a missing control does nothing (getters answer 0 or "").
char *dlg_get_text(DlgWindow *w, int id);
void dlg_set_text(DlgWindow *w, int id, const char *text);
// The most characters typing may leave in an edit or an editable list (texts the program
// sets are not cut).
void dlg_set_limit(DlgWindow *w, int id, int chars);
int dlg_get_check(DlgWindow *w, int id);
void dlg_set_check(DlgWindow *w, int id, int on);
void dlg_show(DlgWindow *w, int id, int visible);
void dlg_show_item(DlgItem *c, int visible);
void dlg_enable(DlgWindow *w, int id, int enabled);
void dlg_focus(DlgWindow *w, int id);
int dlg_focused(DlgWindow *w); // index of the control holding the focus, or -1
// Moves the focus to the next (dir 1) or previous (dir -1) control that takes it, in
// template order, as Tab and Shift+Tab do.
void dlg_focus_step(DlgWindow *w, int dir);
// Clicks a button or check box as the user would (the check box toggles, the procedure
// gets the command).
void dlg_click(DlgWindow *w, int id);
void dlg_redraw(DlgWindow *w);
void dlg_set_caption(DlgWindow *w, const char *text);
int dlg_is_foreground(DlgWindow *w);
void dlg_set_enabled_window(DlgWindow *w, int enabled);
void dlg_present(DlgWindow *w);

// Lists (drop-down and editable combo boxes).
void dlg_combo_clear(DlgWindow *w, int id);
int dlg_combo_add(DlgWindow *w, int id, const char *text); // index of the new entry
int dlg_combo_count(DlgWindow *w, int id);
int dlg_combo_selected(DlgWindow *w, int id); // -1 for none
void dlg_combo_select(DlgWindow *w, int id, int index);
char *dlg_combo_entry(DlgWindow *w, int id, int index); // new string, "" out of range

// Tab control.
void dlg_tab_add(DlgWindow *w, int id, const char *text);
void dlg_tab_set_text(DlgWindow *w, int id, int index, const char *text);
int dlg_tab_selected(DlgWindow *w, int id);

// Report list with check boxes.
void dlg_list_columns(DlgWindow *w, int id, const char *first, const char *second);
void dlg_list_clear(DlgWindow *w, int id);
void dlg_list_add(DlgWindow *w, int id, const char *first, const char *second, int checked);
int dlg_list_count(DlgWindow *w, int id);
int dlg_list_checked(DlgWindow *w, int id, int row);
int dlg_list_selected(DlgWindow *w, int id); // -1 for none
void dlg_list_select(DlgWindow *w, int id, int row);

// Report list of three columns (DLG_REPORT); the clearing, counting and selecting calls
// above serve it too. Widths are shares of the list's width, in per cent.
void dlg_report_columns(DlgWindow *w, int id, const char *const titles[3], const int percent[3]);
void dlg_report_add(DlgWindow *w, int id, const char *const texts[3]);

// Timers deliver DLG_TIMER while the dialog runs; a timer set again restarts.
void dlg_timer(DlgWindow *w, int timer, int ms);
void dlg_kill_timer(DlgWindow *w, int timer);

// Window icon: the program's picture with or without the add-on mark.
void dlg_set_icon(DlgWindow *w, int has_dlc);

// A modal message box with an OK button; DLG_IDOK. Where nobody can answer one (see
// dlg_quiet) the text is only written to standard error.
int dlg_message(DlgWindow *owner, const char *text, const char *caption, int style);
// 1 when message boxes must not wait for a click: standard input comes from a pipe, a file
// or a socket (a script runs the program), or the run is a CI run.
int dlg_quiet(void);

// A task dialog: window title, main instruction, content text, one command link per entry
// of links (identifiers first_id onwards) and a closing button with the given text. Answers
// the identifier of the link chosen, or 2 when it was closed (the button, Esc, the close
// box). Where nobody can answer (dlg_quiet) it answers 2 at once and writes the instruction
// to standard error. The window is named "task", its buttons by their identifiers.
int dlg_task(DlgWindow *owner, const char *title, const char *instruction, const char *content,
             const char *const *links, int nlinks, int first_id, const char *close_text);
// Folder and file choosers (named "chooser"): the chosen path as a new string, or null when
// cancelled or nobody can answer. The file chooser offers existing files matching pattern
// (such as "*.zip") under the type name, local files only.
char *dlg_pick_folder(DlgWindow *owner, const char *title);
char *dlg_pick_file(DlgWindow *owner, const char *title, const char *type_name,
                    const char *pattern);

// The multiple-choice file chooser: a new array of count new strings (free each and the
// array), or null when cancelled or nobody can answer.
char **dlg_pick_files(DlgWindow *owner, const char *title, const char *type_name,
                      const char *pattern, int *count);
// A progress bar's moving marquee, a step every ms milliseconds; 0 stops it.
void dlg_marquee(DlgWindow *w, int id, int ms);

// A progress window for long work done on the main thread (named "progress", its cancel
// button "2"). dlg_progress_step shows how far the work is and lets the toolkit run, so the
// windows stay alive; it answers 0 once the user has cancelled.
struct DlgProgress;
DlgProgress *dlg_progress_open(DlgWindow *owner, const char *title, const char *cancel_text);
int dlg_progress_step(DlgProgress *p, uint64_t done, uint64_t total, const char *text);
void dlg_progress_close(DlgProgress *p);

// The clipboard and the desktop.
int dlg_clipboard_set(DlgWindow *w, const char *text); // 1 when the text is on it
int dlg_open_uri(DlgWindow *w, const char *uri);       // 1 when a handler took it
