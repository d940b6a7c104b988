// Every runtime-library function that LLVM may call for the IR the lowering emits is in
// the run-time support library: fixtures/lowering_calls.ll (and, where the host has the
// extensions, lowering_calls_x86.ll) compiled for the module's target with the host's
// probed features and with none, at two optimisation levels, links with the library alone.
// The functions that the calls reach then compute what the host's C library computes.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "common/cpu/recompiler/ir.h"
#include "common/cpu/recompiler/link.h"
#include "harness.h"
#include "nx/runtime/platform/platform.h"

namespace {

// Two tests share one pipeline. build() turns the fixtures into objects with llc, links them with
// the library object into a DLL and loads it, and Built carries back either the handle or the
// reason for failure. The first test checks that this works for each mix of features and
// optimisation level. The second looks up functions in one such DLL and compares their results
// with the host's. kiv_ir_init has to run before kiv_ir_host is read, which the first test does
// itself ahead of calling host_attrs().
const std::string k_fixtures =
    std::string(TROQ_SOURCE_DIR) + "/tests/common/cpu/recompiler/rtlib/fixtures/";

// Names handed to the linker as DLL exports. A function must be listed here for the second test to
// find it by name.
const char *const k_common[] = {"l_fma",
                                "l_fmaf",
                                "l_sqrt",
                                "l_sqrtf",
                                "l_roundeven",
                                "l_roundevenf",
                                "l_ceil",
                                "l_ceilf",
                                "l_floor",
                                "l_floorf",
                                "l_round",
                                "l_roundf",
                                "l_trunc",
                                "l_rint",
                                "l_nearbyintf",
                                "l_sqrt_v4",
                                "l_fma_v2",
                                "l_floor_v4",
                                "l_roundeven_v2",
                                "l_reduce",
                                "l_frem",
                                "l_fremf",
                                "l_half_to_single",
                                "l_half_to_double",
                                "l_single_to_half",
                                "l_double_to_half",
                                "l_llround",
                                "l_lround",
                                "l_lroundf",
                                "l_llroundf",
                                "l_llrint",
                                "l_fptoui",
                                "l_uitofp",
                                "l_div128",
                                "l_mul128",
                                "l_copy",
                                "l_pause"};
const char *const k_x86[] = {"l_crc32", "l_crc32_64", "l_pclmul"};

// Appends to out without clearing it, so callers pass an empty vector. An empty file succeeds and
// adds nothing.
bool read_all(const std::string &path, std::vector<uint8_t> *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

// The -mattr text of the features the lowering would use on this host.
std::string host_attrs()
{
    // The text starts with a feature that is always present, so it is never empty and each later
    // piece can begin with a comma. With only sse42 and crc32 set it is
    // "+sse2,+sse4.2,+popcnt,+crc32". build() relies on this, as it takes an empty string to mean
    // no features.
    const KivIrFeatures &h = kiv_ir_host;
    std::string a = "+sse2";
    if (h.sse42)
        a += ",+sse4.2,+popcnt";
    if (h.crc32)
        a += ",+crc32";
    if (h.pclmul)
        a += ",+pclmul";
    if (h.aes)
        a += ",+aes";
    if (h.gfni)
        a += ",+gfni";
    if (h.fma)
        a += ",+fma,+avx";
    if (h.avx2)
        a += ",+avx2";
    if (h.avx512bw)
        a += ",+avx512f,+avx512bw";
    if (h.avx512vl)
        a += ",+avx512vl";
    if (h.avx512bitalg)
        a += ",+avx512bitalg";
    return a;
}

// On success lib is set and error is empty; on failure lib is null and error says which stage
// failed.
struct Built {
    void *lib = nullptr;
    std::string error;
};

// Compiles the fixtures with the given attributes and level and links them with the
// library into a DLL, which is loaded.
Built build(const std::string &attrs, char opt, bool x86)
{
    Built b;
    char err[512] = "";
    if (kiv_ir_init(err, sizeof err))
        return b.error = err, b;
    // The process id keeps test processes running at once from overwriting each other's files.
    // Process 4711 building with host features at '2' gets the tag "4711_host2".
    std::string dir = rt_dir("rtlib_libcalls"),
                tag = std::to_string(getpid()) + "_" + (attrs.empty() ? "none" : "host") + opt;
    std::vector<std::vector<uint8_t>> objs;
    std::vector<std::string> files = {"lowering_calls.ll"};
    if (x86)
        files.push_back("lowering_calls_x86.ll");
    for (const std::string &f : files) {
        std::string obj = dir + "/" + f + "_" + tag + ".obj", log;
        std::string cmd = std::string(TROQ_LLC) + " -mtriple=x86_64-pc-windows-msvc -mcpu=x86-64" +
                          (attrs.empty() ? "" : " -mattr=" + attrs) + " -O" + opt +
                          " -filetype=obj " + k_fixtures + f + " -o " + obj;
        std::vector<uint8_t> data;
        if (rt_shell(cmd, &log) || !read_all(obj, &data))
            return b.error = cmd + ": " + log, b;
        remove(obj.c_str());
        objs.push_back(std::move(data));
    }
    uint8_t *rt = nullptr;
    size_t rt_size = 0;
    if (kiv_ir_rtlib_object('0', &rt, &rt_size, err, sizeof err))
        return b.error = err, b;
    // These entries hold plain pointers into rt, objs and files, so all three must stay alive and
    // unchanged until kiv_link returns.
    std::vector<KivLinkInput> in = {{rt, rt_size, "rtlib"}};
    for (size_t i = 0; i < objs.size(); i++)
        in.push_back({objs[i].data(), objs[i].size(), files[i].c_str()});
    // The x86 names are exported only when the x86 fixture is among the inputs.
    std::vector<const char *> exports(std::begin(k_common), std::end(k_common));
    if (x86)
        exports.insert(exports.end(), std::begin(k_x86), std::end(k_x86));
    KivLinkOutput dll = {nullptr, 0};
    int rc = kiv_link(in.data(), (unsigned)in.size(), exports.data(), (unsigned)exports.size(),
                      "calls_code.dll", &dll, err, sizeof err);
    // Freed before rc is looked at, so a failed link releases it too.
    free(rt);
    if (rc)
        return b.error = std::string("link: ") + err, b;
    std::string path = dir + "/calls_" + tag + ".dll";
    FILE *f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(dll.data, 1, dll.size, f) == dll.size;
    // Buffered bytes may reach the disk only at fclose, so a failure there counts as a failed
    // write.
    if (f && fclose(f))
        ok = false;
    free(dll.data);
    if (!ok)
        return b.error = "cannot write " + path, b;
    b.lib = plat_dl_open(path.c_str());
    if (!b.lib)
        b.error = std::string("load: ") + plat_dl_error();
    remove(path.c_str());
    return b;
}

TEST(RtlibLibcalls, LoweringIrLinksWithTheLibraryAlone)
{
    char err[512] = "";
    ASSERT_EQ(kiv_ir_init(err, sizeof err), 0) << err;
    // The x86 fixture joins only the host-feature builds, and only if the host has both
    // extensions.
    bool x86 = kiv_ir_host.sse42 && kiv_ir_host.pclmul;
    for (bool host : {false, true})
        for (char opt : {'0', '2'}) {
            SCOPED_TRACE(std::string(host ? "host features" : "no features") + " -O" + opt);
            Built b = build(host ? host_attrs() : std::string(), opt, host && x86);
            EXPECT_NE(b.lib, nullptr) << b.error;
        }
}

// Copies the bits instead of casting pointers, which would break the aliasing rules. Comparing
// bits also tells -0.0 from 0.0, which == does not.
template <typename T, typename F>
T bits_as(F v)
{
    static_assert(sizeof(T) == sizeof(F), "same size");
    T t;
    memcpy(&t, &v, sizeof t);
    return t;
}

// What the calls reach, on a module built without extensions, where every one of them is
// a call: the results of the host's own arithmetic.
TEST(RtlibLibcalls, CalledFunctionsMatchTheHost)
{
    Built b = build(std::string(), '2', false);
    ASSERT_NE(b.lib, nullptr) << b.error;
    auto sym = [&](const char *n) { return plat_dl_sym(b.lib, n); };
    // The module is compiled for a Windows target, so each pointer type carries KIV_ABI; without
    // it arguments could be passed in the wrong registers.
    auto frem = (double(KIV_ABI *)(double, double))sym("l_frem");
    auto fremf = (float(KIV_ABI *)(float, float))sym("l_fremf");
    auto h2s = (float(KIV_ABI *)(uint16_t))sym("l_half_to_single");
    auto h2d = (double(KIV_ABI *)(uint16_t))sym("l_half_to_double");
    auto s2h = (uint16_t(KIV_ABI *)(float))sym("l_single_to_half");
    auto d2h = (uint16_t(KIV_ABI *)(double))sym("l_double_to_half");
    auto llr = (int64_t(KIV_ABI *)(double))sym("l_llround");
    auto lr = (int64_t(KIV_ABI *)(double))sym("l_lround");
    auto lrf = (int32_t(KIV_ABI *)(float))sym("l_lroundf");
    auto llrf = (int64_t(KIV_ABI *)(float))sym("l_llroundf");
    auto div = (void(KIV_ABI *)(__int128 *))sym("l_div128");
    ASSERT_TRUE(frem && fremf && h2s && h2d && s2h && d2h && llr && lr && lrf && llrf && div);

    // A fixed seed, so each run draws the same values.
    std::mt19937_64 rng(21);
    auto any_double = [&]() {
        uint64_t r = rng();
        // About a quarter of the draws are raw bit patterns, which can be NaN, infinite or
        // subnormal. The rest are signed integers scaled by 2^-100 to 2^-21.
        if (r % 4 == 0)
            return bits_as<double>(r);
        return ldexp((double)(int64_t)rng(), (int)(rng() % 80) - 100);
    };
    for (int i = 0; i < 4000; i++) {
        double x = any_double(), y = any_double();
        // Every fifth divisor is a whole number from 1 to 1000 scaled by 2^-20 to 2^19, so it is
        // finite and never zero.
        if (i % 5 == 0)
            y = ldexp(1.0 + (double)(rng() % 1000), (int)(rng() % 40) - 20);
        double want = fmod(x, y), got = frem(x, y);
        // A zero divisor or an infinite x gives NaN, where only being NaN is compared. Other
        // remainders are exact, so their bits must match, sign of zero included.
        if (isnan(want))
            EXPECT_TRUE(isnan(got)) << x << " " << y;
        else
            EXPECT_EQ(bits_as<uint64_t>(got), bits_as<uint64_t>(want)) << x << " " << y;
        float fx = (float)x, fy = (float)y;
        float fw = fmodf(fx, fy), fg = fremf(fx, fy);
        if (isnan(fw))
            EXPECT_TRUE(isnan(fg)) << fx << " " << fy;
        else
            EXPECT_EQ(bits_as<uint32_t>(fg), bits_as<uint32_t>(fw)) << fx << " " << fy;
    }
    // The counter is wider than 16 bits because a uint16_t would wrap and never reach 0x10000.
    for (uint32_t h = 0; h < 0x10000; h++) {
        _Float16 hv = bits_as<_Float16>((uint16_t)h);
        if (hv != hv)
            continue; // NaN payloads are the hardware's business
        EXPECT_EQ(bits_as<uint32_t>(h2s((uint16_t)h)), bits_as<uint32_t>((float)hv)) << h;
        EXPECT_EQ(bits_as<uint64_t>(h2d((uint16_t)h)), bits_as<uint64_t>((double)hv)) << h;
    }
    for (int i = 0; i < 20000; i++) {
        float f = bits_as<float>((uint32_t)rng());
        // Integers up to 4095 need 12 bits and a half holds 11, so many of these are ties: 2049
        // lies between 2048 and 2050 and goes to the even 2048. The scales also reach subnormals,
        // zero and overflow to infinity.
        if (i % 2)
            f = ldexpf((float)(rng() % 4096), (int)(rng() % 40) - 34);
        // The small offset catches double rounding. 2049 + 2^-40 must give 2050, but going through
        // float would drop the offset and give 2048.
        double d = i % 3 ? (double)f + ldexp((double)(rng() % 7) - 3, -40) : any_double();
        if (f == f) {
            EXPECT_EQ(s2h(f), bits_as<uint16_t>((_Float16)f)) << f;
        }
        if (d == d) {
            EXPECT_EQ(d2h(d), bits_as<uint16_t>((_Float16)d)) << d;
        }
    }
    // Halves round away from zero: 2.5 gives 3 and -0.5 gives -1. 0.49999999999999994 must give 0,
    // though adding 0.5 and taking the floor would give 1.
    for (double v : {0.5, -0.5, 1.5, 2.5, -2.5, 0.49999999999999994, 1e15 + 0.5, -7.0, 123456.5}) {
        EXPECT_EQ(llr(v), llround(v)) << v;
        EXPECT_EQ(lr(v), llround(v)) << v;
        // l_lroundf returns 32 bits, so the host's long is cut to that width first.
        EXPECT_EQ(lrf((float)v), (int32_t)lroundf((float)v)) << v;
        EXPECT_EQ(llrf((float)v), llroundf((float)v)) << v;
    }
    // This is 2^126 - 1. Shifting as unsigned avoids signed overflow, and dividing it by -1 still
    // fits.
    const __int128 big = (__int128)((unsigned __int128)1 << 127 >> 1) - 1;
    std::vector<std::pair<__int128, __int128>> rows = {
        {7, 2}, {-7, 2}, {7, -2}, {-7, -2}, {big, -1}, {-big, 3}, {(__int128)1 << 100, -12345}};
    // The random shift varies the divisor's size, and the final | 1 keeps it from being zero.
    for (int i = 0; i < 300; i++)
        rows.push_back({(__int128)((unsigned __int128)rng() << 64 | rng()),
                        (__int128)(((unsigned __int128)rng() << 64 | rng()) >> (rng() % 127)) | 1});
    for (auto &r : rows) {
        // Slots 0 and 1 are the operands, 2 and 3 receive the signed quotient and remainder, 4 and
        // 5 the unsigned ones. For -7 and 2 the signed pair is -3 and -1, while the unsigned pair
        // is 2^127 - 4 and 1.
        __int128 io[6] = {r.first, r.second, 0, 0, 0, 0};
        div(io);
        EXPECT_TRUE(io[2] == r.first / r.second && io[3] == r.first % r.second)
            << (int64_t)r.first << " / " << (int64_t)r.second;
        unsigned __int128 ua = (unsigned __int128)r.first, ub = (unsigned __int128)r.second;
        EXPECT_TRUE((unsigned __int128)io[4] == ua / ub && (unsigned __int128)io[5] == ua % ub);
    }
}

} // namespace
