// The shader description and the descriptor-binding contract between the translator and
// the renderer.
//
// `ShaderInfo` is both the renderer's input (the draw state a module is specialised for,
// the "in" members) and the translator's output (what the module uses). It is stored whole
// in corpus files, so its layout is fixed: 1,536 bytes, naturally aligned members. The
// translator declares exactly the resources it lists, at the binding numbers below, in the
// descriptor set of the program's stage; the renderer builds its set layouts from it.
#pragma once

#include <cstddef>
#include <cstdint>

struct ShTex {
    uint32_t cbuf_off; // word offset of the handle in its constant buffer
    uint8_t type;      // dimension as the instruction encodes it (0 1D, 1 2D, 2 3D, 3 cube)
    uint8_t array;
    uint8_t shadow;
    uint8_t bindless;
    uint8_t bl_cbuf;  // constant buffer of a bindless handle
    uint8_t bl2;      // a second handle word is ORed in
    uint8_t bl2_cbuf; // its constant buffer
    uint8_t flags;    // SHTEX_RAW, SHTEX_MS, the indexed-table marker from bit 2 up
    uint32_t bl2_off; // word offset of the second handle (the LDC index for a table member)
};

enum : uint8_t {
    SHTEX_RAW = 1,     // raw surface read through a texture slot
    SHTEX_MS = 2,      // multisampled
    SHTEX_INDEXED = 4, // member of the indexed texture table (bits 2 and up hold the marker)
};

struct ShImg {
    uint32_t cbuf_off;
    uint8_t type; // 1 a buffer image, 3 a 2D image
    uint8_t bindless;
    uint8_t bl_cbuf;
    uint8_t kind; // SHIMG_*
};

enum : uint8_t {
    SHIMG_FLOAT_STORE = 0, // written by SUST with float texels, no declared format
    SHIMG_UINT32 = 1,      // read or updated by SULD, SURED or SUATOM, declared R32ui
    SHIMG_UINT_STORE = 2,  // written by SUST with unsigned texels
};

constexpr int SHADER_MAX_CBUF = 18;
constexpr int SHADER_MAX_TEX = 64;
constexpr int SHADER_MAX_IMG = 8;
constexpr int SHADER_MAX_GBUF = 16;

struct ShaderInfo {
    int32_t stage;               // out
    uint32_t sph[20];            // out: the program header
    uint32_t cbuf_mask;          // out: constant buffers declared
    uint32_t cbuf_max[18];       // out: end of the highest 16-byte element read (0x10000: any)
    ShTex tex[64];               // out: texture slots in order of first use
    int32_t ntex;                // out
    uint32_t in_mask;            // out: generic inputs read
    uint32_t attr_int_mask;      // in
    uint32_t attr_sint_mask;     // in
    uint32_t clip_enable;        // in
    int32_t uses_position_in;    // out
    int32_t uses_clip_mask;      // out
    int32_t writes_layer;        // out, always 0
    int32_t writes_point_size;   // out, always 0
    int32_t fp32_flush;          // out
    int32_t fp32_preserve;       // out
    uint32_t gbuf_cbuf_off[16];  // out: constant-buffer-0 byte offset of each base address
    int32_t ngbuf;               // out
    int32_t unsupported;         // out
    char first_unsupported[64];  // out: the rejection reason
    uint32_t cs_local[3];        // in
    int32_t shared_size;         // in
    uint32_t gbuf_wmask;         // out
    ShImg img[8];                // out
    int32_t nimg;                // out
    uint64_t tex_int_mask;       // in
    uint64_t tex_sint_mask;      // in
    uint32_t rt_int_mask;        // in (also the tessellation mode or geometry input primitive)
    uint32_t rt_sint_mask;       // in
    uint32_t gp_skip_mask[8];    // in
    uint64_t tex_dc_color_mask;  // in
    uint32_t tex_dc_color_funcs; // in
    uint32_t out_mask;           // out
    uint32_t in_unfed_mask;      // in
};

static_assert(sizeof(ShTex) == 16);
static_assert(sizeof(ShImg) == 8);
static_assert(sizeof(ShaderInfo) == 1536);
static_assert(offsetof(ShaderInfo, tex) == 160);
static_assert(offsetof(ShaderInfo, first_unsupported) == 1300);
static_assert(offsetof(ShaderInfo, tex_int_mask) == 1456);
static_assert(offsetof(ShaderInfo, in_unfed_mask) == 1528); // then 4 bytes of padding

// Binding numbers, in the set of the program's stage (106 is always in set 1).
enum : uint32_t {
    SHADER_BIND_CBUF = 0,       // + constant buffer 0..17
    SHADER_BIND_GBUF = 18,      // + global buffer 0..15
    SHADER_BIND_TEX = 34,       // + texture slot 0..63
    SHADER_BIND_IMG = 98,       // + 2D image slot 0..7
    SHADER_BIND_SCALE = 106,    // resolution scale, set 1
    SHADER_BIND_PAGE_MAP = 108, // global-buffer page map
    SHADER_BIND_IMG_BUF = 109,  // + buffer image slot 0..7
    SHADER_BIND_TEX_TABLE = 117,
    SHADER_BIND_TEX_FUNCS = 118,
    SHADER_BIND_TEX_TABLE_DEPTH = 119,
    SHADER_BIND_TEX_MAP = 120,
};

// Push-constant block offsets: one vector of four floats per stage.
constexpr uint32_t SHADER_PUSH_OFFSET = 0;
constexpr uint32_t SHADER_PUSH_OFFSET_FRAGMENT = 16;

// The descriptor set of a stage: vertex 0, fragment 1, tessellation control 2,
// tessellation evaluation 3, geometry 4, compute 0.
uint32_t shader_vk_set(int stage);
