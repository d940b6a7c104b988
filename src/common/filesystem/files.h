// Host path, file and folder helpers (UTF-8 paths).
//
// Conventions: every returned string or buffer is a new heap block the caller frees;
// null stands for "none". Path texts accept '/' and '\\' as separators where they only
// take paths apart (join, dirname, within); the host itself uses '/'. File and folder
// actions answer 0 for success and 1 for failure; predicates answer 1 or 0. Whole-file
// writes go through a temporary file beside the target and one rename, so a failure
// leaves the previous content (and no temporary file) behind.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Paths.
char *kiv_path_join(const char *a, const char *b);
char *kiv_dirname(const char *path);
char *kiv_absolute(const char *path); // links resolved; a missing tail is kept as given
char *kiv_executable(const char *argv0);
char *kiv_find_tool(const char *name); // through PATH unless the name has a separator
int kiv_path_within(const char *path, const char *parent);
int kiv_same_disk(const char *a, const char *b);
char *existing_folder(const char *path);

// Files and folders.
int kiv_is_file(const char *path);
int kiv_is_dir(const char *path);
int kiv_is_link(const char *path);
int kiv_path_exists(const char *path); // a dangling link exists too
int kiv_mkdirs(const char *path);
int kiv_list_dir(const char *path, char ***names, size_t *count); // sorted by bytes
void kiv_free_strings(char **names, size_t count);
int kiv_remove_tree(const char *path);               // never follows a link
char *kiv_read_file(const char *path, size_t *size); // zero byte after the data, not counted
// kiv_read_file for files a user can put anything in place of: only a regular file of at most
// max bytes. Null with errno: ENOENT (not there), EINVAL (not a regular file), EISDIR, EFBIG
// (larger than max) or the system's; plat_open_refusal (errno) says it in words.
char *kiv_read_user_file(const char *path, uint64_t max, size_t *size);

// A file written under a temporary name of its own beside its final name and moved over it
// in one step (see files.cpp). kiv_new_file answers 0 with f open on the temporary, or 1
// (errno tells why: EISDIR or EINVAL when the final name is not a regular file).
struct KivNewFile {
    FILE *f;
    char *tmp;    // the temporary's path
    char *target; // the final name, links followed
};
int kiv_new_file(KivNewFile *nf, const char *path);
// kiv_new_file for a name taken as it stands: a link there is replaced, never followed (the
// log, which a link planted in its place must not truncate through).
int kiv_new_file_here(KivNewFile *nf, const char *path);
// Flushes, syncs and renames over the final name: 0, or 1 with the temporary removed.
int kiv_new_file_commit(KivNewFile *nf);
// Renames the still empty file over its final name at once and hands its stream over (a log
// that is written while it is in place): 0, or 1 with the temporary removed.
int kiv_new_file_place(KivNewFile *nf, FILE **stream);
void kiv_new_file_discard(KivNewFile *nf);
int kiv_write_file(const char *path, const void *data, size_t size);
int kiv_write_changed(const char *path, const void *data, size_t size);
int kiv_write_file_atomic(const char *path, const void *data, size_t size);
int kiv_copy_file(const char *source, const char *target);
int kiv_link_file(const char *source, const char *target);
int kiv_copy_tree(const char *source, const char *target);
int kiv_replace(const char *source, const char *target);
int kiv_make_executable(const char *path);
uint64_t kiv_file_size(const char *path);
uint64_t kiv_free_space(const char *path);
char *kiv_temp_dir(const char *parent);              // mode 0700; null parent: the system's folder
const char *kiv_folder_unfit(const char *folder);    // null when usable, else the reason
FILE *kiv_fopen(const char *path, const char *mode); // close-on-exec
// A stream for reading a user file: only a regular file of at most max bytes (errno as for
// kiv_read_user_file), opened without ever blocking.
FILE *kiv_fopen_user(const char *path, uint64_t max);
