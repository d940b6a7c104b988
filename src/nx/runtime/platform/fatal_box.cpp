// The fatal-error box's layout and texts, the log link and the shared log (see fatal_box.h).
//
// Messages reach here from anywhere in the program (paths, guest names), so the UTF-8
// reader accepts any bytes: a malformed sequence is one U+FFFD per byte and never reads past
// the terminating zero.
#include "nx/runtime/platform/fatal_box.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/filesystem/files.h"
#include "common/utilities/cp437.h"
#include "nx/runtime/platform/platform.h"

// The shared log holds at most the game log's last 4 MiB.
static constexpr uint64_t SHARED_LOG_MAX = 4194304;

// One character at p (never past the zero): its code point and length in bytes.
static uint32_t utf8_next(const unsigned char *p, int *len)
{
    unsigned c = p[0];
    // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4. A continuation byte or one from 0xF8 up gives 0 and is answered as one bad
    // byte.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 1) {
        *len = 1;
        return c;
    }
    *len = 1;
    if (!n)
        return 0xFFFD;
    // The mask keeps the lead byte's payload bits: for n = 3 it is 0x7F >> 3 = 0x0F, so E2 82 AC
    // starts as 2 and ends as 0x20AC.
    uint32_t cp = c & (0x7F >> n);
    for (int k = 1; k < n; k++) {
        if ((p[k] & 0xC0) != 0x80) // also stops at the zero
            return 0xFFFD;
        cp = cp << 6 | (p[k] & 0x3F);
    }
    // The smallest code point each length may carry, which refuses overlong forms: C0 80 would
    // decode to 0, below 0x80. *len is still 1 here, so the caller resumes at the very next byte.
    static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0xFFFD;
    *len = n;
    return cp;
}

void fatal_cp437(const char *text, char *out, size_t size)
{
    if (!size)
        return;
    size_t n = 0;
    const unsigned char *p = (const unsigned char *)(text ? text : "");
    // One byte is written per code point, not per input byte, and n + 1 < size keeps the last
    // place for the zero.
    while (*p && n + 1 < size) {
        int len;
        uint32_t cp = utf8_next(p, &len);
        p += len;
        out[n++] = (char)gui_glyph(cp);
    }
    out[n] = 0;
}

// The count goes on past max, so a caller can learn the full height of a text while storing only
// the rows it has room for. Empty, null or all-space text needs 0 rows.
int fatal_wrap(const char *text, int cols, DialogRows rows, int max)
{
    if (cols < 1)
        cols = 1;
    const unsigned char *p = (const unsigned char *)(text ? text : "");
    int count = 0;
    for (;;) {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        // With cols = 8, "hello world" is scanned up to the "r"; the last space seen is after
        // "hello", so the row ends there and "world" opens the next one.
        const unsigned char *start = p, *q = p, *space = nullptr;
        for (int n = 0; *q && n < cols; n++) {
            if (*q == ' ')
                space = q;
            int len;
            utf8_next(q, &len);
            q += len;
        }
        const unsigned char *end = q;
        // A row is cut back to its last space only when it would split a word. A word longer than
        // cols has no space to go back to and is cut at cols. Leading spaces were skipped, so the
        // space lies after start and each round moves forward.
        if (*q && *q != ' ' && space)
            end = space;
        p = end;
        if (count < max) {
            size_t len = (size_t)(end - start);
            while (len && start[len - 1] == ' ')
                len--;
            // cols counts characters of up to four bytes, so a row can be longer than its buffer
            // even when it fits the width.
            if (len > DIALOG_ROW_BYTES - 1)
                len = DIALOG_ROW_BYTES - 1;
            memcpy(rows[count], start, len);
            rows[count][len] = 0;
        }
        count++;
    }
    return count;
}

// The first entry found in msg wins. strstr minds case, which is why the memory hint is listed
// under two spellings. The answer is a string constant that nobody frees.
const char *fatal_hint(const char *msg)
{
    static const struct {
        const char *has, *hint;
    } HINTS[] = {
        {"GPU device was lost",
         "The GPU stopped answering and its driver reset it: something the game gave it, a "
         "shader or a draw, ran too long or read memory it should not."},
        {"Unsupported instruction",
         "The game ran an instruction TROQRecomp does not translate yet."},
        {"Vulkan 1.3", "TROQRecomp needs a GPU and driver with Vulkan 1.3, and this one has none."},
        {"out of memory",
         "The device ran out of memory: close other apps and start the game again."},
        {"Out of memory",
         "The device ran out of memory: close other apps and start the game again."},
    };
    if (!msg)
        return nullptr;
    for (const auto &h : HINTS)
        if (strstr(msg, h.has))
            return h.hint;
    return nullptr;
}

static bool letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int fatal_log_url(const char *path, char *out, size_t size)
{
    if (size)
        out[0] = 0;
    if (!path)
        return 0;
    std::string url;
    // The tests run left to right and stop at the first failure, so a path of one or two
    // characters is not read past its zero.
    bool drive = letter(path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    bool network = path[0] == '\\' && path[1] == '\\';
    if (drive)
        url = "file:///";
    else if (network)
        url = "file:";
    else if (path[0] == '/')
        url = "file://";
    else
        return 0;
    static const char HEX[] = "0123456789ABCDEF";
    for (size_t i = 0; path[i]; i++) {
        unsigned char c = (unsigned char)path[i];
        // In a path that starts with "/", a backslash is an ordinary character of a name and is
        // escaped as %5C instead.
        if (c == '\\' && (drive || network))
            c = '/';
        // The colon passes unescaped only as the second character of a drive path.
        if (letter((char)c) || (c >= '0' && c <= '9') || strchr("-._~/", c) || (drive && i == 1)) {
            url += (char)c;
        } else {
            url += '%';
            url += HEX[c >> 4];
            url += HEX[c & 15];
        }
    }
    // A URL that does not fit is dropped whole, since a shortened link would name another file;
    // out keeps the empty string set at the start.
    if (url.size() + 1 > size)
        return 0;
    memcpy(out, url.c_str(), url.size() + 1);
    return 1;
}

// The game log's last SHARED_LOG_MAX bytes; false when it cannot be read.
static bool read_log_tail(const char *path, std::string *text)
{
    uint64_t size = 0;
    int fd = path ? plat_open_read(path, UINT64_MAX, &size) : -1;
    if (fd < 0)
        return false;
    // A log of 5 MiB (5,242,880 bytes) is read from offset 1,048,576.
    uint64_t from = size > SHARED_LOG_MAX ? size - SHARED_LOG_MAX : 0;
    text->resize((size_t)(size - from));
    size_t got = 0;
    bool ok = true;
    while (got < text->size()) {
        ssize_t n = pread(fd, text->data() + got, text->size() - got, (off_t)(from + got));
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break; // cut while we read: keep what there is
        got += (size_t)n;
    }
    close(fd);
    // Drops the unread end of the buffer, which would otherwise show as zero bytes in the shared
    // log.
    text->resize(got);
    return ok;
}

// An unreadable game log is no failure: the file is still written with the build line and message,
// and a note in place of the log.
int fatal_share_log(const char *folder, const char *build, const char *msg, const char *game_log,
                    char *saved, size_t size)
{
    if (size)
        saved[0] = 0;
    if (!folder)
        return 1;
    char *path = kiv_path_join(folder, "TROQRecomp.log");
    if (!path)
        return 1;
    // Filled in before the write, so the caller can name the path even when writing fails.
    snprintf(saved, size, "%s", path);
    std::string log;
    bool have = read_log_tail(game_log, &log);
    std::string text = std::string(build ? build : "") + "\nMessage: " + (msg ? msg : "") +
                       "\n\n== " + (game_log ? game_log : "no game log") + " ==\n" +
                       (have ? log : std::string("(not written yet)")) + "\n";
    int failed = kiv_write_file(path, text.data(), text.size());
    free(path);
    return failed ? 1 : 0;
}

int overlay_error_hit(const KivOverlayRect *r, float x, float y)
{
    // The right and bottom edges are outside: x = 10 with w = 5 covers 10 up to but not including
    // 15, so two adjoining choices never both claim a point.
    return r->w > 0 && r->h > 0 && r->x <= x && x < r->x + r->w && r->y <= y && y < r->y + r->h;
}

void overlay_error_draw(KivUiList *list, int sw, int sh, KivOverlayError *e)
{
    // The dialog and its rows are shared by all calls, so two threads must not draw at once.
    static Dialog d;
    static DialogRows rows[DIALOG_PARAS];
    memset(&d, 0, sizeof d);
    d.title = "TROQRecomp  /  STOPPED";
    d.para[0] = {e->name, 0xFF76868A, 0, 0, 0};
    d.para[1] = {e->msg, 0xFF3C47A5, 0, 0, 4};
    d.para[2] = {fatal_hint(e->msg), 0xFF3A4145, 0, 0, 2};
    d.para[3] = {e->how, 0xFF76868A, 0, 0, 1};
    d.para[4] = {e->log, 0xFF3A4145, 1, 1, 3};
    d.para[5] = {e->said, 0xFF76868A, 0, 0, 0};
    d.paras = 6;
    // The order matches the KIV_OVERLAY_ERROR_ values, so an index in e->items is also the number
    // of the choice.
    static const char *const LABELS[3] = {"Share log", "Copy path", "Close"};
    for (int i = 0; i < 3; i++)
        snprintf(d.label[i], sizeof d.label[i], "%s", LABELS[i]);
    d.items = d.shown = 3;
    d.focus = e->focus;
    DialogDrawn drawn;
    dialog_draw(list, sw, sh, &d, rows, &drawn);
    e->link = drawn.link;
    for (int i = 0; i < 3; i++)
        e->items[i] = drawn.item[i];
}
