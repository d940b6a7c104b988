// Text handed over in a malloc'd block, taken into a std::string.
#pragma once

#include <stdlib.h>

#include <string>

// "<null>" for a null result, so a failure reads plainly in a comparison.
inline std::string take(char *p)
{
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

// The path with links and dots resolved; "<null>" when it does not exist.
inline std::string real(const std::string &p)
{
    return take(realpath(p.c_str(), nullptr));
}
