// The dump pipeline with stand-in stages: the program's own path is a script that records
// the arguments and folder it was started with and then behaves as the case asks (finish,
// fail, interrupt us, die by a signal), and the prepared game's "Game.exe" is the same
// script. Checked: which stages run, with which argument vectors, the statuses that come
// back, and that an interrupted stage's whole process group is ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/filesystem/files.h"
#include "common/tmp_dir.h"
#include "nx/runtime/driver/driver.h"

namespace {

// The interrupt case writes the sleeping child's pid before it signals $PPID, the process that
// started the script, so the pid can be read once the stage is over; wait then keeps the script
// alive until it is ended from outside. The marker is written only by a recompile stage that gets
// to the end, and printf '%s' adds no newline, so the file equals the stamp exactly.
const char k_fake[] = R"SH(#!/bin/sh
# Records "[name] cwd" and each argument in <>, then acts by FAKE_MODE (game: FAKE_GAME).
name=$(basename "$0")
{ echo "[$name] $(pwd)"; for a in "$@"; do printf '<%s>\n' "$a"; done; } >> "$FAKE_LOG"
mode=$FAKE_MODE
[ "$name" = Game.exe ] && mode=$FAKE_GAME
case "$mode" in
  fail) exit 3 ;;
  interrupt)
    sleep 30 &
    echo $! > "$FAKE_DIR/grandchild"
    kill -INT $PPID
    wait
    exit 0 ;;
  signal) kill -KILL $$ ;;
  status5) exit 5 ;;
esac
[ -n "$FAKE_MARKER" ] && [ "$name" != Game.exe ] && printf '%s' "$FAKE_STAMP" > "$FAKE_MARKER"
exit 0
)SH";

// A prepared game named Game in a temporary root, with the script standing in for both the
// recompiler and the game. Each instance points the FAKE_ variables at its own folder, so two must
// not be in use at once.
struct Pipeline {
    // Members are initialised in the order they are declared, and the paths below are built from
    // root, so it has to stay first.
    TmpDir root{"pipeline"};
    std::string fake = root / "troq-fake";
    std::string game = root / "games/Game";
    std::string log = root / "log";
    std::string stamp;

    Pipeline()
    {
        // The text a marker must hold to count as current. It is copied so that the returned
        // buffer can be freed at once.
        char *s = kiv_game_stamp();
        stamp = s;
        free(s);
        EXPECT_TRUE(put_file(fake, k_fake));
        EXPECT_EQ(chmod(fake.c_str(), 0755), 0);
        EXPECT_EQ(kiv_mkdirs((game + "/Game_data/exefs").c_str()), 0);
        EXPECT_TRUE(put_file(game + "/Game_data/exefs/main", "not read"));
        EXPECT_TRUE(put_file(game + "/Game_code.dll", "module"));
        EXPECT_EQ(kiv_copy_file(fake.c_str(), (game + "/Game.exe").c_str()), 0);
        // Set explicitly, so the test doesn't depend on the copy keeping the mode bits.
        EXPECT_EQ(chmod((game + "/Game.exe").c_str(), 0755), 0);
        // The script is steered through the environment because its arguments are what is being
        // recorded.
        setenv("FAKE_LOG", log.c_str(), 1);
        setenv("FAKE_DIR", root.path.c_str(), 1);
        setenv("FAKE_STAMP", stamp.c_str(), 1);
        setenv("FAKE_MARKER", (game + "/Game.abi").c_str(), 1);
    }

    // play_dump on the prepared game; its standard error in *err.
    int play(const char *mode, const char *game_mode, int flags, std::vector<const char *> settings,
             std::vector<const char *> args, std::string *err)
    {
        setenv("FAKE_MODE", mode, 1);
        setenv("FAKE_GAME", game_mode, 1);
        std::string build = root / "build";
        // The first two paths come back as --repo and --build-dir in recompile_record, and the
        // third is the program started for the recompile stage.
        KivPaths paths{root.path.c_str(), build.c_str(), fake.c_str(), nullptr};
        std::string err_path = root / "stderr";
        // Text still buffered has to go to the real standard error before the descriptor is
        // switched, and the flush after the call sends the pipeline's own text to the file.
        fflush(stderr);
        // Redirects descriptor 2 itself and not just the stream, so output from child processes is
        // caught as well. The saved copy is what restores it afterwards.
        int saved = dup(2);
        int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
        int rc = play_dump(game.c_str(), &paths, flags, nullptr, nullptr, nullptr, settings.size(),
                           settings.data(), args.size(), args.data());
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        *err = get_file(err_path);
        return rc;
    }
};

// The log entry expected from a recompile stage: started in the test's own working folder, with
// the data folder and the game's name after "--".
std::string recompile_record(const Pipeline &p)
{
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        cwd[0] = 0;
    return "[troq-fake] " + std::string(cwd) + "\n<--repo>\n<" + p.root.path +
           ">\n<--build-dir>\n<" + p.root.path + "/build>\n<-r>\n<--outdir>\n<" + p.root.path +
           "/games>\n<-->\n<" + p.game + "/Game_data>\n<Game>\n";
}

TEST(Pipeline, AMatchingMarkerRunsTheGameAtOnce)
{
    Pipeline p;
    ASSERT_TRUE(put_file(p.game + "/Game.abi", p.stamp));
    std::string err;
    int rc = p.play("ok", "status5", KIV_HEADLESS | KIV_WINDOWED, {"--frames=3"},
                    {"a b\\", "", "--x"}, &err);
    // The game's own status is the pipeline's; the game runs in its folder, arguments intact.
    EXPECT_EQ(rc, 5);
    // Comparing the whole log also proves that no recompile stage ran. The two flags become -H and
    // --fullscreen=0, settings follow, and the game's arguments come after "--", with the empty
    // one still there as <>.
    EXPECT_EQ(get_file(p.log),
              "[Game.exe] " + p.game +
                  "\n<-H>\n<--fullscreen=0>\n<--frames=3>\n<-->\n<a b\\>\n<>\n<--x>\n");
    EXPECT_NE(err.find("TROQRecomp: Game failed (exit status 5). You can run the same command "
                       "again.\n"),
              std::string::npos)
        << err;
}

TEST(Pipeline, StagesAndTheirOutcomes)
{
    struct Case {
        const char *name;
        const char *marker; // before the run; null: none
        const char *mode;   // of the recompile stage
        int status;
        bool recompiled, played;
        const char *err; // expected on standard error, "" for nothing
    };
    // A stage's exit status is passed on as it is. Death by a signal gives 128 plus its number,
    // 137 for SIGKILL, and an interruption gives 130.
    const Case cases[] = {
        {"old marker forces a recompile", "7\nsomething else\n", "ok", 0, true, true, ""},
        {"no marker forces a recompile", nullptr, "ok", 0, true, true, ""},
        {"failing stage", "7\nold\n", "fail", 3, true, false,
         "TROQRecomp: Recompilation failed (exit status 3). You can run the same command "
         "again.\n"},
        {"stage killed by a signal", nullptr, "signal", 128 + SIGKILL, true, false,
         "TROQRecomp: Recompilation failed (ended by signal 9"},
        {"interrupted stage", nullptr, "interrupt", 130, true, false,
         "TROQRecomp: Recompilation interrupted. You can run the same command again.\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Built anew for each row, because the script appends to its log and a successful row
        // leaves a current marker.
        Pipeline p;
        if (k.marker) {
            ASSERT_TRUE(put_file(p.game + "/Game.abi", k.marker));
        }
        std::string err;
        int rc = p.play(k.mode, "ok", KIV_HEADLESS, {}, {}, &err);
        EXPECT_EQ(rc, k.status) << err;
        std::string log = get_file(p.log);
        // Compares two truth values: the log must begin with the recompile record exactly when the
        // row says so, which also puts that stage before the game.
        EXPECT_EQ(log.rfind(recompile_record(p), 0) == 0, k.recompiled) << log;
        EXPECT_EQ(log.find("[Game.exe]") != std::string::npos, k.played) << log;
        EXPECT_NE(err.find(k.err), std::string::npos) << err;
        // After a failure the old marker may remain or be gone, but it must not match, or the next
        // run would start the game without recompiling.
        if (k.status == 0)
            EXPECT_EQ(get_file(p.game + "/Game.abi"), p.stamp);
        else
            EXPECT_NE(get_file(p.game + "/Game.abi"), p.stamp);
        if (strcmp(k.mode, "interrupt") == 0) {
            // The stage's whole process group is gone, the grandchild it left included.
            pid_t g = (pid_t)atoi(get_file(p.root / "grandchild").c_str());
            // atoi gives 0 for a missing or empty pid file, and the loop below would then take the
            // absent process for a finished one.
            ASSERT_GT(g, 0);
            // A killed process takes a moment to finish dying; give it a deadline.
            std::string stat;
            bool gone = false;
            // 500 waits of 10 ms make 5 seconds, well short of the script's sleep 30, so a
            // grandchild that was not killed is still running at the deadline and fails the test.
            for (int i = 0; i < 500 && !gone; i++) {
                stat = get_file("/proc/" + std::to_string(g) + "/stat");
                // The process name in parentheses may itself contain ")", so the last one is used;
                // the state letter stands two characters after it. Z is a process that is dead but
                // not yet reaped, which counts as gone.
                size_t close_paren = stat.rfind(')');
                gone = stat.empty() ||
                       (close_paren != std::string::npos && stat[close_paren + 2] == 'Z');
                if (!gone)
                    usleep(10000);
            }
            EXPECT_TRUE(gone) << stat;
        }
    }
}

TEST(Pipeline, APreparedGameRefusesExtractionFolders)
{
    Pipeline p;
    KivPaths paths{p.root.path.c_str(), p.root.path.c_str(), p.fake.c_str(), nullptr};
    EXPECT_EQ(play_dump(p.game.c_str(), &paths, 0, nullptr, "x", nullptr, 0, nullptr, 0, nullptr),
              1);
    // The script logs every start, so a missing log means the refusal came before any stage.
    EXPECT_FALSE(kiv_path_exists(p.log.c_str()));
}

TEST(Pipeline, PreparedGameIsTheFolderOrItsExecutable)
{
    Pipeline p;
    struct Case {
        std::string input;
        bool prepared;
    };
    // This file does exist, so its row shows that an executable must also carry the folder's name.
    ASSERT_TRUE(put_file(p.game + "/Other.exe", ""));
    // The three accepted spellings must all give the same folder, without the trailing slash.
    const Case cases[] = {
        {p.game, true},
        {p.game + "/", true},
        {p.game + "/Game.exe", true},
        {p.game + "/Game.EXE", false}, // no such file here: names are case-sensitive
        {p.game + "/Other.exe", false},
        {p.root / "games", false},
        {p.root / "missing", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.input);
        // Null at the start, so the frees below are harmless for rows that set neither.
        char *folder = nullptr, *name = nullptr;
        EXPECT_EQ(prepared_game(k.input.c_str(), &folder, &name), k.prepared ? 1 : 0);
        if (k.prepared) {
            EXPECT_EQ(std::string(folder), p.game);
            EXPECT_STREQ(name, "Game");
        }
        free(folder);
        free(name);
    }
}

TEST(Stage, ArgumentsReachTheChildUnchangedAndAMissingProgramFails)
{
    TmpDir root("stage");
    std::string out = root / "args";
    std::string script = root / "echo.sh";
    ASSERT_TRUE(put_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done > \"" +
                                     out + "\"\n"));
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    // Arguments that a shell would alter: $HOME and * would be expanded and the empty one lost.
    // The trailing backslash and the quotes would suffer from careless quoting.
    const char *argv[] = {script.c_str(), "C:\\dir\\", "say \"hi\"", "", "$HOME", "*", nullptr};
    EXPECT_EQ(kiv_run_stage(argv, nullptr, "Echo"), 0);
    EXPECT_EQ(get_file(out), "<C:\\dir\\><say \"hi\"><><$HOME><*>");
    const char *missing[] = {"/nonexistent/program", nullptr};
    EXPECT_EQ(kiv_run_stage(missing, nullptr, "Missing"), 1);
}

} // namespace
