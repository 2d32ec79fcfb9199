#include "scene/field.h"

#include <cmath>
#include <cstdint>

namespace {

constexpr double pi = 3.141592653589793;

// The C standard's example rand(), kept here instead of calling rand(): the blobs come out the
// same on every platform and whatever else in the process draws random numbers.
struct example_rand {
    uint32_t next = 1;
    int operator()() {
        next = next * 1103515245u + 12345u;
        return static_cast<int>((next / 65536u) % 32768u);
    }
};

// Below the floor, and at a blob's centre, the density is capped instead of divided by ~0.
constexpr double capped_term = 1000.0;
constexpr double min_distance = 1e-6;
constexpr float floor_offset = 0.95f;
constexpr float normal_delta = 0.04f;

int grid_index(float v) {
    const double n = (static_cast<double>(v) * 0.5 + 0.5) * field_samples;
    // Clamped while still a double, so that huge, infinite and NaN coordinates never reach
    // an out-of-range float-to-int conversion. The negated test sends NaN to sample 0.
    if (!(n > 0.0)) return 0;
    if (n > field_samples - 1) return field_samples - 1;
    return static_cast<int>(n);
}

}  // namespace

blob_list make_blobs(int count) {
    example_rand rand;
    blob_list blobs;
    for (int i = 0; i < count; ++i) {
        const double r1 = rand();
        const double r2 = rand();
        const double r3 = rand();
        blob b = {};
        b.radius = static_cast<float>(0.35 + 0.25 * r1 / 32767);
        b.strength = static_cast<float>(0.15 + 0.1 * r2 / 32767);
        b.phase = static_cast<float>(2 * (r3 / 32767 * pi));
        blobs.push_back(b);
    }
    return blobs;
}

void move_blobs(blob_list &blobs, float script_time, float rise) {
    const double lift = 2 - 2 * static_cast<double>(rise);
    for (blob &b : blobs) {
        const float a = b.phase + script_time;
        const double ad = a;
        const float s = static_cast<float>(std::sin(ad));
        b.pos[0] = static_cast<float>(b.radius * std::cos(1.8 * ad));
        b.pos[2] = static_cast<float>(b.radius * std::sin(1.2 * ad));
        b.pos[1] = static_cast<float>(
            0.45 * (s + 0.5 * std::cos(2 * ad) + std::sin(3 * ad) / 3) - lift);
    }
}

float eval_field(const blob_list &blobs, float x, float y, float z) {
    float sum = 0.0f;
    for (const blob &b : blobs) {
        const double dx = static_cast<float>(b.pos[0] - x);
        const double dy = static_cast<float>(b.pos[1] - y);
        const double dz = static_cast<float>(b.pos[2] - z);
        const float d2 = static_cast<float>(dx * dx + dy * dy + dz * dz);
        if (d2 > min_distance) {
            sum = static_cast<float>(sum + static_cast<double>(b.strength) / d2);
        } else {
            sum = static_cast<float>(sum + capped_term);
        }
    }
    const float h = y + floor_offset;
    if (h > min_distance) return static_cast<float>(sum + 1.0 / h);
    return static_cast<float>(sum + capped_term);
}

void fill_field_grid(field_grid &grid, const blob_list &blobs) {
    float coord[field_samples];
    for (int n = 0; n < field_samples; ++n) {
        coord[n] = static_cast<float>(n / 50.0 * 2 - 1);
    }
    for (int i = 0; i < field_samples; ++i) {
        for (int j = 0; j < field_samples; ++j) {
            for (int k = 0; k < field_samples; ++k) {
                grid.samples[i][j][k] = eval_field(blobs, coord[i], coord[j], coord[k]);
            }
        }
    }
}

float lookup_field_grid(const field_grid &grid, float x, float y, float z) {
    return grid.samples[grid_index(x)][grid_index(y)][grid_index(z)];
}

field_vector field_normal(const blob_list &blobs, float x, float y, float z) {
    const float fx0 = eval_field(blobs, x - normal_delta, y, z);
    const float fx1 = eval_field(blobs, x + normal_delta, y, z);
    const float fy0 = eval_field(blobs, x, y - normal_delta, z);
    const float fy1 = eval_field(blobs, x, y + normal_delta, z);
    const float fz0 = eval_field(blobs, x, y, z - normal_delta);
    const float fz1 = eval_field(blobs, x, y, z + normal_delta);
    // Dense minus thin: the normal points out of the blobs.
    const float gx = fx0 - fx1;
    const float gy = fy0 - fy1;
    const float gz = fz0 - fz1;
    const double gxd = gx, gyd = gy, gzd = gz;
    const float len2 = static_cast<float>(gxd * gxd + gyd * gyd + gzd * gzd);
    const float len = std::sqrt(len2);
    // A flat spot of the field has no direction of its own; up suits the floor sheet.
    if (len == 0.0f) return {0.0f, 1.0f, 0.0f};
    return {gx / len, gy / len, gz / len};
}
