// The UI pass's quads: the atlas (premultiplied) tinted by the quad's colour. The front end's
// colours are sRGB-encoded; an sRGB image blends in linear light, so there they are decoded
// first (without the alpha, which is not a colour).
#version 450

layout(push_constant) uniform Push {
    vec2 size;
    uint srgb;
    uint pad;
} pc;

layout(set = 0, binding = 0) uniform sampler2D atlas;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;

layout(location = 0) out vec4 result;

vec3 to_linear(vec3 c)
{
    return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThanEqual(c, vec3(0.04045)));
}

void main()
{
    vec4 c = texture(atlas, v_uv) * vec4(v_colour.rgb, 1.0) * v_colour.a;
    if (pc.srgb != 0u && c.a > 0.0)
        c.rgb = to_linear(c.rgb / c.a) * c.a;
    result = c;
}
