// Test fixtures for the program reader: guest executables built from our own sources
// (fixtures/) with clang and lld, packed into NSO/NRO/NPDM by nxpack, in a private
// temporary folder per test process; and a runner for the tools that serve as oracles.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/le_bytes.h"
#include "common/tmp_dir.h"

extern char **environ;

namespace fx {

typedef std::vector<uint8_t> Bytes;

// One folder for the whole process, removed when it ends.
inline const std::string &tmpdir()
{
    static const TmpDir dir("loader");
    return dir.path;
}

inline std::string path(const std::string &name)
{
    return tmpdir() + "/" + name;
}

// Runs argv (no shell) and answers its exit status; stdout and stderr go to *out.
inline int run(const std::vector<std::string> &args, std::string *out = nullptr)
{
    std::string log = path("run.log");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return 127;
    int status = 0;
    waitpid(pid, &status, 0);
    if (out)
        *out = get_file(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline void write(const std::string &p, const Bytes &b)
{
    FILE *f = fopen(p.c_str(), "wb");
    ASSERT_TRUE(f) << p;
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
}

inline std::string src(const char *name)
{
    return std::string(TROQ_SOURCE_DIR) + "/tests/nx/loader/fixtures/" + name;
}

// The test program linked as a position-independent executable. `variant` names a set of
// build options: "" and "-gnuhash" (GNU hash table only) are AArch64; "-arm32" is 32-bit
// Thumb code with an ARM-state start, without unwind tables. Each is built once per process.
inline std::string elf(const std::string &variant = "")
{
    static std::map<std::string, std::string> built;
    auto it = built.find(variant);
    if (it != built.end())
        return it->second;
    std::string out;
    const std::string cc = TROQ_CLANG, ld = TROQ_LLD;
    const bool arm32 = variant == "-arm32";
    const std::string tag = arm32 ? ".a32" : ".a64";
    std::vector<std::string> cflags = {"-fPIC", "-O1", "-ffreestanding", "-fno-builtin", "-c"};
    if (arm32)
        cflags.insert(cflags.end(), {"--target=armv7a-none-eabi", "-mthumb", "-fno-unwind-tables",
                                     "-fno-asynchronous-unwind-tables"});
    else
        cflags.insert(cflags.end(), {"--target=aarch64-none-elf", "-funwind-tables"});
    auto compile = [&](const char *source) {
        std::string obj = path(std::string(source) + tag + ".o");
        std::vector<std::string> a = {cc};
        a.insert(a.end(), cflags.begin(), cflags.end());
        a.insert(a.end(), {src(source), "-o", obj});
        EXPECT_EQ(run(a, &out), 0) << out;
        return obj;
    };
    std::string crt0 = compile(arm32 ? "crt0_arm.S" : "crt0.S"), prog = compile("prog.c");
    std::string imports = compile("imports.c"), lib = path("libimports" + tag + ".so");
    EXPECT_EQ(run({ld, "-shared", "-soname", "libimports.so", imports, "-o", lib}, &out), 0) << out;
    std::string name = path("prog" + variant + ".elf");
    std::vector<std::string> a = {ld,
                                  "-pie",
                                  "--export-dynamic",
                                  "-z",
                                  "pack-relative-relocs",
                                  "--eh-frame-hdr",
                                  "--build-id=sha1",
                                  "-T",
                                  src("prog.ld")};
    if (variant == "-gnuhash")
        a.push_back("--hash-style=gnu");
    a.insert(a.end(), {crt0, prog, lib, "-o", name});
    EXPECT_EQ(run(a, &out), 0) << out;
    built[variant] = name;
    return name;
}

// nxpack KIND IN OUT [options...]; answers OUT.
inline std::string pack(const std::string &kind, const std::string &in, const std::string &out,
                        const std::vector<std::string> &opts = {})
{
    std::vector<std::string> a = {NXPACK_PATH, kind};
    if (!in.empty())
        a.push_back(in);
    a.push_back(out);
    a.insert(a.end(), opts.begin(), opts.end());
    std::string log;
    EXPECT_EQ(run(a, &log), 0) << log;
    return out;
}

inline void mkdir_p(const std::string &p)
{
    std::string cur;
    for (size_t i = 0; i <= p.size(); i++) {
        if (i == p.size() || (p[i] == '/' && i)) {
            mkdir(cur.c_str(), 0700);
        }
        if (i < p.size())
            cur += p[i];
    }
}

} // namespace fx
