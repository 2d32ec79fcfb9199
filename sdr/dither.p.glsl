#version 120
// Dither pixel shader of the composite pass: the off-screen picture, faded, turned into two
// tones by an ordered (clustered-dot) dither.
//
// What the program hands it:
//   framebuf       texture unit of the off-screen picture (any size, nearest filtering)
//   dither_tex     texture unit of the threshold texture: `dither_levels` patterns of
//                  `dither_size` x `dither_size` texels stacked along its height, level i in
//                  rows i*size .. i*size + size-1; level 0 is all clear, the last all set
//   dither_levels  number of patterns in dither_tex (16)
//   dither_size    width and height of one pattern in texels (8)
//   tfadein        fade value, 0 (dark) .. 1 (full picture)
//
// Each window pixel takes the brightness of the picture under it, picks the pattern of the
// nearest level and shows the light tone where that pattern is set at the pixel's place in the
// window, the dark tone elsewhere. Change the two tones below to recolour the demo; change the
// luminance weights to weigh the colour channels differently.

uniform sampler2D framebuf;
uniform sampler2D dither_tex;
uniform int dither_levels;
uniform int dither_size;
uniform float tfadein;

varying vec2 picture_coord;

const vec3 light_tone = vec3(246.0, 198.0, 141.0) / 255.0;
const vec3 dark_tone = vec3(10.0, 72.0, 85.0) / 255.0;

// Rec. 601 luma weights.
const vec3 luminance_weights = vec3(0.299, 0.587, 0.114);

void main()
{
    float levels = float(dither_levels);
    float size = float(dither_size);

    vec3 picture = texture2D(framebuf, picture_coord).rgb;
    float brightness = dot(picture, luminance_weights) * tfadein;
    float level = clamp(floor(brightness * (levels - 1.0) + 0.5), 0.0, levels - 1.0);

    // The pattern is fixed to the window, not to the picture, so it stays still while the
    // picture moves; the texel centres keep the lookup away from the neighbouring level.
    vec2 cell = mod(floor(gl_FragCoord.xy), size);
    vec2 threshold_coord = vec2((cell.x + 0.5) / size,
                                (level * size + cell.y + 0.5) / (levels * size));
    bool set = texture2D(dither_tex, threshold_coord).r > 0.5;

    gl_FragColor = vec4(set ? light_tone : dark_tone, 1.0);
}
