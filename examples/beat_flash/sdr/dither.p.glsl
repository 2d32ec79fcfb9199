#version 120
// The demo's dither pixel shader, driven by the timeline: the picture flashes on every beat of
// a tempo once the event `beat` has started, and the two tones shift to others as the event
// `tone` ramps from 0 to 1. The other three shaders are the demo's own.
//
// What the timeline hands it (riv sets each one every frame because the shader declares it):
//   script_time    the script time, seconds
//   ev_beat        the event `beat`: 0 before it starts, 1 from then on (one timestamp, a step)
//   ev_tone        the event `tone`: 0 before it, 1 after it, a linear ramp over it
// What the program hands it, as to the demo's own shader:
//   framebuf       texture unit of the off-screen picture (any size, nearest filtering)
//   dither_tex     texture unit of the threshold texture: `dither_levels` patterns of
//                  `dither_size` x `dither_size` texels stacked along its height
//   dither_levels  number of patterns in dither_tex (16)
//   dither_size    width and height of one pattern in texels (8)
//   tfadein        fade value, 0 (dark) .. 1 (full picture)
//
// To play with it: change `beats_per_minute` to the music's tempo (the beats count from script
// time 0, where the music starts), `flash_strength` and `flash_decay` for a softer or a
// shorter flash, and the tones `tone` shifts to.

uniform float script_time;
uniform float ev_beat;
uniform float ev_tone;

uniform sampler2D framebuf;
uniform sampler2D dither_tex;
uniform int dither_levels;
uniform int dither_size;
uniform float tfadein;

varying vec2 picture_coord;

const float beats_per_minute = 120.0;
const float flash_strength = 0.8;  // how far a flash lifts the picture towards the light tone
const float flash_decay = 4.0;     // the higher, the sooner a flash dies away after its beat

const vec3 light_tone = vec3(246.0, 198.0, 141.0) / 255.0;
const vec3 dark_tone = vec3(10.0, 72.0, 85.0) / 255.0;
const vec3 shifted_light_tone = vec3(250.0, 120.0, 190.0) / 255.0;
const vec3 shifted_dark_tone = vec3(48.0, 16.0, 84.0) / 255.0;

// Rec. 601 luma weights.
const vec3 luminance_weights = vec3(0.299, 0.587, 0.114);

void main()
{
    float levels = float(dither_levels);
    float size = float(dither_size);

    // 0 on a beat, growing to 1 just before the next one.
    float since_beat = fract(script_time * beats_per_minute / 60.0);
    float flash = ev_beat * flash_strength * pow(1.0 - since_beat, flash_decay);

    vec3 picture = texture2D(framebuf, picture_coord).rgb;
    float brightness = mix(dot(picture, luminance_weights) * tfadein, 1.0, flash);
    float level = clamp(floor(brightness * (levels - 1.0) + 0.5), 0.0, levels - 1.0);

    // The pattern is fixed to the window, not to the picture, so it stays still while the
    // picture moves; the texel centres keep the lookup away from the neighbouring level.
    vec2 cell = mod(floor(gl_FragCoord.xy), size);
    vec2 threshold_coord = vec2((cell.x + 0.5) / size,
                                (level * size + cell.y + 0.5) / (levels * size));
    bool set = texture2D(dither_tex, threshold_coord).r > 0.5;

    vec3 light = mix(light_tone, shifted_light_tone, ev_tone);
    vec3 dark = mix(dark_tone, shifted_dark_tone, ev_tone);
    gl_FragColor = vec4(set ? light : dark, 1.0);
}
