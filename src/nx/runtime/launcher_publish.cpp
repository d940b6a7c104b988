// Publishing an update: the parts an update changes (exefs, romfs.bin, the code module, the
// add-on archives) are exchanged one by one with the installed ones, so that the user's
// saves, settings and translations in the data folder never move. Where both exist the two
// are swapped in one step (renameat2 RENAME_EXCHANGE), so the installed game is never
// without a part; the old part then moves into the backup folder. A failed step puts every
// part back, last first.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "nx/runtime/launcher_setup.h"

int (*g_setup_move_hook)(const char *from, const char *to);

namespace {

struct UpdateFile {
    std::string source, target, previous;
    int saved = 0, published = 0;
    int exchanged = 0; // the old part went to `source` in the same step
};

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

bool move_part(const std::string &from, const std::string &to, unsigned flags)
{
    if (g_setup_move_hook && g_setup_move_hook(from.c_str(), to.c_str()))
        return false;
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0;
}

// From the last part touched back to the first; a move that fails leaves that part where
// it is (the backup folder then still holds the old one).
void rollback(UpdateFile *parts, int last)
{
    for (int j = last; j >= 0; j--) {
        UpdateFile &q = parts[j];
        if (q.saved && !move_part(q.previous, q.source, RENAME_NOREPLACE))
            continue;
        q.saved = 0;
        if (q.exchanged)
            move_part(q.source, q.target, RENAME_EXCHANGE);
        else if (q.published)
            move_part(q.target, q.source, RENAME_NOREPLACE);
    }
}

} // namespace

int launcher_publish_update(const char *base, const char *new_data, const char *new_code,
                            const char *backup)
{
    std::string b = base, d = new_data;
    UpdateFile parts[4];
    int count = 3;
    parts[0].source = d + "/exefs";
    parts[0].target = b + "TROQ_data/exefs";
    parts[1].source = d + "/romfs.bin";
    parts[1].target = b + "TROQ_data/romfs.bin";
    parts[2].source = new_code;
    parts[2].target = b + "TROQ_code.dll";
    if (parts[2].source.size() > 32767)
        return 0;
    struct stat st;
    if (lstat((d + "/system/archives").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string system = b + "TROQ_data/system";
        if (mkdir(system.c_str(), 0755) != 0 &&
            !(errno == EEXIST && lstat(system.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
            return 0;
        parts[3].source = d + "/system/archives";
        parts[3].target = b + "TROQ_data/system/archives";
        count = 4;
    }
    for (int i = 0; i < count; i++)
        if (!exists(parts[i].source) || (i < 3 && !exists(parts[i].target)))
            return 0;
    if (mkdir(backup, 0755) != 0)
        return 0;
    for (int i = 0; i < count; i++) {
        UpdateFile &p = parts[i];
        p.previous = std::string(backup) + "/" + std::to_string(i);
        bool ok;
        if (exists(p.target)) {
            // The new part goes in and the old one comes out in one step; the old one then
            // waits in the backup folder.
            p.exchanged = ok = move_part(p.source, p.target, RENAME_EXCHANGE);
            p.published = ok;
            p.saved = ok = ok && move_part(p.source, p.previous, RENAME_NOREPLACE);
        } else {
            p.published = ok = move_part(p.source, p.target, RENAME_NOREPLACE);
        }
        if (!ok) {
            rollback(parts, i);
            return 0;
        }
    }
    return 1;
}
