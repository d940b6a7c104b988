// A private folder for one test, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <string>

#include "common/filesystem/files.h"

struct TmpDir {
    std::string path;
    TmpDir() {
        char tmpl[] = "/tmp/troq-test-XXXXXX";
        char *p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~TmpDir() {
        if (!path.empty())
            kiv_remove_tree(path.c_str());
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Writes text to a file (creating or truncating it); true on success.
inline bool put_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

inline std::string get_file(const std::string &path) {
    size_t n = 0;
    char *p = kiv_read_file(path.c_str(), &n);
    std::string s = p ? std::string(p, n) : std::string();
    free(p);
    return s;
}
