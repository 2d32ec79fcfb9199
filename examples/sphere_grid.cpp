/*
 * Fills an array with a sphere's field and extracts a mesh from those samples, with no field
 * callback set.
 */
#include <cstdio>
#include <vector>
#include <vexl.h>

int main() {
    const int n = 64;  // samples at 0, 1, ..., n - 1 on each axis
    std::vector<float> values(n * n * n);
    for (int i = 0; i < n * n * n; ++i) {
        // Index 4161 = 4096 + 64 + 1 is lattice point (1, 1, 1).
        const float x = i / (n * n) - 31.5f, y = i / n % n - 31.5f, z = i % n - 31.5f;
        values[i] = 900.0f - (x * x + y * y + z * z);  // x outermost, z innermost
    }
    vexl_surface *s = vexl_create();
    // The maximum is n, not n - 1: 64 steps across 64 units keep samples one unit apart.
    for (int a = 0; a < 3; ++a) s->box_min[a] = 0, s->box_max[a] = n, s->resolution[a] = n;
    vexl_samples how = {};
    how.values = values.data();  // the lattice
    how.threads = 4;
    vexl_mesh m = {};
    const int status = vexl_extract_mesh(s, &how, &m);
    std::printf("%lld vertices, %lld triangles\n", (long long)m.vertex_count,
                (long long)m.triangle_count);
    vexl_mesh_release(&m);
    vexl_free(s);
    return status;
}
