// The renderer's rules that need no device: device and queue-family choice, the swapchain's
// extent, image count, present mode and format from surface capabilities, the allocator's
// memory types and flush ranges, the result names, the result check and the device-lost
// report.
#include "nx/gpu/vk/vk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"

namespace {

// Compares the renderer's choice functions with answers worked out by hand in tables, building the
// Vulkan structures they read in plain memory so that no instance or device is needed. Most tests
// walk such a table and name the row through SCOPED_TRACE, so a failure tells which case broke.
// The later tests check what is logged: a LogCapture has to exist before the call whose text it
// compares. The device-fault test also puts a fake driver query behind the code under test,
// steered by the shared g_answer, which must be filled before each call.
constexpr VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT, C = VK_QUEUE_COMPUTE_BIT,
                       T = VK_QUEUE_TRANSFER_BIT, S = VK_QUEUE_SPARSE_BINDING_BIT;

// Graphics, compute and presentation must meet in one family. Compute then moves to a family
// without graphics if there is one, and otherwise stays with the graphics family: in the second
// row family 0 can compute too, yet both answers are 1, because compute falls back to the chosen
// graphics family and not to the first one able to compute.
TEST(VkChoice, QueueFamilies)
{
    struct Case {
        const char *name;
        // In each entry the first number holds the family's flags and the last says whether it can
        // present.
        std::vector<VkFamilyInfo> families;
        int ok;
        // Compared only when ok is 1; the zeros in the failing rows are fillers.
        uint32_t gfx, compute;
    };
    const Case cases[] = {
        {"one family does everything", {{G | C | T, 1, 1}}, 1, 0, 0},
        {"graphics without presentation is skipped", {{G | C | T, 1, 0}, {G | C, 1, 1}}, 1, 1, 1},
        {"a compute-only family is taken even with other bits",
         {{G | C | T, 4, 1}, {C | T | S, 2, 0}},
         1,
         0,
         1},
        {"graphics-only families do not count as compute",
         {{G | C, 1, 1}, {G, 1, 1}, {C, 1, 0}},
         1,
         0,
         2},
        {"no family can present", {{G | C, 1, 0}, {C, 1, 0}}, 0, 0, 0},
        {"graphics without compute does not qualify", {{G | T, 1, 1}}, 0, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // 99 is an index no row expects, so a call that reports success without writing its
        // outputs fails the comparison.
        uint32_t g = 99, c = 99;
        int ok = vk_pick_families(k.families.data(), (uint32_t)k.families.size(), &g, &c);
        EXPECT_EQ(ok, k.ok);
        if (ok) {
            EXPECT_EQ(g, k.gfx);
            EXPECT_EQ(c, k.compute);
        }
    }
}

// The score does two jobs: -1 rules a device out, and among the usable ones a larger number wins.
// Choosing the best is a separate step over plain scores, which lets ties and empty lists be
// tested without describing devices.
TEST(VkChoice, DeviceScoresAndTheWinner)
{
    const VkPhysicalDeviceType D = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
                               I = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
                               CPU = VK_PHYSICAL_DEVICE_TYPE_CPU;
    struct Score {
        const char *name;
        uint32_t api;
        VkPhysicalDeviceType type;
        int swapchain, family, score;
    };
    // The integrated row reports 1.3 with patch 230, so the version test has to accept anything
    // from 1.3 up and not just the exact constant. The last three rows are discrete devices that
    // would score 3, each failing a single requirement, which shows that each requirement alone
    // gives -1.
    const Score scores[] = {
        {"discrete", VK_API_VERSION_1_3, D, 1, 1, 3},
        {"integrated", VK_MAKE_API_VERSION(0, 1, 3, 230), I, 1, 1, 2},
        {"a CPU device", VK_API_VERSION_1_3, CPU, 1, 1, 1},
        {"Vulkan 1.2 only", VK_API_VERSION_1_2, D, 1, 1, -1},
        {"no swapchain", VK_API_VERSION_1_3, D, 0, 1, -1},
        {"no usable family", VK_API_VERSION_1_3, D, 1, 0, -1},
    };
    for (const Score &k : scores) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(vk_device_score(k.api, k.type, k.swapchain, k.family), k.score);
    }
    struct Pick {
        const char *name;
        std::vector<int> scores;
        int best;
    };
    // Equal scores keep the lower index, so {2, 2} gives 0, while {2, 3} gives 1 because a later
    // device must be strictly better to win. With no devices the count is 0 and the answer is -1,
    // the same as when every score is -1.
    const Pick picks[] = {
        {"two of a kind: the first enumerated", {2, 2}, 0},
        {"a discrete GPU beats an integrated one before it", {2, 3}, 1},
        {"unusable devices are never taken", {-1, 1, -1}, 1},
        {"none usable", {-1, -1}, -1},
        {"no devices", {}, -1},
    };
    for (const Pick &k : picks) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(vk_best_device(k.scores.data(), (uint32_t)k.scores.size()), k.best);
    }
}

// Capabilities with the fields these tests need and the rest zero. The largest extent has
// different sides, 4096 by 2048, so a clamp that mixed up width and height would show.
VkSurfaceCapabilitiesKHR caps(uint32_t cur_w, uint32_t cur_h, uint32_t min_n, uint32_t max_n)
{
    VkSurfaceCapabilitiesKHR c{};
    c.currentExtent = {cur_w, cur_h};
    c.minImageExtent = {1, 1};
    c.maxImageExtent = {4096, 2048};
    c.minImageCount = min_n;
    c.maxImageCount = max_n;
    return c;
}

// A current extent of 0xFFFFFFFF on both sides is Vulkan's way of saying that the swapchain
// decides the size; any other value is the surface's own and wins over the window's. Both sources
// are then clamped side by side: a window of 10 by 300 with a minimum of 64 gives 64 by 300.
TEST(VkSwapchainChoice, ExtentFollowsTheSurfaceAndIsClamped)
{
    struct Case {
        const char *name;
        uint32_t cur_w, cur_h, min; // min: the smallest extent the surface takes, both sides
        int win_w, win_h;
        uint32_t w, h;
    };
    // In the last row a single negative side empties the whole extent: -5 by 300 gives 0 by 0,
    // although 300 alone would be in range. Converted to unsigned without a check, -5 would become
    // a huge width and be clamped to 4096.
    const Case cases[] = {
        {"the surface's own extent", 800, 600, 1, 1280, 720, 800, 600},
        {"the window's size when the surface leaves it to us", 0xFFFFFFFF, 0xFFFFFFFF, 1, 1280, 720,
         1280, 720},
        {"a window larger than the surface allows", 0xFFFFFFFF, 0xFFFFFFFF, 1, 9000, 9000, 4096,
         2048},
        {"a current extent beyond the maximum", 5000, 100, 1, 0, 0, 4096, 100},
        {"a window smaller than the minimum", 0xFFFFFFFF, 0xFFFFFFFF, 64, 10, 300, 64, 300},
        {"a minimised surface has no area", 0, 0, 0, 1280, 720, 0, 0},
        {"a negative window size counts as none", 0xFFFFFFFF, 0xFFFFFFFF, 0, -5, 300, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        VkSurfaceCapabilitiesKHR c = caps(k.cur_w, k.cur_h, 2, 8);
        // Replaces the 1 by 1 minimum from caps(); the rows for empty extents need 0 here, or the
        // clamp would lift them to 1.
        c.minImageExtent = {k.min, k.min};
        VkExtent2D e = vk_sc_extent(&c, k.win_w, k.win_h);
        EXPECT_EQ(e.width, k.w);
        EXPECT_EQ(e.height, k.h);
    }
}

// The count is the minimum plus one, lowered to the surface's maximum and to sixteen, but not
// below the minimum. A maximum of 0 means no limit in Vulkan, so it must not take part in the
// clamp: minimum 4 with maximum 0 gives 5. A minimum of 20 becomes 21, is cut to 16 and must come
// back up to 20.
TEST(VkSwapchainChoice, ImageCountStaysInsideTheSurfaceLimits)
{
    struct Case {
        const char *name;
        uint32_t min_n, max_n, want;
    };
    const Case cases[] = {
        {"one more than the minimum", 2, 8, 3},
        {"lowered to the maximum", 3, 3, 3},
        {"no maximum", 4, 0, 5},
        {"at most sixteen", 16, 0, 16},
        {"a minimum above sixteen is asked for as it is", 20, 0, 20},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        VkSurfaceCapabilitiesKHR c = caps(1, 1, k.min_n, k.max_n);
        EXPECT_EQ(vk_sc_image_count(&c), k.want);
    }
}

// Without vsync the order of preference is mailbox, immediate, FIFO, whatever the order of the
// list: the second row lists immediate first and still expects mailbox. FIFO is the fallback even
// for an empty list, since Vulkan requires surfaces to support it.
TEST(VkSwapchainChoice, PresentModeFromVsync)
{
    const VkPresentModeKHR FIFO = VK_PRESENT_MODE_FIFO_KHR, MB = VK_PRESENT_MODE_MAILBOX_KHR,
                           IM = VK_PRESENT_MODE_IMMEDIATE_KHR;
    struct Case {
        const char *name;
        int vsync;
        std::vector<VkPresentModeKHR> modes;
        VkPresentModeKHR want;
    };
    const Case cases[] = {
        {"vsync on", 1, {FIFO, MB, IM}, FIFO},
        {"vsync off prefers mailbox", 0, {IM, FIFO, MB}, MB},
        {"vsync off with only FIFO and IMMEDIATE", 0, {FIFO, IM}, IM},
        {"vsync off with FIFO alone", 0, {FIFO}, FIFO},
        {"no modes listed", 0, {}, FIFO},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(vk_sc_present_mode(k.vsync, k.modes.data(), (uint32_t)k.modes.size()), k.want);
    }
}

// The answer is an index into the surface's list, and the flag tells whether the format found
// there is an sRGB one. The flag can be 0 although sRGB was asked for, so a caller has to read it
// and not assume that its wish was met.
TEST(VkSwapchainChoice, FormatForTheSrgbNeed)
{
    const VkColorSpaceKHR NL = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR,
                          EXT = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;
    struct Case {
        const char *name;
        int srgb;
        std::vector<VkSurfaceFormatKHR> formats;
        uint32_t index;
        int srgb_taken;
    };
    // Wherever a preferred format exists it stands second, so code that simply took the first
    // entry would fail. Only the last row expects index 0, the fallback when no entry has both a
    // known format and the plain sRGB colour space.
    const Case cases[] = {
        {"sRGB asked and offered",
         1,
         {{VK_FORMAT_B8G8R8A8_UNORM, NL}, {VK_FORMAT_R8G8B8A8_SRGB, NL}},
         1,
         1},
        {"BGRA sRGB comes before RGBA sRGB",
         1,
         {{VK_FORMAT_R8G8B8A8_SRGB, NL}, {VK_FORMAT_B8G8R8A8_SRGB, NL}},
         1,
         1},
        {"sRGB asked, none offered: UNORM",
         1,
         {{VK_FORMAT_A2B10G10R10_UNORM_PACK32, NL}, {VK_FORMAT_R8G8B8A8_UNORM, NL}},
         1,
         0},
        {"UNORM when sRGB is not asked",
         0,
         {{VK_FORMAT_B8G8R8A8_SRGB, NL}, {VK_FORMAT_B8G8R8A8_UNORM, NL}},
         1,
         0},
        {"another colour space does not count",
         0,
         {{VK_FORMAT_B8G8R8A8_UNORM, EXT}, {VK_FORMAT_R8G8B8A8_UNORM, NL}},
         1,
         0},
        {"nothing known: the first listed", 0, {{VK_FORMAT_R5G6B5_UNORM_PACK16, EXT}}, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Neither 0 nor 1, so the call has to write the flag in each case.
        int taken = -1;
        EXPECT_EQ(vk_sc_format(k.srgb, k.formats.data(), (uint32_t)k.formats.size(), &taken),
                  k.index);
        EXPECT_EQ(taken, k.srgb_taken);
    }
}

TEST(VkAllocatorRules, MemoryTypeForEachRole)
{
    const VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                                HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                CA = VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
                                PR = VK_MEMORY_PROPERTY_PROTECTED_BIT;
    // A discrete GPU's usual set.
    VkPhysicalDeviceMemoryProperties mp{};
    // The order matters, because the expected answers are indices into this array: 0 is
    // device-local only, 1 uncached host memory, 2 cached host memory, 3 device-local and
    // host-visible, 4 protected.
    const VkMemoryPropertyFlags types[] = {DL, HV | HC, HV | HC | CA, DL | HV | HC, DL | PR};
    mp.memoryTypeCount = 5;
    for (uint32_t i = 0; i < 5; i++)
        mp.memoryTypes[i].propertyFlags = types[i];
    struct Case {
        const char *name;
        // One bit per memory type, as in VkMemoryRequirements::memoryTypeBits: bit i allows type
        // i. 0x1F allows all five and 0x0A allows types 1 and 3.
        uint32_t bits;
        VkmRole role;
        int type;
    };
    // With 0x1E type 0 is not allowed, so device memory falls to type 3, as type 4 is protected.
    // With 0x0A readback has no cached type left and takes type 1, not the device-local type 3.
    // When no allowed type suits the role the answer is -1.
    const Case cases[] = {
        {"device memory where it is device-local only", 0x1F, VKM_DEVICE, 0},
        {"upload in uncached coherent memory", 0x1F, VKM_UPLOAD, 1},
        {"readback in cached memory", 0x1F, VKM_READBACK, 2},
        {"the resource's bits rule out the best type", 0x1E, VKM_DEVICE, 3},
        {"host roles never take device-only memory", 0x01, VKM_UPLOAD, -1},
        {"protected memory is never taken", 0x10, VKM_DEVICE, -1},
        {"readback falls back to uncached memory", 0x0A, VKM_READBACK, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(vkm_pick_type(&mp, k.bits, k.role), k.type);
    }
}

// Vulkan wants flushed ranges of non-coherent memory to start on a multiple of the atom size and
// to cover whole atoms or run to the end of the memory. The resource's base and the offset inside
// it are added before rounding: 256 + 10 = 266 goes down to 256, the end 366 goes up to 384, and
// the size is 128.
TEST(VkAllocatorRules, FlushRangesAreWholeAtomsInsideTheMemory)
{
    // A made-up handle, used only to see that it comes back in the range.
    VkDeviceMemory m = (VkDeviceMemory)(uintptr_t)0x1234;
    struct Case {
        const char *name;
        VkDeviceSize base, offset, size, atom, memory_size;
        VkDeviceSize want_offset, want_size;
    };
    // The third row has a base that is not aligned itself: bytes 1030 to 1031 widen to 1024 to
    // 1280, so rounding the offset of 30 alone would go wrong. In the fourth the end 4068 rounds
    // up to 4096, the memory's size, and the range becomes VK_WHOLE_SIZE.
    const Case cases[] = {
        {"aligned already", 256, 0, 128, 64, 4096, 256, 128},
        {"start rounded down, end rounded up", 256, 10, 100, 64, 4096, 256, 128},
        {"a resource in the middle of a block", 1000, 30, 1, 256, 1 << 20, 1024, 256},
        {"reaching the memory's end gives the whole rest", 3968, 0, 100, 64, 4096, 3968,
         VK_WHOLE_SIZE},
        {"an atom of 1", 5, 3, 7, 1, 100, 8, 7},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        VkMappedMemoryRange r = vkm_atom_range(m, k.base, k.offset, k.size, k.atom, k.memory_size);
        EXPECT_EQ(r.memory, m);
        EXPECT_EQ(r.offset, k.want_offset);
        EXPECT_EQ(r.size, k.want_size);
        // VK_WHOLE_SIZE is the largest 64-bit value: it is no multiple of 64, and adding an offset
        // to it wraps around, so these checks apply to real sizes only. They state the rule
        // itself: whole atoms that cover at least the bytes asked for.
        if (r.size != VK_WHOLE_SIZE) {
            EXPECT_EQ(r.size % k.atom, 0u);
            EXPECT_LE(r.offset, k.base + k.offset);
            EXPECT_GE(r.offset + r.size, k.base + k.offset + k.size);
        }
    }
}

TEST(VkResult, NamesAndTheCheck)
{
    struct Case {
        VkResult r;
        const char *name;
    };
    // The last row is a result without a name of its own in the function; it gets the general text
    // "VkResult" and not a null pointer.
    const Case cases[] = {
        {VK_NOT_READY, "VK_NOT_READY"},
        {VK_TIMEOUT, "VK_TIMEOUT"},
        {VK_SUBOPTIMAL_KHR, "VK_SUBOPTIMAL_KHR"},
        {VK_ERROR_OUT_OF_DATE_KHR, "VK_ERROR_OUT_OF_DATE_KHR"},
        {VK_ERROR_SURFACE_LOST_KHR, "VK_ERROR_SURFACE_LOST_KHR"},
        {VK_ERROR_INCOMPATIBLE_DRIVER, "VK_ERROR_INCOMPATIBLE_DRIVER"},
        {VK_ERROR_FEATURE_NOT_PRESENT, "VK_ERROR_FEATURE_NOT_PRESENT"},
        {VK_ERROR_EXTENSION_NOT_PRESENT, "VK_ERROR_EXTENSION_NOT_PRESENT"},
        {VK_ERROR_LAYER_NOT_PRESENT, "VK_ERROR_LAYER_NOT_PRESENT"},
        {VK_ERROR_DEVICE_LOST, "VK_ERROR_DEVICE_LOST"},
        {VK_ERROR_INITIALIZATION_FAILED, "VK_ERROR_INITIALIZATION_FAILED"},
        {VK_ERROR_OUT_OF_DEVICE_MEMORY, "VK_ERROR_OUT_OF_DEVICE_MEMORY"},
        {VK_ERROR_OUT_OF_HOST_MEMORY, "VK_ERROR_OUT_OF_HOST_MEMORY"},
        {VK_ERROR_FRAGMENTED_POOL, "VkResult"},
    };
    for (const Case &k : cases)
        EXPECT_STREQ(vk_result_str(k.r), k.name);

    // Created after the name checks and kept to the end, so the empty text below proves that both
    // successful results were silent.
    LogCapture log;
    EXPECT_EQ(vk_ok_(VK_SUCCESS, "vkA()", "a.cpp", 1), 1);
    EXPECT_EQ(vk_ok_(VK_SUBOPTIMAL_KHR, "vkB()", "b.cpp", 2), 1); // not an error
    EXPECT_EQ(log.text(), "");
    // A real error returns 0 and logs one line with the call's text, the result's name and number,
    // and the place, so the caller can simply stop.
    EXPECT_EQ(vk_ok_(VK_ERROR_OUT_OF_DEVICE_MEMORY, "vkAllocateMemory(dev, &info, 0, &m)",
                     "buffers.cpp", 42),
              0);
    EXPECT_EQ(log.text(), "vulkan: vkAllocateMemory(dev, &info, 0, &m) failed: "
                          "VK_ERROR_OUT_OF_DEVICE_MEMORY (-2) at buffers.cpp:42\n");
    // Any other result goes back to the caller for its own message.
    EXPECT_EQ(vk_lost_(VK_ERROR_SURFACE_LOST_KHR, "vkX()", "x.cpp", 3), VK_ERROR_SURFACE_LOST_KHR);
}

// EXPECT_EXIT runs the call in a child process, since a lost device ends the program with code 1.
// The pattern also fixes the order: the failed call first, then the fault report, then the fatal
// line. Its parentheses are escaped because it is a regular expression, and (.|\n)* lets other
// lines stand between the parts.
TEST(VkResultDeathTest, ALostDeviceEndsTheRunWithOneReport)
{
    EXPECT_EXIT(vk_ok_(VK_ERROR_DEVICE_LOST, "vkQueueSubmit2(q, 1, &s, f)", "frames.cpp", 9),
                testing::ExitedWithCode(1),
                "vkQueueSubmit2\\(q, 1, &s, f\\) failed: VK_ERROR_DEVICE_LOST \\(-4\\) at "
                "frames.cpp:9\n(.|\n)*detailed reporting unavailable for this run\n(.|\n)*"
                "FATAL: vulkan: the GPU device was lost during vkQueueSubmit2\\(q, 1, &s, f\\) "
                "\\(driver reset or crash\\)");
}

// The driver's fault query, answering from a table.
struct FaultAnswer {
    // What the two calls of the query return: counts for the one without an info structure,
    // details for the one that fills it.
    VkResult counts, details;
    uint32_t addresses, vendors;
} g_answer;

// Follows Vulkan's two-call pattern: without info it reports how many records exist, and with info
// it fills the arrays the caller provides.
VKAPI_ATTR VkResult VKAPI_CALL fake_fault_info(VkDevice, VkDeviceFaultCountsEXT *counts,
                                               VkDeviceFaultInfoEXT *info)
{
    if (!info) {
        counts->addressInfoCount = g_answer.addresses;
        counts->vendorInfoCount = g_answer.vendors;
        return g_answer.counts;
    }
    snprintf(info->description, sizeof info->description, "page fault in shader");
    // Writes as many records as the caller's counts ask for, not as many as g_answer holds, so a
    // limit set by the code under test shows in the number of lines logged.
    for (uint32_t i = 0; i < counts->addressInfoCount; i++)
        info->pAddressInfos[i] = {VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT,
                                  0x1000ull * (i + 1), 4096};
    for (uint32_t i = 0; i < counts->vendorInfoCount; i++) {
        snprintf(info->pVendorInfos[i].description, sizeof info->pVendorInfos[i].description,
                 "unit %u", i);
        info->pVendorInfos[i].vendorFaultCode = 0xC0DE;
        info->pVendorInfos[i].vendorFaultData = i;
    }
    return g_answer.details;
}

TEST(VkDeviceFault, DetailsAreLoggedAndCapped)
{
    struct Case {
        const char *name;
        FaultAnswer answer;
        int ok;
        std::vector<std::string> lines;
    };
    // Each answer lists the first result, the second result, the address count and the vendor
    // count. The numbers in the expected lines follow from the fake: address 0 is 0x1000 * 1, and
    // vendor 0 has its own index, 0, as data.
    const Case cases[] = {
        {"count query fails",
         {VK_ERROR_OUT_OF_HOST_MEMORY, VK_SUCCESS, 0, 0},
         0,
         {"vulkan device fault: count query failed (-1)"}},
        {"detail query fails",
         {VK_SUCCESS, VK_ERROR_DEVICE_LOST, 1, 0},
         0,
         {"vulkan device fault: detail query failed (-4)"}},
        {"one address and one vendor record",
         {VK_SUCCESS, VK_SUCCESS, 1, 1},
         1,
         {"vulkan device fault: page fault in shader (result 0)",
          "vulkan device fault: address type=1 address=0000000000001000 precision=4096",
          "vulkan device fault: vendor unit 0 code=000000000000c0de data=0000000000000000"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        g_answer = k.answer;
        // A new capture for each row, so the text compared holds this row's lines alone.
        LogCapture log;
        EXPECT_EQ(vk_device_fault_details(fake_fault_info, (VkDevice) nullptr), k.ok);
        std::string want;
        for (const std::string &l : k.lines)
            want += l + "\n";
        EXPECT_EQ(log.text(), want);
    }
    // Far more records than are taken: 256 of each.
    g_answer = {VK_SUCCESS, VK_INCOMPLETE, 1000, 1000};
    LogCapture log;
    // VK_INCOMPLETE only says that more records exist than were asked for, so the call still
    // counts as a success.
    EXPECT_EQ(vk_device_fault_details(fake_fault_info, (VkDevice) nullptr), 1);
    std::string t = log.text();
    size_t n = 0;
    // Counts line ends; p++ steps past the one just found, or the search would find it again for
    // ever.
    for (size_t p = 0; (p = t.find('\n', p)) != std::string::npos; p++)
        n++;
    // One line for the description and one per record, with 1000 of each kind cut to 256: 513
    // lines.
    EXPECT_EQ(n, 1u + 256 + 256);
}

// The report works once per process, so this needs to be the first one made in it. The death
// test's report does not count, as it happened in a child process.
TEST(VkDeviceFault, OnlyTheFirstReportSaysAnything)
{
    LogCapture log;
    vk_report_device_fault();
    vk_report_device_fault();
    EXPECT_EQ(log.text(), "vulkan device fault: detailed reporting unavailable for this run\n");
}

} // namespace
