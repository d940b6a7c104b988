// What a function writes to a stream, caught as text.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

// Calls fn(FILE *) on a stream in memory and answers everything it wrote.
template <class F>
std::string printed(F fn)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    fn(f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}
