// The packets of an Ogg Opus file (what opusenc writes), for the tests and benchmarks that
// feed opusenc's packets to the decoder service: the identification header's layout and
// every audio packet, the comment header skipped.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct OggOpus {
    int channels = 0, preskip = 0, family = 0, streams = 1, coupled = 0;
    std::vector<uint8_t> map;
    std::vector<std::string> packets;
};

// The packets of an Ogg Opus file: its head, then every audio packet (the tags skipped).
inline bool parse_ogg(const std::string &f, OggOpus *o)
{
    std::vector<std::string> packets;
    std::string cur;
    for (size_t p = 0; p + 27 <= f.size();) {
        if (f.compare(p, 4, "OggS") != 0)
            return false;
        size_t nseg = (uint8_t)f[p + 26], body = p + 27 + nseg;
        for (size_t i = 0; i < nseg; i++) {
            size_t len = (uint8_t)f[p + 27 + i];
            if (body + len > f.size())
                return false;
            cur.append(f, body, len);
            body += len;
            if (len < 255) {
                packets.push_back(cur);
                cur.clear();
            }
        }
        p = body;
    }
    if (packets.size() < 3 || packets[0].compare(0, 8, "OpusHead") != 0)
        return false;
    const std::string &h = packets[0];
    o->channels = (uint8_t)h[9];
    o->preskip = (uint8_t)h[10] | (uint8_t)h[11] << 8;
    o->family = (uint8_t)h[18];
    if (o->family) {
        o->streams = (uint8_t)h[19];
        o->coupled = (uint8_t)h[20];
        o->map.assign(h.begin() + 21, h.begin() + 21 + o->channels);
    } else {
        o->coupled = o->channels == 2;
        for (int c = 0; c < o->channels; c++)
            o->map.push_back((uint8_t)c);
    }
    o->packets.assign(packets.begin() + 2, packets.end());
    return true;
}
