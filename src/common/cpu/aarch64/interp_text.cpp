/* Writers of C text from the instruction table: the interpreter of the run-time support
 * library (kiv_step and kiv_interp), one-instruction step functions and the lane-by-lane
 * text of a few Advanced SIMD forms. The program never runs these; the build step that
 * produces the library does.
 *
 * The texts use the library's vocabulary (c, M, w, pc, RX, SETX, RD32, ...): they compile
 * only inside a unit that provides it. Every case body ends in a jump or a return, so no
 * case falls into the next and no label is left unused. */
#include <cstdarg>
#include <cstring>
#include <string>

#include "common/cpu/aarch64/a64_internal.h"

std::string kiv_a64_text(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return std::string(); /* no conversion here can fail; an empty text cannot compile */
    if ((size_t)n < sizeof buf)
        return std::string(buf, (size_t)n);
    /* Longer than the buffer: format again into a string of the full length. */
    std::string out((size_t)n, '\0');
    va_start(ap, fmt);
    vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}
void kiv_a64_hex(FILE *f, uint64_t v)
{
    if (v < (1ull << 32))
        fprintf(f, "%lX", (unsigned long)v);
    else
        fprintf(f, "%lX%08lX", (unsigned long)(v >> 32), (unsigned long)(v & 0xFFFFFFFFu));
}

void kiv_a64_literal(FILE *f, uint64_t v)
{
    if (v <= 2147483647u) {
        fprintf(f, "%lu", (unsigned long)v);
        return;
    }
    fputs("0x", f);
    kiv_a64_hex(f, v);
    fputs("ULL", f);
}

void kiv_a64_scope(FILE *f, uint32_t w, uint64_t pc, const KivA64Case *cs)
{
    fprintf(f, " { const u32 w=0x%08lXu; const u64 pc=", (unsigned long)w);
    kiv_a64_literal(f, pc);
    fprintf(f, "; %s (void)w; (void)pc; ", cs->decl);
}

void kiv_a64_body(FILE *f, const char *body, const char *undef_text)
{
    static const char k_undef[] = "UNDEF()";
    for (const char *p = body; *p;) {
        const char *q = strstr(p, k_undef);
        if (!q) {
            fputs(p, f);
            return;
        }
        fwrite(p, 1, (size_t)(q - p), f);
        fputs(undef_text, f);
        p = q + sizeof k_undef - 1;
    }
}

/* The reserved-encoding checks as C conditions over w, by check number: the decoder's own
 * table, printed. */
static const char *check_text(unsigned check)
{
    switch (check) {
#define KIV_A64_CHECK_TEXT(n, cond)                                                                \
    case n: return #cond;
        KIV_A64_CHECKS(KIV_A64_CHECK_TEXT)
#undef KIV_A64_CHECK_TEXT
    default: return "1";
    }
}

/* One case's text by kind; step mode returns the next pc, loop mode keeps running. */
static void case_text(FILE *f, const KivA64Case &cs, int step)
{
    const char *a = cs.first, *b = cs.second;
    switch (cs.kind) {
    case KIV_FLOW_UNDEF: fputs("goto U_;", f); break;
    case KIV_FLOW_PLAIN:
        kiv_a64_body(f, a, "goto U_");
        fputs(" goto N_;", f);
        break;
    case KIV_FLOW_B:
    case KIV_FLOW_BR: fprintf(f, step ? "return %s;" : "pc=%s; goto J_;", a); break;
    case KIV_FLOW_BL:
    case KIV_FLOW_BLR:
        fprintf(f, "{ u64 t_=%s; c->x[30]=pc+4; ", a);
        fputs(step ? "return t_; }" : "CALLDYN(t_); if(c->pc!=pc+4) return; goto N_; }", f);
        break;
    case KIV_FLOW_BC:
        fprintf(f, step ? "if(%s) return %s; goto N_;" : "if(%s){ pc=%s; goto J_; } goto N_;", a,
                b);
        break;
    case KIV_FLOW_RET: fprintf(f, step ? "return %s;" : "c->pc=%s; return;", a); break;
    case KIV_FLOW_SVC: fprintf(f, "c->pc=pc+4; c->rt->svc(c,%s); goto N_;", a); break;
    case KIV_FLOW_BRK:
        fprintf(f,
                step ? "c->rt->brk(c,pc,%s); return pc;" : "c->pc=pc; c->rt->brk(c,pc,%s); return;",
                a);
        break;
    }
}

static void emit_interp(FILE *f, int step, int checked)
{
    unsigned np = 0;
    const KivA64Pattern *pats = kiv_a64_patterns(&np);
    const uint8_t *sizes;
    const uint8_t(*rows)[KIV_A64_PATTERNS];
    kiv_a64_buckets(&sizes, &rows);

    if (step) {
        fputs("u64 kiv_step(CPU* RESTRICT c,u32 w,u64 pc){\n u8* const M=c->mem;\n", f);
    } else {
        /* External linkage: the module descriptor, in another unit, takes its address. */
        fputs("void kiv_interp(CPU* RESTRICT c,u64 e){\n u8* const M=c->mem;\n", f);
        fputs(" u64 pc=e; u32 w; if(c->rt->note_hint) c->rt->note_hint(e);\n for(;;){ ", f);
        fputs(checked ? "kiv_fetch(c,pc,&w);\n" : "w=RD32(pc);\n", f);
    }
    fputs(" switch(w>>21){\n", f);
    for (unsigned top = 0; top < 2048; top++) {
        if (!sizes[top])
            continue;
        fprintf(f, " case %u:\n", top);
        for (unsigned k = 0; k < sizes[top]; k++) {
            const KivA64Pattern &p = pats[rows[top][k]];
            fprintf(f, " if((w&0x%08lXu)==0x%08lXu) goto E_%lu;\n", (unsigned long)p.mask,
                    (unsigned long)p.value, (unsigned long)rows[top][k]);
        }
        fputs(" goto U_;\n", f);
    }
    fputs(" default: goto U_; }\n", f);

    for (unsigned i = 0; i < np; i++) {
        const KivA64Pattern &p = pats[i];
        fprintf(f, " E_%lu: /* %s */\n", (unsigned long)i, p.name);
        if (p.validation)
            fprintf(f, " if(!(%s)) goto U_;\n", check_text(p.validation));
        if (p.field_count)
            fprintf(f, " switch(%s){\n", p.index_expr);
        for (unsigned k = 0; k < p.case_count; k++) {
            const KivA64Case &cs = p.cases[k];
            if (p.field_count)
                fprintf(f, " case %lu:", (unsigned long)k);
            fprintf(f, " { %s", cs.decl);
            case_text(f, cs, step);
            fputs(" }\n", f);
        }
        if (p.field_count)
            fputs(" default: goto U_; }\n", f);
    }

    if (step) {
        fputs(" U_: c->rt->undef(c,pc,w); return pc;\n N_: return pc+4;\n}\n", f);
    } else {
        fputs(" U_: c->pc=pc; c->rt->undef(c,pc,w); return;\n N_: pc+=4; continue;\n"
              " J_: { if(UNLIKELY(__atomic_load_n(&c->poll,__ATOMIC_RELAXED))){ c->pc=pc; "
              "c->rt->poll(c); }\n"
              " GuestFn f_=kiv_lookup(c,pc); if(f_!=kiv_interp_entry){ f_(c,pc); return; } "
              "continue; }\n"
              " }\n}\n",
              f);
    }
}

void kiv_a64_interp(FILE *f, int step)
{
    emit_interp(f, step, 0);
}
void kiv_a64_interp_checked(FILE *f)
{
    emit_interp(f, 0, 1);
}

/* ---- Advanced SIMD forms written out lane by lane ---- */

static const char k_lane[] = "bhsd";
static const char *const k_lty[] = {"u8", "u16", "u32", "u64"};

static int lowest_size(uint32_t imm5)
{
    for (int s = 0; s < 4; s++)
        if (imm5 >> s & 1)
            return s;
    return -1;
}

static bool fast_simd_text(uint32_t w, std::string &o)
{
    unsigned d = w & 31, n = w >> 5 & 31, m = w >> 16 & 31, q = w >> 30 & 1;
    const char *clear = q ? "" : "r.d[1]=0; ";

    if ((w & 0x9FF80400u) == 0x0F000400u) { /* modified immediate: only MOVI of zero */
        unsigned op = w >> 29 & 1, cmode = w >> 12 & 15, o2 = w >> 11 & 1;
        unsigned imm8 = (w >> 16 & 7) << 5 | (w >> 5 & 31);
        bool movi = op == 0 ? (cmode & 1) == 0 && cmode != 12 : cmode == 14;
        if (o2 || imm8 || !movi)
            return false;
        o = kiv_a64_text("c->v[%u].d[0]=0; c->v[%u].d[1]=0;", d, d);
        return true;
    }
    unsigned imm5 = w >> 16 & 31;
    int sz = lowest_size(imm5 & 15);
    if ((w & 0xBFE0FC00u) == 0x0E000C00u || (w & 0xBFE0FC00u) == 0x0E000400u) { /* DUP */
        if (sz < 0 || (sz == 3 && !q))
            return false;
        bool gen = (w >> 11 & 1) != 0;
        unsigned lanes = (q ? 16u : 8u) >> sz;
        o = gen ? kiv_a64_text("{ %s e_=(%s)RX(%u); V128 r; ", k_lty[sz], k_lty[sz], n)
                : kiv_a64_text("{ %s e_=c->v[%u].%c[%u]; V128 r; ", k_lty[sz], n, k_lane[sz],
                               imm5 >> (sz + 1));
        for (unsigned i = 0; i < lanes; i++)
            o += kiv_a64_text("r.%c[%u]=e_; ", k_lane[sz], i);
        o += kiv_a64_text("%sc->v[%u]=r; }", clear, d);
        return true;
    }
    if ((w & 0xFFE0FC00u) == 0x4E001C00u) { /* INS from a general register */
        if (sz < 0)
            return false;
        o = kiv_a64_text("c->v[%u].%c[%u]=(%s)RX(%u);", d, k_lane[sz], imm5 >> (sz + 1), k_lty[sz],
                         n);
        return true;
    }
    if ((w & 0xFFE08400u) == 0x6E000400u) { /* INS from an element */
        if (sz < 0)
            return false;
        unsigned imm4 = w >> 11 & 15;
        o = kiv_a64_text("c->v[%u].%c[%u]=c->v[%u].%c[%u];", d, k_lane[sz], imm5 >> (sz + 1), n,
                         k_lane[sz], imm4 >> sz);
        return true;
    }
    if ((w & 0xBFE0FC00u) == 0x0E003C00u) { /* UMOV */
        if (sz < 0 || (sz == 3) != (q == 1))
            return false;
        o = kiv_a64_text("SETX(%u,(u64)c->v[%u].%c[%u]);", d, n, k_lane[sz], imm5 >> (sz + 1));
        return true;
    }
    if ((w & 0x9F20FC00u) == 0x0E201C00u) { /* three-same logic */
        unsigned u = w >> 29 & 1, size = w >> 22 & 3;
        static const char *const ops[] = {"&", "&~", "|", "|~"};
        if (u && size)
            return false;
        if (!u && size == 2 && n == m) {
            o = kiv_a64_text("c->v[%u].d[0]=c->v[%u].d[0]; c->v[%u].d[1]=%s;", d, n, d,
                             q ? kiv_a64_text("c->v[%u].d[1]", n).c_str() : "0");
            return true;
        }
        const char *op = u ? "^" : ops[size];
        o = kiv_a64_text("{ V128 a_=c->v[%u], b_=c->v[%u], r; r.d[0]=a_.d[0]%sb_.d[0]; ", n, m, op);
        o += q ? kiv_a64_text("r.d[1]=a_.d[1]%sb_.d[1]; ", op) : std::string(clear);
        o += kiv_a64_text("c->v[%u]=r; }", d);
        return true;
    }
    if ((w & 0x9F20FC00u) == 0x0E208400u) { /* three-same ADD, SUB */
        unsigned size = w >> 22 & 3, u = w >> 29 & 1;
        if (size == 3 && !q)
            return false;
        unsigned lanes = (q ? 16u : 8u) >> size;
        o = kiv_a64_text("{ V128 a_=c->v[%u], b_=c->v[%u], r; ", n, m);
        for (unsigned i = 0; i < lanes; i++)
            o += kiv_a64_text("r.%c[%u]=(%s)(a_.%c[%u]%cb_.%c[%u]); ", k_lane[size], i, k_lty[size],
                              k_lane[size], i, u ? '-' : '+', k_lane[size], i);
        o += kiv_a64_text("%sc->v[%u]=r; }", clear, d);
        return true;
    }

    /* Floating point, single and double lanes. */
    unsigned fsz = w >> 22 & 1;
    const char lane = fsz ? 'd' : 's';
    const char *neg = fsz ? "0x8000000000000000ull" : "0x80000000u";
    const char *ty = fsz ? "u64" : "u32";
    int width = fsz ? 64 : 32;
    struct Op {
        uint32_t value;
        const char *bin; /* null: fused multiply-add */
        bool negate;
    };
    static const Op same[] = {
        {0x0E20D400u, "KIV_FP_ADD", false}, {0x0EA0D400u, "KIV_FP_SUB", false},
        {0x2E20DC00u, "KIV_FP_MUL", false}, {0x2E20FC00u, "KIV_FP_DIV", false},
        {0x0E20CC00u, nullptr, false},      {0x0EA0CC00u, nullptr, true},
    };
    for (const Op &op : same) {
        if ((w & 0xBFA0FC00u) != op.value)
            continue;
        if (fsz && !q)
            return false;
        unsigned lanes = fsz ? 2 : (q ? 4 : 2);
        o = kiv_a64_text("{ V128 a_=c->v[%u], b_=c->v[%u], d_=c->v[%u], r; ", n, m, d);
        for (unsigned i = 0; i < lanes; i++) {
            if (op.bin)
                o += kiv_a64_text("r.%c[%u]=(%s)kiv_fp_binary(c,a_.%c[%u],b_.%c[%u],%d,%s); ", lane,
                                  i, ty, lane, i, lane, i, width, op.bin);
            else
                o += kiv_a64_text(
                    "r.%c[%u]=(%s)kiv_fp_fma(c,d_.%c[%u],a_.%c[%u]%s%s,b_.%c[%u],%d); ", lane, i,
                    ty, lane, i, lane, i, op.negate ? "^" : "", op.negate ? neg : "", lane, i,
                    width);
        }
        o += kiv_a64_text("%sc->v[%u]=r; }", clear, d);
        return true;
    }
    static const Op elem[] = {{0x0F809000u, "KIV_FP_MUL", false},
                              {0x0F801000u, nullptr, false},
                              {0x0F805000u, nullptr, true}};
    for (const Op &op : elem) {
        bool vec = (w & 0xBF80F400u) == op.value,
             scalar = (w & 0xFF80F400u) == (op.value | 0x50000000u);
        if (!vec && !scalar)
            continue;
        unsigned h = w >> 11 & 1, l = w >> 21 & 1;
        if (fsz && (l || (vec && !q)))
            return false;
        unsigned idx = fsz ? h : (h << 1 | l);
        std::string e = kiv_a64_text("c->v[%u].%c[%u]", m, lane, idx);
        auto one = [&](const std::string &a, const std::string &acc) {
            if (op.bin)
                return kiv_a64_text("kiv_fp_binary(c,%s,e_,%d,%s)", a.c_str(), width, op.bin);
            return kiv_a64_text("kiv_fp_fma(c,%s,%s%s%s,e_,%d)", acc.c_str(), a.c_str(),
                                op.negate ? "^" : "", op.negate ? neg : "", width);
        };
        if (scalar) {
            o = kiv_a64_text("{ %s e_=%s; %s(%u,%s); }", ty, e.c_str(), fsz ? "SETDB" : "SETSB", d,
                             one(kiv_a64_text("c->v[%u].%c[0]", n, lane),
                                 kiv_a64_text("c->v[%u].%c[0]", d, lane))
                                 .c_str());
            return true;
        }
        unsigned lanes = fsz ? 2 : (q ? 4 : 2);
        o = kiv_a64_text("{ %s e_=%s; V128 a_=c->v[%u], d_=c->v[%u], r; ", ty, e.c_str(), n, d);
        for (unsigned i = 0; i < lanes; i++)
            o += kiv_a64_text(
                "r.%c[%u]=(%s)%s; ", lane, i, ty,
                one(kiv_a64_text("a_.%c[%u]", lane, i), kiv_a64_text("d_.%c[%u]", lane, i))
                    .c_str());
        o += kiv_a64_text("%sc->v[%u]=r; }", clear, d);
        return true;
    }
    return false;
}

int kiv_a64_fast_simd(FILE *f, uint32_t w)
{
    std::string o;
    if (!fast_simd_text(w, o))
        return 0;
    fputs(o.c_str(), f);
    return 1;
}

void kiv_a64_static_step(FILE *f, uint32_t w, uint64_t pc, const char *name)
{
    const KivA64Case *cs = kiv_a64_decode(w);
    fprintf(f, "u64 %s(CPU* RESTRICT c){ u8* const M=c->mem; (void)M;\n", name);
    kiv_a64_scope(f, w, pc, cs);
    switch (cs->kind) {
    case KIV_FLOW_UNDEF: fputs("c->rt->undef(c,pc,w); return pc;", f); break;
    case KIV_FLOW_PLAIN:
        if (!kiv_a64_fast_simd(f, w))
            kiv_a64_body(f, cs->first, "c->rt->undef(c,pc,w)");
        fputs(" return pc+4;", f);
        break;
    default: case_text(f, *cs, 1); break;
    }
    fputs(" }\n N_: return ", f);
    kiv_a64_literal(f, pc + 4);
    fputs(";\n}\n", f);
}
