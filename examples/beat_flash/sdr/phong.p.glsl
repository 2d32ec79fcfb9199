#version 120
// Phong pixel shader of the lit scene: per-pixel lighting by the two directional lights that
// the frame sets up (gl_LightSource[0] and [1], position w = 0, so .xyz is the direction towards
// the light, already in eye space) with the front material (gl_FrontMaterial, and its products
// with each light in gl_FrontLightProduct).
//
// Each light adds ambient + diffuse (Lambert) + specular (Blinn-Phong, through the half vector
// between the light and the viewer). To play with the look:
//   - change `light_count` to light with light 0 alone;
//   - scale `specular` to dull or sharpen the highlights (the exponent is the material's
//     shininess, 80 for the blobs);
//   - replace `viewer` by vec3(0.0, 0.0, 1.0) for the fixed-function "infinite viewer" look.

const int light_count = 2;

varying vec3 eye_position;
varying vec3 eye_normal;

void main()
{
    vec3 n = normalize(eye_normal);
    // The eye sits at the origin of eye space.
    vec3 viewer = normalize(-eye_position);

    // Emission and the global ambient light of the light model.
    vec4 colour = gl_FrontLightModelProduct.sceneColor;

    for (int i = 0; i < light_count; i++) {
        vec3 to_light = normalize(gl_LightSource[i].position.xyz);
        float diffuse = max(dot(n, to_light), 0.0);

        colour += gl_FrontLightProduct[i].ambient;
        colour += gl_FrontLightProduct[i].diffuse * diffuse;

        // No highlight on the side turned away from the light.
        if (diffuse > 0.0) {
            vec3 half_vector = normalize(to_light + viewer);
            float specular = pow(max(dot(n, half_vector), 0.0), gl_FrontMaterial.shininess);
            colour += gl_FrontLightProduct[i].specular * specular;
        }
    }

    gl_FragColor = vec4(clamp(colour.rgb, 0.0, 1.0), gl_FrontMaterial.diffuse.a);
}
