// Reading a UI draw list back in tests: the texts written into it (glyph quads cut from the
// font grid of the atlas, at (741 + (c mod 16) x 8, 2 + (c div 16) x 16)), the fills of a
// colour, and a list of its own to draw into.
#pragma once

#include <math.h>

#include <map>
#include <string>
#include <vector>

#include "nx/runtime/platform/ui.h"

struct UiQuads {
    std::vector<KivUiQuad> q;
    KivUiList list;
    explicit UiQuads(int max = 4096) : q((size_t)max), list{q.data(), 0, max} {}
    void clear() { list.n = 0; }
    const KivUiQuad *begin() const { return q.data(); }
    const KivUiQuad *end() const { return q.data() + list.n; }

    static bool glyph(const KivUiQuad &k)
    {
        return k.uw == 8 && k.vh == 16 && k.u >= 741 && k.u < 741 + 128 && k.v >= 2 &&
               k.v < 2 + 256 && (k.u - 741) % 8 == 0 && (k.v - 2) % 16 == 0;
    }
    static char glyph_of(const KivUiQuad &k)
    {
        return (char)(((k.v - 2) / 16) * 16 + (k.u - 741) / 8);
    }

    // Every text line: glyphs of one height at one y, joined left to right with a space for
    // each empty glyph cell between them. Keyed by (y, x of the first glyph).
    std::map<std::pair<float, float>, std::string> lines() const
    {
        std::map<float, std::map<float, const KivUiQuad *>> rows;
        for (const KivUiQuad &k : *this)
            if (glyph(k))
                rows[k.y][k.x] = &k;
        std::map<std::pair<float, float>, std::string> out;
        for (auto &[y, row] : rows) {
            std::string s;
            float start = 0, next = 0;
            for (auto &[x, k] : row) {
                if (!s.empty() && x - next > k->w / 2) {
                    // A gap of whole glyph cells is spaces; a wider one starts another line.
                    int gap = (int)lroundf((x - next) / k->w);
                    if (gap > 3) {
                        out[{y, start}] = s;
                        s.clear();
                    } else {
                        s.append((size_t)gap, ' ');
                    }
                }
                if (s.empty())
                    start = x;
                s += glyph_of(*k);
                next = x + k->w;
            }
            if (!s.empty())
                out[{y, start}] = s;
        }
        return out;
    }
    bool has_text(const std::string &want) const
    {
        for (auto &[at, s] : lines())
            if (s == want)
                return true;
        return false;
    }
    // The first line that contains want, and where it starts; false when none.
    bool find_text(const std::string &want, float *x = nullptr, float *y = nullptr) const
    {
        for (auto &[at, s] : lines())
            if (s.find(want) != std::string::npos) {
                if (x)
                    *x = at.second;
                if (y)
                    *y = at.first;
                return true;
            }
        return false;
    }
    std::string all_text() const
    {
        std::string all;
        for (auto &[at, s] : lines())
            all += s + "\n";
        return all;
    }
    // Fills (sharp quads of the white block) of a colour.
    std::vector<KivUiQuad> fills(uint32_t rgba) const
    {
        std::vector<KivUiQuad> f;
        for (const KivUiQuad &k : *this)
            if (k.sharp && k.uw == 2 && k.vh == 2 && k.rgba == rgba)
                f.push_back(k);
        return f;
    }
};
