/* Build-time generator of the AArch64 instruction table (a64_table.inc).
 *
 * Each pattern below has a function from its case index to the case's kind and C texts,
 * written once for the whole pattern; the generator expands it to one constant case per
 * index value, so a case's text is specific to its exact field values and never tests an
 * index field again. The field declarations of a case are derived from the f_ names its
 * texts use, so every declared field is used (the interpreter compiles warning-free).
 *
 * Output: the case arrays cases_<NAME>, undefined_case and the table `patterns`, as C++
 * initialisers for decode.cpp. Usage: a64_gen OUTPUT */
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum { UNDEF = 0, PLAIN, B, BL, BC, BR, BLR, RET, SVC, BRK };

struct Case {
    int kind = UNDEF;
    std::string first, second;
};

static std::string S(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static std::string S(const char *fmt, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

static Case plain(const std::string &t)
{
    return Case{PLAIN, t, ""};
}
static Case undef()
{
    return Case{};
}

/* Field declarations, in the order they are written into `decl`. */
struct FieldDecl {
    const char *name;
    const char *text;
};
static const FieldDecl k_fields[] = {
    {"f_rd", "const u32 f_rd=(w>>0)&31; "},
    {"f_rt", "const u32 f_rt=(w>>0)&31; "},
    {"f_rn", "const u32 f_rn=(w>>5)&31; "},
    {"f_rm", "const u32 f_rm=(w>>16)&31; "},
    {"f_rt2", "const u32 f_rt2=(w>>10)&31; "},
    {"f_ra", "const u32 f_ra=(w>>10)&31; "},
    {"f_rs", "const u32 f_rs=(w>>16)&31; "},
    {"f_imm12", "const u32 f_imm12=(w>>10)&4095; "},
    {"f_imm9", "const i64 f_imm9=(i64)((i32)(w<<11)>>23); "},
    {"f_imm7", "const i64 f_imm7=(i64)((i32)(w<<10)>>25); "},
    {"f_imms", "const u32 f_imms=(w>>10)&63; "},
    {"f_immr", "const u32 f_immr=(w>>16)&63; "},
    {"f_N", "const u32 f_N=(w>>22)&1; "},
    {"f_hw", "const u32 f_hw=(w>>21)&3; "},
    {"f_shift", "const u32 f_shift=(w>>22)&3; "},
    {"f_imm6", "const u32 f_imm6=(w>>10)&63; "},
    {"f_option", "const u32 f_option=(w>>13)&7; "},
    {"f_imm3", "const u32 f_imm3=(w>>10)&7; "},
    {"f_Sb", "const u32 f_Sb=(w>>12)&1; "},
    {"f_cond", "const u32 f_cond=(w>>12)&15; "},
    {"f_nzcv", "const u32 f_nzcv=(w>>0)&15; "},
    {"f_imm5", "const u32 f_imm5=(w>>16)&31; "},
    {"f_scale", "const u32 f_scale=(w>>10)&63; "},
    {"f_sysreg", "const u32 f_sysreg=(w>>5)&32767; "},
    {"f_op1", "const u32 f_op1=(w>>16)&7; "},
    {"f_op2", "const u32 f_op2=(w>>5)&7; "},
    {"f_CRn", "const u32 f_CRn=(w>>12)&15; "},
    {"f_CRm", "const u32 f_CRm=(w>>8)&15; "},
    {"f_b5", "const u32 f_b5=(w>>31)&1; "},
    {"f_b40", "const u32 f_b40=(w>>19)&31; "},
    {"f_imm14", "const i64 f_imm14=(i64)((i32)(w<<13)>>18); "},
    {"f_imm16", "const u32 f_imm16=(w>>5)&65535; "},
    {"f_imm19", "const i64 f_imm19=(i64)((i32)(w<<8)>>13); "},
    {"f_imm26", "const i64 f_imm26=(i64)((i32)(w<<6)>>6); "},
    {"f_immhi", "const i64 f_immhi=(i64)((i32)(w<<8)>>13); "},
    {"f_immlo", "const u32 f_immlo=(w>>29)&3; "},
    {"f_imm8", "const u32 f_imm8=(w>>13)&255; "},
    {"f_bcond", "const u32 f_bcond=(w>>0)&15; "},
};

static bool uses(const std::string &t, const char *name)
{
    size_t n = strlen(name);
    for (size_t p = t.find(name); p != std::string::npos; p = t.find(name, p + 1)) {
        bool start = p == 0 || !(isalnum((unsigned char)t[p - 1]) || t[p - 1] == '_');
        char e = p + n < t.size() ? t[p + n] : 0;
        bool end = !(isalnum((unsigned char)e) || e == '_');
        if (start && end)
            return true;
    }
    return false;
}

static std::string decl_of(const Case &c)
{
    std::string all = c.first + " " + c.second, d;
    for (const FieldDecl &f : k_fields)
        if (uses(all, f.name))
            d += f.text;
    return d;
}

/* ---- integer data processing ---- */

static Case g_adr(unsigned)
{
    return plain("SETX(f_rd,pc+(u64)(f_immhi*4+(i64)f_immlo));");
}
static Case g_adrp(unsigned)
{
    return plain("SETX(f_rd,(pc&~(u64)4095)+(u64)((f_immhi*4+(i64)f_immlo)*4096));");
}

static Case g_addsub_imm(unsigned i)
{
    unsigned sf = i >> 3 & 1, op = i >> 2 & 1, s = i >> 1 & 1, sh = i & 1;
    if (!sf) {
        std::string imm = sh ? "((u32)f_imm12<<12)" : "(u32)f_imm12";
        if (!s)
            return plain(
                S("c->x[f_rd]=(u64)(u32)((u32)c->x[f_rn]%c%s);", op ? '-' : '+', imm.c_str()));
        if (!op)
            return plain(
                S("SETX(f_rd,(u64)((u32)(adds32(c,(u32)c->x[f_rn],%s,0))));", imm.c_str()));
        return plain(S("SETX(f_rd,(u64)((u32)(subs32(c,(u32)c->x[f_rn],%s))));", imm.c_str()));
    }
    std::string imm = sh ? "((u64)f_imm12<<12)" : "(u64)f_imm12";
    if (!s)
        return plain(S("c->x[f_rd]=c->x[f_rn]%c%s;", op ? '-' : '+', imm.c_str()));
    if (!op)
        return plain(S("SETX(f_rd,adds64(c,c->x[f_rn],%s,0));", imm.c_str()));
    return plain(S("SETX(f_rd,subs64(c,c->x[f_rn],%s));", imm.c_str()));
}

static Case g_logic_imm(unsigned i)
{
    unsigned sf = i >> 2, opc = i & 3;
    static const char ops[] = "&|^&";
    if (sf) {
        const char *m = "kiv_decode_bitmask(f_N,f_imms,f_immr,64)";
        if (opc == 3)
            return plain(S("{ u64 r_=RX(f_rn)&%s; logic64(c,r_); SETX(f_rd,r_); }", m));
        return plain(S("c->x[f_rd]=(u64)((RX(f_rn)%c%s));", ops[opc], m));
    }
    const char *m = "(u32)kiv_decode_bitmask(f_N,f_imms,f_immr,32)";
    if (opc == 3)
        return plain(S("{ u32 r_=(u32)RX(f_rn)&%s; logic32(c,r_); SETX(f_rd,(u64)r_); }", m));
    return plain(S("c->x[f_rd]=(u64)(((u32)RX(f_rn)%c%s));", ops[opc], m));
}

static Case g_movw(unsigned i)
{
    unsigned sf = i >> 2, opc = i & 3;
    if (opc == 1)
        return undef();
    if (sf) {
        if (opc == 0)
            return plain("SETX(f_rd,~((u64)f_imm16<<(f_hw*16)));");
        if (opc == 2)
            return plain("SETX(f_rd,(u64)f_imm16<<(f_hw*16));");
        return plain("SETX(f_rd,(RX(f_rd)&~((u64)0xFFFF<<(f_hw*16)))|((u64)f_imm16<<(f_hw*16)));");
    }
    if (opc == 0)
        return plain("SETX(f_rd,(u64)(u32)~(f_imm16<<(f_hw*16)));");
    if (opc == 2)
        return plain("SETX(f_rd,(u64)(u32)(f_imm16<<(f_hw*16)));");
    return plain("SETX(f_rd,(u64)(((u32)RX(f_rd)&~(0xFFFFu<<(f_hw*16)))|(f_imm16<<(f_hw*16))));");
}

static Case g_bitfield(unsigned i)
{
    unsigned sf = i >> 2, opc = i & 3;
    if (opc == 3)
        return undef();
    const char *src = sf ? "RX(f_rn)" : "(u64)(u32)RX(f_rn)";
    int ds = sf ? 64 : 32;
    std::string e;
    if (opc == 0)
        e = S("sbfm_(%s,f_immr,f_imms,%d)", src, ds);
    else if (opc == 1)
        e = S("bfm_(%s,%s,f_immr,f_imms,%d)", sf ? "RX(f_rd)" : "(u64)(u32)RX(f_rd)", src, ds);
    else
        e = S("ubfm_(%s,f_immr,f_imms,%d)", src, ds);
    if (!sf)
        e = "(u64)(u32)" + e;
    return plain("SETX(f_rd," + e + ");");
}

static Case g_extr(unsigned sf)
{
    if (!sf)
        return plain(
            "SETX(f_rd,(u64)(u32)((((u64)(u32)RX(f_rn)<<32)|(u64)(u32)RX(f_rm))>>f_imms));");
    return plain("SETX(f_rd,f_imms?((RX(f_rm)>>f_imms)|(RX(f_rn)<<(64-f_imms))):RX(f_rm));");
}

/* ---- branches and system ---- */

static Case g_b(unsigned)
{
    return Case{B, "pc+(u64)((i64)f_imm26*4)", ""};
}
static Case g_bl(unsigned)
{
    return Case{BL, "pc+(u64)((i64)f_imm26*4)", ""};
}
static Case g_bcond(unsigned)
{
    return Case{BC, "cond_ok(c,f_bcond)", "pc+(u64)((i64)f_imm19*4)"};
}
static Case g_cbz(unsigned i)
{
    unsigned sf = i >> 1, nz = i & 1;
    std::string v = sf ? "RX(f_rt)" : "(u32)RX(f_rt)";
    return Case{BC, S("(%s%s0)", v.c_str(), nz ? "!=" : "=="), "pc+(u64)((i64)f_imm19*4)"};
}
static Case g_tbz(unsigned nz)
{
    return Case{BC, nz ? "((RX(f_rt)>>((f_b5<<5)|f_b40))&1)" : "!((RX(f_rt)>>((f_b5<<5)|f_b40))&1)",
                "pc+(u64)((i64)f_imm14*4)"};
}
static Case g_br(unsigned)
{
    return Case{BR, "RX(f_rn)", ""};
}
static Case g_blr(unsigned)
{
    return Case{BLR, "RX(f_rn)", ""};
}
static Case g_ret(unsigned)
{
    return Case{RET, "RX(f_rn)", ""};
}
static Case g_svc(unsigned)
{
    return Case{SVC, "f_imm16", ""};
}
static Case g_brk(unsigned)
{
    return Case{BRK, "f_imm16", ""};
}
static Case g_hint(unsigned)
{
    return plain("{ u32 k_=(f_CRm<<3)|f_op2; if(k_==1) YIELD(); else if(k_==2) c->rt->wfe(c); "
                 "else if(k_==4||k_==5) c->rt->sev(); }");
}
static Case g_clrex(unsigned)
{
    return plain("c->excl_on=0;");
}
static Case g_barrier(unsigned)
{
    return plain("KIV_FENCE();");
}
static Case g_msr_imm(unsigned)
{
    return plain("");
}
static Case g_sys(unsigned)
{
    return plain("if(f_op1==3&&f_CRn==7&&f_CRm==4&&f_op2==1) dc_zva(M,RX(f_rt));");
}
static Case g_mrs(unsigned)
{
    return plain("SETX(f_rt,(u64)(kiv_mrs(c,f_sysreg)));");
}
static Case g_msr(unsigned)
{
    return plain("kiv_msr(c,f_sysreg,RX(f_rt));");
}

/* ---- loads and stores ---- */

static const char *k_ut[] = {"u8", "u16", "u32", "u64"};

/* The access of one load/store register form at address text `a`; null when the
 * combination is unallocated, "" for a prefetch. */
static std::string access(unsigned size, unsigned v, unsigned opc, const std::string &a, bool *ok,
                          bool *prf)
{
    *ok = true;
    *prf = false;
    const char *A = a.c_str();
    unsigned bits = 8u << size;
    if (!v) {
        switch (opc) {
        case 0: return S("WR%u(%s,(%s)RX(f_rt));", bits, A, k_ut[size]);
        case 1:
            if (size == 3)
                return S("SETX(f_rt,RD64(%s));", A);
            return S("SETX(f_rt,(u64)RD%u(%s));", bits, A);
        case 2:
            if (size == 3) {
                *prf = true;
                return "";
            }
            return S("SETX(f_rt,(u64)RDS%u(%s));", bits, A);
        default:
            if (size >= 2)
                break;
            return S("SETX(f_rt,(u64)(u32)RDS%u(%s));", bits, A);
        }
        *ok = false;
        return "";
    }
    if (opc >= 2) {
        if (size != 0) {
            *ok = false;
            return "";
        }
        if (opc == 2)
            return S("WRQ(%s,c->v[f_rt]);", A);
        return S("RDQ(c->v[f_rt],%s);", A);
    }
    static const char *lane[] = {"b", "h", "s", "d"};
    static const char *set[] = {"SETHB", "SETH", "SETSB", "SETDB"};
    if (opc == 0)
        return S("WR%u(%s,c->v[f_rt].%s[0]);", bits, A, lane[size]);
    return S("%s(f_rt,RD%u(%s));", set[size], bits, A);
}

static unsigned scale_of(unsigned size, unsigned v, unsigned opc)
{
    return v && size == 0 && opc >= 2 ? 4 : size;
}

static Case g_ldst_uimm(unsigned i)
{
    unsigned size = i >> 3, v = i >> 2 & 1, opc = i & 3, sc = scale_of(size, v, opc);
    std::string a =
        sc ? S("c->x[f_rn]+((u64)f_imm12<<%u)", sc) : std::string("c->x[f_rn]+(u64)f_imm12");
    bool ok, prf;
    std::string t = access(size, v, opc, a, &ok, &prf);
    return ok ? plain(t) : undef();
}

static Case g_ldst_imm9(unsigned i)
{
    unsigned mode = i & 3, j = i >> 2, size = j >> 3, v = j >> 2 & 1, opc = j & 3;
    bool ok, prf;
    if (mode == 0 || mode == 2) {
        std::string t = access(size, v, opc, "c->x[f_rn]+(u64)f_imm9", &ok, &prf);
        return ok ? plain(t) : undef();
    }
    std::string t = access(size, v, opc, "a_", &ok, &prf);
    if (!ok)
        return undef();
    /* A prefetch with writeback still moves the base register. */
    if (prf)
        return plain("c->x[f_rn]+=(u64)f_imm9;");
    if (mode == 1)
        return plain("{ u64 a_=c->x[f_rn]; " + t + " c->x[f_rn]=a_+(u64)f_imm9; }");
    return plain("{ u64 a_=c->x[f_rn]+(u64)f_imm9; " + t + " c->x[f_rn]=a_; }");
}

static Case g_ldst_reg(unsigned i)
{
    unsigned size = i >> 3, v = i >> 2 & 1, opc = i & 3, sc = scale_of(size, v, opc);
    std::string a = sc ? S("c->x[f_rn]+ext64(RX(f_rm),f_option,f_Sb*%u)", sc)
                       : std::string("c->x[f_rn]+ext64(RX(f_rm),f_option,0)");
    bool ok, prf;
    std::string t = access(size, v, opc, a, &ok, &prf);
    return ok ? plain(t) : undef();
}

static Case g_ldr_lit(unsigned i)
{
    static const char *t[] = {
        "SETX(f_rt,(u64)RD32(pc+(u64)(f_imm19*4)));",
        "SETSB(f_rt,RD32(pc+(u64)(f_imm19*4)));",
        "SETX(f_rt,RD64(pc+(u64)(f_imm19*4)));",
        "SETDB(f_rt,RD64(pc+(u64)(f_imm19*4)));",
        "SETX(f_rt,(u64)RDS32(pc+(u64)(f_imm19*4)));",
        "RDQ(c->v[f_rt],pc+(u64)(f_imm19*4));",
        "",
    };
    return i < 7 ? plain(t[i]) : undef();
}

static Case g_ldstp(unsigned i)
{
    unsigned opc = i >> 4, v = i >> 3 & 1, mode = i >> 1 & 3, l = i & 1;
    if (opc == 3 || (opc == 1 && !v && !l))
        return undef();
    unsigned bytes = v ? 4u << opc : (opc == 2 ? 8 : 4);
    std::string addr = mode == 1 ? "c->x[f_rn]" : S("c->x[f_rn]+(u64)(f_imm7*%u)", bytes);
    std::string wb;
    if (mode == 1)
        wb = S(" c->x[f_rn]=a_+(u64)(f_imm7*%u);", bytes);
    else if (mode == 3)
        wb = " c->x[f_rn]=a_;";
    std::string body;
    unsigned bits = bytes * 8;
    if (!v) {
        if (l) {
            if (opc == 1)
                body = "u64 t1_=(u64)RDS32(a_), t2_=(u64)RDS32(a_+4);";
            else if (opc == 0)
                body = "u64 t1_=(u64)RD32(a_), t2_=(u64)RD32(a_+4);";
            else
                body = "u64 t1_=RD64(a_), t2_=RD64(a_+8);";
            body += " SETX(f_rt,t1_); SETX(f_rt2,t2_);";
        } else {
            const char *ty = bytes == 8 ? "u64" : "u32";
            body =
                S("WR%u(a_,(%s)RX(f_rt)); WR%u(a_+%u,(%s)RX(f_rt2));", bits, ty, bits, bytes, ty);
        }
    } else if (bytes == 16) {
        body = l ? "V128 t1_,t2_; RDQ(t1_,a_); RDQ(t2_,a_+16); c->v[f_rt]=t1_; c->v[f_rt2]=t2_;"
                 : "WRQ(a_,c->v[f_rt]); WRQ(a_+16,c->v[f_rt2]);";
    } else {
        const char *lane = bytes == 8 ? "d" : "s", *set = bytes == 8 ? "SETDB" : "SETSB";
        const char *ty = bytes == 8 ? "u64" : "u32";
        if (l)
            body = S("%s t1_=RD%u(a_), t2_=RD%u(a_+%u); %s(f_rt,t1_); %s(f_rt2,t2_);", ty, bits,
                     bits, bytes, set, set);
        else
            body = S("WR%u(a_,c->v[f_rt].%s[0]); WR%u(a_+%u,c->v[f_rt2].%s[0]);", bits, lane, bits,
                     bytes, lane);
    }
    return plain("{ u64 a_=" + addr + "; " + body + wb + " }");
}

static Case g_ldstx(unsigned i)
{
    unsigned size = i >> 3, o2 = i >> 2 & 1, l = i >> 1 & 1, o1 = i & 1;
    const char *ty = k_ut[size];
    if (o1) {
        if (o2 || size < 2)
            return undef();
        if (l)
            return plain(
                S("{ u64 a_,b_; ldxp(c,M,c->x[f_rn],%u,&a_,&b_); SETX(f_rt,a_); SETX(f_rt2,b_); }",
                  size));
        return plain(
            S("SETX(f_rs,(u64)((u32)(stxp(c,M,c->x[f_rn],%u,RX(f_rt),RX(f_rt2)))));", size));
    }
    if (o2) {
        if (l)
            return plain(S("SETX(f_rt,(u64)(LDACQ(%s,c->x[f_rn])));", ty));
        return plain(S("STREL(%s,c->x[f_rn],(%s)RX(f_rt));", ty, ty));
    }
    if (l)
        return plain(S("SETX(f_rt,ldx(c,M,c->x[f_rn],%u));", size));
    return plain(S("SETX(f_rs,(u64)((u32)(stx(c,M,c->x[f_rn],%u,RX(f_rt)))));", size));
}

/* ---- register forms ---- */

static Case g_logic_reg(unsigned i)
{
    unsigned sf = i >> 3, opc = i >> 1 & 3, n = i & 1;
    static const char ops[] = "&|^&";
    if (sf) {
        std::string b = std::string(n ? "~" : "") + "shf64(RX(f_rm),f_shift,f_imm6)";
        if (opc == 3)
            return plain("{ u64 r_=RX(f_rn)&" + b + "; logic64(c,r_); SETX(f_rd,r_); }");
        return plain(S("SETX(f_rd,RX(f_rn)%c%s);", ops[opc], b.c_str()));
    }
    std::string b = std::string(n ? "~" : "") + "shf32((u32)RX(f_rm),f_shift,f_imm6)";
    if (opc == 3)
        return plain("{ u32 r_=(u32)RX(f_rn)&" + b + "; logic32(c,r_); SETX(f_rd,(u64)r_); }");
    return plain(S("SETX(f_rd,(u64)(u32)((u32)RX(f_rn)%c%s));", ops[opc], b.c_str()));
}

static Case g_addsub_sreg(unsigned i)
{
    unsigned sf = i >> 2, op = i >> 1 & 1, s = i & 1;
    if (sf) {
        const char *b = "shf64(RX(f_rm),f_shift,f_imm6)";
        if (!s)
            return plain(S("SETX(f_rd,RX(f_rn)%c%s);", op ? '-' : '+', b));
        return plain(op ? S("SETX(f_rd,subs64(c,RX(f_rn),%s));", b)
                        : S("SETX(f_rd,adds64(c,RX(f_rn),%s,0));", b));
    }
    const char *b = "shf32((u32)RX(f_rm),f_shift,f_imm6)";
    if (!s)
        return plain(S("SETX(f_rd,(u64)(u32)((u32)RX(f_rn)%c%s));", op ? '-' : '+', b));
    return plain(op ? S("SETX(f_rd,(u64)subs32(c,(u32)RX(f_rn),%s));", b)
                    : S("SETX(f_rd,(u64)adds32(c,(u32)RX(f_rn),%s,0));", b));
}

static Case g_addsub_ext(unsigned i)
{
    unsigned sf = i >> 2, op = i >> 1 & 1, s = i & 1;
    const char *b = "ext64(RX(f_rm),f_option,f_imm3)";
    if (sf) {
        if (!s)
            return plain(S("c->x[f_rd]=c->x[f_rn]%c%s;", op ? '-' : '+', b));
        return plain(op ? S("SETX(f_rd,subs64(c,c->x[f_rn],%s));", b)
                        : S("SETX(f_rd,adds64(c,c->x[f_rn],%s,0));", b));
    }
    if (!s)
        return plain(S("c->x[f_rd]=(u64)(u32)((u32)c->x[f_rn]%c(u32)%s);", op ? '-' : '+', b));
    return plain(op ? S("SETX(f_rd,(u64)subs32(c,(u32)c->x[f_rn],(u32)%s));", b)
                    : S("SETX(f_rd,(u64)adds32(c,(u32)c->x[f_rn],(u32)%s,0));", b));
}

static Case g_adc(unsigned i)
{
    unsigned sf = i >> 2, op = i >> 1 & 1, s = i & 1;
    if (sf) {
        if (!s)
            return plain(op ? "SETX(f_rd,RX(f_rn)+~RX(f_rm)+(u64)c->cf);"
                            : "SETX(f_rd,RX(f_rn)+RX(f_rm)+(u64)c->cf);");
        return plain(op ? "SETX(f_rd,sbcs64(c,RX(f_rn),RX(f_rm),c->cf));"
                        : "SETX(f_rd,adds64(c,RX(f_rn),RX(f_rm),c->cf));");
    }
    if (!s)
        return plain(op ? "SETX(f_rd,(u64)(u32)((u32)RX(f_rn)+~(u32)RX(f_rm)+c->cf));"
                        : "SETX(f_rd,(u64)(u32)((u32)RX(f_rn)+(u32)RX(f_rm)+c->cf));");
    return plain(op ? "SETX(f_rd,(u64)sbcs32(c,(u32)RX(f_rn),(u32)RX(f_rm),c->cf));"
                    : "SETX(f_rd,(u64)adds32(c,(u32)RX(f_rn),(u32)RX(f_rm),c->cf));");
}

static Case g_ccmp(unsigned i)
{
    unsigned sf = i >> 2, op = i >> 1 & 1, imm = i & 1;
    std::string a = sf ? "RX(f_rn)" : "(u32)RX(f_rn)";
    std::string b = imm ? (sf ? "(u64)f_imm5" : "f_imm5") : (sf ? "RX(f_rm)" : "(u32)RX(f_rm)");
    std::string e = op ? S("subs%d(c,%s,%s)", sf ? 64 : 32, a.c_str(), b.c_str())
                       : S("adds%d(c,%s,%s,0)", sf ? 64 : 32, a.c_str(), b.c_str());
    return plain("if(cond_ok(c,f_cond)) (void)" + e + "; else set_nzcv(c,f_nzcv);");
}

static Case g_csel(unsigned i)
{
    unsigned sf = i >> 2, op = i >> 1 & 1, o2 = i & 1;
    if (sf) {
        static const char *alt[] = {"RX(f_rm)", "RX(f_rm)+1", "~RX(f_rm)", "0-RX(f_rm)"};
        return plain(S("SETX(f_rd,cond_ok(c,f_cond)?RX(f_rn):%s);", alt[op << 1 | o2]));
    }
    static const char *alt[] = {"(u32)RX(f_rm)", "(u32)RX(f_rm)+1u", "~(u32)RX(f_rm)",
                                "0u-(u32)RX(f_rm)"};
    return plain(
        S("SETX(f_rd,(u64)(u32)(cond_ok(c,f_cond)?(u32)RX(f_rn):%s));", alt[op << 1 | o2]));
}

static Case g_dp1(unsigned i)
{
    unsigned sf = i >> 6, opc = i & 63;
    if (sf) {
        static const char *f[] = {"rbit64", "rev16_64", "rev32_64", "bswap64", "clz64", "cls64"};
        if (opc > 5)
            return undef();
        if (opc >= 4)
            return plain(S("SETX(f_rd,(u64)%s(RX(f_rn)));", f[opc]));
        return plain(S("SETX(f_rd,%s(RX(f_rn)));", f[opc]));
    }
    switch (opc) {
    case 0: return plain("SETX(f_rd,(u64)rbit32((u32)RX(f_rn)));");
    case 1: return plain("SETX(f_rd,(u64)(u32)rev16_64((u64)(u32)RX(f_rn)));");
    case 2: return plain("SETX(f_rd,(u64)bswap32((u32)RX(f_rn)));");
    case 4: return plain("SETX(f_rd,(u64)clz32((u32)RX(f_rn)));");
    case 5: return plain("SETX(f_rd,(u64)cls32((u32)RX(f_rn)));");
    }
    return undef();
}

static Case g_dp2(unsigned i)
{
    unsigned sf = i >> 6, opc = i & 63;
    if (sf) {
        switch (opc) {
        case 2: return plain("SETX(f_rd,udiv64(RX(f_rn),RX(f_rm)));");
        case 3: return plain("SETX(f_rd,(u64)sdiv64((i64)RX(f_rn),(i64)RX(f_rm)));");
        case 8: return plain("SETX(f_rd,RX(f_rn)<<(RX(f_rm)&63));");
        case 9: return plain("SETX(f_rd,RX(f_rn)>>(RX(f_rm)&63));");
        case 10: return plain("SETX(f_rd,(u64)((i64)RX(f_rn)>>(RX(f_rm)&63)));");
        case 11: return plain("SETX(f_rd,ror64(RX(f_rn),(u32)RX(f_rm)));");
        case 19: return plain("SETX(f_rd,(u64)kiv_crc32((u32)RX(f_rn),RX(f_rm),8,0));");
        case 23: return plain("SETX(f_rd,(u64)kiv_crc32((u32)RX(f_rn),RX(f_rm),8,1));");
        }
        return undef();
    }
    switch (opc) {
    case 2: return plain("SETX(f_rd,(u64)udiv32((u32)RX(f_rn),(u32)RX(f_rm)));");
    case 3: return plain("SETX(f_rd,(u64)(u32)sdiv32((i32)RX(f_rn),(i32)RX(f_rm)));");
    case 8: return plain("SETX(f_rd,(u64)((u32)RX(f_rn)<<(RX(f_rm)&31)));");
    case 9: return plain("SETX(f_rd,(u64)((u32)RX(f_rn)>>(RX(f_rm)&31)));");
    case 10: return plain("SETX(f_rd,(u64)(u32)((i32)RX(f_rn)>>(RX(f_rm)&31)));");
    case 11: return plain("SETX(f_rd,(u64)ror32((u32)RX(f_rn),(u32)RX(f_rm)));");
    case 16:
    case 17:
    case 18:
    case 20:
    case 21:
    case 22:
        return plain(S("SETX(f_rd,(u64)kiv_crc32((u32)RX(f_rn),RX(f_rm),%u,%u));", 1u << (opc & 3),
                       opc >> 2 & 1));
    }
    return undef();
}

static Case g_dp3(unsigned i)
{
    unsigned sf = i >> 4, op31 = i >> 1 & 7, o0 = i & 1;
    char pm = o0 ? '-' : '+';
    if (!sf)
        return op31 == 0
                   ? plain(S("SETX(f_rd,(u64)(u32)((u32)RX(f_ra)%c(u32)RX(f_rn)*(u32)RX(f_rm)));",
                             pm))
                   : undef();
    switch (op31) {
    case 0: return plain(S("SETX(f_rd,RX(f_ra)%cRX(f_rn)*RX(f_rm));", pm));
    case 1:
        return plain(S("SETX(f_rd,RX(f_ra)%c(u64)((i64)(i32)RX(f_rn)*(i64)(i32)RX(f_rm)));", pm));
    case 2: return o0 ? undef() : plain("SETX(f_rd,(u64)smulh64((i64)RX(f_rn),(i64)RX(f_rm)));");
    case 5: return plain(S("SETX(f_rd,RX(f_ra)%c(u64)(u32)RX(f_rn)*(u64)(u32)RX(f_rm));", pm));
    case 6: return o0 ? undef() : plain("SETX(f_rd,umulh64(RX(f_rn),RX(f_rm)));");
    }
    return undef();
}

/* ---- scalar floating point ---- */

struct Fp {
    int width;
    const char *lane, *set, *sign;
};
static bool fp_type(unsigned type, Fp *f, bool half_ok = false)
{
    if (type == 0)
        *f = {32, "s", "SETSB", "0x80000000u"};
    else if (type == 1)
        *f = {64, "d", "SETDB", "0x8000000000000000ull"};
    else if (type == 3 && half_ok)
        *f = {16, "h", "SETH", "0x8000u"};
    else
        return false;
    return true;
}
static std::string reg(const char *r, const Fp &f)
{
    return S("c->v[%s].%s[0]", r, f.lane);
}

static Case g_fp2(unsigned i)
{
    unsigned type = i >> 4, opc = i & 15;
    Fp f;
    if (!fp_type(type, &f) || opc > 8)
        return undef();
    std::string a = reg("f_rn", f), b = reg("f_rm", f);
    static const char *bin[] = {"KIV_FP_MUL", "KIV_FP_DIV", "KIV_FP_ADD", "KIV_FP_SUB"};
    std::string e;
    if (opc < 4)
        e = S("kiv_fp_binary(c,%s,%s,%d,%s)", a.c_str(), b.c_str(), f.width, bin[opc]);
    else if (opc < 8)
        e = S("kiv_fp_minmax(c,%s,%s,%d,%u,%u)", a.c_str(), b.c_str(), f.width, opc & 1,
              opc >> 1 & 1);
    else
        e = S("kiv_fp_binary(c,%s,%s,%d,KIV_FP_MUL)^%s", a.c_str(), b.c_str(), f.width, f.sign);
    return plain(S("%s(f_rd,%s);", f.set, e.c_str()));
}

static Case g_fp1(unsigned i)
{
    unsigned type = i >> 6, opc = i & 63;
    Fp f;
    if (!fp_type(type, &f, true))
        return undef();
    std::string x = reg("f_rn", f);
    if (opc == 4 || opc == 5 || opc == 7) {
        unsigned to = opc == 4 ? 0 : opc == 5 ? 1 : 3;
        if (to == type)
            return undef();
        Fp t;
        fp_type(to, &t, true);
        return plain(
            S("%s(f_rd,kiv_fp_convert(c,%s,%d,%d,FPRM));", t.set, x.c_str(), f.width, t.width));
    }
    if (type == 3)
        return undef();
    std::string e;
    switch (opc) {
    case 0: e = x; break;
    case 1: e = S("%s&~%s", x.c_str(), f.sign); break;
    case 2: e = S("%s^%s", x.c_str(), f.sign); break;
    case 3: e = S("kiv_fp_unary(c,%s,%d,KIV_FP_SQRT)", x.c_str(), f.width); break;
    case 8:
    case 9:
    case 10:
    case 11:
    case 12: e = S("kiv_fp_round(c,%s,%d,%u,0)", x.c_str(), f.width, opc - 8); break;
    case 14: e = S("kiv_fp_round(c,%s,%d,FPRM,1)", x.c_str(), f.width); break;
    case 15: e = S("kiv_fp_round(c,%s,%d,FPRM,0)", x.c_str(), f.width); break;
    default: return undef();
    }
    return plain(S("%s(f_rd,%s);", f.set, e.c_str()));
}

static Case g_fcmp(unsigned i)
{
    unsigned type = i >> 2, opc = i & 3;
    Fp f;
    if (!fp_type(type, &f))
        return undef();
    std::string b = opc & 1 ? std::string("0") : reg("f_rm", f);
    return plain(S("set_nzcv(c,kiv_fp_compare(c,%s,%s,%d,%u));", reg("f_rn", f).c_str(), b.c_str(),
                   f.width, opc >> 1));
}

static Case g_fccmp(unsigned type)
{
    Fp f;
    if (!fp_type(type, &f))
        return undef();
    return plain(S("if(cond_ok(c,f_cond)) set_nzcv(c,kiv_fp_compare(c,%s,%s,%d,(w>>4)&1)); else "
                   "set_nzcv(c,f_nzcv);",
                   reg("f_rn", f).c_str(), reg("f_rm", f).c_str(), f.width));
}

static Case g_fcsel(unsigned type)
{
    Fp f;
    if (!fp_type(type, &f))
        return undef();
    return plain(S("%s(f_rd,cond_ok(c,f_cond)?%s:%s);", f.set, reg("f_rn", f).c_str(),
                   reg("f_rm", f).c_str()));
}

static Case g_fmov_imm(unsigned type)
{
    Fp f;
    if (!fp_type(type, &f))
        return undef();
    return plain(S("%s(f_rd,vfp_imm%d(f_imm8));", f.set, f.width));
}

static Case g_fp3(unsigned i)
{
    unsigned type = i >> 2, o1 = i >> 1 & 1, o0 = i & 1;
    Fp f;
    if (!fp_type(type, &f))
        return undef();
    /* FMADD, FMSUB (negated product), FNMADD (both negated), FNMSUB (negated addend). */
    bool neg_a = o1, neg_p = o0 != o1;
    std::string a = reg("f_ra", f), n = reg("f_rn", f);
    if (neg_a)
        a = "(" + a + "^" + f.sign + ")";
    if (neg_p)
        n = "(" + n + "^" + f.sign + ")";
    return plain(S("%s(f_rd,kiv_fp_fma(c,%s,%s,%s,%d));", f.set, a.c_str(), n.c_str(),
                   reg("f_rm", f).c_str(), f.width));
}

static Case g_fcvt_int(unsigned i)
{
    unsigned sf = i >> 7, type = i >> 5 & 3, rmode = i >> 3 & 3, opc = i & 7;
    int iw = sf ? 64 : 32;
    if (opc >= 6) {
        /* FMOV between general and FP registers. */
        if (type == 2) {
            if (!sf || rmode != 1)
                return undef();
            return plain(opc == 6 ? "SETX(f_rd,c->v[f_rn].d[1]);" : "c->v[f_rd].d[1]=RX(f_rn);");
        }
        if (rmode != 0)
            return undef();
        if (type == 3)
            return plain(opc == 6 ? "SETX(f_rd,(u64)c->v[f_rn].h[0]);"
                                  : "SETH(f_rd,(u16)RX(f_rn));");
        if ((type == 1) != (sf == 1))
            return undef();
        if (type == 0)
            return plain(opc == 6 ? "SETX(f_rd,(u64)c->v[f_rn].s[0]);"
                                  : "SETSB(f_rd,(u32)RX(f_rn));");
        return plain(opc == 6 ? "SETX(f_rd,c->v[f_rn].d[0]);" : "SETDB(f_rd,RX(f_rn));");
    }
    Fp f;
    if (!fp_type(type, &f))
        return undef();
    if (opc == 2 || opc == 3) {
        if (rmode)
            return undef();
        return plain(
            S("%s(f_rd,kiv_fp_from_int(c,RX(f_rn),%d,%d,%u,0));", f.set, iw, f.width, opc & 1));
    }
    unsigned mode;
    if (opc >= 4) {
        if (rmode)
            return undef();
        mode = 4;
    } else {
        mode = rmode;
    }
    return plain(S("SETX(f_rd,kiv_fp_to_int(c,%s,%d,%d,%u,0,%u));", reg("f_rn", f).c_str(), f.width,
                   iw, opc & 1, mode));
}

static Case g_fcvt_fix(unsigned i)
{
    unsigned sf = i >> 7, type = i >> 5 & 3, rmode = i >> 3 & 3, opc = i & 7;
    int iw = sf ? 64 : 32;
    Fp f;
    if (!fp_type(type, &f))
        return undef();
    if (rmode == 0 && (opc == 2 || opc == 3))
        return plain(S("%s(f_rd,kiv_fp_from_int(c,RX(f_rn),%d,%d,%u,64-f_scale));", f.set, iw,
                       f.width, opc & 1));
    if (rmode == 3 && opc < 2)
        return plain(S("SETX(f_rd,kiv_fp_to_int(c,%s,%d,%d,%u,64-f_scale,3));",
                       reg("f_rn", f).c_str(), f.width, iw, opc));
    return undef();
}

static Case g_simd(unsigned)
{
    return plain("if(!kiv_simd(c,M,w)) UNDEF();");
}

/* ---- the table ---- */

struct Fld {
    unsigned lo, width;
};
struct Pat {
    const char *name;
    uint32_t mask, value;
    unsigned check;
    std::vector<Fld> fields;
    Case (*gen)(unsigned);
};

static const Pat k_pats[] = {
    {"ADR", 0x9F000000, 0x10000000, 0, {}, g_adr},
    {"ADRP", 0x9F000000, 0x90000000, 0, {}, g_adrp},
    {"ADDSUB_IMM", 0x1F800000, 0x11000000, 0, {{31, 1}, {30, 1}, {29, 1}, {22, 1}}, g_addsub_imm},
    {"LOGIC_IMM", 0x1F800000, 0x12000000, 1, {{31, 1}, {29, 2}}, g_logic_imm},
    {"MOVW", 0x1F800000, 0x12800000, 2, {{31, 1}, {29, 2}}, g_movw},
    {"BITFIELD", 0x1F800000, 0x13000000, 3, {{31, 1}, {29, 2}}, g_bitfield},
    {"EXTR", 0x7FA00000, 0x13800000, 4, {{31, 1}}, g_extr},
    {"B", 0xFC000000, 0x14000000, 0, {}, g_b},
    {"BL", 0xFC000000, 0x94000000, 0, {}, g_bl},
    {"BCOND", 0xFF000010, 0x54000000, 0, {}, g_bcond},
    {"CBZ", 0x7E000000, 0x34000000, 0, {{31, 1}, {24, 1}}, g_cbz},
    {"TBZ", 0x7E000000, 0x36000000, 0, {{24, 1}}, g_tbz},
    {"BR", 0xFFFFFC1F, 0xD61F0000, 0, {}, g_br},
    {"BLR", 0xFFFFFC1F, 0xD63F0000, 0, {}, g_blr},
    {"RET", 0xFFFFFC1F, 0xD65F0000, 0, {}, g_ret},
    {"SVC", 0xFFE0001F, 0xD4000001, 0, {}, g_svc},
    {"BRK", 0xFFE0001F, 0xD4200000, 0, {}, g_brk},
    {"HINT", 0xFFFFF01F, 0xD503201F, 0, {}, g_hint},
    {"CLREX", 0xFFFFF0FF, 0xD503305F, 0, {}, g_clrex},
    {"BARRIER", 0xFFFFF09F, 0xD503309F, 0, {}, g_barrier},
    {"MSR_IMM", 0xFFF8F01F, 0xD500401F, 0, {}, g_msr_imm},
    {"SYS", 0xFFF80000, 0xD5080000, 0, {}, g_sys},
    {"MRS", 0xFFF00000, 0xD5300000, 0, {}, g_mrs},
    {"MSR", 0xFFF00000, 0xD5100000, 0, {}, g_msr},
    {"LDST_UIMM", 0x3B000000, 0x39000000, 0, {{30, 2}, {26, 1}, {22, 2}}, g_ldst_uimm},
    {"LDST_IMM9", 0x3B200000, 0x38000000, 0, {{30, 2}, {26, 1}, {22, 2}, {10, 2}}, g_ldst_imm9},
    {"LDST_REG", 0x3B200C00, 0x38200800, 5, {{30, 2}, {26, 1}, {22, 2}}, g_ldst_reg},
    {"LDR_LIT", 0x3B000000, 0x18000000, 0, {{30, 2}, {26, 1}}, g_ldr_lit},
    {"LDSTP", 0x3A000000, 0x28000000, 0, {{30, 2}, {26, 1}, {23, 2}, {22, 1}}, g_ldstp},
    {"LDSTX", 0x3F000000, 0x08000000, 0, {{30, 2}, {23, 1}, {22, 1}, {21, 1}}, g_ldstx},
    {"LOGIC_REG", 0x1F000000, 0x0A000000, 6, {{31, 1}, {29, 2}, {21, 1}}, g_logic_reg},
    {"ADDSUB_SREG", 0x1F200000, 0x0B000000, 7, {{31, 1}, {30, 1}, {29, 1}}, g_addsub_sreg},
    {"ADDSUB_EXT", 0x1FE00000, 0x0B200000, 8, {{31, 1}, {30, 1}, {29, 1}}, g_addsub_ext},
    {"ADC", 0x1FE0FC00, 0x1A000000, 0, {{31, 1}, {30, 1}, {29, 1}}, g_adc},
    {"CCMP", 0x3FE00410, 0x3A400000, 0, {{31, 1}, {30, 1}, {11, 1}}, g_ccmp},
    {"CSEL", 0x3FE00800, 0x1A800000, 0, {{31, 1}, {30, 1}, {10, 1}}, g_csel},
    {"DP1", 0x7FFF0000, 0x5AC00000, 0, {{31, 1}, {10, 6}}, g_dp1},
    {"DP2", 0x7FE00000, 0x1AC00000, 0, {{31, 1}, {10, 6}}, g_dp2},
    {"DP3", 0x7F000000, 0x1B000000, 0, {{31, 1}, {21, 3}, {15, 1}}, g_dp3},
    {"FP2", 0xFF200C00, 0x1E200800, 0, {{22, 2}, {12, 4}}, g_fp2},
    {"FP1", 0xFF207C00, 0x1E204000, 0, {{22, 2}, {15, 6}}, g_fp1},
    {"FCMP", 0xFF20FC07, 0x1E202000, 0, {{22, 2}, {3, 2}}, g_fcmp},
    {"FCCMP", 0xFF200C00, 0x1E200400, 0, {{22, 2}}, g_fccmp},
    {"FCSEL", 0xFF200C00, 0x1E200C00, 0, {{22, 2}}, g_fcsel},
    {"FMOV_IMM", 0xFF201FE0, 0x1E201000, 0, {{22, 2}}, g_fmov_imm},
    {"FP3", 0xFF000000, 0x1F000000, 0, {{22, 2}, {21, 1}, {15, 1}}, g_fp3},
    {"FCVT_INT", 0x7F20FC00, 0x1E200000, 10, {{31, 1}, {22, 2}, {19, 2}, {16, 3}}, g_fcvt_int},
    {"FCVT_FIX", 0x7F200000, 0x1E000000, 9, {{31, 1}, {22, 2}, {19, 2}, {16, 3}}, g_fcvt_fix},
    {"SIMD_LDST", 0xBF000000, 0x0C000000, 0, {}, g_simd},
    {"SIMD_LDST1", 0xBF000000, 0x0D000000, 0, {}, g_simd},
    {"SIMD_DP", 0x9E000000, 0x0E000000, 0, {}, g_simd},
    {"SIMD_DP2", 0xDE000000, 0x5E000000, 0, {}, g_simd},
};

static const char *k_kind[] = {"KIV_FLOW_UNDEF", "KIV_FLOW_PLAIN", "KIV_FLOW_B",   "KIV_FLOW_BL",
                               "KIV_FLOW_BC",    "KIV_FLOW_BR",    "KIV_FLOW_BLR", "KIV_FLOW_RET",
                               "KIV_FLOW_SVC",   "KIV_FLOW_BRK"};

static std::string index_expr(const Pat &p)
{
    if (p.fields.empty())
        return "0";
    std::string e;
    unsigned sh = 0;
    for (size_t k = p.fields.size(); k-- > 0;) {
        const Fld &f = p.fields[k];
        if (!e.empty())
            e += "|";
        e += S("(((w>>%u)&%u)<<%u)", f.lo, (1u << f.width) - 1, sh);
        sh += f.width;
    }
    return e;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: a64_gen OUTPUT\n");
        return 2;
    }
    std::string tmp = std::string(argv[1]) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) {
        perror(tmp.c_str());
        return 1;
    }
    fprintf(f, "/* Generated by a64_gen from the pattern functions there; do not edit. */\n");
    for (const Pat &p : k_pats) {
        unsigned bits = 0;
        for (const Fld &fl : p.fields)
            bits += fl.width;
        unsigned n = 1u << bits;
        fprintf(f, "static const KivA64Case cases_%s[%u] = {\n", p.name, n);
        for (unsigned i = 0; i < n; i++) {
            Case c = p.gen(i);
            std::string d = c.kind == UNDEF ? "" : decl_of(c);
            fprintf(f, "    {%s, \"%s\", \"%s\", \"%s\"},\n", k_kind[c.kind], d.c_str(),
                    c.first.c_str(), c.second.c_str());
        }
        fprintf(f, "};\n");
    }
    fprintf(f, "static const KivA64Case undefined_case = {KIV_FLOW_UNDEF, \"\", \"\", \"\"};\n");
    fprintf(f, "static const KivA64Pattern patterns[%zu] = {\n", sizeof k_pats / sizeof k_pats[0]);
    for (const Pat &p : k_pats) {
        unsigned bits = 0;
        for (const Fld &fl : p.fields)
            bits += fl.width;
        fprintf(f, "    {\"%s\", 0x%08Xu, 0x%08Xu, %u, %zu, {", p.name, p.mask, p.value, p.check,
                p.fields.size());
        for (size_t k = 0; k < 4; k++) {
            Fld fl = k < p.fields.size() ? p.fields[k] : Fld{0, 0};
            fprintf(f, "%s{%u, %u}", k ? ", " : "", fl.lo, fl.width);
        }
        fprintf(f, "}, \"%s\", cases_%s, %u},\n", index_expr(p).c_str(), p.name, 1u << bits);
    }
    fprintf(f, "};\n");
    if (fclose(f) != 0 || rename(tmp.c_str(), argv[1]) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
