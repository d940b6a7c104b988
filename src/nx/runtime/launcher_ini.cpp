// Private-profile reading and writing for the launcher's INI files (see launcher_ini.h).
//
// The file is held as its lines (in UTF-8, line breaks removed); a change edits the lines
// and a save writes them all at once. Lines end in "\n" when written, except that a file
// whose first line ended in "\r\n" keeps that ending.
#include "nx/runtime/launcher_ini.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "common/filesystem/files.h"

// Parses INI text into a vector of lines, answers lookups by scanning that vector, and writes the
// whole vector back out. Nothing is indexed: find walks the lines for reads and changes alike,
// with section_line and key_line deciding what a line is. Opening turns the bytes into UTF-8 and
// notes their form in three flags, which saving uses to build the same form again. A change stays
// in memory until launcher_ini_save; the one-shot functions at the end do open, work and free in
// one call, so several changes to one file are cheaper on one opened object.
struct LauncherIni {
    std::vector<std::string> lines;
    bool utf16 = false;
    bool utf8_bom = false;
    bool crlf = false;
};

namespace {

const uint64_t INI_MAX = 16ull << 20;

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// Moves an index in from each end until both stand on a character that is not blank. In text of
// blanks alone the first index reaches the end, the second loop does not run, and the result is
// empty.
std::string trim(const std::string &s)
{
    size_t a = 0, z = s.size();
    while (a < z && blank(s[a]))
        a++;
    while (z > a && blank(s[z - 1]))
        z--;
    return s.substr(a, z - a);
}

// UTF-16LE (after the byte-order mark) to UTF-8; false for a lone surrogate or an odd size.
bool from_utf16(const uint8_t *p, size_t n, std::string *out)
{
    if (n % 2)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        // Units are put together from bytes, low byte first, so neither the host's byte order nor
        // the buffer's alignment matters.
        uint32_t u = p[i] | (uint32_t)p[i + 1] << 8;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= n)
                return false;
            uint32_t lo = p[i + 2] | (uint32_t)p[i + 3] << 8;
            if (lo < 0xDC00 || lo > 0xDFFF)
                return false;
            // Each half of a pair carries 10 bits. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The extra step of i then skips the low half, which would otherwise be
            // refused as a lone surrogate on the next turn.
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
        if (u < 0x80) {
            *out += (char)u;
        } else if (u < 0x800) {
            *out += (char)(0xC0 | u >> 6);
            *out += (char)(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            *out += (char)(0xE0 | u >> 12);
            *out += (char)(0x80 | (u >> 6 & 0x3F));
            *out += (char)(0x80 | (u & 0x3F));
        } else {
            *out += (char)(0xF0 | u >> 18);
            *out += (char)(0x80 | (u >> 12 & 0x3F));
            *out += (char)(0x80 | (u >> 6 & 0x3F));
            *out += (char)(0x80 | (u & 0x3F));
        }
    }
    return true;
}

// UTF-8 to UTF-16LE; a byte that is not part of a valid sequence becomes U+FFFD.
void to_utf16(const std::string &s, std::string *out)
{
    auto put = [&](uint32_t u) {
        *out += (char)(u & 0xFF);
        *out += (char)(u >> 8);
    };
    const unsigned char *p = (const unsigned char *)s.data();
    size_t n = s.size();
    for (size_t i = 0; i < n;) {
        uint32_t c = p[i], u = 0xFFFD;
        // The lead byte's top bits give the length of the sequence. Length 0 marks a byte that
        // cannot start one, such as a stray continuation byte (0x80 to 0xBF).
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len && i + len <= n;
        if (ok) {
            // The mask keeps only the lead byte's payload bits: 0x1F for two bytes, 0x0F for
            // three, 0x07 for four. C3 B1 starts as 3 and becomes 3 << 6 | 0x31 = 0xF1.
            u = len == 1 ? c : c & (0x7F >> len);
            for (size_t k = 1; k < len; k++) {
                if ((p[i + k] & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                u = u << 6 | (p[i + k] & 0x3F);
            }
            // The smallest code point each length may hold. A smaller one is an overlong form: C0
            // 80 decodes to 0, below 0x80, and is refused.
            static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && (u < least[len] || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)))
                ok = false;
        }
        if (!ok) {
            // Only one byte is skipped after a bad sequence, so a valid character that starts
            // right behind it is still read.
            put(0xFFFD);
            i++;
            continue;
        }
        if (u >= 0x10000) {
            put(0xD800 + ((u - 0x10000) >> 10));
            put(0xDC00 + ((u - 0x10000) & 0x3FF));
        } else {
            put(u);
        }
        i += len;
    }
}

// "[name]" with blanks around: the name, else false.
bool section_line(const std::string &line, std::string *name)
{
    std::string t = trim(line);
    // The name ends at the first ']', and text after it on the line is ignored. "[Mods] x" is the
    // section "Mods".
    if (t.size() < 2 || t[0] != '[')
        return false;
    size_t close = t.find(']');
    if (close == std::string::npos)
        return false;
    *name = trim(t.substr(1, close - 1));
    return true;
}

// "key=value": the key, else false (comments and lines without '=' hold no key).
bool key_line(const std::string &line, std::string *key, std::string *value)
{
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '[')
        return false;
    // The first '=' divides the line, so a value may contain more of them: "a = b=c" gives key "a"
    // and value "b=c".
    size_t eq = t.find('=');
    if (eq == std::string::npos)
        return false;
    *key = trim(t.substr(0, eq));
    if (value)
        *value = trim(t.substr(eq + 1));
    return !key->empty();
}

// The line index of the key in the section, or -1; *end gets the index after the section's
// last key line (where a new key goes), or -1 when the section is missing.
long find(const LauncherIni *ini, const char *section, const char *key, long *end,
          std::string *value)
{
    bool in = false;
    long found = -1, last = -1;
    for (size_t i = 0; i < ini->lines.size(); i++) {
        std::string name, k;
        if (section_line(ini->lines[i], &name)) {
            in = strcasecmp(name.c_str(), section) == 0;
            // The header alone already gives an insertion point, so a section without keys can
            // take its first one directly below it. Key lines then move the point down; comments
            // and empty lines do not, so a new key lands above those that close the section.
            if (in && last < 0)
                last = (long)i + 1;
            continue;
        }
        if (!in)
            continue;
        std::string v;
        if (key_line(ini->lines[i], &k, &v)) {
            last = (long)i + 1;
            // With a key given twice the first line wins, for reading and for changing. The scan
            // still goes on after a match because the insertion point needs the last key line,
            // including one in a later section of the same name.
            if (found < 0 && strcasecmp(k.c_str(), key) == 0) {
                found = (long)i;
                if (value)
                    *value = v;
            }
        }
    }
    if (end)
        *end = last;
    return found;
}

// Cuts s to at most max bytes without splitting a UTF-8 character.
size_t cut_utf8(const std::string &s, size_t max)
{
    if (s.size() <= max)
        return s.size();
    size_t n = max;
    // s[n] is the first byte left out. While it is a continuation byte the cut lies inside a
    // character, so it moves back to that character's lead byte. Cutting "ñ" (two bytes) to 1
    // gives 0.
    while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80)
        n--;
    return n;
}

} // namespace

LauncherIni *launcher_ini_open(const char *path)
{
    auto *ini = new LauncherIni;
    size_t size = 0;
    char *data = kiv_read_user_file(path, INI_MAX, &size);
    if (!data) {
        // Only a file that does not exist counts as empty. Any other read failure has to stay an
        // error, or a later save would replace content that was never read.
        if (errno == ENOENT)
            return ini;
        delete ini;
        return nullptr;
    }
    std::string text;
    const uint8_t *p = (const uint8_t *)data;
    if (size >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        ini->utf16 = true;
        if (!from_utf16(p + 2, size - 2, &text)) {
            free(data);
            delete ini;
            return nullptr;
        }
    } else if (size >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        ini->utf8_bom = true;
        text.assign(data + 3, size - 3);
    } else {
        text.assign(data, size);
    }
    free(data);
    size_t at = 0;
    // A line break at the very end closes the last line and does not start another, so loading and
    // saving again adds no empty line.
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        bool cr = !line.empty() && line.back() == '\r';
        if (cr)
            line.pop_back();
        // The first line alone decides the ending for the whole file; a carriage return before the
        // break is removed from each line either way.
        if (ini->lines.empty())
            ini->crlf = cr;
        ini->lines.push_back(line);
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return ini;
}

LauncherIni *launcher_ini_new_utf16(void)
{
    auto *ini = new LauncherIni;
    ini->utf16 = true;
    return ini;
}

void launcher_ini_free(LauncherIni *ini)
{
    delete ini;
}

size_t launcher_ini_get(const LauncherIni *ini, const char *section, const char *key,
                        const char *def, char *out, size_t size)
{
    std::string v;
    // Quotes are removed only from a value found in the file, never from def. The length check
    // keeps a value that is one lone quote from being taken as an enclosing pair.
    if (!ini || find(ini, section, key, nullptr, &v) < 0)
        v = def ? def : "";
    else if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
        v = v.substr(1, v.size() - 2);
    // With size 0 there is no room even for the terminator, so out is not touched.
    if (!size)
        return 0;
    size_t n = cut_utf8(v, size - 1);
    memcpy(out, v.data(), n);
    out[n] = 0;
    return n;
}

long long launcher_ini_get_int(const LauncherIni *ini, const char *section, const char *key,
                               long long def)
{
    std::string v;
    if (!ini || find(ini, section, key, nullptr, &v) < 0)
        return def;
    const char *p = v.c_str();
    bool neg = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    long long n = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        // The test comes before the multiplication: up to this limit n * 10 + 9 still fits in a
        // signed 64-bit number, so the next digit cannot overflow it. Reading stops at the first
        // character that is not a digit, so "12abc" gives 12.
        if (n > (INT64_MAX - 9) / 10)
            break; // a number this long is nobody's setting; keep what fits
        n = n * 10 + (*p - '0');
    }
    return neg ? -n : n;
}

int launcher_ini_has(const LauncherIni *ini, const char *section, const char *key)
{
    return ini && find(ini, section, key, nullptr, nullptr) >= 0;
}

int launcher_ini_set(LauncherIni *ini, const char *section, const char *key, const char *value)
{
    // These characters would change how the line is read back. A key "a=b" would come back as key
    // "a", and a line break would create another line in the file.
    if (!ini || !*key || strpbrk(key, "=\r\n[") || strpbrk(section, "]\r\n") ||
        strpbrk(value, "\r\n"))
        return 0;
    long end;
    long at = find(ini, section, key, &end, nullptr);
    std::string line = std::string(key) + "=" + value;
    if (at >= 0) {
        ini->lines[(size_t)at] = line;
    } else if (end >= 0) {
        // end is the index behind the section's last key line, so the insertion moves everything
        // from there down by one.
        ini->lines.insert(ini->lines.begin() + end, line);
    } else {
        // A new section, apart from what comes before it.
        if (!ini->lines.empty() && !trim(ini->lines.back()).empty())
            ini->lines.push_back("");
        ini->lines.push_back(std::string("[") + section + "]");
        ini->lines.push_back(line);
    }
    return 1;
}

int launcher_ini_save(const LauncherIni *ini, const char *path)
{
    std::string text;
    const char *eol = ini->crlf ? "\r\n" : "\n";
    // Each line gets an ending, the last one too. The text is built in UTF-8 first and converted
    // as a whole only for a UTF-16 file.
    for (const std::string &l : ini->lines)
        text += l + eol;
    std::string bytes;
    if (ini->utf16) {
        bytes = "\xFF\xFE";
        to_utf16(text, &bytes);
    } else {
        bytes = (ini->utf8_bom ? "\xEF\xBB\xBF" : "") + text;
    }
    return kiv_write_file_atomic(path, bytes.data(), bytes.size()) == 0;
}

size_t launcher_ini_read(const char *path, const char *section, const char *key, const char *def,
                         char *out, size_t size)
{
    LauncherIni *ini = launcher_ini_open(path);
    // A null object from a failed open is passed on as it is; the lookup answers def for it.
    size_t n = launcher_ini_get(ini, section, key, def, out, size);
    launcher_ini_free(ini);
    return n;
}

long long launcher_ini_read_int(const char *path, const char *section, const char *key,
                                long long def)
{
    LauncherIni *ini = launcher_ini_open(path);
    long long n = launcher_ini_get_int(ini, section, key, def);
    launcher_ini_free(ini);
    return n;
}

int launcher_ini_write(const char *path, const char *section, const char *key, const char *value)
{
    LauncherIni *ini = launcher_ini_open(path);
    // The order of the tests matters: a file that exists but could not be read gives null here and
    // is left alone, and a refused key or value is never followed by a save.
    int ok = ini && launcher_ini_set(ini, section, key, value) && launcher_ini_save(ini, path);
    launcher_ini_free(ini);
    return ok;
}
