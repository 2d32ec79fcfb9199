#include "post/post.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "files/files.h"

namespace {

// The image replaces the file of its name only when that is ours to replace: nothing, a
// symbolic link (replaced, never followed), or a regular file we may write. A directory, a FIFO,
// a device or a read-only file of that name is someone else's and stays as it is.
bool may_replace(const char *path) {
    struct stat info;
    if (lstat(path, &info) != 0) {
        return errno == ENOENT;
    }
    if (S_ISLNK(info.st_mode)) {
        return true;
    }
    return S_ISREG(info.st_mode) && access(path, W_OK) == 0;
}

// Clustered-dot ordered dither: two dots per 8 x 8 tile, each growing from its centre, so the
// dithered picture shows as a screen of round dots rather than a fine checker. Each rank 0..63
// appears once; a texel is set once the level reaches (rank + 1) / 65.
// clang-format off
constexpr float dither_matrix[dither_size][dither_size] = {
    {24, 10, 12, 26, 35, 47, 49, 37},
    {8, 0, 2, 14, 45, 59, 61, 51},
    {22, 6, 4, 16, 43, 57, 63, 53},
    {30, 20, 18, 28, 33, 41, 55, 39},
    {34, 46, 48, 36, 25, 11, 13, 27},
    {44, 58, 60, 50, 9, 1, 3, 15},
    {42, 56, 62, 52, 23, 7, 5, 17},
    {32, 40, 54, 38, 31, 21, 19, 29},
};
// clang-format on

// The two tones of the pattern image, the same the dither program draws.
constexpr unsigned char set_tone[3] = {246, 198, 141};
constexpr unsigned char clear_tone[3] = {10, 72, 85};

}  // namespace

dither_pattern make_dither_pattern(const char *image_path) {
    // The image is only a picture of the patterns for the curious: when it cannot be written the
    // patterns are still made, and write errors are not worth stopping for. It appears whole or
    // not at all: a failed write leaves the earlier image as it was.
    new_file image_file;
    std::FILE *image = nullptr;
    if (may_replace(image_path) && open_new_file(image_file, image_path)) {
        image = image_file.stream;
    }
    if (image) {
        std::fprintf(image, "P6\n%d %d\n255\n", dither_size, dither_levels * dither_size);
    }
    dither_pattern pattern{};
    int n = 0;
    for (int i = 0; i < dither_levels; ++i) {
        const float level = static_cast<float>(static_cast<double>(i) / (dither_levels - 1));
        // Matrix column k becomes texture row i*8 + k and matrix row j its column: each level's
        // block is the matrix transposed.
        for (int k = 0; k < dither_size; ++k) {
            for (int j = 0; j < dither_size; ++j) {
                const float threshold =
                    static_cast<float>((static_cast<double>(dither_matrix[j][k]) + 1.0) /
                                       (dither_size * dither_size + 1));
                const bool set = level >= threshold;
                pattern[static_cast<std::size_t>(n++)] = set ? 255 : 0;
                if (image) {
                    std::fwrite(set ? set_tone : clear_tone, 1, 3, image);
                }
            }
        }
    }
    if (image) {
        commit_new_file(image_file);
    }
    return pattern;
}

GLuint make_dither_texture(const dither_pattern &pattern) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Thresholds are looked up texel by texel: no filtering between them, no wrapping into the
    // next level's block.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Rows of 8 one-byte texels are 4-aligned already, so the default unpack alignment fits.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, dither_size, dither_levels * dither_size, 0,
                 GL_LUMINANCE, GL_UNSIGNED_BYTE, pattern.data());
    return texture;
}
