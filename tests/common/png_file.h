// PNG files for tests, through libpng's simplified interface: RGBA8 pictures written for
// outside encoders and read back from their decoders.
#pragma once

#include <png.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

struct PngPicture {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgba; // w * h * 4 bytes, row-major
};

inline bool png_write_rgba(const std::string &path, const PngPicture &p)
{
    png_image img;
    memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    img.width = p.w;
    img.height = p.h;
    img.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&img, path.c_str(), 0, p.rgba.data(), 0, nullptr) != 0;
}

// The picture as RGBA8, or an empty one when the file cannot be read.
inline PngPicture png_read_rgba(const std::string &path)
{
    png_image img;
    memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    PngPicture p;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        return p;
    img.format = PNG_FORMAT_RGBA;
    p.rgba.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, p.rgba.data(), 0, nullptr)) {
        p.rgba.clear();
        return p;
    }
    p.w = img.width;
    p.h = img.height;
    return p;
}
