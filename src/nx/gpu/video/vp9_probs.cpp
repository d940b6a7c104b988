// The compressed half of a rebuilt VP9 frame (see vp9.h): VP9's boolean range encoder, the
// differential probability updates of the standard, the compressed header itself, and the
// standard's default frame context, against which every frame's updates are coded.
//
// The order of the header is the decoder's: transform mode and its probabilities,
// coefficients (396 per transform size: band 0 has 3 contexts, bands 1 to 5 have 6), skip,
// then for inter frames inter modes, filters, intra/inter, reference mode and references,
// y modes, partitions and motion vectors.
#include "nx/gpu/video/vp9.h"

#include <stddef.h>
#include <string.h>

// VP9's default probabilities (the format's default frame context).
const uint8_t g_vp9_default_probs[VP9_CTX_SIZE] = {
    65,  32,  18,  144, 162, 194, 41,  51,  98,  132, 68,  18,  165, 217, 196, 45,  40,  78,  173,
    80,  19,  176, 240, 193, 64,  35,  46,  221, 135, 38,  194, 248, 121, 96,  85,  29,  199, 122,
    141, 0,   147, 63,  159, 0,   148, 133, 118, 0,   121, 104, 114, 0,   174, 73,  87,  0,   92,
    41,  83,  0,   82,  99,  50,  0,   53,  39,  39,  0,   177, 58,  59,  0,   68,  26,  63,  0,
    52,  79,  25,  0,   17,  14,  12,  0,   222, 34,  30,  0,   72,  16,  44,  0,   58,  32,  12,
    0,   10,  7,   6,   0,   195, 29,  183, 84,  49,  136, 8,   42,  71,  0,   0,   0,   0,   0,
    0,   0,   0,   0,   31,  107, 169, 35,  99,  159, 17,  82,  140, 8,   66,  114, 2,   44,  76,
    1,   19,  32,  40,  132, 201, 29,  114, 187, 13,  91,  157, 7,   75,  127, 3,   58,  95,  1,
    28,  47,  69,  142, 221, 42,  122, 201, 15,  91,  159, 6,   67,  121, 1,   42,  77,  1,   17,
    31,  102, 148, 228, 67,  117, 204, 17,  82,  154, 6,   59,  114, 2,   39,  75,  1,   15,  29,
    156, 57,  233, 119, 57,  212, 58,  48,  163, 29,  40,  124, 12,  30,  81,  3,   12,  31,  191,
    107, 226, 124, 117, 204, 25,  99,  155, 0,   0,   0,   0,   0,   0,   0,   0,   0,   29,  148,
    210, 37,  126, 194, 8,   93,  157, 2,   68,  118, 1,   39,  69,  1,   17,  33,  41,  151, 213,
    27,  123, 193, 3,   82,  144, 1,   58,  105, 1,   32,  60,  1,   13,  26,  59,  159, 220, 23,
    126, 198, 4,   88,  151, 1,   66,  114, 1,   38,  71,  1,   18,  34,  114, 136, 232, 51,  114,
    207, 11,  83,  155, 3,   56,  105, 1,   33,  65,  1,   17,  34,  149, 65,  234, 121, 57,  215,
    61,  49,  166, 28,  36,  114, 12,  25,  76,  3,   16,  42,  214, 49,  220, 132, 63,  188, 42,
    65,  137, 0,   0,   0,   0,   0,   0,   0,   0,   0,   85,  137, 221, 104, 131, 216, 49,  111,
    192, 21,  87,  155, 2,   49,  87,  1,   16,  28,  89,  163, 230, 90,  137, 220, 29,  100, 183,
    10,  70,  135, 2,   42,  81,  1,   17,  33,  108, 167, 237, 55,  133, 222, 15,  97,  179, 4,
    72,  135, 1,   45,  85,  1,   19,  38,  124, 146, 240, 66,  124, 224, 17,  88,  175, 4,   58,
    122, 1,   36,  75,  1,   18,  37,  141, 79,  241, 126, 70,  227, 66,  58,  182, 30,  44,  136,
    12,  34,  96,  2,   20,  47,  229, 99,  249, 143, 111, 235, 46,  109, 192, 0,   0,   0,   0,
    0,   0,   0,   0,   0,   82,  158, 236, 94,  146, 224, 25,  117, 191, 9,   87,  149, 3,   56,
    99,  1,   33,  57,  83,  167, 237, 68,  145, 222, 10,  103, 177, 2,   72,  131, 1,   41,  79,
    1,   20,  39,  99,  167, 239, 47,  141, 224, 10,  104, 178, 2,   73,  133, 1,   44,  85,  1,
    22,  47,  127, 145, 243, 71,  129, 228, 17,  93,  177, 3,   61,  124, 1,   41,  84,  1,   21,
    52,  157, 78,  244, 140, 72,  231, 69,  58,  184, 31,  44,  137, 14,  38,  105, 8,   23,  61,
    125, 34,  187, 52,  41,  133, 6,   31,  56,  0,   0,   0,   0,   0,   0,   0,   0,   0,   37,
    109, 153, 51,  102, 147, 23,  87,  128, 8,   67,  101, 1,   41,  63,  1,   19,  29,  31,  154,
    185, 17,  127, 175, 6,   96,  145, 2,   73,  114, 1,   51,  82,  1,   28,  45,  23,  163, 200,
    10,  131, 185, 2,   93,  148, 1,   67,  111, 1,   41,  69,  1,   14,  24,  29,  176, 217, 12,
    145, 201, 3,   101, 156, 1,   69,  111, 1,   39,  63,  1,   14,  23,  57,  192, 233, 25,  154,
    215, 6,   109, 167, 3,   78,  118, 1,   48,  69,  1,   21,  29,  202, 105, 245, 108, 106, 216,
    18,  90,  144, 0,   0,   0,   0,   0,   0,   0,   0,   0,   33,  172, 219, 64,  149, 206, 14,
    117, 177, 5,   90,  141, 2,   61,  95,  1,   37,  57,  33,  179, 220, 11,  140, 198, 1,   89,
    148, 1,   60,  104, 1,   33,  57,  1,   12,  21,  30,  181, 221, 8,   141, 198, 1,   87,  145,
    1,   58,  100, 1,   31,  55,  1,   12,  20,  32,  186, 224, 7,   142, 198, 1,   86,  143, 1,
    58,  100, 1,   31,  55,  1,   12,  22,  57,  192, 227, 20,  143, 204, 3,   96,  154, 1,   68,
    112, 1,   42,  69,  1,   19,  32,  212, 35,  215, 113, 47,  169, 29,  48,  105, 0,   0,   0,
    0,   0,   0,   0,   0,   0,   74,  129, 203, 106, 120, 203, 49,  107, 178, 19,  84,  144, 4,
    50,  84,  1,   15,  25,  71,  172, 217, 44,  141, 209, 15,  102, 173, 6,   76,  133, 2,   51,
    89,  1,   24,  42,  64,  185, 231, 31,  148, 216, 8,   103, 175, 3,   74,  131, 1,   46,  81,
    1,   18,  30,  65,  196, 235, 25,  157, 221, 5,   105, 174, 1,   67,  120, 1,   38,  69,  1,
    15,  30,  65,  204, 238, 30,  156, 224, 7,   107, 177, 2,   70,  124, 1,   42,  73,  1,   18,
    34,  225, 86,  251, 144, 104, 235, 42,  99,  181, 0,   0,   0,   0,   0,   0,   0,   0,   0,
    85,  175, 239, 112, 165, 229, 29,  136, 200, 12,  103, 162, 6,   77,  123, 2,   53,  84,  75,
    183, 239, 30,  155, 221, 3,   106, 171, 1,   74,  128, 1,   44,  76,  1,   17,  28,  73,  185,
    240, 27,  159, 222, 2,   107, 172, 1,   75,  127, 1,   42,  73,  1,   17,  29,  62,  190, 238,
    21,  159, 222, 2,   107, 172, 1,   72,  122, 1,   40,  71,  1,   18,  32,  61,  199, 240, 27,
    161, 226, 4,   113, 180, 1,   76,  129, 1,   46,  80,  1,   23,  41,  7,   27,  153, 5,   30,
    95,  1,   16,  30,  0,   0,   0,   0,   0,   0,   0,   0,   0,   50,  75,  127, 57,  75,  124,
    27,  67,  108, 10,  54,  86,  1,   33,  52,  1,   12,  18,  43,  125, 151, 26,  108, 148, 7,
    83,  122, 2,   59,  89,  1,   38,  60,  1,   17,  27,  23,  144, 163, 13,  112, 154, 2,   75,
    117, 1,   50,  81,  1,   31,  51,  1,   14,  23,  18,  162, 185, 6,   123, 171, 1,   78,  125,
    1,   51,  86,  1,   31,  54,  1,   14,  23,  15,  199, 227, 3,   150, 204, 1,   91,  146, 1,
    55,  95,  1,   30,  53,  1,   11,  20,  19,  55,  240, 19,  59,  196, 3,   52,  105, 0,   0,
    0,   0,   0,   0,   0,   0,   0,   41,  166, 207, 104, 153, 199, 31,  123, 181, 14,  101, 152,
    5,   72,  106, 1,   36,  52,  35,  176, 211, 12,  131, 190, 2,   88,  144, 1,   60,  101, 1,
    36,  60,  1,   16,  28,  28,  183, 213, 8,   134, 191, 1,   86,  142, 1,   56,  96,  1,   30,
    53,  1,   12,  20,  20,  190, 215, 4,   135, 192, 1,   84,  139, 1,   53,  91,  1,   28,  49,
    1,   11,  20,  13,  196, 216, 2,   137, 192, 1,   86,  143, 1,   57,  99,  1,   32,  56,  1,
    13,  24,  211, 29,  217, 96,  47,  156, 22,  43,  87,  0,   0,   0,   0,   0,   0,   0,   0,
    0,   78,  120, 193, 111, 116, 186, 46,  102, 164, 15,  80,  128, 2,   49,  76,  1,   18,  28,
    71,  161, 203, 42,  132, 192, 10,  98,  150, 3,   69,  109, 1,   44,  70,  1,   18,  29,  57,
    186, 211, 30,  140, 196, 4,   93,  146, 1,   62,  102, 1,   38,  65,  1,   16,  27,  47,  199,
    217, 14,  145, 196, 1,   88,  142, 1,   57,  98,  1,   36,  62,  1,   15,  26,  26,  219, 229,
    5,   155, 207, 1,   94,  151, 1,   60,  104, 1,   36,  62,  1,   16,  28,  233, 29,  248, 146,
    47,  220, 43,  52,  140, 0,   0,   0,   0,   0,   0,   0,   0,   0,   100, 163, 232, 179, 161,
    222, 63,  142, 204, 37,  113, 174, 26,  89,  137, 18,  68,  97,  85,  181, 230, 32,  146, 209,
    7,   100, 164, 3,   71,  121, 1,   45,  77,  1,   18,  30,  65,  187, 230, 20,  148, 207, 2,
    97,  159, 1,   68,  116, 1,   40,  70,  1,   14,  29,  40,  194, 227, 8,   147, 204, 1,   94,
    155, 1,   65,  112, 1,   39,  66,  1,   14,  26,  16,  208, 228, 3,   151, 207, 1,   98,  160,
    1,   67,  117, 1,   41,  74,  1,   17,  31,  17,  38,  140, 7,   34,  80,  1,   17,  29,  0,
    0,   0,   0,   0,   0,   0,   0,   0,   37,  75,  128, 41,  76,  128, 26,  66,  116, 12,  52,
    94,  2,   32,  55,  1,   10,  16,  50,  127, 154, 37,  109, 152, 16,  82,  121, 5,   59,  85,
    1,   35,  54,  1,   13,  20,  40,  142, 167, 17,  110, 157, 2,   71,  112, 1,   44,  72,  1,
    27,  45,  1,   11,  17,  30,  175, 188, 9,   124, 169, 1,   74,  116, 1,   48,  78,  1,   30,
    49,  1,   11,  18,  10,  222, 223, 2,   150, 194, 1,   83,  128, 1,   48,  79,  1,   27,  45,
    1,   11,  17,  36,  41,  235, 29,  36,  193, 10,  27,  111, 0,   0,   0,   0,   0,   0,   0,
    0,   0,   85,  165, 222, 177, 162, 215, 110, 135, 195, 57,  113, 168, 23,  83,  120, 10,  49,
    61,  85,  190, 223, 36,  139, 200, 5,   90,  146, 1,   60,  103, 1,   38,  65,  1,   18,  30,
    72,  202, 223, 23,  141, 199, 2,   86,  140, 1,   56,  97,  1,   36,  61,  1,   16,  27,  55,
    218, 225, 13,  145, 200, 1,   86,  141, 1,   57,  99,  1,   35,  61,  1,   13,  22,  15,  235,
    212, 1,   132, 184, 1,   84,  139, 1,   57,  97,  1,   34,  56,  1,   14,  23,  181, 21,  201,
    61,  37,  123, 10,  38,  71,  0,   0,   0,   0,   0,   0,   0,   0,   0,   47,  106, 172, 95,
    104, 173, 42,  93,  159, 18,  77,  131, 4,   50,  81,  1,   17,  23,  62,  147, 199, 44,  130,
    189, 28,  102, 154, 18,  75,  115, 2,   44,  65,  1,   12,  19,  55,  153, 210, 24,  130, 194,
    3,   93,  146, 1,   61,  97,  1,   31,  50,  1,   10,  16,  49,  186, 223, 17,  148, 204, 1,
    96,  142, 1,   53,  83,  1,   26,  44,  1,   11,  17,  13,  217, 212, 2,   136, 180, 1,   78,
    124, 1,   50,  83,  1,   29,  49,  1,   14,  23,  197, 13,  247, 82,  17,  222, 25,  17,  162,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   126, 186, 247, 234, 191, 243, 176, 177, 234, 104,
    158, 220, 66,  128, 186, 55,  90,  137, 111, 197, 242, 46,  158, 219, 9,   104, 171, 2,   65,
    125, 1,   44,  80,  1,   17,  91,  104, 208, 245, 39,  168, 224, 3,   109, 162, 1,   79,  124,
    1,   50,  102, 1,   43,  102, 84,  220, 246, 31,  177, 231, 2,   115, 180, 1,   79,  134, 1,
    55,  77,  1,   60,  79,  43,  243, 240, 8,   180, 217, 1,   115, 166, 1,   84,  121, 1,   51,
    67,  1,   16,  6,   235, 162, 36,  255, 34,  3,   149, 144, 2,   173, 34,  0,   7,   145, 85,
    0,   7,   166, 63,  0,   7,   94,  66,  0,   8,   64,  46,  0,   17,  81,  31,  0,   25,  29,
    30,  0,   9,   102, 187, 225, 239, 183, 119, 96,  41,  33,  16,  77,  74,  142, 142, 172, 170,
    238, 247, 50,  126, 123, 221, 226, 3,   136, 37,  5,   52,  13,  20,  152, 15,  101, 100, 66,
    192, 128, 64,  32,  64,  96,  128, 128, 224, 144, 192, 168, 192, 176, 192, 198, 198, 245, 216,
    128, 176, 160, 176, 176, 192, 198, 198, 208, 216, 208, 136, 140, 148, 160, 176, 192, 224, 234,
    234, 240, 136, 140, 148, 160, 176, 192, 224, 234, 234, 240, 128, 128, 64,  96,  112, 64,  128,
    128, 64,  96,  112, 64,  64,  96,  64,  64,  96,  64,  160, 160, 128, 128,
};

// The encoder keeps a pointer to the vector and appends finished bytes to it, so the vector must
// outlive the encoder. Nothing is cleared here; vp9_compressed_header empties its vector first,
// which matters because a carry can walk back through the bytes already there.
void vpx_range_start(VpxRangeEncoder *e, std::vector<uint8_t> *out)
{
    e->out = out;
    e->low_value = 0;
    e->range = 255;
    // count is minus the number of shifts still needed before a byte is due. low_value gathers 24
    // bits below the first output byte, hence the start at -24. Between calls it stays negative,
    // and writing a byte sets it back by 8.
    e->count = -24;
    // With range 255 and probability 128 the split is 1 + (254 * 128 >> 8) = 128, so a zero leaves
    // range 128 and needs no shift. From here on the range lies between 128 and 254.
    vpx_range_write(e, 0, 128); // the marker bit the decoder reads first
}

// Codes one bit, where prob / 256 is the chance of a zero. The interval starting at low_value is
// split in two: a zero keeps the lower part, a one moves low_value up past it and keeps the rest.
// The kept part is then scaled back to at least 128, and each shift that needs is one bit of
// output.
void vpx_range_write(VpxRangeEncoder *e, int bit, int prob)
{
    // The leading 1 and the use of range - 1 keep the split between 1 and range - 1, so neither
    // bit value ever gets an empty interval and the clz below never sees zero. For range 254 and
    // prob 252 the split is 1 + (253 * 252 >> 8) = 250, leaving 4 for a one.
    uint32_t split = 1 + (((e->range - 1) * (uint32_t)prob) >> 8);
    uint32_t range = split;
    uint32_t low = e->low_value;
    if (bit) {
        low += split;
        range = e->range - split;
    }
    // Shifts needed to bring the top bit of the range back to bit 7. A range of 4 has 29 leading
    // zeros, so it shifts by 5 to 128; a range of 128 or more shifts by 0. The most is 7, so at
    // most one byte falls due per call.
    int shift = __builtin_clz(range) - 24;
    range <<= shift;
    int count = e->count + shift;
    // A byte is complete partway through this shift. offset is the part of the shift that finishes
    // it and count the part left for the next byte: with a count of -2 and a shift of 5, count
    // becomes 3 and offset 2.
    if (count >= 0) {
        int offset = shift - count;
        // The finished byte occupies bits 24 - offset to 31 - offset of low, so the bit just above
        // it, 32 - offset, is the carry. Shifting by offset - 1 brings that bit to the top for the
        // test. offset is at least 1 because count was negative on entry.
        if ((low << (offset - 1)) & 0x80000000u) {
            // Carry into the bytes already written.
            std::vector<uint8_t> &o = *e->out;
            ptrdiff_t x = (ptrdiff_t)o.size() - 1;
            // Adding one to 0xFF gives 0 and carries on to the byte before, so 12 FF FF becomes 13
            // 00 00.
            while (x >= 0 && o[x] == 0xFF) {
                o[x] = 0;
                x--;
            }
            if (x >= 0)
                o[x]++;
            else
                o.insert(o.begin(), 1);
        }
        // The cast drops the carry bit, which the bytes before have already taken in.
        e->out->push_back((uint8_t)(low >> (24 - offset)));
        low <<= offset;
        shift = count;
        // Drops the byte just written along with its carry; the 24 bits below it stay pending.
        // This has to come before the rest of the shift, or the old bits would be pushed up and
        // read as a later carry.
        low &= 0xFFFFFF;
        // The next byte is due 8 shifts after this one, less those already spent. In the example
        // above 3 - 8 gives -5.
        count -= 8;
    }
    low <<= shift;
    e->count = count;
    e->low_value = low;
    e->range = range;
}

// Writes the low n bits of v, highest first, as the decoder reads a literal. At probability 128
// each bit halves the range and costs exactly one shift. Bits of v above n are dropped without
// notice, so callers must subtract the base of their range first.
void vpx_range_bits(VpxRangeEncoder *e, uint32_t v, int n)
{
    for (int i = n - 1; i >= 0; i--)
        vpx_range_write(e, v >> i & 1, 128);
}

// Flushes the encoder. A zero leaves low_value's sum as it is and, at probability 128, shifts it
// by one, so these writes just push pending bits out. A byte leaves every 8 shifts, so 32 shifts
// are enough for the lowest pending bit to reach the vector. Until this has run, the end of the
// data is missing from it.
void vpx_range_end(VpxRangeEncoder *e)
{
    for (int i = 0; i < 32; i++)
        vpx_range_write(e, 0, 128);
}

// The decoder adds old to an offset recentred around it: even values above, odd below, and
// values past twice the distance to the nearer end as they are.
static uint32_t recenter(int v, int m)
{
    // Traced with m = 9: v = 20 is beyond 18 and stays 20, v = 12 gives 2 * 3 = 6, and v = 7 gives
    // 2 * 2 - 1 = 3. Each v from 0 up gets a number of its own, with 0 for v equal to m, so the
    // decoder can undo the mapping.
    if (v > 2 * m)
        return v;
    if (v >= m)
        return 2 * (v - m);
    return 2 * (m - v) - 1;
}

// Turns a changed probability into the index that term_subexp codes. Both values must lie in 1 to
// 255 and must differ: equal values would give v = 0 and make d wrap around. The result lies
// between 0 and 253.
uint32_t vp9_delta_index(int newp, int oldp)
{
    // Distances are taken from whichever end, 1 or 255, is nearer to the old value, so m is at
    // most 127 and small changes get small numbers in both directions. From 141 to 140 this is
    // recenter(115, 114) = 2.
    uint32_t v = oldp <= 128 ? recenter(newp - 1, oldp - 1) : recenter(255 - newp, 255 - oldp);
    // The standard's index permutation: every 13th value (7, 20, ...) comes first.
    uint32_t d = v - 1;
    // Old 100 and new 96 give v = 7 and d = 6, and 13 / 13 - 1 is index 0. New 110 gives v = 20
    // and index 1. These coarse steps take indices 0 to 19; the others follow from 20 in order,
    // closing the gaps: d = 5 gives 25 and d = 7 gives 7 - 1 + 20 = 26.
    return (d + 7) % 13 == 0 ? (d + 7) / 13 - 1 : d - (d + 7) / 13 + 20;
}

// Codes an index with a prefix that names its range, so low indices are short: 5 bits up to 15, 6
// up to 31, 8 up to 63, 10 up to 128 and 11 above that. Each range is sent relative to its first
// value. Index 21 is written as 1, 0 and then 5 in four bits.
static void term_subexp(VpxRangeEncoder *e, uint32_t v)
{
    vpx_range_write(e, v > 15, 128);
    if (v <= 15) {
        vpx_range_bits(e, v, 4);
        return;
    }
    vpx_range_write(e, v > 31, 128);
    if (v <= 31) {
        vpx_range_bits(e, v - 16, 4);
        return;
    }
    vpx_range_write(e, v > 63, 128);
    if (v <= 63) {
        vpx_range_bits(e, v - 32, 5);
        return;
    }
    // The last two ranges have no prefix bit between them. The 7-bit field tells them apart: 0 to
    // 64 stands for 64 to 128 directly, and 65 or more announces one further bit.
    if (v <= 128) {
        vpx_range_bits(e, v - 64, 7);
        return;
    }
    // The field holds half the distance from 129, and the extra bit its remainder. For 200 the
    // distance is 71, so the field is 35 + 65 = 100 and the bit 1; the decoder gets back 2 * 100 -
    // 1 + 1 = 200. The largest index, 253, gives 127 and just fits.
    vpx_range_bits(e, ((v - 129) >> 1) + 65, 7);
    vpx_range_write(e, (v - 129) & 1, 128);
}

void vp9_prob_update(VpxRangeEncoder *e, int newp, int oldp)
{
    // At 252 of 256 the "unchanged" answer costs a small fraction of a bit, which is what makes a
    // flag per probability affordable. The decoder reads this flag even for values that did not
    // change, so it cannot be left out.
    vpx_range_write(e, newp != oldp, 252);
    if (newp != oldp)
        term_subexp(e, vp9_delta_index(newp, oldp));
}

// Sends one flag per entry in array order, so the storage order of the two contexts is also the
// order in the stream.
static void updates(VpxRangeEncoder *e, const uint8_t *cur, const uint8_t *old, int n)
{
    for (int i = 0; i < n; i++)
        vp9_prob_update(e, cur[i], old[i]);
}

// Groups of four of which the first three are probabilities.
static void updates_aligned(VpxRangeEncoder *e, const uint8_t *cur, const uint8_t *old, int n)
{
    // n counts stored bytes, the unused fourth ones included: 28 means 7 groups and 21 flags. The
    // fourth byte is neither compared nor sent.
    for (int i = 0; i < n; i += 4)
        updates(e, cur + i, old + i, 3);
}

// Motion vector probabilities are sent as values, not as differences: the same flag, then the
// upper 7 bits. A VP9 decoder sets the missing low bit to 1, so a changed probability has to be
// odd to arrive intact; 128 would come back as 129.
static void mv_update(VpxRangeEncoder *e, int newp, int oldp)
{
    vpx_range_write(e, newp != oldp, 252);
    if (newp != oldp)
        vpx_range_bits(e, (uint32_t)newp >> 1, 7);
}

static void mv_updates(VpxRangeEncoder *e, const uint8_t *cur, const uint8_t *old, int n)
{
    for (int i = 0; i < n; i++)
        mv_update(e, cur[i], old[i]);
}

// Coefficient probabilities of one transform size: 2 planes x 2 references x 6 bands x
// contexts (3 in band 0, 6 in the others) x 3.
static void coef_updates(VpxRangeEncoder *e, const uint8_t *cur, const uint8_t *old)
{
    int differ = 0;
    // Walks 144 groups of three, 432 bytes in all. The unused contexts 3 to 5 of band 0 are stored
    // too but skipped here, so leftover bytes in them cannot turn the update on. For example, i =
    // 39 is band 39 / 6 % 6 = 0 and context 3, and is passed over.
    for (int i = 0; i < 2 * 2 * 6 * 6; i++) {
        int band = i / 6 % 6, ctx = i % 6;
        if (band == 0 && ctx >= 3)
            continue;
        differ |= memcmp(cur + 3 * i, old + 3 * i, 3) != 0;
    }
    // One bit covers the whole transform size. When it is zero the decoder keeps all 396
    // probabilities and reads no flags for them, so nothing more may be written.
    vpx_range_write(e, differ, 128);
    if (!differ)
        return;
    // This loop must skip the same groups as the first: the decoder expects no flags for the
    // unused contexts, and one extra would misread all that follows.
    for (int i = 0; i < 2 * 2 * 6 * 6; i++) {
        int band = i / 6 % 6, ctx = i % 6;
        if (band == 0 && ctx >= 3)
            continue;
        updates(e, cur + 3 * i, old + 3 * i, 3);
    }
}

// Replaces the contents of out with the header. cur and old share the layout given by the VP9C_
// offsets, and old must be what the decoder holds before it reads this header. Each condition here
// mirrors one in the decoder. A probability that differs in a section left out is not sent, so the
// decoder goes on with its old value.
void vp9_compressed_header(const Vp9HeaderInfo *h, const uint8_t *cur, const uint8_t *old,
                           std::vector<uint8_t> *out)
{
    VpxRangeEncoder e;
    out->clear();
    vpx_range_start(&e, out);
    // A lossless frame uses the 4x4 transform alone. The decoder infers that, so neither the mode
    // nor its probabilities are written.
    uint32_t tx = h->lossless ? 0 : h->transform_mode;
    if (!h->lossless) {
        // Modes 0 to 2 fit in the two bits. Modes 3 and 4 both send 3 and are told apart by one
        // more bit, which is 1 for mode 4, the choice per block.
        if (tx < 3) {
            vpx_range_bits(&e, tx, 2);
        } else {
            vpx_range_bits(&e, 3, 2);
            vpx_range_write(&e, tx == 4, 128);
        }
        // Size probabilities are of use just when blocks choose their own size. The counts are two
        // contexts of 1, 2 and 3 probabilities, for largest sizes of 8x8, 16x16 and 32x32.
        if (tx == 4) {
            updates(&e, cur + VP9C_TX8, old + VP9C_TX8, 2);
            updates(&e, cur + VP9C_TX16, old + VP9C_TX16, 4);
            updates(&e, cur + VP9C_TX32, old + VP9C_TX32, 6);
        }
    }
    // Transform sizes up to the largest the mode allows (all four when per block).
    uint32_t largest = tx == 4 ? 3 : tx;
    // Mode 2 sends sizes 0, 1 and 2; modes 3 and 4 both send all four. The step of 432 is the
    // stored size of a set, unused contexts included, not the 396 values sent.
    for (uint32_t t = 0; t <= largest; t++)
        coef_updates(&e, cur + VP9C_COEF + 432 * t, old + VP9C_COEF + 432 * t);
    updates(&e, cur + VP9C_SKIP, old + VP9C_SKIP, 3);
    // For an intra-only frame the decoder stops after the skip probabilities, so the flush follows
    // at once.
    if (!h->intra_only) {
        updates_aligned(&e, cur + VP9C_INTER_MODE, old + VP9C_INTER_MODE, 28);
        // 4 means that each block picks its filter. With a filter fixed for the frame the decoder
        // reads no filter probabilities.
        if (h->interp_filter == 4)
            updates(&e, cur + VP9C_INTERP, old + VP9C_INTERP, 8);
        updates(&e, cur + VP9C_INTRA_INTER, old + VP9C_INTRA_INTER, 4);
        // Without compound prediction the decoder reads no mode bits and assumes single
        // references, so any other value in the header info is overridden to keep the sections
        // below in step with it.
        uint32_t mode = h->allow_comp ? h->reference_mode : 0;
        if (h->allow_comp) {
            // Mode 0 is written as 0, mode 1 as 1 0 and mode 2 as 1 1: single references, compound
            // references, or a choice per block.
            vpx_range_write(&e, mode != 0, 128);
            if (mode != 0)
                vpx_range_write(&e, mode == 2, 128);
        }
        // The choice per block sends all three sets. Mode 1 has no single references and mode 0 no
        // compound ones, so each leaves out the set it cannot use.
        if (mode == 2)
            updates(&e, cur + VP9C_COMP_INTER, old + VP9C_COMP_INTER, 5);
        if (mode != 1)
            updates(&e, cur + VP9C_SINGLE_REF, old + VP9C_SINGLE_REF, 10);
        if (mode != 0)
            updates(&e, cur + VP9C_COMP_REF, old + VP9C_COMP_REF, 5);
        updates(&e, cur + VP9C_Y_MODE, old + VP9C_Y_MODE, 36);
        updates_aligned(&e, cur + VP9C_PARTITION, old + VP9C_PARTITION, 64);
        // From here on the probabilities take the 7-bit form of mv_update, not the differential
        // one.
        mv_updates(&e, cur + VP9C_JOINTS, old + VP9C_JOINTS, 3);
        // The two vector components are interleaved: sign, classes, class 0 and bits of one, then
        // the same of the other. The fractions wait for a second loop because the decoder reads
        // them after both components, so the loops cannot be merged.
        for (int c = 0; c < 2; c++) {
            mv_update(&e, cur[VP9C_SIGN + c], old[VP9C_SIGN + c]);
            mv_updates(&e, cur + VP9C_CLASSES + 10 * c, old + VP9C_CLASSES + 10 * c, 10);
            mv_update(&e, cur[VP9C_CLASS0 + c], old[VP9C_CLASS0 + c]);
            mv_updates(&e, cur + VP9C_BITS + 10 * c, old + VP9C_BITS + 10 * c, 10);
        }
        for (int c = 0; c < 2; c++) {
            mv_updates(&e, cur + VP9C_CLASS0_FR + 6 * c, old + VP9C_CLASS0_FR + 6 * c, 6);
            mv_updates(&e, cur + VP9C_FR + 3 * c, old + VP9C_FR + 3 * c, 3);
        }
        // The high precision probabilities go last, and are read just when the frame allows such
        // vectors.
        if (h->allow_high_precision_mv)
            for (int c = 0; c < 2; c++) {
                mv_update(&e, cur[VP9C_CLASS0_HP + c], old[VP9C_CLASS0_HP + c]);
                mv_update(&e, cur[VP9C_HP + c], old[VP9C_HP + c]);
            }
    }
    // The size of out is final after this call, so it can be taken for the frame's other header no
    // earlier.
    vpx_range_end(&e);
}
