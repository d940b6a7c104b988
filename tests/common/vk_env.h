// The one harness of the window and Vulkan tests: lavapipe as the device, the Khronos
// validation layer on (KIV_VK_VALIDATION), SDL's audio on its dummy driver, optionally a
// private Xvfb display, and the log of the run in a file of the test's own, so every
// validation message the renderer logs (from any thread) can fail the test.
//
// In-process tests make one VkEnv before starting the front end; tests that run the program
// take its environment lines and read the program's own log with validation_lines.
#pragma once

#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/lavapipe.h"
#include "common/tmp_dir.h"
#include "common/utilities/log.h"
#include "common/xvfb.h"

// The log lines of validation messages ("vulkan validation ERROR/WARNING ...").
inline std::vector<std::string> validation_lines(const std::string &log)
{
    std::vector<std::string> found;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.find("vulkan validation ") != std::string::npos)
            found.push_back(line);
    return found;
}

struct VkEnv {
    std::unique_ptr<Xvfb> x; // set when a display was asked for
    TmpDir dir{"vk"};
    std::string log_path = dir / "test.log";

    // window: start a private display and point this process at it; otherwise the process
    // has no display at all.
    explicit VkEnv(bool window)
    {
        if (window) {
            x = std::make_unique<Xvfb>();
            x->export_env();
        } else {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
        }
        use_lavapipe();
        setenv("KIV_VK_VALIDATION", "1", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        log_set_file(log_path.c_str());
    }

    // "" when the display came up (or none was asked for), else why not.
    std::string error() const { return x ? x->error : ""; }

    std::string log() const { return get_file(log_path); }
    std::vector<std::string> validation() const { return validation_lines(log()); }

    // The variables a program started by the test needs to run the same way.
    std::vector<std::string> env_lines() const
    {
        std::vector<std::string> e =
            x ? x->env_lines()
              : std::vector<std::string>{std::string("VK_ICD_FILENAMES=") + LAVAPIPE_ICD};
        e.push_back("KIV_VK_VALIDATION=1");
        e.push_back("SDL_AUDIODRIVER=dummy");
        return e;
    }
};

// Fails the test with every validation message in the log.
#define EXPECT_NO_VALIDATION(env)                                                                  \
    do {                                                                                           \
        std::vector<std::string> v_ = (env).validation();                                          \
        std::string all_;                                                                          \
        for (const std::string &l_ : v_)                                                           \
            all_ += l_ + "\n";                                                                     \
        EXPECT_TRUE(v_.empty()) << all_;                                                           \
    } while (0)
