#version 120
// Phong vertex shader of the lit scene.
//
// It only moves each vertex to the screen and hands the fragment shader the eye-space position
// and normal; all lighting happens per pixel in phong.p.glsl. The program sets no uniforms of
// its own: everything comes from the built-in OpenGL state of the frame (matrices, the two
// directional lights, the material, the normals sent with the vertices).

varying vec3 eye_position;  // the vertex in eye space
varying vec3 eye_normal;    // the normal in eye space; interpolated, so normalised per pixel

void main()
{
    eye_position = vec3(gl_ModelViewMatrix * gl_Vertex);
    eye_normal = gl_NormalMatrix * gl_Normal;
    gl_Position = ftransform();
}
