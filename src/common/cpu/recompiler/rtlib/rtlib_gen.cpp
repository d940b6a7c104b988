// Build step of the run-time support library: writes the interpreter text (the single-step
// routine and the loop) from the instruction table into the file named on the command
// line, through a temporary file so that a failed run leaves no half-written text.
#include <stdio.h>

#include <string>

#include "common/cpu/aarch64/aarch64.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    std::string tmp = std::string(argv[1]) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) {
        perror(tmp.c_str());
        return 1;
    }
    fputs("/* Generated from the AArch64 instruction table; do not edit. */\n", f);
    kiv_a64_interp(f, 1);
    kiv_a64_interp(f, 0);
    if (ferror(f) | fclose(f) || rename(tmp.c_str(), argv[1])) {
        perror(argv[1]);
        remove(tmp.c_str());
        return 1;
    }
    return 0;
}
