// One triangle over the whole render area, on the layer in push word 0.
#version 450
#extension GL_ARB_shader_viewport_layer_array : require
layout(push_constant) uniform Push { uint layer; } pc;
void main()
{
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
    gl_Layer = int(pc.layer);
}
