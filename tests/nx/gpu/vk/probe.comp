// The tests' texture probe: one invocation per entry of `at`, each sampling or fetching one
// texel of the bound texture and storing its bits. The variant is chosen at build time:
// SAMPLE (float, at = u, v, lod as floats), SAMPLE_UINT, SHADOW (at.w the reference), and
// FETCH with TEX the sampler type (a 2D array or 3D one, float, uint or int) and KIND 0, 1
// or 2 after it (at = x, y, layer or z, level as integers).
#version 450
layout(local_size_x = 64) in;

#if defined(SHADOW)
layout(set = 0, binding = 0) uniform sampler2DShadow tex;
#elif defined(SAMPLE_UINT)
layout(set = 0, binding = 0) uniform usampler2D tex;
#elif defined(SAMPLE)
layout(set = 0, binding = 0) uniform sampler2D tex;
#else
layout(set = 0, binding = 0) uniform TEX tex;
#endif

layout(std430, set = 0, binding = 1) readonly buffer In { uvec4 at[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Out { uvec4 o[]; };
layout(push_constant) uniform Params { uint n; };

void main()
{
    uint i = gl_GlobalInvocationID.x;
    if (i >= n)
        return;
    uvec4 a = at[i];
    vec4 f = uintBitsToFloat(a);
#if defined(SHADOW)
    o[i] = uvec4(floatBitsToUint(textureLod(tex, vec3(f.xy, f.w), f.z)), 0u, 0u, 0u);
#elif defined(SAMPLE_UINT)
    o[i] = textureLod(tex, f.xy, f.z);
#elif defined(SAMPLE)
    o[i] = floatBitsToUint(textureLod(tex, f.xy, f.z));
#else
    ivec4 c = ivec4(a);
#if KIND == 0
    o[i] = floatBitsToUint(texelFetch(tex, c.xyz, c.w));
#else
    o[i] = uvec4(texelFetch(tex, c.xyz, c.w));
#endif
#endif
}
