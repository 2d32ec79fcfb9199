// image: 8-bit RGB pictures, rows top to bottom, as riv-capture saves them: PNG files through
// libpng, box-filtered thumbnails and the contact sheet that holds twelve of them.
#ifndef RIV_TOOLS_IMAGE_H
#define RIV_TOOLS_IMAGE_H

#include <string>
#include <vector>

struct rgb_image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;  // width * height * 3
};

constexpr int sheet_columns = 4;
constexpr int sheet_rows = 3;
constexpr int sheet_frames = sheet_columns * sheet_rows;

// Writes `image` as a PNG file, whole or not at all (a temporary file renamed over `path`).
// Prints "riv-capture: cannot write <shown>: <reason>" and returns false when it cannot.
bool write_png(const std::string &path, const rgb_image &image, const std::string &shown);

// `image` shrunk to width x height (at most its own size) by averaging each box of pixels.
rgb_image shrink(const rgb_image &image, int width, int height);

// The thumbnail size for frames of width x height: 256 pixels wide or narrower, same aspect.
void thumbnail_size(int width, int height, int &thumb_width, int &thumb_height);

// Which frame of `frame_count` fills sheet slot `slot`: the first, the last and ten evenly
// spaced between them.
int sheet_frame(int slot, int frame_count);

// The thumbnails in a grid of sheet_columns x sheet_rows, reading order, on a dark ground.
rgb_image contact_sheet(const std::vector<rgb_image> &thumbnails);

#endif  // RIV_TOOLS_IMAGE_H
