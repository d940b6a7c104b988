// The program on a game made from our own sources that drives the GPU driver service over
// IPC: every device file opens, the game's table of control codes gets the replies it
// expects byte for byte, a syncpoint event wakes it, a command list of its own releases a
// semaphore and reaches its fence on the GPU worker, and the requests the service refuses
// leave their log lines while the game runs on to its end.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "common/tmp_dir.h"

namespace {

struct GameRun {
    int status;
    std::string out;
};

GameRun run_game()
{
    TmpDir root("nvdrv-game");
    kiv_mkdirs((root.path + "/home").c_str());
    kiv_copy_tree(TROQ_NVDRV_GAME, (root.path + "/Game").c_str());
    std::string cmd = "cd '" + root.path + "' && env -u APPDATA HOME='" + root.path +
                      "/home' XDG_DATA_HOME='" + root.path + "/home' CI=true timeout 30 '" +
                      TROQ_PROGRAM "' --game='" + root.path + "/Game' -H 2>&1 </dev/null";
    GameRun r{-1, {}};
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

} // namespace

TEST(NvdrvGame, ControlCodesAnswerTheGameAsItExpects)
{
    GameRun r = run_game();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[game] nvdrv-game: 40 steps, 0 wrong\n"), std::string::npos) << r.out;
    // The first GPU progress the game sees: its command list ran on the GPU worker.
    EXPECT_NE(r.out.find("[game] nvdrv-game: gpu fence 14:c submitted 0, waited 0 in time, "
                         "semaphore 1234\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("short of the"), std::string::npos) << "every fence was kept\n" << r.out;
    for (const char *line : {
             "nvdrv: open /dev/nvhost-ctrl-gpux -> 8\n",
             "nvdrv: remap of handle 1, 40000 bytes at gpu 1fffffffe0000, refused\n",
             "as map: handle 1 offset 0 size 2000 at fffffff000 (flags 1) refused\n",
             "as alloc_space: 4294967295 pages of 20000 at 0 (flags 0) refused\n",
             "ctrl ioctl c0080014: syncpoint 300, past the 256 there are\n",
             "ctrl ioctl c0040077 not handled\n",
             "gpu: a GPFIFO submission of 16 bytes is shorter than its 24-byte header, refused\n",
             "nvdrv: ioctl c0080014 on descriptor 200, which is not open\n",
             "nvdrv: ioctl c0041201 to unknown device\n",
             "The game exited (code 0)\n",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "\n" << r.out;
}
