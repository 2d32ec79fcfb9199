// field_paths: the field's fast paths as the scene drives them, beside the contract of field.h:
// the vector units its loops can run on, and the cache that computes each distinct normal of a
// frame once. The scene holds one of each; tests and the bench pick a unit to prove or measure
// it. No intrinsics headers.
//
// USE
//   const simd_path path = best_simd_path();
//   fill_field_grid(grid, blobs, path);
//   reset_normal_cache(cache);                   // whenever the blobs move
//   cached_field_normals(cache, blobs, positions, count, normals, path);
//
// Every path gives the bits of the plain form (field.h) for every input. The functions that
// take a path run it as told: give them only one that simd_path_supported() accepts.
// A normal_cache allocates its fixed table at the first reset and grows its lists to the
// largest frame it has seen; nothing else here allocates or fails.
#ifndef RIV_FIELD_FIELD_PATHS_H
#define RIV_FIELD_FIELD_PATHS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "field/field.h"

// The vector units the field's hot loops can run on, narrowest first. scalar is plain C++
// (any processor); sse2 is the x86-64 baseline; avx2 and avx512 (AVX-512F) are used only where
// the processor and the operating system support them.
enum class simd_path { scalar, sse2, avx2, avx512 };
constexpr int simd_path_count = 4;

bool simd_path_supported(simd_path path);
simd_path best_simd_path();                  // the widest supported path
const char *simd_path_name(simd_path path);  // "scalar", "sse2", "avx2", "avx512"

void fill_field_grid(field_grid &grid, const blob_list &blobs, simd_path path);
void field_normals(const blob_list &blobs, const field_vector *positions, std::size_t count,
                   field_vector *normals, simd_path path);
// eval_field() at (x, y, z[k]) for k = 0 .. count - 1 into values: a row of any lattice.
void field_row(const blob_list &blobs, float x, float y, const float *z, std::size_t count,
               float *values, simd_path path);

// The distinct positions of one frame and their normals, found by the exact bits of the
// position: the normal is a pure function of the position and the blobs, so it stays valid
// until the blobs move. A position comes back mostly within a few cells of the walk, so a
// small table suffices: each position has one set of two slots, a 64-byte line, whose newer
// slot takes a new position and hands its old one to the older slot. A position pushed out
// and asked for again is computed again, to the same bits (a demo frame computes about 0.5% of
// its 6,500 distinct normals twice). Slots whose stamp differs from the cache's are empty, so
// a reset costs nothing per slot.
struct normal_cache {
    struct alignas(32) slot {
        uint32_t key[3];  // the bits of x, y and z
        uint32_t stamp;
        uint32_t entry;  // into positions and normals
    };
    struct alignas(64) set {
        slot newer;
        slot older;
    };
    static constexpr std::size_t set_count = std::size_t{1} << 11;  // 128 KB in all
    std::vector<set> sets;                                          // allocated by the first reset
    std::vector<field_vector> positions;  // since the reset, in the order first asked for
    std::vector<field_vector> normals;    // theirs
    std::vector<uint32_t> entries;        // scratch: the entry of each position asked for
    uint32_t stamp = 1;
};

// Forgets every normal; call it before the first cached_field_normals() and whenever the blobs
// move.
void reset_normal_cache(normal_cache &cache);
// field_normals() of the positions, each distinct position computed once between resets.
void cached_field_normals(normal_cache &cache, const blob_list &blobs,
                          const field_vector *positions, std::size_t count, field_vector *normals,
                          simd_path path);

#endif  // RIV_FIELD_FIELD_PATHS_H
