// Guest shader programs as Vulkan shader modules (see pipeline.h).
//
// Two caches: the address cache (4,096 entries in sets of two) maps a program address, its
// VertexA address, the stage and the draw-state key to a shader, and is trusted for the
// current memory epoch; the module cache (1,024 buckets by the translator's hash) holds
// every shader made, so a program moved or copied elsewhere is not translated again. A
// translation depends on the constant-buffer words it read: they are recorded, and a
// cached shader is used only while every one of them still reads the same.
#include <stdlib.h>
#include <string.h>

#include <unordered_map>

#include "common/filesystem/files.h"
#include "common/utilities/log.h"
#include "nx/gpu/channel.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/shader/analysis.h"
#include "nx/gpu/shader/corpus.h"
#include "nx/gpu/shader/decode.h"
#include "nx/gpu/shader/translate.h"
#include "nx/gpu/vk/buffers.h"
#include "nx/gpu/vk/pipeline.h"
#include "nx/gpu/vk/vk.h"
#include "nx/gpu/write_pages.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/memory/memory.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"

namespace {

// The three buffers from code_buf have exactly this size, and the same value bounds the reads, the
// merge and the hashes below, so they have to change together.
const uint32_t CODE = 0x10000; // bytes of code read per program

// Under the renderer lock.
VkSh *g_shb[1024];
// Slots 2k and 2k+1 form a set. Several entries may point at one VkSh, since the module cache
// hands the same shader to a program found at another address.
ShA g_sha[4096];
// Holds just the shaders whose module was created; a failed translation has no module and no entry
// here.
std::unordered_map<VkShaderModule, VkSh *> g_by_module;

// The reader wrapped around the translator's while a translation runs, and what it records.
VkCbReader t_read;
// Null while code is only being hashed; recording_read then passes values through without noting
// them.
VkCbReads *t_reads;
// Set when a read could not be recorded. The list of dependencies is then incomplete, so
// vk_translate_spirv throws the result away instead of letting it be cached against too few words.
int t_nomem;
// The channel and stage whose constant buffers the graphics reader reads.
GpuChannel *t_ch;
int t_stage;

// Appends one read, growing the array by 16 entries when it is full. When realloc fails the old
// array stays valid and owned by r, and 0 is returned with nothing added.
int reads_add(VkCbReads *r, VkCbRead e)
{
    if (r->n == r->cap) {
        VkCbRead *p = (VkCbRead *)realloc(r->r, (size_t)(r->cap + 16) * sizeof *p);
        if (!p)
            return 0;
        r->r = p;
        r->cap += 16;
    }
    r->r[r->n++] = e;
    return 1;
}

// Stands in for the translator's own reader: asks t_read, then notes the answer. A refused read is
// recorded too, with ok 0 and value 0, so a shader translated while a buffer was unbound stops
// matching once that buffer can be read.
int recording_read(uint32_t idx, uint32_t off, uint32_t *out)
{
    uint32_t v = 0;
    int ok = t_read ? t_read(idx, off, &v) : 0;
    if (t_reads && !reads_add(t_reads, VkCbRead{idx, off, ok, ok ? v : 0}))
        t_nomem = 1;
    *out = ok ? v : 0;
    return ok;
}

// Installs a reader for the translator for the life of this object.
struct ReaderScope {
    // Scopes must not nest: the destructor puts back g_shader_cb_read but clears t_read and
    // t_reads, so an outer scope would go on with no reader and get 0 for its remaining reads.
    ShaderCbRead saved = g_shader_cb_read;
    ReaderScope(VkCbReader read, VkCbReads *reads)
    {
        t_read = read;
        t_reads = reads;
        t_nomem = 0;
        g_shader_cb_read = recording_read;
    }
    ~ReaderScope()
    {
        g_shader_cb_read = saved;
        t_read = nullptr;
        t_reads = nullptr;
    }
};

// A constant buffer of the stage being translated, as the draw has it bound.
int sh_cb_read(uint32_t idx, uint32_t off, uint32_t *out)
{
    // Depends on t_ch and t_stage, which vk_shader_get sets before its first lookup.
    if (idx > 17 || !t_ch)
        return 0;
    uint64_t a = t_ch->cbind[t_stage][idx];
    uint64_t size = t_ch->cbind_size[t_stage][idx];
    if (!a)
        return 0;
    // A bound buffer with no recorded size counts as 64 KiB.
    if (!size)
        size = 0x10000;
    // The size is tested first because size - 4 is unsigned and would wrap. With a size of 256,
    // offset 252 is the last one accepted; 253 would reach past the end.
    if (size < 4 || off > size - 4)
        return 0;
    gmem_read(a + off, out, 4);
    return 1;
}

// The write clock over a GPU range: -1 no answer, 0 not written since, 1 written.
int code_written_since(uint64_t gva, uint64_t len, uint32_t since)
{
    // A guest range can be scattered over host memory, so it is walked one contiguous run at a
    // time. A single run that is unmapped or has no answer makes the whole result -1, which
    // code_unchanged treats as a reason to compare the bytes.
    int any = 0;
    for (uint64_t at = 0; at < len;) {
        uint64_t cpu = 0, n = gmmu_run(gva + at, len - at, &cpu);
        if (!n)
            return -1;
        int w = vk_written_since(g_mem + cpu, n, since);
        if (w < 0)
            return -1;
        any |= w;
        at += n;
    }
    return any;
}

// Whether the code a cached entry was made from is still in place.
int code_unchanged(const ShA &e, uint64_t gva, uint32_t len, uint64_t qh, uint8_t *buf)
{
    if (!len)
        return 1;
    // Two separate records must both be quiet: the GPU-side write generation and the write clock.
    // If either reports a write or can't tell, the bytes are read again and hashed, so a page
    // rewritten with the same code keeps its shader.
    if (!gpu_mem_dirty_since(e.gw, gva, len) && code_written_since(gva, len, e.wseen) == 0)
        return 1;
    gmem_read_code(gva, buf, len);
    return vk_hash(buf, len) == qh;
}

int same_key(const uint32_t *a, const uint32_t *b)
{
    // All 20 words are compared. Words 12 to 19 are zero outside the geometry stage, so they don't
    // disturb the other stages.
    return !memcmp(a, b, 20 * sizeof(uint32_t));
}

void set_reason(ShaderInfo *si, const char *why)
{
    si->unsupported = 1;
    snprintf(si->first_unsupported, sizeof si->first_unsupported, "%s", why);
}

// Programs with storage images run only in the fragment stage, within both storage-image
// limits and with the store features they need.
int images_ok(const ShaderInfo &si, int stage)
{
    if (si.nimg <= 0)
        return 1;
    const VkPhysicalDeviceLimits &l = g_vk.props.limits;
    // The program's images sit in one stage and one descriptor set, so the smaller of the two
    // limits applies.
    uint32_t most = l.maxPerStageDescriptorStorageImages < l.maxDescriptorSetStorageImages
                        ? l.maxPerStageDescriptorStorageImages
                        : l.maxDescriptorSetStorageImages;
    if (stage != ST_FS || (uint32_t)si.nimg > most || !g_vk.feat.fragmentStoresAndAtomics)
        return 0;
    for (int i = 0; i < si.nimg && i < SHADER_MAX_IMG; i++)
        if (si.img[i].kind == SHIMG_FLOAT_STORE && !g_vk.feat.shaderStorageImageWriteWithoutFormat)
            return 0;
    return 1;
}

// Two 64 KiB code buffers and the merge buffer, kept for the run.
uint8_t *code_buf(int i)
{
    static uint8_t *b[3];
    if (!b[i])
        b[i] = (uint8_t *)malloc(CODE);
    return b[i];
}

} // namespace

// Returns SPIR-V the caller must free, or null. Reads made on the way are added to reads, which
// the caller keeps beside the shader for vk_cb_reads_hold. A device feature or texture binding
// that rules the program out is written into si as the reason.
uint32_t *vk_translate_spirv(const uint8_t *code, uint32_t max_bytes, int stage, ShaderInfo *si,
                             uint32_t *words, VkCbReader read, VkCbReads *reads)
{
    ReaderScope scope(read, reads);
    int subgroup = (g_vk_subgroup_stages >> stage) & 1;
    uint32_t *spv = shader_to_spirv(code, max_bytes, stage, si, words, g_vk_flush_denorm,
                                    g_vk_preserve_infnan, g_vk_preserve_infnan64, subgroup);
    if (t_nomem) {
        free(spv);
        return nullptr;
    }
    if (!spv)
        return nullptr;
    // Checked before any module is made, because Vulkan doesn't allow creating one that declares a
    // capability whose feature isn't enabled.
    const char *why = vk_spirv_unavailable(spv, *words);
    for (int i = 0; !why && i < si->ntex && i < SHADER_MAX_TEX; i++)
        if (si->tex[i].flags & SHTEX_MS)
            why = "multisample texture binding unavailable";
    if (why) {
        set_reason(si, why);
        free(spv);
        return nullptr;
    }
    return spv;
}

// Runs under the given reader but with no list, so hashing leaves no dependency records; those
// come from the translation alone.
uint64_t vk_shader_hash(const uint8_t *code, uint32_t max_bytes, uint32_t *len, VkCbReader read)
{
    ReaderScope scope(read, nullptr);
    return shader_hash(code, max_bytes, len);
}

// Repeats the recorded reads in order and compares both success and value. A read that failed then
// must fail now, and an empty list holds at once.
int vk_cb_reads_hold(const VkCbReads *reads, VkCbReader read)
{
    for (uint32_t i = 0; i < reads->n; i++) {
        const VkCbRead &r = reads->r[i];
        uint32_t v = 0;
        int ok = read(r.idx, r.off, &v);
        if (ok != r.ok || (ok && v != r.v))
            return 0;
    }
    return 1;
}

const char *vk_spirv_unavailable(const uint32_t *spv, uint32_t nw)
{
    const VkPhysicalDeviceFeatures &f = g_vk.feat;
    // A SPIR-V module starts with a five-word header. After it, the low half of an instruction's
    // first word is the opcode and the high half its length in words: 0x00020011 is opcode 17, two
    // words long.
    for (uint32_t i = 5; i < nw;) {
        uint32_t op = spv[i] & 0xFFFF, len = spv[i] >> 16;
        if (op != 17 || len < 2 || i + len > nw) // the leading OpCapability instructions
            break;
        switch (spv[i + 1]) {
        case 10:
            if (!f.shaderFloat64)
                return "shaderFloat64 is unavailable";
            break;
        case 11:
            if (!f.shaderInt64)
                return "shaderInt64 is unavailable";
            break;
        case 9:
            if (!g_shader_float16)
                return "shaderFloat16 is unavailable";
            break;
        case 2:
            if (!f.geometryShader)
                return "geometryShader is unavailable";
            break;
        case 3:
            if (!f.tessellationShader)
                return "tessellationShader is unavailable";
            break;
        case 25:
            if (!f.shaderImageGatherExtended)
                return "shaderImageGatherExtended is unavailable";
            break;
        case 32:
            if (!f.shaderClipDistance)
                return "shaderClipDistance is unavailable";
            break;
        case 35:
            if (!f.sampleRateShading)
                return "sampleRateShading is unavailable";
            break;
        case 4427:
            if (!g_vk.has_shader_draw_parameters)
                return "shaderDrawParameters is unavailable";
            break;
        case 5055:
            if (!g_shader_clock_scopes)
                return "shaderClock is unavailable";
            break;
        // Capabilities the translator also declares, each behind a device feature.
        case 23:
        case 24:
            if (!f.shaderTessellationAndGeometryPointSize)
                return "shaderTessellationAndGeometryPointSize is unavailable";
            break;
        case 45:
            if (!f.imageCubeArray)
                return "imageCubeArray is unavailable";
            break;
        case 56:
            if (!f.shaderStorageImageWriteWithoutFormat)
                return "shaderStorageImageWriteWithoutFormat is unavailable";
            break;
        case 69:
            if (!g_shader_output_layer)
                return "shaderOutputLayer is unavailable";
            break;
        case 5307:
            if (!g_shader_texture_arrays)
                return "texture array indexing is unavailable";
            break;
        // A capability without a case here passes as available, so one the translator newly
        // declares needs its own case if it depends on a device feature.
        default: break;
        }
        i += len;
    }
    return nullptr;
}

VkShaderModule vk_module_spv(const uint32_t *spv, uint32_t nw)
{
    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = (size_t)nw * 4;
    mi.pCode = spv;
    VkShaderModule m = VK_NULL_HANDLE;
    if (!VK_OK(vkCreateShaderModule(g_vk.dev, &mi, nullptr, &m)))
        return VK_NULL_HANDLE;
    return m;
}

// Makes a module from a copy of spv whose only Location decoration is replaced, leaving the
// caller's words as they were. With no such decoration, or more than one, it is unclear which to
// move, and the result is VK_NULL_HANDLE.
VkShaderModule vk_module_spv_location(const uint32_t *spv, uint32_t nw, uint32_t location)
{
    uint32_t *w = (uint32_t *)malloc((size_t)nw * 4);
    if (!w)
        return VK_NULL_HANDLE;
    memcpy(w, spv, (size_t)nw * 4);
    uint32_t found = 0;
    for (uint32_t i = 5; i < nw;) {
        uint32_t op = w[i] & 0xFFFF, len = w[i] >> 16;
        // A zero length would keep the loop on the same word for good, and a length past the end
        // would read outside the copy.
        if (!len || i + len > nw)
            break;
        // The four words are the header, the target id, the decoration and its value, so the
        // location sits at i + 3.
        if (op == 71 && len == 4 && w[i + 2] == 30) { // OpDecorate ... Location n
            w[i + 3] = location;
            found++;
        }
        i += len;
    }
    VkShaderModule m = found == 1 ? vk_module_spv(w, nw) : VK_NULL_HANDLE;
    free(w);
    return m;
}

// The choice is made on the first call and kept for the run; later changes to the environment or
// the option have no effect. Null means that programs are not saved.
const char *vk_corpus_dir(void)
{
    static int decided;
    static char dir[1200];
    if (!decided) {
        decided = 1;
        // The variable wins over the diagnostic option even when it is set but empty: dir then
        // stays empty and saving is off.
        if (const char *e = getenv("KIV_SHADER_CORPUS")) {
            snprintf(dir, sizeof dir, "%s", e);
        } else if (g_opt_diag) {
            // Beside the program, or in the state folder when the program's folder is not
            // writable.
            const char *base =
                kiv_folder_unfit(g_exedir[0] ? g_exedir : ".") ? g_statedir : g_exedir;
            // The folder name is joined on directly, so base has to end in a separator or be
            // empty, which gives a path relative to the working folder.
            char captures[1100];
            snprintf(captures, sizeof captures, "%scaptures", base);
            snprintf(dir, sizeof dir, "%s/shaders", captures);
            if (kiv_mkdirs(dir) != 0)
                dir[0] = 0;
        }
    }
    return dir[0] ? dir : nullptr;
}

VkSh *vk_shader_of_module(VkShaderModule m)
{
    auto it = g_by_module.find(m);
    return it == g_by_module.end() ? nullptr : it->second;
}

// Looks in the address cache, then the module cache, then translates. Null means a bad stage or no
// memory; a program that can't be translated still gives a VkSh, with failed set and no module, so
// callers have to look at that too.
VkSh *vk_shader_get(GpuChannel *ch, uint64_t gva, uint64_t gva_a, int stage, uint64_t int_mask,
                    uint64_t sint_mask, uint32_t rt_int, uint32_t rt_sint, uint32_t clip,
                    uint64_t dc_color, uint32_t dc_funcs, uint32_t unfed)
{
    static int merge_logs;
    if (stage < ST_VS || stage > ST_FS)
        return nullptr;
    t_ch = ch;
    t_stage = stage;
    // Everything besides code and constants that changes the translation belongs in this key; a
    // state left out would let two different translations share a shader. Word 11 and, outside the
    // geometry stage, words 12 to 19 stay zero.
    uint32_t key[20] = {(uint32_t)int_mask,
                        (uint32_t)(int_mask >> 32),
                        (uint32_t)sint_mask,
                        (uint32_t)(sint_mask >> 32),
                        rt_int,
                        rt_sint,
                        clip,
                        (uint32_t)dc_color,
                        (uint32_t)(dc_color >> 32),
                        dc_funcs,
                        unfed,
                        0};
    if (stage == ST_GS)
        memcpy(&key[12], &ch->r3d[0x490], 8 * sizeof(uint32_t));
    // 48 bytes are words 0 to 11. The geometry stage's eight extra words are hashed separately and
    // mixed in, so kh covers the whole key.
    uint64_t kh = vk_hash(key, 48);
    if (stage == ST_GS)
        kh ^= vk_hash(&key[12], 32);
    // The mask clears bit 0, giving an even index from 0 to 4094; the set is that slot and the
    // next one.
    uint32_t set =
        (uint32_t)(kh ^ ((uint64_t)stage << 11) ^ (gva_a >> 4) ^ (gva >> 6) ^ (gva >> 18)) & 0xFFE;
    uint32_t epoch = g_vk_epoch.load(std::memory_order_relaxed);
    uint8_t *code = code_buf(0), *code_a = code_buf(1), *merged = code_buf(2);
    if (!code || !code_a || !merged)
        return nullptr;

    // The address cache.
    for (int i = 0; i < 2; i++) {
        ShA &e = g_sha[set + i];
        if (!e.s || e.gva != gva || e.gva_a != gva_a || e.stage != stage || !same_key(e.mask, key))
            continue;
        // Once per epoch the code itself is checked. Within the epoch a hit skips that and goes
        // straight to the constants, which can change from draw to draw and are compared on each
        // hit.
        if (e.epoch != epoch) {
            if (!code_unchanged(e, gva, e.s->clen, e.s->qh, code) ||
                (gva_a && !code_unchanged(e, gva_a, e.s->clen_a, e.s->qh_a, code)))
                continue;
            e.epoch = epoch;
            e.wseen = vk_ww_now();
            e.gw = gpu_mem_generation();
        }
        if (vk_cb_reads_hold(&e.s->cbr, sh_cb_read))
            return e.s;
    }
    // An empty slot is taken first, otherwise the one with the older epoch, and slot 0 on a tie.
    // The signed difference keeps the order right when the epoch counter wraps.
    ShA *victim = &g_sha[set];
    if (g_sha[set].s &&
        (!g_sha[set + 1].s || (int32_t)(g_sha[set + 1].epoch - g_sha[set].epoch) < 0))
        victim = &g_sha[set + 1];

    // The code, measured; VertexA merged before it.
    uint32_t wseen = vk_ww_now();
    // This and the write clock above are sampled before the code is read. A write that lands
    // during the read then counts as newer than the entry and is noticed at the next check.
    uint64_t gw = gpu_mem_generation();
    uint32_t clen = 0, clen_a = 0;
    gmem_read_code(gva, code, CODE);
    // Only the measured length is wanted here. The hash kept in qh covers the raw bytes of that
    // length, the same sum code_unchanged makes later.
    vk_shader_hash(code, CODE, &clen, sh_cb_read);
    uint64_t qh = vk_hash(code, clen), qh_a = 0;
    const uint8_t *final_code = code;
    if (gva_a) {
        gmem_read_code(gva_a, code_a, CODE);
        vk_shader_hash(code_a, CODE, &clen_a, sh_cb_read);
        qh_a = vk_hash(code_a, clen_a);
        // If the merge fails, VertexB is translated alone, but the length and hash of VertexA are
        // still kept, so a change to its code leads to a new attempt.
        if (shader_merge_dual(code_a, code, merged, CODE)) {
            final_code = merged;
        } else if (merge_logs < 8) {
            merge_logs++;
            logf_(0,
                  "vulkan: VertexA %llx and VertexB %llx couldn't be merged: VertexB runs alone\n",
                  (unsigned long long)gva_a, (unsigned long long)gva);
        }
    }
    uint32_t flen = 0;
    uint64_t h = vk_shader_hash(final_code, CODE, &flen, sh_cb_read);

    // The module cache.
    VkSh *s = nullptr;
    // One hash can occur several times in a bucket, once for each set of constants that gave a
    // different translation; the recorded reads pick the right one.
    for (VkSh *m = g_shb[h & 0x3FF]; m && !s; m = m->next)
        if (m->hash == h && m->stage == stage && same_key(m->mask, key) &&
            vk_cb_reads_hold(&m->cbr, sh_cb_read))
            s = m;
    if (!s) {
        s = (VkSh *)calloc(1, sizeof *s);
        if (!s)
            return nullptr;
        s->hash = h;
        s->stage = stage;
        memcpy(s->mask, key, sizeof key);
        s->clen = clen;
        s->clen_a = gva_a ? clen_a : 0;
        s->qh = qh;
        s->qh_a = qh_a;
        ShaderInfo &si = s->si;
        // The masks mean different things by stage: textures for fragment programs, vertex
        // attributes for the others, where the low 32 bits are used. They must be in place before
        // the translation, which takes si as input.
        if (stage == ST_FS) {
            si.tex_int_mask = int_mask;
            si.tex_sint_mask = sint_mask;
            si.rt_sint_mask = rt_sint;
            si.tex_dc_color_mask = dc_color;
            si.tex_dc_color_funcs = dc_funcs;
            si.in_unfed_mask = unfed;
        } else {
            si.attr_int_mask = (uint32_t)int_mask;
            si.attr_sint_mask = (uint32_t)sint_mask;
            si.clip_enable = clip;
            memcpy(si.gp_skip_mask, &key[12], sizeof si.gp_skip_mask);
        }
        si.rt_int_mask = rt_int;
        if (const char *dir = vk_corpus_dir())
            shader_corpus_save(dir, final_code, flen, CODE, stage, &si, h ^ (uint32_t)kh);

        uint32_t nw = 0;
        uint32_t *spv = vk_translate_spirv(final_code, CODE, stage, &si, &nw, sh_cb_read, &s->cbr);
        char why[64] = "";
        // Each step that turns the program down frees the SPIR-V and clears the pointer, so the
        // following steps are skipped and the missing module below marks the failure.
        if (spv && !images_ok(si, stage)) {
            set_reason(&si, "fragment storage image feature or descriptor limit");
            free(spv);
            spv = nullptr;
        }
        if (spv && !(s->dsl = vk_set_layout(&si, stage, why))) {
            set_reason(&si, why);
            free(spv);
            spv = nullptr;
        }
        if (spv) {
            s->mod = vk_module_spv(spv, nw);
            free(spv);
        }
        if (!s->mod) {
            s->failed = 1;
            logf_(0, "vulkan: shader %016llx (stage %d) not translated: %s\n",
                  (unsigned long long)h, stage,
                  si.unsupported && si.first_unsupported[0]
                      ? si.first_unsupported
                      : "unsupported feature or float controls");
        } else {
            g_by_module[s->mod] = s;
        }
        // Failed shaders join the bucket as well. Without that, a program that can't be translated
        // would be translated and logged again whenever the address cache lost it.
        s->next = g_shb[h & 0x3FF];
        g_shb[h & 0x3FF] = s;
    }
    *victim = ShA{gva, gva_a, gw, {}, epoch, wseen, stage, s};
    // The braces above leave the entry's mask zero; without this copy the next lookup would miss
    // for any key that isn't all zero.
    memcpy(victim->mask, key, sizeof key);
    return s;
}
