// The run-time support library as a code module would carry it: compiled from the
// embedded bitcode, linked by our linker (with a few callers built from fixtures/callers.c)
// into a DLL, and mapped by our PE loader; guest programs run through its interpreter.
#pragma once

#include <stdint.h>

#include <string>

#include "nx/runtime/module_abi.h"

// Runs a command line; returns its exit status and its output (stdout and stderr) in out.
int rt_shell(const std::string &cmd, std::string *out);
// The folder for this test program's files under the build tree.
std::string rt_dir(const char *name);

// Loaded once per process; null with the reason in *error when it cannot be built.
void *rtlib_dll(std::string *error);
// An exported entry point of the loaded library (null when absent).
void *rtlib_sym(const char *name);

// One guest program run: what it wrote to descriptor 1, how it ended.
struct GuestRun {
    std::string out;
    int status = -1;   // the exit status when it exited
    std::string error; // why it stopped otherwise
};

// Runs a static AArch64 ELF program through kiv_interp (step = 0) or word by word through
// kiv_step (step = 1), over a guest memory image of its loadable segments.
GuestRun rt_run_guest(const std::string &elf, int step);
