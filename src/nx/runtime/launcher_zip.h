// ZIP mod import: one archive the user chose, dropped into `mods` or downloaded from the
// catalogue becomes a new mod folder whose `romfs` holds the archive's RomFS files.
//
// An archive is either a mod with one RomFS root ("romfs/" somewhere in its names, the same
// one for every entry) or one whose `data` folder is the RomFS's own; anything else (code
// patches, several roots) is refused. Entries are held to fixed limits and safe names (no
// "..", no absolute paths, no device names, no links, no duplicates ignoring case) before
// anything is written, and written only through new files in new folders.
//
// The files go first into a hidden folder beside the destination (a name starting with
// ".incoming-", which the mod list never lists), locked while it is filled; only a whole
// archive is renamed to the destination, and a failure removes it. A folder left by a crash
// is removed by launcher_zip_sweep at the next start.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

enum : uint64_t {
    ZIP_ARCHIVE_MIN = 22,
    ZIP_ARCHIVE_MAX = 0x100000000ull, // 4 GiB
    ZIP_ENTRIES_MAX = 100000,
    ZIP_ENTRY_MAX = 0x80000000ull,  // one entry, uncompressed (2 GiB)
    ZIP_TOTAL_MAX = 0x400000000ull, // all entries, uncompressed (16 GiB)
};

// What the caller adds to an extraction (each member may be null).
struct ZipHooks {
    // Called now and then while files are written, with the bytes written and the total;
    // answers 0 to stop the extraction (which then fails and leaves nothing).
    int (*progress)(void *ctx, uint64_t done, uint64_t total);
    // Called with the hidden folder once every file is in, before it takes its name, to add
    // files of the caller's own; answers 0 to fail the extraction (err is then "").
    int (*finish)(void *ctx, const char *folder);
    void *ctx;
};

// Extracts the archive into dest, which must not exist yet: 1, or 0 with the message (a
// launcher source text) in err, cut to capacity bytes.
int launcher_zip_extract(const char *archive, const char *dest, char *err, size_t capacity,
                         const ZipHooks *hooks = nullptr);
// Removes the hidden folders of extractions that no process is working on any more.
void launcher_zip_sweep(const char *folder);

// The hidden folder that a new mod folder is filled in before it takes its name (used by
// the extraction and by the folder import alike).
struct LauncherIncoming {
    std::string path; // the hidden folder
    int fd = -1;      // open on it, holding its lock
};
// Creates and locks the hidden folder for dest: 1, or 0 when it cannot be made or dest
// exists already.
int launcher_incoming_open(LauncherIncoming *in, const char *dest);
// Renames the hidden folder to dest (never over anything): 1, or 0 with it removed.
int launcher_incoming_commit(LauncherIncoming *in, const char *dest);
// Removes the hidden folder with everything in it.
void launcher_incoming_discard(LauncherIncoming *in);
// Removes a file or a folder with everything in it, however deep; links are removed, never
// followed.
void launcher_remove_tree(const char *path);

// 1 when an entry name is acceptable; backslashes in it become '/'. The name is UTF-8.
int safe_name(std::string &name);
// The text lower-cased by Unicode's rules, code point by code point, whatever the process
// locale is (UTF-8 in, UTF-8 out; bytes that are not UTF-8 stay as they are).
std::string launcher_fold(std::string_view text);
