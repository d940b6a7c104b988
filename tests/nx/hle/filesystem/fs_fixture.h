// A game folder in a private temporary folder, indexed by the filesystem service as at
// start-up, and the service state reset between cases.
#pragma once

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <string>

#include "common/tmp_dir.h"
#include "nx/hle/filesystem/fs_internal.h"
#include "nx/runtime/runtime.h"

inline void fs_reset()
{
    romfs_free();
    if (fsp.rraw)
        fclose(fsp.rraw);
    fs_tree_destroy(&fsp.tree);
    fs_tree_destroy(&fsp.mods);
    memset(&fsp, 0, sizeof fsp);
}

// game/ holds Game_data/ (the data folder) and mods/.
struct GameDir {
    TmpDir dir{"fsgame"};
    std::string game = dir.path + "/";
    std::string data = game + "Game_data";

    GameDir() { mkdir(data.c_str(), 0755); }
    ~GameDir() { fs_reset(); }
    std::string at(const std::string &rel) const { return data + "/" + rel; }
    void mkdirs(const std::string &rel) const { kiv_mkdirs(at(rel).c_str()); }
    void put(const std::string &rel, const std::string &text) const
    {
        std::string p = at(rel);
        char *parent = kiv_dirname(p.c_str());
        kiv_mkdirs(parent);
        free(parent);
        ASSERT_TRUE(put_file(p, text)) << p;
    }
    // Indexes the data folder as the runtime's start-up does.
    void start(uint64_t title_id = 0x0100AAAA00000000ull)
    {
        fs_reset();
        snprintf(g_exedir, sizeof g_exedir, "%s", game.c_str());
        snprintf(g_datadir, sizeof g_datadir, "%s/", data.c_str());
        g_title_id = title_id;
        fs_init();
        romfs_fill_empty(fsp.emptyrom);
    }
};
