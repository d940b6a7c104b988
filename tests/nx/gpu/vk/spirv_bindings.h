// The descriptor bindings a SPIR-V module declares, read from the module itself (its
// decorations, variables and types, as SPIR-V lays them out), so tests
// can compare the renderer's set layouts with what a translated program really uses.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

struct SpvBinding {
    uint32_t set, binding;
    int type; // a VkDescriptorType value
    uint32_t count;
    bool operator<(const SpvBinding &o) const
    {
        return std::tie(set, binding, type, count) < std::tie(o.set, o.binding, o.type, o.count);
    }
    bool operator==(const SpvBinding &o) const
    {
        return set == o.set && binding == o.binding && type == o.type && count == o.count;
    }
};

inline std::vector<SpvBinding> spv_bindings(const std::vector<uint32_t> &w)
{
    enum { DEC_BLOCK = 2, DEC_BUFFER_BLOCK = 3, DEC_BINDING = 33, DEC_SET = 34 };
    struct Type {
        uint32_t op = 0;
        std::vector<uint32_t> a; // the operands after the result id
    };
    std::map<uint32_t, Type> types;
    std::map<uint32_t, uint32_t> constants, binding, set;
    std::map<uint32_t, bool> block, buffer_block;
    struct Var {
        uint32_t id, ptr;
    };
    std::vector<Var> vars;
    for (size_t i = 5; i < w.size();) {
        uint32_t op = w[i] & 0xFFFF, n = w[i] >> 16;
        if (!n || i + n > w.size())
            break;
        const uint32_t *o = &w[i + 1];
        switch (op) {
        case 71: // OpDecorate target decoration literals
            if (o[1] == DEC_BINDING)
                binding[o[0]] = o[2];
            else if (o[1] == DEC_SET)
                set[o[0]] = o[2];
            else if (o[1] == DEC_BLOCK)
                block[o[0]] = true;
            else if (o[1] == DEC_BUFFER_BLOCK)
                buffer_block[o[0]] = true;
            break;
        case 43: // OpConstant type id value
            constants[o[1]] = o[2];
            break;
        case 59: // OpVariable type id storage-class
            vars.push_back({o[1], o[0]});
            break;
        case 25: // OpTypeImage
        case 27: // OpTypeSampledImage
        case 28: // OpTypeArray
        case 30: // OpTypeStruct
        case 32: // OpTypePointer
            types[o[0]] = Type{op, std::vector<uint32_t>(o + 1, o + n - 1)};
            break;
        default: break;
        }
        i += n;
    }
    std::vector<SpvBinding> out;
    for (const Var &v : vars) {
        if (!binding.count(v.id))
            continue;
        const Type &ptr = types[v.ptr];
        uint32_t sc = ptr.a.at(0), t = ptr.a.at(1), count = 1;
        if (types[t].op == 28) {
            count = constants[types[t].a.at(1)];
            t = types[t].a.at(0);
        }
        const Type &ty = types[t];
        int kind = -1;
        if (ty.op == 27)
            kind = 1; // combined image sampler
        else if (ty.op == 25 && ty.a.at(5) == 2)
            kind = ty.a.at(1) == 5 ? 5 : 3; // storage texel buffer (Dim Buffer), storage image
        else if (ty.op == 30 && sc == 12)
            kind = 7; // storage buffer
        else if (ty.op == 30 && sc == 2)
            kind = buffer_block[t] ? 7 : 6; // uniform buffer
        out.push_back({set.count(v.id) ? set[v.id] : 0, binding[v.id], kind, count});
    }
    std::sort(out.begin(), out.end());
    return out;
}
