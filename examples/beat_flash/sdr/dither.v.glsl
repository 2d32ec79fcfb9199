#version 120
// Dither vertex shader of the composite pass.
//
// The pass draws one quad over the whole window with identity matrices; its texture
// coordinates on unit 0 span the off-screen picture exactly once. They are handed on to
// dither.p.glsl, which does the work.

varying vec2 picture_coord;  // where in the off-screen picture this pixel lies

void main()
{
    picture_coord = gl_MultiTexCoord0.st;
    gl_Position = ftransform();
}
