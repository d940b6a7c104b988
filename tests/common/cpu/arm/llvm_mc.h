// llvm-mc as the oracle for "is this a valid instruction, and which one": a batch of
// encodings, each in an atomic block of its own, disassembled by a few llvm-mc processes at
// once. Every answer says whether llvm-mc rejects the encoding, decodes it with a warning
// that it may be UNPREDICTABLE (a soft failure), or decodes it plainly, and carries the
// mnemonic and operand text.
//
// llvm-mc keeps its IT state from one block to the next, so Thumb batches that must not
// see it put four NOPs after every IT encoding (their answers are ignored by the callers).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/tmp_dir.h"

extern char **environ;

namespace mc {

enum Status { INVALID, SOFT, VALID };

struct Answer {
    Status status = INVALID;
    std::string mnemonic; // lower case, as printed ("addeq", "vld1.8", "ldr.w")
    std::string operands; // as printed, trimmed
    std::string encoding; // set when llvm-mc read the block as more than one instruction
};

// The little-endian bytes of a 32-bit A32 word, or of one or two Thumb halfwords.
inline std::vector<uint8_t> a32_bytes(uint32_t w)
{
    return {(uint8_t)w, (uint8_t)(w >> 8), (uint8_t)(w >> 16), (uint8_t)(w >> 24)};
}
inline std::vector<uint8_t> thumb_bytes(uint32_t hw1, uint32_t hw2, bool wide)
{
    std::vector<uint8_t> b = {(uint8_t)hw1, (uint8_t)(hw1 >> 8)};
    if (wide) {
        b.push_back((uint8_t)hw2);
        b.push_back((uint8_t)(hw2 >> 8));
    }
    return b;
}

// Runs argv with stdin, stdout and stderr redirected; the exit status, or -1 when it had
// not ended after deadline_s seconds (it is killed then).
inline int run_with_deadline(const std::vector<std::string> &argv, const std::string &out,
                             const std::string &err, int deadline_s)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -2;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > deadline_s) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
}

inline std::string slurp(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

inline std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// One chunk: writes the blocks, runs llvm-mc, fills answers[first, first + count).
inline void run_chunk(const std::string &dir, int index, const std::string &triple,
                      const std::string &mattr, const std::vector<std::vector<uint8_t>> &items,
                      size_t first, size_t count, std::vector<Answer> &answers, std::string &fault)
{
    const std::string in = dir + "/in" + std::to_string(index) + ".txt";
    const std::string out = dir + "/out" + std::to_string(index) + ".txt";
    const std::string err = dir + "/err" + std::to_string(index) + ".txt";
    {
        std::string text;
        text.reserve(count * 22);
        char buf[8];
        for (size_t i = first; i < first + count; i++) {
            text += '[';
            for (size_t k = 0; k < items[i].size(); k++) {
                snprintf(buf, sizeof buf, k ? " 0x%02x" : "0x%02x", items[i][k]);
                text += buf;
            }
            text += "]\n";
        }
        if (!put_file(in, text)) {
            fault = "cannot write " + in;
            return;
        }
    }
    std::vector<std::string> argv = {TROQ_LLVM_MC, "--disassemble", "--show-encoding",
                                     "--triple=" + triple};
    if (!mattr.empty())
        argv.push_back("-mattr=" + mattr);
    argv.push_back(in);
    int rc = run_with_deadline(argv, out, err, 120);
    if (rc < 0 || rc > 1) { // 1: some encodings were invalid
        fault = "llvm-mc failed (" + std::to_string(rc) + ") on " + in;
        return;
    }
    // Warnings name the line of the block: "FILE:LINE:COL: warning: ...".
    std::vector<Status> status(count, VALID);
    const std::string e = slurp(err);
    for (size_t p = 0; p < e.size();) {
        size_t nl = e.find('\n', p);
        if (nl == std::string::npos)
            nl = e.size();
        const std::string line = e.substr(p, nl - p);
        p = nl + 1;
        if (line.compare(0, in.size(), in) != 0 || line.size() <= in.size() + 1)
            continue;
        const size_t at = strtoul(line.c_str() + in.size() + 1, nullptr, 10);
        if (at < 1 || at > count) {
            fault = "llvm-mc named line " + std::to_string(at) + ": " + line;
            return;
        }
        if (line.find("invalid instruction encoding") != std::string::npos)
            status[at - 1] = INVALID;
        else if (line.find("potentially undefined") != std::string::npos)
            status[at - 1] = SOFT;
        else if (line.find("error:") != std::string::npos) {
            fault = "llvm-mc: " + line;
            return;
        }
    }
    const std::string o = slurp(out);
    size_t p = 0;
    auto next_line = [&](std::string &line) {
        while (p < o.size()) {
            size_t nl = o.find('\n', p);
            if (nl == std::string::npos)
                nl = o.size();
            line = o.substr(p, nl - p);
            p = nl + 1;
            if (line.find("@ encoding:") != std::string::npos)
                return true;
        }
        return false;
    };
    for (size_t k = 0; k < count; k++) {
        Answer &a = answers[first + k];
        a.status = status[k];
        if (a.status == INVALID)
            continue;
        std::string line;
        if (!next_line(line)) {
            fault = "llvm-mc printed fewer instructions than it accepted (" + in + ")";
            return;
        }
        const size_t enc = line.find("@ encoding:");
        std::string text = trim(line.substr(0, enc));
        const size_t sp = text.find_first_of(" \t");
        a.mnemonic = text.substr(0, sp);
        a.operands = sp == std::string::npos ? "" : trim(text.substr(sp));
        // llvm-mc prints the encoding of what it decoded (with fixed bits as the
        // architecture sets them), so only its length tells whether the block held one
        // instruction by llvm-mc's reading.
        auto length = [](const std::string &enc) { return (enc.size() + 1) / 5; };
        const std::string got = trim(line.substr(enc + 11));
        size_t have = length(got);
        if (have != items[first + k].size()) {
            a.encoding = got;
            while (have < items[first + k].size() && next_line(line)) {
                const std::string more = trim(line.substr(line.find("@ encoding:") + 11));
                a.encoding += " " + more;
                have += length(more);
            }
        }
    }
}

// Disassembles every item (in blocks of its own) with llvm-mc for the triple and features,
// in a few processes at once unless one stream is asked for (llvm-mc's IT state must then
// run through the whole batch).
inline std::vector<Answer> disassemble(const std::string &triple, const std::string &mattr,
                                       const std::vector<std::vector<uint8_t>> &items,
                                       bool one_stream = false)
{
    std::vector<Answer> answers(items.size());
    TmpDir dir("llvm-mc");
    const unsigned chunks = one_stream || items.size() < 4096 ? 1 : 4;
    std::vector<std::string> faults(chunks);
    std::vector<std::thread> threads;
    const size_t per = (items.size() + chunks - 1) / chunks;
    for (unsigned c = 0; c < chunks; c++) {
        const size_t first = c * per;
        const size_t count = first >= items.size() ? 0 : std::min(per, items.size() - first);
        threads.emplace_back([&, c, first, count] {
            if (count)
                run_chunk(dir.path, (int)c, triple, mattr, items, first, count, answers, faults[c]);
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (const std::string &f : faults)
        EXPECT_EQ(f, "");
    return answers;
}

// The mnemonic without the condition suffix that llvm-mc appends for condition cond
// (0-13), and without a ".w"/".n" width qualifier; the data types after the first '.' are
// kept in *types (empty when there are none).
inline std::string base_mnemonic(const std::string &mnemonic, unsigned cond, std::string *types)
{
    static const char *const k_cond[14] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs",
                                           "vc", "hi", "ls", "ge", "lt", "gt", "le"};
    std::string base = mnemonic, rest;
    const size_t dot = base.find('.');
    if (dot != std::string::npos) {
        rest = base.substr(dot + 1);
        base = base.substr(0, dot);
    }
    if (rest == "w" || rest == "n")
        rest.clear();
    else if (rest.size() > 2 && (rest.compare(rest.size() - 2, 2, ".w") == 0))
        rest.resize(rest.size() - 2);
    if (cond < 14) {
        const size_t n = strlen(k_cond[cond]);
        if (base.size() > n && base.compare(base.size() - n, n, k_cond[cond]) == 0)
            base.resize(base.size() - n);
    }
    if (types)
        *types = rest;
    return base;
}

} // namespace mc
