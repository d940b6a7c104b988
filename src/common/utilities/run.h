// Running a child program and capturing its output.
//
// The child gets the argument vector as it stands (no shell, no quoting), standard input
// from /dev/null, standard output and standard error into one pipe, and a process group
// of its own that is killed once it ends or the wait is abandoned, so no grandchild
// outlives the call. The answer is the child's exit status; 128 + the signal number when
// a signal ended it; 127 when it could not be started; 1 when the pipe could not be made.
#pragma once

// Output keeps only the last 1,048,576 bytes the child wrote, always zero-terminated; the
// caller frees it. A null output pointer prints the output on standard output instead.
// A null working folder keeps ours; a home folder replaces HOME, USERPROFILE and
// XDG_CONFIG_HOME in the child's environment.
typedef void (*KivTickFn)(void *arg);
int kiv_run(const char *const *argv, const char *workdir, const char *home, char **output);
// As kiv_run, calling tick (on this thread) about once a second while the child runs.
int kiv_run_ticking(const char *const *argv, const char *workdir, const char *home, char **output,
                    KivTickFn tick, void *tick_arg);
