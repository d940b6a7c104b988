// The UI pass's quads: window pixels to clip space; atlas coordinates and colour passed on.
#version 450

layout(push_constant) uniform Push {
    vec2 size; // the swapchain image's size in pixels
    uint srgb; // the image stores sRGB
    uint pad;
} pc;

layout(location = 0) in vec2 pos;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 colour;

layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_colour;

void main()
{
    gl_Position = vec4(pos / pc.size * 2.0 - 1.0, 0.0, 1.0);
    v_uv = uv;
    v_colour = colour;
}
