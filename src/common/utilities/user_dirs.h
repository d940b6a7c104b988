// Where user files live: the user data folder, application folders and their kind
// folders, the work folder, source checkouts, and names taken from launchers and dumps.
//
// The user data folder is ".TROQRecomp" beside the program when that folder exists, else
// "TROQRecomp" under $APPDATA when it is set, else under the XDG data folder
// ($XDG_DATA_HOME, or ~/.local/share). An application folder is the user data folder or
// any folder named ".TROQRecomp". Kinds: 0 the folder itself, 1 "config", 2 "state",
// 3 "cache". Every returned string is the caller's to free; null stands for "none".
#pragma once

char *kiv_user_data_dir(void);
char *kiv_user_dir(int kind);
int kiv_app_dir(const char *folder);
char *app_of(const char *path);
char *kiv_app_kind_dir(const char *app, int kind);
char *kiv_user_path(const char *path, int kind);
char *kiv_menu_dir(const char *folder, int kind);
char *kiv_data_dir(const char *program_folder);
char *kiv_work_dir(const char *data_dir);
int kiv_left_behind(const char *old, const char *now);
char *kiv_checkout(const char *checkout, const char *build, const char *program_folder);
char *kiv_checkout_now(const char *data_dir, const char *item);
void kiv_checkout_left(const char *checkout, const char *data_dir);
int kiv_launcher_name(const char *name);
char *kiv_dump_name(const char *input);
