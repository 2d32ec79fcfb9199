/*
 * Turns RGB pixels held in memory into PNG files, and makes the small pictures and the grid that
 * summarise a capture. Saving goes through a new file that takes its final name only once the
 * encoding is done, and libpng's errors come back by a long jump that ends as a false result. The
 * picture functions build and return new images, leaving their input alone. For a sheet, frames
 * are picked by slot, shrunk to one common size, then laid out together. Nothing is kept between
 * calls.
 */
#include "image.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "files/files.h"

namespace {

constexpr int thumbnail_width = 256;
constexpr int sheet_gap = 4;
constexpr unsigned char sheet_ground = 24;

// Filled by libpng's error callback before it jumps back; it lives on the heap, since locals
// changed between setjmp() and longjmp() are lost, and the message may be on libpng's stack.
struct png_failure {
    // Stays empty unless libpng reports an error, which tells write_png whether to print this text
    // or errno's.
    char reason[256] = "";
};

// libpng does not expect its error callback to return, so this one leaves by the jump to encode's
// setjmp(). A longer message is cut to fit.
void on_png_error(png_structp png, png_const_charp message) {
    png_failure *failure = static_cast<png_failure *>(png_get_error_ptr(png));
    std::snprintf(failure->reason, sizeof failure->reason, "%s", message);
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// Kept apart so that nothing this frame holds changes between setjmp() and a jump back.
bool encode(png_structp png, png_infop info, std::FILE *file, const rgb_image &image,
            png_const_bytep *rows) {
    // Zero on the direct call; nonzero when on_png_error jumps back here from one of the calls
    // below.
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_init_io(png, file);
    // Frames are written as fast as they come. The dithered pictures repeat their 8 x 8
    // pattern, which zlib finds at its fastest level without any row filter; trying every
    // filter on every row makes the file 5% smaller and the capture half again as slow.
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_rows(png, const_cast<png_bytepp>(rows), static_cast<png_uint_32>(image.height));
    png_write_end(png, info);
    return true;
}

}  // namespace

bool write_png(const std::string &path, const rgb_image &image, const std::string &shown) {
    new_file out;
    if (!open_new_file(out, path)) {
        std::fprintf(stderr, "riv-capture: cannot write %s: %s\n", shown.c_str(),
                     std::strerror(errno));
        return false;
    }
    const auto failure = std::make_unique<png_failure>();
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, failure.get(), on_png_error, on_png_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // The row pointers are built out here, so a jump inside encode skips no destructor.
    std::vector<png_const_bytep> rows(static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
        rows[static_cast<std::size_t>(y)] =
            image.pixels.data() + static_cast<std::size_t>(y) * image.width * 3;
    }
    const bool encoded = png && info && encode(png, info, out.stream, image, rows.data());
    // Saved at once, as freeing libpng's structures may change errno.
    const int encode_errno = errno;
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // A write that failed inside libpng is told by the stream's own error.
    if (!encoded && !std::ferror(out.stream)) {
        std::fprintf(stderr, "riv-capture: cannot write %s: %s\n", shown.c_str(),
                     failure->reason[0] ? failure->reason : std::strerror(encode_errno));
        return false;
    }
    // Also reached when writing to the stream failed: the errno of that moment is put back before
    // the commit.
    errno = encode_errno;
    if (commit_new_file(out) != 0) {
        std::fprintf(stderr, "riv-capture: cannot write %s: %s\n", shown.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

rgb_image shrink(const rgb_image &image, int width, int height) {
    rgb_image out;
    out.width = std::min(width, image.width);
    out.height = std::min(height, image.height);
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    for (int y = 0; y < out.height; ++y) {
        // Each box ends where the next begins, so every source row counts once: 5 rows into 2 give
        // rows 0-1 and 2-4. As the output is never larger than the source, no box is empty and
        // count below is not zero.
        const int y0 = static_cast<int>(static_cast<long long>(y) * image.height / out.height);
        const int y1 = static_cast<int>(static_cast<long long>(y + 1) * image.height / out.height);
        for (int x = 0; x < out.width; ++x) {
            const int x0 = static_cast<int>(static_cast<long long>(x) * image.width / out.width);
            const int x1 =
                static_cast<int>(static_cast<long long>(x + 1) * image.width / out.width);
            unsigned long sum[3] = {0, 0, 0};
            for (int sy = y0; sy < y1; ++sy) {
                const unsigned char *p =
                    &image.pixels[(static_cast<std::size_t>(sy) * image.width + x0) * 3];
                for (int sx = x0; sx < x1; ++sx, p += 3) {
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                }
            }
            const unsigned long count = static_cast<unsigned long>(y1 - y0) * (x1 - x0);
            unsigned char *q = &out.pixels[(static_cast<std::size_t>(y) * out.width + x) * 3];
            for (int c = 0; c < 3; ++c) {
                // Half the count rounds to nearest: a sum of 10 over 6 pixels gives 13 / 6 = 2,
                // not 1.
                q[c] = static_cast<unsigned char>((sum[c] + count / 2) / count);
            }
        }
    }
    return out;
}

void thumbnail_size(int width, int height, int &thumb_width, int &thumb_height) {
    thumb_width = std::min(width, thumbnail_width);
    // Rounded to nearest in whole numbers: 300x200 gives 102700 / 600 = 171 rows at width 256.
    const long long scaled = (2LL * thumb_width * height + width) / (2LL * width);
    // A very flat frame still gets one row: 8192x1 scales to 0.
    thumb_height = static_cast<int>(std::max(1LL, std::min<long long>(scaled, height)));
}

int sheet_frame(int slot, int frame_count) {
    const long long last = frame_count - 1;
    // slot * last / 11, rounded to nearest: with 60 frames, slots 0, 1, 2 and 11 take frames 0, 5,
    // 11 and 59. With fewer than 12 frames some fill several slots.
    return static_cast<int>((2 * slot * last + (sheet_frames - 1)) / (2 * (sheet_frames - 1)));
}

rgb_image contact_sheet(const std::vector<rgb_image> &thumbnails) {
    int cell_width = 0, cell_height = 0;
    for (const rgb_image &t : thumbnails) {
        cell_width = std::max(cell_width, t.width);
        cell_height = std::max(cell_height, t.height);
    }
    rgb_image sheet;
    // One gap more than there are columns, for a margin on both sides: 256-pixel cells give 4 *
    // 256 + 5 * 4 = 1044.
    sheet.width = sheet_columns * cell_width + (sheet_columns + 1) * sheet_gap;
    sheet.height = sheet_rows * cell_height + (sheet_rows + 1) * sheet_gap;
    sheet.pixels.assign(static_cast<std::size_t>(sheet.width) * sheet.height * 3, sheet_ground);
    // Thumbnails past the twelfth are ignored, and slots without one keep the ground colour.
    for (std::size_t i = 0; i < thumbnails.size() && i < sheet_frames; ++i) {
        const rgb_image &t = thumbnails[i];
        // With 256x192 cells, thumbnail 5 is in column 1 of row 1: left 264, top 200.
        const int left = sheet_gap + static_cast<int>(i % sheet_columns) * (cell_width + sheet_gap);
        const int top = sheet_gap + static_cast<int>(i / sheet_columns) * (cell_height + sheet_gap);
        for (int y = 0; y < t.height; ++y) {
            // Copied row by row because the sheet's rows are longer; a thumbnail smaller than its
            // cell sits at the top left.
            std::memcpy(&sheet.pixels[(static_cast<std::size_t>(top + y) * sheet.width + left) * 3],
                        &t.pixels[static_cast<std::size_t>(y) * t.width * 3],
                        static_cast<std::size_t>(t.width) * 3);
        }
    }
    return sheet;
}
