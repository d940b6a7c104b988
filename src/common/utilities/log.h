// The one logger of the program, and the single way to end the process on an error.
//
// Every message goes to the game's log file and, unless it is a detail message, to
// standard error. Until the log file's path is known (log_set_file) messages wait in a
// 4,096-byte pending buffer that is written at the top of the file when it opens.
// Levels: 0 warnings and errors, 1 information, 2 detail.
#pragma once

#include <stdio.h>

extern int g_verbose; // the setting `log`: 2 or more echoes detail messages
// Constant-initialised, so other files reach it directly instead of through an init wrapper.
extern constinit thread_local FILE
    *tls_log_redirect; // when set, this thread's messages go only there

// Shows a fatal message to the user (installed by the front end; null shows nothing).
extern void (*g_fatal_box)(const char *msg);

void logf_(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The log file's path ("%s%s.log" in the state folder); the next message opens it.
void log_set_file(const char *path);
void log_crash_mode(void);
// The log file's descriptor or -1; for crash handlers, which may only write(2).
int log_file_fd(void);
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "TROQRecomp: " + text + line break on standard error; answers 1.
int kiv_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
