// Guest IPC messages built and read word by word, as a client library lays them out, so
// tests read like the message formats (HIPC envelope, CMIF with and without a domain, TIPC)
// rather than like the decoder.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace ipcmsg {

inline const uint32_t SFCI = 0x49434653, SFCO = 0x4F434653;
inline const uint64_t BUF = 0x8000000; // a mapped guest range the tests may name in descriptors

// A type of 16 or more builds a TIPC message, which ignores cmd, token, bad_magic and the domain
// fields.
struct Req {
    uint32_t type = 4;
    uint32_t cmd = 0;
    uint32_t token = 0x1234;
    std::vector<uint8_t> args;
    bool pid = false;
    // At most 15 of each: build() puts the counts unmasked into neighbouring four-bit fields.
    std::vector<uint32_t> copy, move;
    // Each pair is (guest address, size).
    std::vector<std::pair<uint64_t, uint64_t>> x, a, b, c;
    // Domain wrapping: command (1 request, 2 close), object id, in-objects.
    int dcmd = 0;
    uint32_t dobj = 0;
    std::vector<uint32_t> in_objs;
    bool bad_magic = false;
};

inline void put(std::vector<uint8_t> &m, size_t off, uint32_t v)
{
    if (m.size() < off + 4)
        m.resize(off + 4);
    memcpy(&m[off], &v, 4);
}

// Builds the message as a client library lays it out.
inline std::vector<uint8_t> build(const Req &r)
{
    std::vector<uint8_t> m(256, 0);
    bool special = r.pid || !r.copy.empty() || !r.move.empty();
    size_t p = 8;
    if (special) {
        put(m, 8, (r.pid ? 1u : 0) | (uint32_t)r.copy.size() << 1 | (uint32_t)r.move.size() << 5);
        p = 12;
        // The process id's eight bytes stay zero; only the flag in bit 0 is set.
        if (r.pid)
            p += 8;
        for (uint32_t h : r.copy)
            put(m, p, h), p += 4;
        for (uint32_t h : r.move)
            put(m, p, h), p += 4;
    }
    for (auto [addr, size] : r.x) {
        put(m, p,
            (uint32_t)(size << 16) | (uint32_t)((addr >> 36) & 7) << 6 |
                (uint32_t)((addr >> 32) & 15) << 12);
        put(m, p + 4, (uint32_t)addr);
        p += 8;
    }
    // A and B share a layout, with the high bits gathered in the third word: address 0x1FFFFFF000
    // has 0xF in bits 32-35 and 1 in bits 36-38, giving 0xF0000004.
    for (auto *list : {&r.a, &r.b}) {
        for (auto [addr, size] : *list) {
            put(m, p, (uint32_t)size);
            put(m, p + 4, (uint32_t)addr);
            put(m, p + 8,
                (uint32_t)((addr >> 36) & 7) << 2 | (uint32_t)((size >> 32) & 15) << 24 |
                    (uint32_t)((addr >> 32) & 15) << 28);
            p += 12;
        }
    }
    size_t data = p;
    std::vector<uint8_t> body;
    if (r.type >= 16) {
        body = r.args;
    } else {
        std::vector<uint8_t> hdr(16 + r.args.size());
        uint32_t h[4] = {r.bad_magic ? 0x12345678u : SFCI, 0, r.cmd, r.token};
        memcpy(hdr.data(), h, 16);
        // std::copy, not memcpy: an empty vector's data() may be null.
        std::copy(r.args.begin(), r.args.end(), hdr.begin() + 16);
        if (r.dcmd) {
            std::vector<uint8_t> d(16 + hdr.size() + 4 * r.in_objs.size(), 0);
            d[0] = (uint8_t)r.dcmd;
            d[1] = (uint8_t)r.in_objs.size();
            // The payload size counts the CMIF header and arguments but not the object ids behind
            // them: 4 argument bytes give 20, so the ids start at offset 36.
            uint16_t ps = (uint16_t)hdr.size();
            memcpy(&d[2], &ps, 2);
            memcpy(&d[4], &r.dobj, 4);
            memcpy(&d[16], hdr.data(), hdr.size());
            std::copy((const uint8_t *)r.in_objs.data(),
                      (const uint8_t *)r.in_objs.data() + 4 * r.in_objs.size(),
                      d.begin() + 16 + hdr.size());
            hdr = d;
        }
        // 16 bytes of the data are the alignment reserve in front of the payload.
        size_t pad = ((data + 15) & ~size_t(15)) - data;
        // The body grows by the full 16 bytes whatever pad is, and what pad leaves over trails the
        // payload. With no descriptors data is 8, so pad is 8 and the header lands at byte 16 of
        // the message.
        body.assign(16 + hdr.size(), 0);
        memcpy(&body[pad], hdr.data(), hdr.size());
    }
    while (body.size() % 4)
        body.push_back(0);
    // This copy does not grow m, so data and body together must fit in its 256 bytes.
    std::copy(body.begin(), body.end(), m.begin() + data);
    size_t recv = data + body.size();
    for (auto [addr, size] : r.c) {
        put(m, recv, (uint32_t)addr);
        put(m, recv + 4, (uint32_t)((addr >> 32) & 0xFFFF) | (uint32_t)(size << 16));
        recv += 8;
    }
    // 0 means no receive list, 2 a single entry, and 2 + n a list of n entries, so two entries
    // give 4.
    uint32_t cmode = r.c.empty() ? 0 : 2 + (uint32_t)(r.c.size() == 1 ? 0 : r.c.size());
    put(m, 0,
        r.type | (uint32_t)r.x.size() << 16 | (uint32_t)r.a.size() << 20 |
            (uint32_t)r.b.size() << 24);
    put(m, 4, (uint32_t)(body.size() / 4) | cmode << 10 | (special ? 1u << 31 : 0));
    // put() may have grown the vector for a long receive list; the result is always 256 bytes.
    m.resize(256);
    return m;
}

struct Reply {
    uint32_t words = 0;
    std::vector<uint32_t> copy, move;
    uint32_t magic = 0, rc = 0, token = 0;
    uint32_t nobjs = 0;
    const uint8_t *args = nullptr;
    uint32_t tipc_rc = 0;
};

// The flags must match the request, since the layout is not detected from the bytes. args points
// into m, so the reply is usable only while m lives and keeps its storage.
inline Reply parse(const std::vector<uint8_t> &m, bool tipc = false, bool domain = false)
{
    Reply r;
    uint32_t w1;
    memcpy(&w1, &m[4], 4);
    r.words = w1 & 0x3FF;
    size_t p = 8;
    if (w1 >> 31) {
        uint32_t sh;
        memcpy(&sh, &m[8], 4);
        p = 12;
        for (uint32_t i = 0; i < ((sh >> 1) & 15); i++, p += 4)
            r.copy.push_back(*(const uint32_t *)&m[p]);
        for (uint32_t i = 0; i < ((sh >> 5) & 15); i++, p += 4)
            r.move.push_back(*(const uint32_t *)&m[p]);
    }
    if (tipc) {
        memcpy(&r.tipc_rc, &m[p], 4);
        r.args = &m[p + 4];
        return r;
    }
    // Alignment counts from the message start: three moved handles end at 24, so the header is
    // read at 32.
    p = (p + 15) & ~size_t(15);
    if (domain) {
        memcpy(&r.nobjs, &m[p], 4);
        p += 16;
    }
    memcpy(&r.magic, &m[p], 4);
    memcpy(&r.rc, &m[p + 8], 4);
    memcpy(&r.token, &m[p + 12], 4);
    r.args = &m[p + 16];
    return r;
}

// Reads the i-th 32-bit word; memcpy lets p have any alignment.
inline uint32_t word(const uint8_t *p, int i)
{
    uint32_t v;
    memcpy(&v, p + 4 * i, 4);
    return v;
}

} // namespace ipcmsg
