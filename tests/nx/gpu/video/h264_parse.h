// A small H.264 reader for the tests, written from the standard (ITU-T H.264, 7.3 and 7.4):
// Annex B units, RBSP bits, sequence and picture parameter sets with their scaling
// matrices resolved by the fall-back rules, and the slice-header fields that say where a
// picture starts and where it shows. It shares nothing with the product's header writer:
// it reads what x264 writes, to fill picture setups as the console's library would, and it
// reads back what the product writes.
#pragma once

#include <stdint.h>
#include <string.h>

#include <array>
#include <map>
#include <vector>

namespace h264t {

// Scans in zigzag order: k_zz4[i] is the raster position of the i-th coefficient.
inline constexpr uint8_t k_zz4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
inline constexpr uint8_t k_zz8[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Table 7-3 and 7-4, in zigzag order.
inline constexpr uint8_t k_def4_intra[16] = {6,  13, 13, 20, 20, 20, 28, 28,
                                             28, 28, 32, 32, 32, 37, 37, 42};
inline constexpr uint8_t k_def4_inter[16] = {10, 14, 14, 20, 20, 20, 24, 24,
                                             24, 24, 27, 27, 27, 30, 30, 34};
inline constexpr uint8_t k_def8_intra[64] = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
inline constexpr uint8_t k_def8_inter[64] = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

using List4 = std::array<uint8_t, 16>; // raster order
using List8 = std::array<uint8_t, 64>;

inline List4 zz_to_raster4(const uint8_t *zz)
{
    List4 l{};
    for (int i = 0; i < 16; i++)
        l[k_zz4[i]] = zz[i];
    return l;
}

inline List8 zz_to_raster8(const uint8_t *zz)
{
    List8 l{};
    for (int i = 0; i < 64; i++)
        l[k_zz8[i]] = zz[i];
    return l;
}

// One NAL unit: its header byte and payload as stored (escaped), and its RBSP.
struct Nal {
    uint8_t header = 0;
    std::vector<uint8_t> stored; // header byte and escaped payload
    std::vector<uint8_t> rbsp;   // payload with emulation prevention removed
    int type() const { return header & 0x1F; }
    int ref_idc() const { return header >> 5 & 3; }
};

// Units of an Annex B stream (3- or 4-byte start codes).
inline std::vector<Nal> split_annex_b(const std::vector<uint8_t> &s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<Nal> out;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t b = starts[k], e = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (e > b && s[e - 1] == 0) // the zero byte of the next 4-byte start code
            e--;
        if (e <= b)
            continue;
        Nal n;
        n.header = s[b];
        n.stored.assign(s.begin() + b, s.begin() + e);
        int zeros = 0;
        for (size_t i = b + 1; i < e; i++) {
            if (zeros >= 2 && s[i] == 3) {
                zeros = 0;
                continue;
            }
            n.rbsp.push_back(s[i]);
            zeros = s[i] == 0 ? zeros + 1 : 0;
        }
        out.push_back(std::move(n));
    }
    return out;
}

struct Bits {
    const std::vector<uint8_t> &d;
    size_t pos = 0; // in bits
    bool bad = false;
    explicit Bits(const std::vector<uint8_t> &v) : d(v) {}
    uint32_t bit()
    {
        if (pos >= 8 * d.size()) {
            bad = true;
            return 0;
        }
        uint32_t b = d[pos / 8] >> (7 - pos % 8) & 1;
        pos++;
        return b;
    }
    uint32_t u(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++)
            v = v << 1 | bit();
        return v;
    }
    uint64_t ue()
    {
        int zeros = 0;
        while (!bit() && !bad && zeros < 64)
            zeros++;
        uint64_t v = 0;
        for (int i = 0; i < zeros; i++)
            v = v << 1 | bit();
        return ((uint64_t)1 << zeros) - 1 + v;
    }
    int64_t se()
    {
        uint64_t k = ue();
        return k & 1 ? (int64_t)((k + 1) / 2) : -(int64_t)(k / 2);
    }
    // 7.2: more data before the trailing bits (the last 1 bit of the RBSP).
    bool more_rbsp_data() const
    {
        size_t last = 8 * d.size();
        while (last > 0 && !(d[(last - 1) / 8] >> (7 - (last - 1) % 8) & 1))
            last--;
        return last > 0 && pos < last - 1;
    }
};

// 7.3.2.1.1.1; answers whether the default list is to be used.
inline bool read_scaling_list(Bits &b, uint8_t *zz, int n)
{
    int last = 8, next = 8;
    for (int j = 0; j < n; j++) {
        if (next != 0) {
            int64_t delta = b.se();
            next = (int)((last + delta + 256) % 256);
            if (j == 0 && next == 0)
                return true;
        }
        zz[j] = (uint8_t)(next == 0 ? last : next);
        last = zz[j];
    }
    return false;
}

struct Matrices {
    std::array<List4, 6> m4;
    std::array<List8, 6> m8;
};

inline Matrices flat_matrices()
{
    Matrices m;
    for (auto &l : m.m4)
        l.fill(16);
    for (auto &l : m.m8)
        l.fill(16);
    return m;
}

// Reads n4 4x4 and n8 8x8 lists; a list that is not present falls back to `fallback`'s
// list (rule B: the sequence set's) for lists 0, 3 and the 8x8 ones, or to the previous
// list of this set; with rule A the fall-backs of lists 0, 3 and the 8x8 ones are the
// defaults.
inline Matrices read_matrices(Bits &b, int n8, const Matrices *fallback)
{
    Matrices m;
    uint8_t zz[64];
    for (int i = 0; i < 6; i++) {
        bool present = b.u(1);
        bool dflt = present && read_scaling_list(b, zz, 16);
        if (present && !dflt)
            m.m4[i] = zz_to_raster4(zz);
        else if (dflt || ((i == 0 || i == 3) && !fallback))
            m.m4[i] = zz_to_raster4(i < 3 ? k_def4_intra : k_def4_inter);
        else if (i == 0 || i == 3)
            m.m4[i] = fallback->m4[i];
        else
            m.m4[i] = m.m4[i - 1];
    }
    for (int i = 0; i < 6; i++) {
        bool present = i < n8 && b.u(1);
        bool dflt = present && read_scaling_list(b, zz, 64);
        if (present && !dflt)
            m.m8[i] = zz_to_raster8(zz);
        else if (dflt || (i < 2 && !fallback))
            m.m8[i] = zz_to_raster8(i % 2 == 0 ? k_def8_intra : k_def8_inter);
        else if (i < 2)
            m.m8[i] = fallback->m8[i];
        else
            m.m8[i] = m.m8[i - 2];
    }
    return m;
}

struct Sps {
    uint32_t profile = 0, level = 0, id = 0, chroma_format_idc = 1, qpprime = 0;
    bool scaling = false;
    Matrices mat = flat_matrices();
    uint32_t log2_max_frame_num_minus4 = 0, poc_type = 0, log2_max_poc_lsb_minus4 = 0;
    uint32_t delta_pic_order_always_zero = 0, max_num_ref_frames = 0, gaps = 0;
    uint32_t width_mbs = 0, height_map_units = 0, frame_mbs_only = 1, mbaff = 0, direct8x8 = 0;
    uint32_t crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
    bool bad = false;
    uint32_t frame_height_mbs() const { return height_map_units * (2 - frame_mbs_only); }
    uint32_t width() const { return 16 * width_mbs - 2 * (crop_l + crop_r); }
    uint32_t height() const
    {
        return 16 * frame_height_mbs() - 2 * (2 - frame_mbs_only) * (crop_t + crop_b);
    }
};

inline Sps parse_sps(const std::vector<uint8_t> &rbsp)
{
    Bits b(rbsp);
    Sps s;
    s.profile = b.u(8);
    b.u(8);
    s.level = b.u(8);
    s.id = (uint32_t)b.ue();
    static const uint32_t high[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    bool is_high = false;
    for (uint32_t p : high)
        is_high |= s.profile == p;
    if (is_high) {
        s.chroma_format_idc = (uint32_t)b.ue();
        if (s.chroma_format_idc == 3)
            b.u(1);
        b.ue();
        b.ue();
        s.qpprime = b.u(1);
        s.scaling = b.u(1);
        if (s.scaling)
            s.mat = read_matrices(b, s.chroma_format_idc == 3 ? 6 : 2, nullptr);
    }
    s.log2_max_frame_num_minus4 = (uint32_t)b.ue();
    s.poc_type = (uint32_t)b.ue();
    if (s.poc_type == 0) {
        s.log2_max_poc_lsb_minus4 = (uint32_t)b.ue();
    } else if (s.poc_type == 1) {
        s.delta_pic_order_always_zero = b.u(1);
        b.se();
        b.se();
        uint64_t n = b.ue();
        for (uint64_t i = 0; i < n && !b.bad; i++)
            b.se();
    }
    s.max_num_ref_frames = (uint32_t)b.ue();
    s.gaps = b.u(1);
    s.width_mbs = (uint32_t)b.ue() + 1;
    s.height_map_units = (uint32_t)b.ue() + 1;
    s.frame_mbs_only = b.u(1);
    if (!s.frame_mbs_only)
        s.mbaff = b.u(1);
    s.direct8x8 = b.u(1);
    if (b.u(1)) {
        s.crop_l = (uint32_t)b.ue();
        s.crop_r = (uint32_t)b.ue();
        s.crop_t = (uint32_t)b.ue();
        s.crop_b = (uint32_t)b.ue();
    }
    s.bad = b.bad;
    return s;
}

struct Pps {
    uint32_t id = 0, sps_id = 0, entropy = 0, bottom_field_pic_order = 0;
    uint32_t l0 = 0, l1 = 0, weighted_pred = 0, weighted_bipred = 0;
    int32_t qp_minus26 = 0, qs_minus26 = 0, cqp = 0, second_cqp = 0;
    uint32_t deblock = 0, constrained_intra = 0, redundant = 0, t8x8 = 0;
    bool scaling = false;
    Matrices mat = flat_matrices();
    bool bad = false;
};

// The set's own matrices when it carries them, else the sequence set's.
inline Pps parse_pps(const std::vector<uint8_t> &rbsp, const std::map<uint32_t, Sps> &spss)
{
    Bits b(rbsp);
    Pps p;
    p.id = (uint32_t)b.ue();
    p.sps_id = (uint32_t)b.ue();
    p.entropy = b.u(1);
    p.bottom_field_pic_order = b.u(1);
    if (b.ue() != 0) // slice groups: not written by the encoder the tests use
        p.bad = true;
    p.l0 = (uint32_t)b.ue();
    p.l1 = (uint32_t)b.ue();
    p.weighted_pred = b.u(1);
    p.weighted_bipred = b.u(2);
    p.qp_minus26 = (int32_t)b.se();
    p.qs_minus26 = (int32_t)b.se();
    p.cqp = (int32_t)b.se();
    p.deblock = b.u(1);
    p.constrained_intra = b.u(1);
    p.redundant = b.u(1);
    p.second_cqp = p.cqp;
    auto sps = spss.find(p.sps_id);
    if (sps == spss.end()) {
        p.bad = true;
        return p;
    }
    p.mat = sps->second.mat;
    if (b.more_rbsp_data()) {
        p.t8x8 = b.u(1);
        p.scaling = b.u(1);
        if (p.scaling) {
            int n8 = p.t8x8 ? (sps->second.chroma_format_idc == 3 ? 6 : 2) : 0;
            Matrices m = read_matrices(b, n8, sps->second.scaling ? &sps->second.mat : nullptr);
            if (!p.t8x8) // 8x8 lists unused without the 8x8 transform
                m.m8 = sps->second.mat.m8;
            p.mat = m;
        }
        p.second_cqp = (int32_t)b.se();
    }
    p.bad |= b.bad;
    return p;
}

struct SliceHdr {
    uint32_t first_mb = 0, type = 0, pps_id = 0, frame_num = 0;
    uint32_t field_pic = 0, bottom_field = 0, idr_pic_id = 0, poc_lsb = 0;
};

inline SliceHdr parse_slice(const Nal &n, const std::map<uint32_t, Sps> &spss,
                            const std::map<uint32_t, Pps> &ppss)
{
    Bits b(n.rbsp);
    SliceHdr h;
    h.first_mb = (uint32_t)b.ue();
    h.type = (uint32_t)b.ue();
    h.pps_id = (uint32_t)b.ue();
    const Pps &p = ppss.at(h.pps_id);
    const Sps &s = spss.at(p.sps_id);
    h.frame_num = b.u((int)s.log2_max_frame_num_minus4 + 4);
    if (!s.frame_mbs_only) {
        h.field_pic = b.u(1);
        if (h.field_pic)
            h.bottom_field = b.u(1);
    }
    if (n.type() == 5)
        h.idr_pic_id = (uint32_t)b.ue();
    if (s.poc_type == 0)
        h.poc_lsb = b.u((int)s.log2_max_poc_lsb_minus4 + 4);
    return h;
}

} // namespace h264t
