// Start-up time of the window and renderer (scripts/bench-vk-start.sh): a fresh process
// from its start to the first swapchain image it acquires through the front end's own
// start-up (SDL video, the window, instance, surface, device, swapchain), beside a fresh
// process that only creates a bare instance and device of the same lavapipe device. Both
// run several times on a private Xvfb display, alternating; the best and median times and
// their ratio are printed.
//
// Without arguments this is the driver; "front T0" and "bare T0" are the measured children,
// T0 the monotonic time in nanoseconds just before the driver started them.
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/xvfb.h"
#include "nx/gpu/vk/vk.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/runtime.h"

static uint64_t now_ns(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

static int front(uint64_t t0)
{
    g_opt_headless = 0;
    video_init("start-up bench");
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence;
    uint32_t index;
    if (!g_vk.swapchain || vkCreateFence(g_vk.dev, &fi, nullptr, &fence) != VK_SUCCESS ||
        vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, UINT64_MAX, VK_NULL_HANDLE, fence, &index) <
            0 ||
        vkWaitForFences(g_vk.dev, 1, &fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS)
        return 1;
    printf("%llu\n", (unsigned long long)(now_ns() - t0));
    return 0;
}

static int bare(uint64_t t0)
{
    if (volkInitialize() != VK_SUCCESS)
        return 1;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    VkInstance inst;
    if (vkCreateInstance(&ici, nullptr, &inst) != VK_SUCCESS)
        return 1;
    volkLoadInstance(inst);
    uint32_t n = 1;
    VkPhysicalDevice phys;
    if (vkEnumeratePhysicalDevices(inst, &n, &phys) < 0 || n == 0)
        return 1;
    float prio = 1.0f;
    VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qi.queueCount = 1;
    qi.pQueuePriorities = &prio;
    VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    VkDevice dev;
    if (vkCreateDevice(phys, &di, nullptr, &dev) != VK_SUCCESS)
        return 1;
    printf("%llu\n", (unsigned long long)(now_ns() - t0));
    return 0;
}

// Runs this program as a child in `mode`; its time in nanoseconds, or 0 after a failure.
static uint64_t measure(const char *self, const char *mode)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string t0 = std::to_string(now_ns());
    char *argv[] = {(char *)self, (char *)mode, t0.data(), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, self, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string out;
    char buf[64];
    ssize_t k;
    while (rc == 0 && (k = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)k);
    close(fds[0]);
    int st = 0;
    if (rc != 0 || waitpid(pid, &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return 0;
    return strtoull(out.c_str(), nullptr, 10);
}

int main(int argc, char **argv)
{
    if (argc == 3)
        return !strcmp(argv[1], "front") ? front(strtoull(argv[2], nullptr, 10))
                                         : bare(strtoull(argv[2], nullptr, 10));
    Xvfb x;
    if (!x.error.empty()) {
        fprintf(stderr, "vk_start_bench: %s\n", x.error.c_str());
        return 1;
    }
    x.export_env();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("KIV_VK_VALIDATION");
    const int runs = 7;
    std::vector<uint64_t> f, b;
    for (int i = 0; i < runs; i++) {
        uint64_t tf = measure("/proc/self/exe", "front"), tb = measure("/proc/self/exe", "bare");
        if (!tf || !tb) {
            fprintf(stderr, "vk_start_bench: a measured run failed\n");
            return 1;
        }
        f.push_back(tf);
        b.push_back(tb);
    }
    std::sort(f.begin(), f.end());
    std::sort(b.begin(), b.end());
    auto ms = [](uint64_t ns) { return (double)ns / 1e6; };
    printf("start-up on lavapipe under Xvfb, %d runs each, process start to ...\n", runs);
    printf("  %-58s best %7.1f ms  median %7.1f ms\n",
           "first swapchain image (window, instance, surface, device)", ms(f[0]), ms(f[runs / 2]));
    printf("  %-58s best %7.1f ms  median %7.1f ms\n", "bare vkCreateInstance + vkCreateDevice",
           ms(b[0]), ms(b[runs / 2]));
    printf("  ratio (window start-up / bare device): best %.2f, median %.2f\n",
           (double)f[0] / (double)b[0], (double)f[runs / 2] / (double)b[runs / 2]);
    return 0;
}
