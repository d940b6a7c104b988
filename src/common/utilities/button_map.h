// Button maps: which console button each of the sixteen controls of a host gamepad sends.
// Controls are named by where they sit (south is the bottom face button whatever its
// label), so a map means the same on every make of controller.
//
// Text form (the settings file's): words separated by spaces or tabs, each a control key,
// ":" and a button name, both compared without regard to case, "None" for a control that
// sends nothing. Controls a text does not name keep their entry.
//
// Nothing here touches SDL: the functions that read a device by control live with the
// gamepad back end.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    KIV_PAD_SOUTH,
    KIV_PAD_EAST,
    KIV_PAD_WEST,
    KIV_PAD_NORTH,
    KIV_PAD_LB,
    KIV_PAD_RB,
    KIV_PAD_LT,
    KIV_PAD_RT,
    KIV_PAD_LS,
    KIV_PAD_RS,
    KIV_PAD_BACK,
    KIV_PAD_START,
    KIV_PAD_UP,
    KIV_PAD_DOWN,
    KIV_PAD_LEFT,
    KIV_PAD_RIGHT,
    KIV_PAD_CONTROLS = 16,
};

// Face-button labels, numbered as the SDL gamepad labels are.
enum {
    KIV_PAD_LABEL_NONE,
    KIV_PAD_LABEL_A,
    KIV_PAD_LABEL_B,
    KIV_PAD_LABEL_X,
    KIV_PAD_LABEL_Y,
    KIV_PAD_LABEL_CROSS,
    KIV_PAD_LABEL_CIRCLE,
    KIV_PAD_LABEL_SQUARE,
    KIV_PAD_LABEL_TRIANGLE,
};

// Map entries besides the console buttons 0-15.
enum { KIV_PAD_NONE = -1, KIV_PAD_UNSET = -2 };

// The longest text kiv_pad_map_write gives for a whole map (sixteen words), which is what
// the settings keys store.
enum { KIV_PAD_MAP_TEXT_MAX = 191 };

// For each control the console button bit it sends (0-15), KIV_PAD_NONE or KIV_PAD_UNSET
// (take the default).
struct KivPadMap {
    int8_t bit[KIV_PAD_CONTROLS];
};

// The control's key ("south"), or "" above 15.
const char *kiv_pad_control_key(int control);
// The control's display name; a face control (0-3) with a label 1-8 in labels[control]
// shows that label's name. "" above 15.
const char *kiv_pad_control_name(int control, const uint8_t *labels);
// The console button's name ("A", "ZL", "Plus"), "None" above 15.
const char *kiv_pad_button_name(int bit);

void kiv_pad_map_position(KivPadMap *map);                    // the defaults by position
void kiv_pad_map_unset(KivPadMap *map);                       // every entry unset
void kiv_pad_map_fill(KivPadMap *map, const KivPadMap *from); // unset entries take from's
void kiv_pad_map_swap_ab(KivPadMap *map);                     // A becomes B and B A

// Reads a map text over map. 0 on success; -1 on the first bad word (not control:button,
// or a control named twice), which is copied into error (at most size bytes) while map
// stays unchanged.
int kiv_pad_map_read(KivPadMap *map, const char *text, char *error, size_t size);

// Why kiv_pad_map_read_each left a word out.
enum {
    KIV_PAD_WORD_BAD,   // not a control key, ":" and a button name
    KIV_PAD_WORD_TWICE, // names a control an earlier word already set
};
typedef void (*KivPadWordFn)(void *ctx, int why, const char *word, size_t len);
// Reads a map text over map word by word, as the settings file needs it: a bad word is
// left out and reported through bad (when set), and every good word still applies.
// Answers the number of words left out.
int kiv_pad_map_read_each(KivPadMap *map, const char *text, KivPadWordFn bad, void *ctx);

// The text form of the entries that are set, cut to fit size (always terminated).
void kiv_pad_map_write(const KivPadMap *map, char *out, size_t size);
// The first control whose entry is bit, else -1.
int kiv_pad_map_find(const KivPadMap *map, int bit);
// The control of an SDL gamepad button number (south 0 ... d-pad right 14), -1 for none.
int kiv_pad_of_button(int button);
