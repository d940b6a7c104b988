// Private temporary folders for tests, and whole-file reads and writes. Every folder has a
// name of its own (mkdtemp), so the cases of one program, other test programs running in
// parallel and the same tests of other build folders never share or delete each other's files.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/filesystem/files.h"

// A new empty folder, removed with everything in it (links are removed, never followed)
// when this goes out of scope. Its path does not end in '/'.
struct TmpDir {
    std::string path;
    explicit TmpDir(const std::string &prefix = "test")
    {
        std::string templ = testing::TempDir() + "troq-" + prefix + "-XXXXXX";
        if (!mkdtemp(templ.data())) {
            // Going on would write beside other files; nothing sensible is left to test.
            fprintf(stderr, "cannot create a folder like %s\n", templ.c_str());
            abort();
        }
        path = templ;
    }
    ~TmpDir() { kiv_remove_tree(path.c_str()); }
    TmpDir(const TmpDir &) = delete;
    TmpDir &operator=(const TmpDir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// A new empty folder that lasts until the test program ends, for state that outlives the
// case that made it. Its path ends in '/'.
inline std::string lasting_tmp_dir(const std::string &prefix)
{
    static std::list<TmpDir> dirs;
    return dirs.emplace_back(prefix).path + "/";
}

// Writes text to a file (creating or truncating it); true on success.
inline bool put_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// The whole file; empty when it cannot be read.
inline std::string get_file(const std::string &path)
{
    size_t n = 0;
    char *p = kiv_read_file(path.c_str(), &n);
    std::string s = p ? std::string(p, n) : std::string();
    free(p);
    return s;
}

inline std::vector<uint8_t> get_bytes(const std::string &path)
{
    std::string s = get_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}
