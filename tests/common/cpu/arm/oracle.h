// The bookkeeping of the differential tests: an instruction as llvm-mc printed it, the
// table rows that explain where a decoder deliberately differs from llvm-mc, and the
// report of faults, each listed with its word and llvm-mc's text.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cpu/arm/llvm_mc.h"

namespace oracle {

inline uint32_t bits(uint32_t w, int hi, int lo)
{
    return (w >> lo) & ((1u << (hi - lo + 1)) - 1);
}
inline uint32_t bit(uint32_t w, int b)
{
    return (w >> b) & 1;
}

// One instruction as llvm-mc printed it.
struct Insn {
    uint32_t w = 0;               // the A32 word, or hw1 << 16 | hw2 for Thumb (hw2 = 0 if 16-bit)
    std::string m;                // mnemonic without condition and width qualifier
    std::string raw;              // the same with any condition-like ending kept ("hvc")
    std::string types;            // data types after the first '.', if any
    std::string text;             // the operands as printed
    std::vector<std::string> ops; // the operands split at top-level commas
    mc::Status status = mc::VALID;
};

inline std::vector<std::string> split_operands(const std::string &s)
{
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    for (char c : s) {
        if (c == '[' || c == '{')
            depth++;
        if (c == ']' || c == '}')
            depth--;
        if (c == ',' && depth == 0) {
            out.push_back(mc::trim(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (!mc::trim(cur).empty())
        out.push_back(mc::trim(cur));
    return out;
}

inline Insn make_insn(uint32_t w, const mc::Answer &a, unsigned cond)
{
    Insn i;
    i.w = w;
    i.m = mc::base_mnemonic(a.mnemonic, cond, &i.types);
    i.raw = mc::base_mnemonic(a.mnemonic, 14, nullptr);
    i.text = a.operands;
    i.ops = split_operands(a.operands);
    i.status = a.status;
    return i;
}

// The register a printed operand names (r0-r12, sp, lr, pc), or -1.
inline int reg_number(std::string t)
{
    while (!t.empty() && (t[0] == '-' || t[0] == '[' || t[0] == '{'))
        t.erase(0, 1);
    while (!t.empty() && (t.back() == '!' || t.back() == ']' || t.back() == '}'))
        t.pop_back();
    if (t == "sp")
        return 13;
    if (t == "lr")
        return 14;
    if (t == "pc")
        return 15;
    if (t.size() >= 2 && t[0] == 'r' && t.find_first_not_of("0123456789", 1) == std::string::npos)
        return atoi(t.c_str() + 1);
    return -1;
}

// Whether the operand text names this register as a whole token.
inline bool mentions(const std::string &text, const char *name)
{
    const std::string n = name;
    for (size_t p = text.find(n); p != std::string::npos; p = text.find(n, p + 1)) {
        const bool left = p == 0 || !isalnum((unsigned char)text[p - 1]);
        const bool right =
            p + n.size() >= text.size() || !isalnum((unsigned char)text[p + n.size()]);
        if (left && right)
            return true;
    }
    return false;
}

// The base register of a memory operand "[rN...", or -1.
inline int base_register(const Insn &i)
{
    for (const std::string &o : i.ops)
        if (!o.empty() && o[0] == '[')
            return reg_number(o.substr(1, o.find_first_of(",]:") - 1));
    return -1;
}

// A memory operand that writes its base back (pre-indexed "!" or post-indexed).
inline bool writes_back(const Insn &i)
{
    for (size_t k = 0; k < i.ops.size(); k++)
        if (!i.ops[k].empty() && i.ops[k][0] == '[')
            return i.ops[k].back() == '!' || k + 1 < i.ops.size();
    return false;
}

// A row of the expected differences: where it applies, and why the decoder differs there.
struct Difference {
    const char *name;
    const char *reason;
    bool (*applies)(const Insn &i);
};

// Faults by kind (a few examples each), and how often each difference row explained one.
struct Report {
    std::map<std::string, std::vector<std::string>> faults;
    std::map<std::string, size_t> explained;
    size_t compared = 0;
    void add(const std::string &kind, const std::string &line)
    {
        if (getenv("TROQ_ARM_DUMP"))
            fprintf(stderr, "DUMP\t%s\t%s\n", kind.c_str(), line.c_str());
        auto &v = faults[kind];
        if (v.size() < 16)
            v.push_back(line);
    }
    // The first row that applies, counted; null when none does.
    const Difference *explain(const Difference *rows, size_t n, const Insn &i)
    {
        for (size_t k = 0; k < n; k++)
            if (rows[k].applies(i)) {
                explained[rows[k].name]++;
                return &rows[k];
            }
        return nullptr;
    }
    void expect_clean() const
    {
        for (const auto &f : faults) {
            std::string lines;
            for (const std::string &l : f.second)
                lines += "  " + l + "\n";
            ADD_FAILURE() << f.first << " (first " << f.second.size() << "):\n" << lines;
        }
        for (const auto &e : explained)
            printf("expected difference %-28s %8zu words\n", e.first.c_str(), e.second);
        printf("%zu instructions compared\n", compared);
    }
};

inline std::string hex(uint32_t w, int digits = 8)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%0*X", digits, w);
    return buf;
}

inline bool long_run()
{
    const char *e = getenv("TROQ_ARM_LONG");
    return e && *e == '1';
}

} // namespace oracle
