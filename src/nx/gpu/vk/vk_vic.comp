// VIC composition on the GPU (vk_vic.cpp): one invocation per four output pixels of a row,
// 8 x 8 invocations per workgroup. It gives the bytes the CPU composition gives: each pixel
// from the highest enabled slot whose target rectangle holds it, Y, U and V widened to 10
// bits, the slot's matrix (with its shift and clamps) when it is on, the byte order of the
// format; NV12 copied as it is, each chroma byte from the slot's last luma row on it.
// Every plane access is checked against the plane's size first; what does not fit is left.
// ALIGNED: every plane's pitch is a multiple of 4, so whole words are written; otherwise
// bytes are merged into their words atomically.
#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(constant_id = 0) const bool ALIGNED = true;

struct Plane {
    uint offset, pitch, height, lim, blk, bh;
};
struct Slot {
    uint on, sx0, sy0, dx0, dy0, w, h;
    int mat[12];
    uint mat_shift, mat_enable, alpha, clamp_lo, clamp_hi;
    Plane iy, ic;
};
layout(std430, binding = 0) readonly buffer Params {
    uint fmt, sw, sh, nslots;
    Plane ol, oc;
    Slot slots[8];
} P;
layout(std430, binding = 1) readonly buffer Inputs { uint w[]; } I;
layout(std430, binding = 2) buffer OutLuma { uint w[]; } OY;
layout(std430, binding = 3) buffer OutChroma { uint w[]; } OC;

// A plane copied member by member (buffer structures are not copied whole): 0 the output
// luma, 1 the output chroma, 2 + 2k and 3 + 2k slot k's luma and chroma.
Plane plane_of(int i)
{
    Plane p;
    if (i == 0) {
        p.offset = P.ol.offset, p.pitch = P.ol.pitch, p.height = P.ol.height;
        p.lim = P.ol.lim, p.blk = P.ol.blk, p.bh = P.ol.bh;
    } else if (i == 1) {
        p.offset = P.oc.offset, p.pitch = P.oc.pitch, p.height = P.oc.height;
        p.lim = P.oc.lim, p.blk = P.oc.blk, p.bh = P.oc.bh;
    } else if ((i & 1) == 0) {
        int k = (i - 2) / 2;
        p.offset = P.slots[k].iy.offset, p.pitch = P.slots[k].iy.pitch;
        p.height = P.slots[k].iy.height, p.lim = P.slots[k].iy.lim;
        p.blk = P.slots[k].iy.blk, p.bh = P.slots[k].iy.bh;
    } else {
        int k = (i - 3) / 2;
        p.offset = P.slots[k].ic.offset, p.pitch = P.slots[k].ic.pitch;
        p.height = P.slots[k].ic.height, p.lim = P.slots[k].ic.lim;
        p.blk = P.slots[k].ic.blk, p.bh = P.slots[k].ic.bh;
    }
    return p;
}

// The block-linear layout: GOBs of 64 bytes by 8 rows, 2^bh GOBs to a block, blocks by rows.
uint plane_off(Plane p, uint x, uint y)
{
    if (p.blk == 0u)
        return y * p.pitch + x;
    uint brows = 8u << p.bh, gw = (p.pitch + 63u) / 64u;
    uint block = (y / brows) * gw + x / 64u;
    uint in_gob = (x % 64u) / 32u * 256u + (y % 8u) / 2u * 64u + (x % 32u) / 16u * 32u +
                  (y % 2u) * 16u + x % 16u;
    return block * (512u << p.bh) + (y % brows) / 8u * 512u + in_gob;
}

bool inside(Plane p, uint x, uint y)
{
    return p.lim > 0u && x < p.pitch && y < p.height && plane_off(p, x, y) < p.lim;
}

uint in_byte(Plane p, uint x, uint y)
{
    uint o = p.offset + plane_off(p, x, y);
    return (I.w[o >> 2] >> ((o & 3u) * 8u)) & 0xFFu;
}

void put_luma(uint o, uint b)
{
    uint sh = (o & 3u) * 8u;
    atomicAnd(OY.w[o >> 2], ~(0xFFu << sh));
    atomicOr(OY.w[o >> 2], b << sh);
}

void put_chroma(uint o, uint b)
{
    uint sh = (o & 3u) * 8u;
    atomicAnd(OC.w[o >> 2], ~(0xFFu << sh));
    atomicOr(OC.w[o >> 2], b << sh);
}

int top_slot(uint x, uint y)
{
    for (int k = 7; k >= 0; k--)
        if (P.slots[k].on != 0u && x >= P.slots[k].dx0 && x - P.slots[k].dx0 < P.slots[k].w &&
            y >= P.slots[k].dy0 && y - P.slots[k].dy0 < P.slots[k].h)
            return k;
    return -1;
}

// The four bytes of pixel (x, y) of the 4-byte formats; false when nothing covers it.
bool pixel(uint x, uint y, out uint word)
{
    int k = top_slot(x, y);
    if (k < 0)
        return false;
    uint sx = P.slots[k].sx0 + (x - P.slots[k].dx0), sy = P.slots[k].sy0 + (y - P.slots[k].dy0);
    Plane iy = plane_of(2 + 2 * k), ic = plane_of(3 + 2 * k);
    uint cx = sx / 2u * 2u;
    if (!inside(iy, sx, sy) || !inside(ic, cx + 1u, sy / 2u))
        return false;
    int inp[3] = int[3](int(in_byte(iy, sx, sy)) << 2, int(in_byte(ic, cx, sy / 2u)) << 2,
                        int(in_byte(ic, cx + 1u, sy / 2u)) << 2);
    int ch[3] = int[3](inp[0], inp[1], inp[2]);
    if (P.slots[k].mat_enable != 0u)
        for (int c = 0; c < 3; c++) {
            int v = P.slots[k].mat[4 * c] * inp[0] + P.slots[k].mat[4 * c + 1] * inp[1] +
                    P.slots[k].mat[4 * c + 2] * inp[2] + P.slots[k].mat[4 * c + 3];
            v >>= int(P.slots[k].mat_shift);
            ch[c] = clamp(v, int(P.slots[k].clamp_lo), int(P.slots[k].clamp_hi));
        }
    uint a = min(P.slots[k].alpha, 1023u) >> 2;
    uint r = uint(ch[0]) >> 2, g = uint(ch[1]) >> 2, b = uint(ch[2]) >> 2;
    if (P.fmt == 32u)
        word = b | g << 8 | r << 16 | a << 24;
    else
        word = r | g << 8 | b << 16 | a << 24;
    return true;
}

// NV12 chroma byte cx of chroma row cr; false when nothing covers it.
bool chroma(uint cx, uint cr, out uint byte_)
{
    for (int k = 7; k >= 0; k--) {
        if (P.slots[k].on == 0u)
            continue;
        uint sx0 = P.slots[k].sx0, dx0 = P.slots[k].dx0, dy0 = P.slots[k].dy0, w = P.slots[k].w,
             h = P.slots[k].h;
        uint cx0 = sx0 / 2u * 2u, dcx0 = dx0 / 2u * 2u;
        uint n = min((sx0 + w + 1u) / 2u * 2u - cx0, (dx0 + w + 1u) / 2u * 2u - dcx0);
        if (cx < dcx0 || cx - dcx0 >= n || cr < dy0 / 2u || cr > (dy0 + h - 1u) / 2u)
            continue;
        uint r = min(2u * cr + 1u - dy0, h - 1u);
        uint srow = (P.slots[k].sy0 + r) / 2u, scol = cx0 + (cx - dcx0);
        Plane ic = plane_of(3 + 2 * k);
        if (!inside(ic, scol, srow))
            return false;
        byte_ = in_byte(ic, scol, srow);
        return true;
    }
    return false;
}

void main()
{
    uint x0 = gl_GlobalInvocationID.x * 4u, y = gl_GlobalInvocationID.y;
    if (y >= P.sh || x0 >= P.sw + 1u)
        return;
    if (P.fmt == 68u) {
        // Luma: the four bytes of one word; chroma on even rows, the word of row y / 2.
        for (int part = 0; part < 2; part++) {
            bool c = part == 1;
            if (c && ((y & 1u) != 0u || P.oc.lim == 0u))
                break;
            Plane o = plane_of(c ? 1 : 0);
            uint oy = c ? y / 2u : y;
            uint word = 0u, mask = 0u;
            for (uint i = 0u; i < 4u; i++) {
                uint x = x0 + i, b;
                bool have;
                if (c) {
                    have = chroma(x, oy, b);
                } else {
                    have = false;
                    int k = x < P.sw ? top_slot(x, y) : -1;
                    if (k >= 0) {
                        uint sx = P.slots[k].sx0 + (x - P.slots[k].dx0),
                             sy = P.slots[k].sy0 + (y - P.slots[k].dy0);
                        Plane iy = plane_of(2 + 2 * k);
                        have = inside(iy, sx, sy);
                        if (have)
                            b = in_byte(iy, sx, sy);
                    }
                }
                if (!have || !inside(o, x, oy))
                    continue;
                if (ALIGNED) {
                    word |= b << (8u * i);
                    mask |= 0xFFu << (8u * i);
                } else if (c) {
                    put_chroma(plane_off(o, x, oy), b);
                } else {
                    put_luma(plane_off(o, x, oy), b);
                }
            }
            if (ALIGNED && mask != 0u) {
                uint at = plane_off(o, x0, oy) >> 2;
                if (c)
                    OC.w[at] = (OC.w[at] & ~mask) | word;
                else
                    OY.w[at] = (OY.w[at] & ~mask) | word;
            }
        }
        return;
    }
    for (uint i = 0u; i < 4u; i++) {
        uint x = x0 + i, word;
        Plane ol = plane_of(0);
        if (x >= P.sw || !inside(ol, 4u * x + 3u, y) || !pixel(x, y, word))
            continue;
        uint o = plane_off(ol, 4u * x, y);
        if (ALIGNED) {
            OY.w[o >> 2] = word;
        } else {
            for (uint b = 0u; b < 4u; b++)
                put_luma(o + b, (word >> (8u * b)) & 0xFFu);
        }
    }
}
