// ASTC LDR decoder: one invocation per 128-bit block of a band of block rows, writing the
// block's texels as RGBA8 into `pixels` (width texels per row). Blocks the LDR profile
// cannot decode (reserved modes, HDR endpoints, bad sizes) come out in the error colour,
// opaque magenta.
#version 450
layout(local_size_x = 32) in;

layout(std430, set = 0, binding = 0) readonly buffer Blocks { uvec4 blocks[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Pixels { uint pixels[]; };
layout(push_constant) uniform AstcParams {
    uint width, height, block_width, block_height, srgb;
};

const uint ERROR_COLOR = 0xFFFF00FFu;

// Bits [start, start + n) of a block, n <= 32; bits at or past `end` read as zeros.
uint getbits(uvec4 b, int start, int n, int end)
{
    if (n <= 0 || start >= end || start >= 128)
        return 0u;
    n = min(n, end - start);
    int w = start >> 5, o = start & 31;
    uint v = b[w] >> o;
    if (o + n > 32 && w < 3)
        v |= b[w + 1] << (32 - o);
    return n >= 32 ? v : v & ((1u << n) - 1u);
}

uint bit(uint v, int i)
{
    return (v >> i) & 1u;
}

// Quantisation ranges: levels of each, as (trits, quints, bits).
ivec3 range_parts(int r)
{
    const ivec3 t[21] = ivec3[21](ivec3(0, 0, 1), ivec3(1, 0, 0), ivec3(0, 0, 2), ivec3(0, 1, 0),
                                  ivec3(1, 0, 1), ivec3(0, 0, 3), ivec3(0, 1, 1), ivec3(1, 0, 2),
                                  ivec3(0, 0, 4), ivec3(0, 1, 2), ivec3(1, 0, 3), ivec3(0, 0, 5),
                                  ivec3(0, 1, 3), ivec3(1, 0, 4), ivec3(0, 0, 6), ivec3(0, 1, 4),
                                  ivec3(1, 0, 5), ivec3(0, 0, 7), ivec3(0, 1, 5), ivec3(1, 0, 6),
                                  ivec3(0, 0, 8));
    return t[r];
}

int ise_bits(int count, int r)
{
    ivec3 p = range_parts(r);
    int n = count * p.z;
    if (p.x == 1)
        n += (8 * count + 4) / 5;
    if (p.y == 1)
        n += (7 * count + 2) / 3;
    return n;
}

// Decoded integer-sequence values (and their trit/quint and low bits for unquantising).
uint vals[64];
uint vd[64];
uint vm[64];

void decode_trits(uint t, out uint r[5])
{
    uint c;
    if (((t >> 2) & 7u) == 7u) {
        c = ((t >> 5) & 7u) << 2 | (t & 3u);
        r[4] = 2u;
        r[3] = 2u;
    } else {
        c = t & 31u;
        if (((t >> 5) & 3u) == 3u) {
            r[4] = 2u;
            r[3] = bit(t, 7);
        } else {
            r[4] = bit(t, 7);
            r[3] = (t >> 5) & 3u;
        }
    }
    if ((c & 3u) == 3u) {
        r[2] = 2u;
        r[1] = bit(c, 4);
        r[0] = bit(c, 3) << 1 | (bit(c, 2) & ~bit(c, 3) & 1u);
    } else if (((c >> 2) & 3u) == 3u) {
        r[2] = 2u;
        r[1] = 2u;
        r[0] = c & 3u;
    } else {
        r[2] = bit(c, 4);
        r[1] = (c >> 2) & 3u;
        r[0] = bit(c, 1) << 1 | (bit(c, 0) & ~bit(c, 1) & 1u);
    }
}

void decode_quints(uint q, out uint r[3])
{
    if (((q >> 1) & 3u) == 3u && ((q >> 5) & 3u) == 0u) {
        r[2] = bit(q, 0) << 2 | (bit(q, 4) & ~bit(q, 0) & 1u) << 1 | (bit(q, 3) & ~bit(q, 0) & 1u);
        r[1] = 4u;
        r[0] = 4u;
        return;
    }
    uint c;
    if (((q >> 1) & 3u) == 3u) {
        r[2] = 4u;
        c = ((q >> 3) & 3u) << 3 | ((~q >> 5) & 3u) << 1 | (q & 1u);
    } else {
        r[2] = (q >> 5) & 3u;
        c = q & 31u;
    }
    if ((c & 7u) == 5u) {
        r[1] = 4u;
        r[0] = (c >> 3) & 3u;
    } else {
        r[1] = (c >> 3) & 3u;
        r[0] = c & 7u;
    }
}

// `count` values of range r from bit `start` of src into vals (and vd, vm).
void ise_decode(uvec4 src, int start, int count, int r)
{
    ivec3 p = range_parts(r);
    int b = p.z;
    int end = start + ise_bits(count, r);
    int pos = start;
    if (p.x == 1) {
        for (int k = 0; k < count; k += 5) {
            uint m[5];
            uint t = 0u;
            m[0] = getbits(src, pos, b, end); pos += b;
            t |= getbits(src, pos, 2, end); pos += 2;
            m[1] = getbits(src, pos, b, end); pos += b;
            t |= getbits(src, pos, 2, end) << 2; pos += 2;
            m[2] = getbits(src, pos, b, end); pos += b;
            t |= getbits(src, pos, 1, end) << 4; pos += 1;
            m[3] = getbits(src, pos, b, end); pos += b;
            t |= getbits(src, pos, 2, end) << 5; pos += 2;
            m[4] = getbits(src, pos, b, end); pos += b;
            t |= getbits(src, pos, 1, end) << 7; pos += 1;
            uint d[5];
            decode_trits(t, d);
            for (int i = 0; i < 5 && k + i < count; i++) {
                vd[k + i] = d[i];
                vm[k + i] = m[i];
                vals[k + i] = d[i] << b | m[i];
            }
        }
    } else if (p.y == 1) {
        for (int k = 0; k < count; k += 3) {
            uint m[3];
            uint q = 0u;
            m[0] = getbits(src, pos, b, end); pos += b;
            q |= getbits(src, pos, 3, end); pos += 3;
            m[1] = getbits(src, pos, b, end); pos += b;
            q |= getbits(src, pos, 2, end) << 3; pos += 2;
            m[2] = getbits(src, pos, b, end); pos += b;
            q |= getbits(src, pos, 2, end) << 5; pos += 2;
            uint d[3];
            decode_quints(q, d);
            for (int i = 0; i < 3 && k + i < count; i++) {
                vd[k + i] = d[i];
                vm[k + i] = m[i];
                vals[k + i] = d[i] << b | m[i];
            }
        }
    } else {
        for (int i = 0; i < count; i++) {
            vm[i] = getbits(src, pos, b, end);
            vd[i] = 0u;
            vals[i] = vm[i];
            pos += b;
        }
    }
}

// A b-bit value spread over n bits by repeating it.
uint replicate(uint v, int b, int n)
{
    if (b == 0)
        return 0u;
    uint out_ = 0u;
    int have = 0;
    while (have < n) {
        int take = min(b, n - have);
        out_ = out_ << take | (v >> (b - take));
        have += take;
    }
    return out_;
}

uint unquant_color(int i, int r)
{
    ivec3 p = range_parts(r);
    int b = p.z;
    uint m = vm[i];
    if (p.x == 0 && p.y == 0)
        return replicate(m, b, 8);
    uint a = (m & 1u) != 0u ? 0x1FFu : 0u;
    uint x = m >> 1, B = 0u, C = 0u;
    if (p.x == 1) {
        switch (b) {
        case 1: C = 204u; break;
        case 2: B = x * 0x116u; C = 93u; break;
        case 3: B = bit(x, 1) * 0x10Au + bit(x, 0) * 0x85u; C = 44u; break;
        case 4: B = x * 0x41u; C = 22u; break;
        case 5: B = x << 5 | x >> 2; C = 11u; break;
        default: B = x << 4 | x >> 4; C = 5u; break;
        }
    } else {
        switch (b) {
        case 1: C = 113u; break;
        case 2: B = x * 0x10Cu; C = 54u; break;
        case 3: B = bit(x, 1) * 0x105u + bit(x, 0) * 0x82u; C = 26u; break;
        case 4: B = x << 6 | x >> 1; C = 13u; break;
        default: B = x << 5 | x >> 3; C = 6u; break;
        }
    }
    uint t = vd[i] * C + B;
    t ^= a;
    return (a & 0x80u) | (t >> 2);
}

uint unquant_weight(int i, int r)
{
    ivec3 p = range_parts(r);
    int b = p.z;
    uint m = vm[i], w;
    if (p.x == 0 && p.y == 0) {
        w = replicate(m, b, 6);
    } else if (b == 0) {
        const uint tw[3] = uint[3](0u, 32u, 63u);
        const uint qw[5] = uint[5](0u, 16u, 32u, 47u, 63u);
        w = p.x == 1 ? tw[vd[i]] : qw[vd[i]];
    } else {
        uint a = (m & 1u) != 0u ? 0x7Fu : 0u;
        uint x = m >> 1, B = 0u, C;
        if (p.x == 1) {
            if (b == 1)
                C = 50u;
            else if (b == 2) {
                B = x * 0x45u;
                C = 23u;
            } else {
                B = x * 0x21u;
                C = 11u;
            }
        } else {
            if (b == 1)
                C = 28u;
            else {
                B = x * 0x42u;
                C = 13u;
            }
        }
        uint t = vd[i] * C + B;
        t ^= a;
        w = (a & 0x20u) | (t >> 2);
    }
    return w > 32u ? w + 1u : w;
}

struct Mode {
    int w, h, range, dual, ok;
};

Mode decode_block_mode(uint m)
{
    Mode r = Mode(0, 0, 0, 0, 1);
    uint R, H = bit(m, 9), D = bit(m, 10);
    uint A = (m >> 5) & 3u, B;
    if ((m & 3u) != 0u) {
        R = bit(m, 4) | (m & 3u) << 1;
        B = (m >> 7) & 3u;
        switch ((m >> 2) & 3u) {
        case 0u: r.w = int(B) + 4; r.h = int(A) + 2; break;
        case 1u: r.w = int(B) + 8; r.h = int(A) + 2; break;
        case 2u: r.w = int(A) + 2; r.h = int(B) + 8; break;
        default:
            B = bit(m, 7);
            if (bit(m, 8) == 0u) {
                r.w = int(A) + 2;
                r.h = int(B) + 6;
            } else {
                r.w = int(B) + 2;
                r.h = int(A) + 2;
            }
            break;
        }
    } else {
        R = bit(m, 4) | ((m >> 2) & 3u) << 1;
        if ((m & 15u) == 0u)
            r.ok = 0;
        switch ((m >> 7) & 3u) {
        case 0u: r.w = 12; r.h = int(A) + 2; break;
        case 1u: r.w = int(A) + 2; r.h = 12; break;
        case 2u:
            B = (m >> 9) & 3u;
            r.w = int(A) + 6;
            r.h = int(B) + 6;
            D = 0u;
            H = 0u;
            break;
        default:
            if (A == 0u) {
                r.w = 6;
                r.h = 10;
            } else if (A == 1u) {
                r.w = 10;
                r.h = 6;
            } else {
                r.ok = 0;
            }
            break;
        }
    }
    if (R < 2u)
        r.ok = 0;
    // Weight ranges 0..1 .. 0..31: H selects the upper six.
    r.range = clamp(int(R) - 2 + (H != 0u ? 6 : 0), 0, 11);
    r.dual = int(D);
    return r;
}

uint hash52(uint p)
{
    p ^= p >> 15;
    p -= p << 17;
    p += p << 7;
    p += p << 4;
    p ^= p >> 5;
    p += p << 16;
    p ^= p >> 7;
    p ^= p >> 3;
    p ^= p << 6;
    p ^= p >> 17;
    return p;
}

int select_partition(int seed, int x, int y, int count, bool small_block)
{
    if (small_block) {
        x <<= 1;
        y <<= 1;
    }
    seed += (count - 1) * 1024;
    uint rnum = hash52(uint(seed));
    uint s[12];
    s[0] = rnum & 15u;
    s[1] = (rnum >> 4) & 15u;
    s[2] = (rnum >> 8) & 15u;
    s[3] = (rnum >> 12) & 15u;
    s[4] = (rnum >> 16) & 15u;
    s[5] = (rnum >> 20) & 15u;
    s[6] = (rnum >> 24) & 15u;
    s[7] = (rnum >> 28) & 15u;
    s[8] = (rnum >> 18) & 15u;
    s[9] = (rnum >> 22) & 15u;
    s[10] = (rnum >> 26) & 15u;
    s[11] = ((rnum >> 30) | (rnum << 2)) & 15u;
    for (int i = 0; i < 12; i++)
        s[i] *= s[i];
    int sh1, sh2;
    if ((seed & 1) != 0) {
        sh1 = (seed & 2) != 0 ? 4 : 5;
        sh2 = count == 3 ? 6 : 5;
    } else {
        sh1 = count == 3 ? 6 : 5;
        sh2 = (seed & 2) != 0 ? 4 : 5;
    }
    int sh3 = (seed & 0x10) != 0 ? sh1 : sh2;
    for (int i = 0; i < 8; i++)
        s[i] >>= (i & 1) == 0 ? sh1 : sh2;
    for (int i = 8; i < 12; i++)
        s[i] >>= sh3;
    int a = int(s[0]) * x + int(s[1]) * y + int(rnum >> 14);
    int b = int(s[2]) * x + int(s[3]) * y + int(rnum >> 10);
    int c = int(s[4]) * x + int(s[5]) * y + int(rnum >> 6);
    int d = int(s[6]) * x + int(s[7]) * y + int(rnum >> 2);
    a &= 63;
    b &= 63;
    c &= 63;
    d &= 63;
    if (count < 4)
        d = 0;
    if (count < 3)
        c = 0;
    if (a >= b && a >= c && a >= d)
        return 0;
    if (b >= c && b >= d)
        return 1;
    if (c >= d)
        return 2;
    return 3;
}

void bit_transfer_signed(inout int a, inout int b)
{
    b = (b >> 1) | (a & 0x80);
    a = (a >> 1) & 0x3F;
    if ((a & 0x20) != 0)
        a -= 0x40;
}

ivec4 blue_contract(ivec4 c)
{
    return ivec4((c.r + c.b) >> 1, (c.g + c.b) >> 1, c.b, c.a);
}

// Endpoints of one partition from its colour values v[0..]; false for HDR modes.
bool decode_endpoints(int cem, int v[8], out ivec4 e0, out ivec4 e1)
{
    switch (cem) {
    case 0:
        e0 = ivec4(v[0], v[0], v[0], 255);
        e1 = ivec4(v[1], v[1], v[1], 255);
        return true;
    case 1: {
        int l0 = (v[0] >> 2) | (v[1] & 0xC0);
        int l1 = min(l0 + (v[1] & 0x3F), 255);
        e0 = ivec4(l0, l0, l0, 255);
        e1 = ivec4(l1, l1, l1, 255);
        return true;
    }
    case 4:
        e0 = ivec4(v[0], v[0], v[0], v[2]);
        e1 = ivec4(v[1], v[1], v[1], v[3]);
        return true;
    case 5: {
        int a = v[1], b = v[0], c = v[3], d = v[2];
        bit_transfer_signed(a, b);
        bit_transfer_signed(c, d);
        e0 = ivec4(b, b, b, d);
        e1 = clamp(ivec4(b + a, b + a, b + a, d + c), 0, 255);
        return true;
    }
    case 6:
        e0 = ivec4((v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, 255);
        e1 = ivec4(v[0], v[1], v[2], 255);
        return true;
    case 8:
    case 12: {
        int a0 = cem == 12 ? v[6] : 255, a1 = cem == 12 ? v[7] : 255;
        if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
            e0 = ivec4(v[0], v[2], v[4], a0);
            e1 = ivec4(v[1], v[3], v[5], a1);
        } else {
            e0 = blue_contract(ivec4(v[1], v[3], v[5], a1));
            e1 = blue_contract(ivec4(v[0], v[2], v[4], a0));
        }
        return true;
    }
    case 9:
    case 13: {
        int o[4], base[4];
        for (int i = 0; i < 4; i++) {
            o[i] = v[2 * i + 1];
            base[i] = v[2 * i];
            bit_transfer_signed(o[i], base[i]);
        }
        if (cem == 9) {
            o[3] = 0;
            base[3] = 255;
        }
        ivec4 b4 = ivec4(base[0], base[1], base[2], base[3]);
        ivec4 s4 = clamp(b4 + ivec4(o[0], o[1], o[2], o[3]), 0, 255);
        if (o[0] + o[1] + o[2] >= 0) {
            e0 = b4;
            e1 = s4;
        } else {
            e0 = blue_contract(s4);
            e1 = blue_contract(b4);
        }
        return true;
    }
    case 10:
        e0 = ivec4((v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, v[4]);
        e1 = ivec4(v[0], v[1], v[2], v[5]);
        return true;
    default:
        e0 = ivec4(0);
        e1 = ivec4(0);
        return false;
    }
}

uint pack(uvec4 c)
{
    return c.r | c.g << 8 | c.b << 16 | c.a << 24;
}

// A 16-bit decoded channel as the 8-bit texel value. sRGB keeps the top byte (its
// endpoints were expanded for that). Linear values go through the half-float the format
// decodes LDR channels to (value / 65536 with an 11-bit significand, 0xFFFF as 1.0), then
// to the nearest of 255 steps.
uint to8(uint c16)
{
    if (srgb != 0u)
        return c16 >> 8;
    if (c16 >= 0xFFFFu)
        return 255u;
    int h = findMSB(c16);
    if (h >= 10)
        c16 &= ~((1u << (h - 10)) - 1u);
    return (c16 * 255u + 32768u) >> 16;
}

void store_pixel(uint x, uint y, uint c)
{
    if (x < width && y < height)
        pixels[y * width + x] = c;
}

void fill_block(uint x0, uint y0, uint c)
{
    for (uint y = 0u; y < block_height; y++)
        for (uint x = 0u; x < block_width; x++)
            store_pixel(x0 + x, y0 + y, c);
}

void main()
{
    uint nx = (width + block_width - 1u) / block_width;
    uint bx = gl_GlobalInvocationID.x, by = gl_GlobalInvocationID.y;
    if (bx >= nx)
        return;
    uint x0 = bx * block_width, y0 = by * block_height;
    uvec4 blk = blocks[by * nx + bx];
    int bw = int(block_width), bh = int(block_height);

    uint mode = blk.x & 0x7FFu;
    if ((mode & 0x1FFu) == 0x1FCu) {
        // Void extent: one colour (HDR ones are errors here).
        if (bit(mode, 9) != 0u) {
            fill_block(x0, y0, ERROR_COLOR);
            return;
        }
        uvec4 c = uvec4(blk.z & 0xFFFFu, blk.z >> 16, blk.w & 0xFFFFu, blk.w >> 16);
        c = uvec4(to8(c.r), to8(c.g), to8(c.b), to8(c.a));
        fill_block(x0, y0, pack(c));
        return;
    }
    Mode m = decode_block_mode(mode);
    int parts = int((blk.x >> 11) & 3u) + 1;
    int nweights = m.w * m.h * (m.dual + 1);
    if (m.ok == 0 || m.w > bw || m.h > bh || nweights > 64 || (m.dual != 0 && parts == 4)) {
        fill_block(x0, y0, ERROR_COLOR);
        return;
    }
    int weight_bits = ise_bits(nweights, m.range);
    if (weight_bits < 24 || weight_bits > 96) {
        fill_block(x0, y0, ERROR_COLOR);
        return;
    }
    int below_weights = 128 - weight_bits;

    // Endpoint modes.
    int cem[4];
    int extra = 0;
    int seed = 0;
    int color_start;
    if (parts == 1) {
        cem[0] = int((blk.x >> 13) & 15u);
        color_start = 17;
    } else {
        seed = int((blk.x >> 13) & 0x3FFu);
        uint field = (blk.x >> 23) & 63u;
        color_start = 29;
        if ((field & 3u) == 0u) {
            for (int i = 0; i < parts; i++)
                cem[i] = int(field >> 2);
        } else {
            extra = 3 * parts - 4;
            uint full = field | getbits(blk, below_weights - extra, extra, 128) << 6;
            int base = int(field & 3u) - 1;
            for (int i = 0; i < parts; i++) {
                int c = int(bit(full, 2 + i));
                int mm = int((full >> (2 + parts + 2 * i)) & 3u);
                cem[i] = (base + c) << 2 | mm;
            }
        }
    }
    int ccs = 0;
    int config_end = below_weights - extra;
    if (m.dual != 0) {
        config_end -= 2;
        ccs = int(getbits(blk, config_end, 2, 128));
    }
    int ncolors = 0;
    for (int i = 0; i < parts; i++)
        ncolors += ((cem[i] >> 2) + 1) * 2;
    int color_bits = config_end - color_start;
    if (ncolors > 18 || color_bits < (13 * ncolors + 4) / 5) {
        fill_block(x0, y0, ERROR_COLOR);
        return;
    }
    int crange = -1;
    for (int r = 20; r >= 4; r--)
        if (ise_bits(ncolors, r) <= color_bits) {
            crange = r;
            break;
        }
    if (crange < 0) {
        fill_block(x0, y0, ERROR_COLOR);
        return;
    }

    // Colour values, then endpoints per partition.
    ise_decode(blk, color_start, ncolors, crange);
    int cv[18];
    for (int i = 0; i < ncolors; i++)
        cv[i] = int(unquant_color(i, crange));
    ivec4 ep0[4], ep1[4];
    int at = 0;
    for (int p = 0; p < parts; p++) {
        int v[8];
        int n = ((cem[p] >> 2) + 1) * 2;
        for (int i = 0; i < 8; i++)
            v[i] = i < n ? cv[at + i] : 0;
        at += n;
        if (!decode_endpoints(cem[p], v, ep0[p], ep1[p])) {
            fill_block(x0, y0, ERROR_COLOR);
            return;
        }
    }

    // Weights: read from the top of the block downwards.
    uvec4 rev = uvec4(bitfieldReverse(blk.w), bitfieldReverse(blk.z), bitfieldReverse(blk.y),
                      bitfieldReverse(blk.x));
    ise_decode(rev, 0, nweights, m.range);
    uint gw[64];
    for (int i = 0; i < nweights; i++)
        gw[i] = unquant_weight(i, m.range);

    int ds = (1024 + bw / 2) / (bw - 1), dt = (1024 + bh / 2) / (bh - 1);
    bool small_block = bw * bh < 31;
    int planes = m.dual + 1;
    for (int t = 0; t < bh; t++) {
        for (int s = 0; s < bw; s++) {
            if (x0 + uint(s) >= width || y0 + uint(t) >= height)
                continue;
            int gs = (ds * s * (m.w - 1) + 32) >> 6, gt = (dt * t * (m.h - 1) + 32) >> 6;
            int js = gs >> 4, fs = gs & 15, jt = gt >> 4, ft = gt & 15;
            int w11 = (fs * ft + 8) >> 4, w10 = ft - w11, w01 = fs - w11, w00 = 16 - fs - ft + w11;
            int js1 = min(js + 1, m.w - 1), jt1 = min(jt + 1, m.h - 1);
            uint pw[2];
            for (int p = 0; p < planes; p++) {
                uint p00 = gw[(jt * m.w + js) * planes + p], p01 = gw[(jt * m.w + js1) * planes + p],
                     p10 = gw[(jt1 * m.w + js) * planes + p],
                     p11 = gw[(jt1 * m.w + js1) * planes + p];
                pw[p] = (p00 * uint(w00) + p01 * uint(w01) + p10 * uint(w10) + p11 * uint(w11) + 8u) >> 4;
            }
            if (planes == 1)
                pw[1] = pw[0];
            int part = parts == 1 ? 0 : select_partition(seed, s, t, parts, small_block);
            ivec4 a = ep0[part], b = ep1[part];
            uvec4 outc;
            for (int c = 0; c < 4; c++) {
                uint w = (m.dual != 0 && c == ccs) ? pw[1] : pw[0];
                uint c0 = uint(a[c]) << 8 | (srgb != 0u ? 0x80u : uint(a[c]));
                uint c1 = uint(b[c]) << 8 | (srgb != 0u ? 0x80u : uint(b[c]));
                uint v = (c0 * (64u - w) + c1 * w + 32u) >> 6;
                outc[c] = to8(v);
            }
            store_pixel(x0 + uint(s), y0 + uint(t), pack(outc));
        }
    }
}
