// The clear colour of push words 4-7; the output location is set per colour slot.
#version 450
layout(push_constant) uniform Push { layout(offset = 16) ivec4 colour; } pc;
layout(location = 0) out ivec4 o;
void main()
{
    o = pc.colour;
}
