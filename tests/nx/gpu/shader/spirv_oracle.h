// spirv-val and spirv-dis from Debian's spirv-tools as the oracles for builder output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// Runs `tool args FILE` on the module and returns its exit status; the tool's output
// (stdout and stderr) goes to *out.
inline int spv_run_tool(const char *tool, const char *args, const uint32_t *words, size_t n,
                        std::string *out)
{
    char path[] = "/tmp/troq-spv-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        *out = "cannot create a temporary file";
        return -1;
    }
    size_t bytes = n * 4;
    const char *p = reinterpret_cast<const char *>(words);
    while (bytes) {
        ssize_t k = write(fd, p, bytes);
        if (k <= 0)
            break;
        p += k;
        bytes -= static_cast<size_t>(k);
    }
    close(fd);
    std::string cmd = std::string(tool) + " " + args + " " + path + " 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    out->clear();
    int status = -1;
    if (f) {
        char buf[4096];
        size_t k;
        while ((k = fread(buf, 1, sizeof(buf), f)) > 0)
            out->append(buf, k);
        status = pclose(f);
    }
    unlink(path);
    return status;
}

// Empty when spirv-val accepts the module for Vulkan 1.3, else its complaint.
inline std::string spv_validate(const uint32_t *words, size_t n)
{
    std::string out;
    int rc = spv_run_tool("spirv-val", "--target-env vulkan1.3", words, n, &out);
    if (rc == 0)
        return "";
    return out.empty() ? "spirv-val failed" : out;
}

inline std::string spv_disassemble(const uint32_t *words, size_t n)
{
    std::string out;
    spv_run_tool("spirv-dis", "--raw-id --no-color", words, n, &out);
    return out;
}
