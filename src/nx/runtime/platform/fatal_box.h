// The fatal-error box without SDL: what it shows and how it is laid out (a dialog of the
// overlay's layout), the hint chosen by the message, the log as a file: URL, the shared
// copy of the log, and the two text helpers of the dialog layout (wrapping, UTF-8 to the
// UI font's glyphs). The SDL screen that shows it lives in the back end.
#pragma once

#include <stddef.h>

#include "nx/runtime/platform/dialog.h"

// The choices, and the two other things a pointer can be on.
enum {
    KIV_OVERLAY_ERROR_SHARE,
    KIV_OVERLAY_ERROR_COPY,
    KIV_OVERLAY_ERROR_CLOSE,
    FATAL_LINK,
    FATAL_OUT,
};

struct KivOverlayError {
    const char *name; // the title, in capitals
    const char *msg;
    const char *how;  // the sentence about the log
    const char *log;  // the log's path as a link, or null
    const char *said; // the status of the last choice, or null
    int focus;        // the keyboard-focused choice
    KivOverlayRect link;
    KivOverlayRect items[3];
};

// Lays out (and with a list draws) the box for an sw x sh screen; records where the link and
// the choices went.
void overlay_error_draw(KivUiList *list, int sw, int sh, KivOverlayError *error);
// 1 when the point is inside a rectangle of positive size (left and top edges inside).
int overlay_error_hit(const KivOverlayRect *rect, float x, float y);
// A hint for the message, or null.
const char *fatal_hint(const char *msg);
// 1 and a file: URL of the path in out, or 0 and an empty out (relative path, or no room).
int fatal_log_url(const char *path, char *out, size_t size);
// Writes "TROQRecomp.log" in folder (build line, message, the game log's last 4 MiB); its
// path in saved whenever one was formed. 0 on success, 1 on failure.
int fatal_share_log(const char *folder, const char *build, const char *msg, const char *game_log,
                    char *saved, size_t size);
// Wraps text to cols characters (a UTF-8 sequence is one); answers the rows needed and stores
// the first max in rows (each at most 1,023 bytes, without trailing spaces).
int fatal_wrap(const char *text, int cols, DialogRows rows, int max);
// UTF-8 to glyph numbers (malformed bytes become U+FFFD's glyph), at most size - 1 of them,
// zero-terminated.
void fatal_cp437(const char *text, char *out, size_t size);
