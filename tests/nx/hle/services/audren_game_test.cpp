// The program on a game made from our own sources that plays the table of graphs of
// audren_cases.h through "audren:u" under the real audio clock. The game reports, per
// case, the frames its updates landed before and digests of what it read back; the test
// computes each case's output from its own model for those frames and compares. The
// device case is heard: SDL's disk driver writes what the host stream played, which must
// be the model's stereo frames (the silence SDL pads between queued frames aside).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "common/xvfb.h"
#include "nx/hle/services/audren_cases.h"

namespace {

// Single quotes make the shell take spaces and dollar signs literally; the string itself must hold
// no single quote.
std::string q(const std::string &s)
{
    return "'" + s + "'";
}

// A blob that grows as blocks are appended. Callers keep byte offsets, not pointers, because a
// later resize may move the storage.
struct File {
    std::vector<uint8_t> b;
    uint32_t add(const void *p, size_t n)
    {
        // Rounds the end up to 16 bytes, and resize zero-fills the gap: after the 16-byte header,
        // a 5-byte name sits at 16 to 20 and the next block starts at 32.
        size_t at = (b.size() + 15) & ~(size_t)15;
        b.resize(at + n);
        memcpy(b.data() + at, p, n);
        return (uint32_t)at;
    }
    template <class T>
    uint32_t vec(const std::vector<T> &v)
    {
        return add(v.data(), v.size() * sizeof(T));
    }
    // An update: offset, size, relocation table, count.
    void update(uint8_t *rec, const std::vector<uint8_t> &u, const std::vector<uint32_t> &rel)
    {
        // With no relocations both the offset and the count are 0; the game's place() loops count
        // times, so it never reads that offset.
        uint32_t w[4] = {vec(u), (uint32_t)u.size(), rel.empty() ? 0 : vec(rel),
                         (uint32_t)rel.size()};
        memcpy(rec, w, 16);
    }
};

// The file the game plays: header, case records, then everything they point at.
std::vector<uint8_t> case_file(const std::vector<ArCase> &cases)
{
    File f;
    // Room for the header, filled in last, when the table's offset is known. It also keeps offset
    // 0 from being a real block, so 0 can stand for none.
    f.b.resize(16);
    memcpy(f.b.data(), "ARTS", 4);
    std::vector<std::vector<uint8_t>> recs;
    for (const ArCase &c : cases) {
        std::vector<uint8_t> r(128);
        auto w32 = [&](size_t at, uint32_t v) { memcpy(&r[at], &v, 4); };
        w32(0, f.add(c.name.c_str(), c.name.size() + 1));
        w32(4, f.vec(ar_params(c.cfg)));
        w32(8, f.vec(c.image));
        w32(12, (uint32_t)c.image.size());
        f.update(&r[16], c.initial, c.initial_rel);
        f.update(&r[32], c.poll, c.poll_rel);
        std::vector<uint8_t> steps;
        for (const ArStep &s : c.steps) {
            // The 40 bytes start as zeros: frame at 0, update record at 4, bytes sent at 20, new
            // poll record at 24.
            std::vector<uint8_t> e(40);
            memcpy(&e[0], &s.at, 4);
            f.update(&e[4], s.bytes, s.relocs);
            // A send of 0 makes the game send the update's whole size; another value is sent as
            // the size instead.
            memcpy(&e[20], &s.send, 4);
            // Left zero when the step brings no poll: the game tests the size at byte 28 and goes
            // on with the poll it had.
            if (!s.poll.empty())
                f.update(&e[24], s.poll, s.poll_rel);
            steps.insert(steps.end(), e.begin(), e.end());
        }
        w32(48, steps.empty() ? 0 : f.vec(steps));
        w32(52, (uint32_t)c.steps.size());
        w32(56, c.frames);
        w32(60, (uint32_t)c.circ);
        // Bytes the game digests: frames times inputs times samples a frame, two bytes a sample.
        // 100 frames of one 240-sample input make 48000.
        w32(64, c.frames * c.inputs * c.cfg.frame * 2);
        w32(72, (uint32_t)c.aux_send);
        w32(76, (uint32_t)c.aux_ret);
        w32(80, c.aux_len);
        w32(84, c.aux_ch);
        w32(88, c.aux_lat);
        w32(92, (uint32_t)c.capture);
        w32(96, c.capture_len);
        // The status has a 64-byte header, then 16 bytes a pool, with one pool per effect and four
        // per voice. With 2 voices and no effects, voice 0 is at 64 + 128 = 192.
        w32(100, 64 + 16 * (c.cfg.effects + 4 * c.cfg.voices));
        w32(104, ar_status_size(c.cfg));
        w32(108, c.cfg.frame);
        w32(112, c.device);
        recs.push_back(r);
    }
    // The records go last, in one run, because the game finds case i at table + 128 * i; adding
    // them while their blocks were written would have scattered them.
    uint32_t table = (uint32_t)((f.b.size() + 15) & ~(size_t)15);
    f.b.resize(table);
    for (const auto &r : recs)
        f.b.insert(f.b.end(), r.begin(), r.end());
    // The first word is "ARTS" read as a little-endian number, the value the game checks before it
    // plays.
    uint32_t head[3] = {0x53545241, (uint32_t)cases.size(), table};
    memcpy(f.b.data(), head, 12);
    return f.b;
}

// One case's line from the game.
struct Report {
    // Stays false unless the line was parsed up to its last label; a case that failed to open
    // prints "open" instead of "rc" and is not found either.
    bool found = false;
    uint32_t rc = ~0u;
    std::vector<uint32_t> step_rc;
    ArRun run;
    uint64_t played = 0, circ = 0, capture = 0;
    uint32_t consumed = 0;
};

// Reads the line in the order play() prints it, so a change to either needs the same change in the
// other.
Report report(const std::string &out, size_t index)
{
    Report r;
    // The " rc " after the number keeps case 1 from matching the line of case 10.
    std::string head = "[game] audren-game: case " + std::to_string(index) + " rc ";
    size_t at = out.find(head);
    if (at == std::string::npos)
        return r;
    // Cut at the line's end, so the word loops below cannot run on into the next case's line.
    std::istringstream in(out.substr(at + head.size(), out.find('\n', at) - at - head.size()));
    std::string word;
    in >> std::hex >> r.rc >> word;
    if (word != "steps")
        return r;
    while (in >> word && word != "frames") {
        // A step reads as result@frame, the result in hex and the frame in decimal.
        size_t sep = word.find('@');
        r.step_rc.push_back((uint32_t)strtoul(word.substr(0, sep).c_str(), nullptr, 16));
        r.run.at.push_back((uint32_t)strtoul(word.substr(sep + 1).c_str(), nullptr, 10));
    }
    in >> std::dec >> r.run.frames >> word; // "late"
    while (in >> word && word != "played")
        r.run.late.push_back((uint32_t)strtoul(word.c_str(), nullptr, 10));
    in >> r.played >> word >> r.consumed >> word >> std::hex >> r.circ >> word >> r.capture;
    // A failed read leaves word at an earlier label, so this holds only if the fields came in
    // order.
    r.found = word == "capture";
    return r;
}

// Stereo frames of a recording without those that are silent on both sides.
std::vector<int16_t> sounding(const int16_t *s, size_t frames)
{
    std::vector<int16_t> out;
    // A frame goes only if both sides are zero, so left and right stay paired: (0,0) (3,0) (0,-2)
    // gives 3, 0, 0, -2.
    for (size_t i = 0; i < frames; i++)
        if (s[2 * i] || s[2 * i + 1]) {
            out.push_back(s[2 * i]);
            out.push_back(s[2 * i + 1]);
        }
    return out;
}

} // namespace

TEST(AudrenGame, PlaysEveryGraphUnderTheClockAsTheModelSays)
{
    TmpDir root{"audrengame"};
    std::string game = root.path + "/Game", romfs = game + "/Game_data/romfs";
    // A home of its own keeps the run apart from the user's files; the game's data goes under the
    // copied game's romfs.
    kiv_mkdirs((root.path + "/home").c_str());
    kiv_copy_tree(TROQ_AUDREN_GAME, game.c_str());
    kiv_mkdirs(romfs.c_str());
    std::vector<ArCase> cases = arcases::all();
    std::vector<uint8_t> data = case_file(cases);
    ASSERT_TRUE(put_file(romfs + "/audren.bin", std::string(data.begin(), data.end())));

    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << x.error;
    std::string disk = root / "heard.raw";
    // Standard error joins the output so that failures show it, and timeout ends a hung run with a
    // nonzero status, which the exit check below catches.
    std::string cmd =
        "cd " + q(root.path) +
        " && env -u APPDATA -u TROQ_LANGUAGE HOME=" + q(root.path + "/home") +
        " XDG_DATA_HOME=" + q(root.path + "/home") + " DISPLAY=" + x.display +
        " XDG_RUNTIME_DIR=" + q(x.runtime.path) + " VK_ICD_FILENAMES=" + LAVAPIPE_ICD +
        " SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + q(disk) +
        " CI=true timeout 120 '" TROQ_PROGRAM "' --game=" + q(game) + " 2>&1 </dev/null";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[4096];
    size_t n;
    // Read to the end before pclose, since a program blocked on a full pipe would not exit.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    // The size shows that the game read the whole file; without it the reports below would mean
    // nothing.
    ASSERT_NE(out.find("[game] audren-game: data " + std::to_string(data.size()) + " bytes\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[game] audren-game: device 1 AudioTvOutput, 2 channels\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[game] audren-game: done\n"), std::string::npos) << out;

    const ArCase *device = nullptr;
    ArRun device_run;
    for (size_t i = 0; i < cases.size(); i++) {
        const ArCase &c = cases[i];
        SCOPED_TRACE(c.name);
        Report r = report(out, i);
        ASSERT_TRUE(r.found) << out;
        EXPECT_EQ(r.rc, 0u);
        // An assertion, as the loop indexes both lists. The game sends at most 8 steps, so a
        // longer case stops here.
        ASSERT_EQ(r.step_rc.size(), c.steps.size());
        for (size_t k = 0; k < c.steps.size(); k++)
            EXPECT_EQ(r.step_rc[k], c.steps[k].rc) << "step " << k;
        // The game leaves its loop at the first update that lands at or past c.frames. A run far
        // beyond that could overwrite the start of the ring, which the digest covers.
        EXPECT_GE(r.run.frames, c.frames);
        EXPECT_LT(r.run.frames, c.frames + 16) << "the circular buffer did not wrap";
        // A digest can only show equality, so cases with a tolerance are left to the in-process
        // test, which compares samples.
        if (c.tolerance == 0) {
            // The model is run for the frames the updates really landed before, which differ from
            // run to run under the real clock.
            std::vector<int16_t> want = c.expect(r.run);
            EXPECT_EQ(r.circ, ar_fnv(want.data(), want.size() * 2))
                << "the circular-buffer sink's frames differ from the model's (the in-process "
                   "graph test names the samples)";
        }
        if (c.expect_capture) {
            // The game hashes the ring's samples and then carries the hash on over 16 bytes of its
            // header, so the model's words must come in that order.
            std::vector<int32_t> ring = c.expect_capture(r.run);
            EXPECT_EQ(r.capture, ar_fnv(ring.data(), ring.size() * 4));
        }
        // A negative value means that the case does not check this field.
        if (c.consumed >= 0) {
            EXPECT_EQ(r.consumed, (uint32_t)c.consumed);
        }
        if (c.played >= 0) {
            EXPECT_EQ(r.played, (uint64_t)c.played);
        }
        if (!r.run.late.empty()) // the model hears those frames silent, as the renderer did
            printf("%s: %zu aux frames were written back late\n", c.name.c_str(),
                   r.run.late.size());
        if (c.device) {
            device = &c;
            device_run = r.run;
        }
    }

    // What the sound card got: the device case's frames, silence aside.
    ASSERT_TRUE(device);
    // The program has exited by now, so the recording is complete: 16-bit stereo, 4 bytes a frame.
    std::string heard = get_file(disk);
    std::vector<int16_t> want = device->expect_stereo(device_run);
    std::vector<int16_t> h = sounding((const int16_t *)heard.data(), heard.size() / 4),
                         w = sounding(want.data(), want.size() / 2);
    // Two values a frame, so more than 3400 of the 3500 frames must sound; two empty recordings
    // would otherwise compare equal.
    EXPECT_GT(w.size(), 2u * 3400) << "both phases, 2000 and 1500 frames";
    ASSERT_EQ(h.size(), w.size()) << "frames heard that are not silent";
    for (size_t i = 0; i < w.size(); i++)
        ASSERT_EQ(h[i], w[i]) << "sample " << i << " of the heard frames";
}
