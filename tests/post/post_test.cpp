// Render target, dither pattern and texture, and the composite pass through the demo's own
// dither shaders, in a real OpenGL context; pictures are read back with glReadPixels.
#include "post/post.h"

#include "shader/shader.h"

#include <GL/freeglut.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The clustered-dot ranks, row j top to bottom, column k left to right.
constexpr int ranks[8][8] = {
    {24, 10, 12, 26, 35, 47, 49, 37}, {8, 0, 2, 14, 45, 59, 61, 51},
    {22, 6, 4, 16, 43, 57, 63, 53},   {30, 20, 18, 28, 33, 41, 55, 39},
    {34, 46, 48, 36, 25, 11, 13, 27}, {44, 58, 60, 50, 9, 1, 3, 15},
    {42, 56, 62, 52, 23, 7, 5, 17},   {32, 40, 54, 38, 31, 21, 19, 29},
};

using rgb = std::array<int, 3>;
// Texels of value 255 appear in this colour in both the image and the composited window, and
// texels of value 0 in the next one. The two differ by at least 56 in each channel, so near()
// cannot match one pixel to both.
constexpr rgb set_tone = {246, 198, 141};
constexpr rgb clear_tone = {10, 72, 85};

// glGetError hands back one recorded flag per call, so the loop runs until none is left. It needs
// a current context.
void drain_gl_errors() {
    while (glGetError() != GL_NO_ERROR) {
    }
}

// For state that is a single integer. A query such as GL_VIEWPORT writes four values and would
// overrun this variable, so it needs its own array.
GLint get_int(GLenum what) {
    GLint value = 0;
    glGetIntegerv(what, &value);
    return value;
}

// A file that cannot be opened gives an empty string, so callers check the size or the content as
// well.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path make_scratch_dir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer; the string
    // then holds the real directory name.
    std::string name = testing::TempDir() + "riv_post_test_XXXXXX";
    if (!mkdtemp(name.data())) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    return name;
}

// The level at which texel (matrix row j, column k) is first set, in exact integer arithmetic:
// the least i with i / 15 >= (rank + 1) / 65.
int first_set_level(int j, int k) {
    // Cross-multiplying i / 15 >= (rank + 1) / 65 avoids rounding where both sides are equal. Rank
    // 0 needs 65 * i >= 15, so it is first set at level 1 and level 0 stays empty. Rank 63 needs
    // 65 * i >= 960; 14 gives 910 and 15 gives 975, so it is set at level 15 alone.
    int i = 0;
    while (65 * i < 15 * (ranks[j][k] + 1)) {
        ++i;
    }
    return i;
}

// Gives each test its own scratch directory and a GL state with the window framebuffer bound and
// no pending errors. The context is shared by all tests, so whatever a test enables or binds is
// still there for the next one unless it undoes it.
class PostTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = make_scratch_dir();
        // A test that stopped at a failed assertion may have left its own framebuffer bound or
        // errors pending; clearing both keeps that failure from spreading into this test.
        glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
        drain_gl_errors();
    }
    void TearDown() override {
        drain_gl_errors();
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

// --- render target ----------------------------------------------------------------------------

TEST_F(PostTest, CreatesACompleteTargetOfTheGivenSize) {
    // Covers the smallest size, odd and non-power-of-two sizes, and a common screen size.
    const std::array<int, 2> sizes[] = {{1, 1}, {127, 95}, {128, 96}, {1024, 768}};
    for (const auto &size : sizes) {
        SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
        testing::internal::CaptureStderr();
        render_target *target = create_render_target(size[0], size[1]);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_NE(target, nullptr);

        // These bindings are checked before anything else is bound. The parameter queries below
        // act on whatever texture and renderbuffer are current, so they describe this target only
        // because creation leaves its objects bound.
        EXPECT_EQ(get_int(GL_FRAMEBUFFER_BINDING_EXT), 0);
        EXPECT_EQ(static_cast<GLuint>(get_int(GL_TEXTURE_BINDING_2D)), target->color_tex);
        EXPECT_EQ(static_cast<GLuint>(get_int(GL_RENDERBUFFER_BINDING_EXT)), target->depth_rb);

        GLint width = 0, height = 0, min_filter = 0, mag_filter = 0, wrap_s = 0, wrap_t = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min_filter);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag_filter);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrap_s);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrap_t);
        EXPECT_EQ(width, size[0]);
        EXPECT_EQ(height, size[1]);
        EXPECT_EQ(min_filter, GL_NEAREST);
        EXPECT_EQ(mag_filter, GL_NEAREST);
        EXPECT_EQ(wrap_s, GL_CLAMP_TO_EDGE);
        EXPECT_EQ(wrap_t, GL_CLAMP_TO_EDGE);

        GLint depth_width = 0, depth_height = 0, depth_bits = 0;
        glGetRenderbufferParameterivEXT(GL_RENDERBUFFER_EXT, GL_RENDERBUFFER_WIDTH_EXT,
                                        &depth_width);
        glGetRenderbufferParameterivEXT(GL_RENDERBUFFER_EXT, GL_RENDERBUFFER_HEIGHT_EXT,
                                        &depth_height);
        glGetRenderbufferParameterivEXT(GL_RENDERBUFFER_EXT, GL_RENDERBUFFER_DEPTH_SIZE_EXT,
                                        &depth_bits);
        EXPECT_EQ(depth_width, size[0]);
        EXPECT_EQ(depth_height, size[1]);
        // The exact depth precision is up to the driver, so any non-zero number of bits passes.
        EXPECT_GT(depth_bits, 0);

        // Creation leaves framebuffer 0 bound, and the status and attachment queries act on the
        // bound framebuffer, so the target has to be bound here and released again before it is
        // destroyed.
        glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, target->fbo);
        EXPECT_EQ(glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT),
                  static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE_EXT));
        GLint colour_name = 0, depth_name = 0;
        glGetFramebufferAttachmentParameterivEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT,
                                                 GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME_EXT,
                                                 &colour_name);
        glGetFramebufferAttachmentParameterivEXT(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT,
                                                 GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME_EXT,
                                                 &depth_name);
        // Completeness alone would also hold with other attachments; comparing names shows that
        // the objects recorded in the struct are the ones actually attached.
        EXPECT_EQ(static_cast<GLuint>(colour_name), target->color_tex);
        EXPECT_EQ(static_cast<GLuint>(depth_name), target->depth_rb);
        glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        destroy_render_target(target);
    }
}

// Live objects among the low names, where every name this process made lies.
struct live_objects {
    int framebuffers = 0, textures = 0, renderbuffers = 0;
    // Compares counts, not names: one object freed and another created in its place would still be
    // equal.
    bool operator==(const live_objects &o) const {
        return framebuffers == o.framebuffers && textures == o.textures &&
               renderbuffers == o.renderbuffers;
    }
};

// Probes every name from 1 to 4095 with the glIs functions; name 0 is skipped because it never
// denotes an object. A name that was generated but never bound does not count as live.
live_objects count_live_objects() {
    live_objects live;
    for (GLuint name = 1; name < 4096; ++name) {
        live.framebuffers += glIsFramebufferEXT(name) ? 1 : 0;
        live.textures += glIsTexture(name) ? 1 : 0;
        live.renderbuffers += glIsRenderbufferEXT(name) ? 1 : 0;
    }
    return live;
}

TEST_F(PostTest, AnIncompleteTargetIsReportedAndLeavesNothingBehind) {
    // llvmpipe's textures are at most 16384 wide; a zero-sized attachment is never complete.
    const std::array<int, 2> sizes[] = {{16385, 16}, {0, 96}, {128, 0}};
    for (const auto &size : sizes) {
        SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
        // The snapshot is taken for each size, so objects left over from other tests appear in
        // both counts and cancel out.
        const live_objects before = count_live_objects();
        testing::internal::CaptureStderr();
        render_target *target = create_render_target(size[0], size[1]);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "incomplete fbo\n");
        EXPECT_EQ(target, nullptr);
        EXPECT_EQ(get_int(GL_FRAMEBUFFER_BINDING_EXT), 0);
        // Asking for an impossible size may itself raise GL errors. They are an accepted part of
        // this failure and are dropped here so that they do not reach later checks.
        drain_gl_errors();
        EXPECT_TRUE(count_live_objects() == before);
    }
}

TEST_F(PostTest, DestroyReleasesEveryObjectOfEveryTarget) {
    std::vector<render_target> released;
    for (int cycle = 0; cycle < 40; ++cycle) {
        // The width grows from 64 to 103, so each cycle has a different size.
        render_target *target = create_render_target(64 + cycle, 48);
        ASSERT_NE(target, nullptr);
        // The struct is copied because the pointer must not be read after the destroy call, while
        // the object names are still needed for the checks below.
        released.push_back(*target);
        destroy_render_target(target);
    }
    // Checked after all cycles, since GL may hand a freed name out again. By now every target is
    // gone, so even a reused name must be dead.
    for (const render_target &old : released) {
        EXPECT_FALSE(glIsFramebufferEXT(old.fbo)) << old.fbo;
        EXPECT_FALSE(glIsTexture(old.color_tex)) << old.color_tex;
        EXPECT_FALSE(glIsRenderbufferEXT(old.depth_rb)) << old.depth_rb;
    }
    // A null target must be accepted and must raise no GL error; CompositeTest::TearDown relies on
    // this when its set-up stopped early.
    destroy_render_target(nullptr);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// --- dither pattern, image and texture --------------------------------------------------------

TEST_F(PostTest, PatternSetsEachTexelFromItsLevelOnwards) {
    const dither_pattern pattern = make_dither_pattern((dir_ / "riv.ppm").c_str());
    static_assert(sizeof(dither_pattern) == 1024, "16 levels of 8 x 8 bytes");
    // Level i sets the ranks with 15 * (rank + 1) <= 65 * i, which is floor(13 * i / 3) of them,
    // capped at 64. Level 3 gives 13, level 8 gives 34, and level 15 gives 65, capped to 64.
    const int set_counts[dither_levels] = {0,  4,  8,  13, 17, 21, 26, 30,
                                           34, 39, 43, 47, 52, 56, 60, 64};
    for (int i = 0; i < dither_levels; ++i) {
        int set = 0;
        for (int k = 0; k < 8; ++k) {
            for (int j = 0; j < 8; ++j) {
                // The matrix is stored transposed: its column k selects the texture row and its
                // row j the texel within that row. Rank 0 sits at j = 1, k = 1, so at level 1 it
                // is texel 64 + 8 + 1 = 73.
                const unsigned char texel = pattern[static_cast<size_t>(i * 64 + k * 8 + j)];
                ASSERT_TRUE(texel == 0 || texel == 255) << int(texel);
                // Monotone: set exactly from the first level whose value reaches the threshold.
                EXPECT_EQ(texel == 255, i >= first_set_level(j, k))
                    << "level " << i << " row " << j << " column " << k;
                set += texel == 255 ? 1 : 0;
            }
        }
        EXPECT_EQ(set, set_counts[i]) << "level " << i;
    }
}

TEST_F(PostTest, PatternThresholdsIncludeEquality) {
    // (rank + 1) / 65 equals the level's i / 15 exactly for these.
    const struct { int rank, level; } cases[] = {{12, 3}, {25, 6}, {38, 9}, {51, 12}};
    // Thresholds computed in floating point could miss by one rounding step exactly where the two
    // sides are equal, which is why these four ranks are tested on their own.
    const dither_pattern pattern = make_dither_pattern((dir_ / "riv.ppm").c_str());
    for (const auto &c : cases) {
        for (int j = 0; j < 8; ++j) {
            for (int k = 0; k < 8; ++k) {
                // Each rank occurs once in the matrix, so the two checks run once per case. Rank
                // 12 is at j = 0, k = 2: texel 3 * 64 + 16 = 208 must be set at level 3, and texel
                // 144, one level lower, must be clear.
                if (ranks[j][k] == c.rank) {
                    EXPECT_EQ(pattern[static_cast<size_t>(c.level * 64 + k * 8 + j)], 255)
                        << c.rank;
                    EXPECT_EQ(pattern[static_cast<size_t>((c.level - 1) * 64 + k * 8 + j)], 0)
                        << c.rank;
                }
            }
        }
    }
}

TEST_F(PostTest, ImageShowsThePatternInTheTwoTones) {
    const fs::path image = dir_ / "riv.ppm";
    // An older, longer file must be replaced, not overwritten in place.
    std::ofstream(image, std::ios::binary) << std::string(5000, 'x');
    const dither_pattern pattern = make_dither_pattern(image.c_str());

    const std::string bytes = read_file(image);
    // 13 bytes of header plus 1024 texels of 3 bytes make 3085. Leftovers of the 5000-byte file
    // would show up as a larger size.
    ASSERT_EQ(bytes.size(), 3085u);
    const std::string header = "P6\n8 128\n255\n";
    EXPECT_EQ(bytes.substr(0, header.size()), header);
    for (size_t texel = 0; texel < pattern.size(); ++texel) {
        const rgb &tone = pattern[texel] ? set_tone : clear_tone;
        for (size_t c = 0; c < 3; ++c) {
            // The cast matters: a plain char may be signed, and 246 or 198 would then read back as
            // negative numbers.
            ASSERT_EQ(static_cast<unsigned char>(bytes[header.size() + texel * 3 + c]), tone[c])
                << "texel " << texel;
        }
    }
    // Level 0 fills the first 8 rows, level 15 the last 8.
    for (size_t texel = 0; texel < 64; ++texel) {
        EXPECT_EQ(pattern[texel], 0);
        EXPECT_EQ(pattern[pattern.size() - 1 - texel], 255);
    }
}

TEST_F(PostTest, AnUnwritableImageIsSkippedSilently) {
    // Made with a writable path, this is the reference for the patterns whose image could not be
    // written.
    const dither_pattern expected = make_dither_pattern((dir_ / "riv.ppm").c_str());
    fs::create_directory(dir_ / "folder");
    // The first path has a missing parent directory, the second names a directory instead of a
    // file.
    const fs::path paths[] = {dir_ / "no_such_dir" / "riv.ppm", dir_ / "folder"};
    for (const fs::path &path : paths) {
        testing::internal::CaptureStderr();
        const dither_pattern pattern = make_dither_pattern(path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << path;
        EXPECT_EQ(pattern, expected) << path;
    }
    // The failed writes must leave no trace: the missing parent is not created, and no temporary
    // file stays inside the existing folder.
    EXPECT_FALSE(fs::exists(dir_ / "no_such_dir"));
    EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
}

TEST_F(PostTest, TheImageReplacesWhatItsNameHoldsOrLeavesItWhole) {
    const fs::path image = dir_ / "riv.ppm";
    const fs::path notes = dir_ / "notes";
    const std::string old_image = "an earlier image";
    // Each case prepares the folder and says whether the new image replaces riv.ppm; the
    // earlier content (or the link's target) must otherwise be as it was.
    const struct {
        const char *name;
        // The lambdas below capture nothing, so they convert to this plain function pointer; all
        // they need comes in as arguments.
        void (*prepare)(const fs::path &image, const fs::path &notes, const std::string &old);
        bool limited;  // written under a file-size limit smaller than the image
        bool replaced;
    } cases[] = {
        {"a link to other notes",
         [](const fs::path &i, const fs::path &n, const std::string &) {
             // Writing through the link would replace this text with the image, which the
             // comparison with "my notes" below would catch.
             std::ofstream(n, std::ios::binary) << "my notes";
             fs::create_symlink(n, i);
         },
         false, true},
        {"a dangling link",
         [](const fs::path &i, const fs::path &n, const std::string &) {
             // The target does not exist, so had_notes is false for this case. Writing through the
             // link would create it, and the later existence check would fail.
             fs::create_symlink(n, i);
         },
         false, true},
        {"a write that fails",
         [](const fs::path &i, const fs::path &, const std::string &old) {
             std::ofstream(i, std::ios::binary) << old;
         },
         true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a symlink removes the link and not its target, and removing a missing file is
        // no error, so each case starts from an empty directory.
        fs::remove(image);
        fs::remove(notes);
        c.prepare(image, notes, old_image);
        const bool had_notes = fs::exists(notes);
        // The signal setting and the file-size limit apply to a whole process and a lowered hard
        // limit may not be raised again, so the write happens in a child and the test process
        // keeps its own settings.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.limited) {
                // Ignored, the limit makes the write fail with EFBIG as a full disk would.
                std::signal(SIGXFSZ, SIG_IGN);
                // The image needs 3085 bytes, so a limit of 1000 stops the write part of the way
                // through and not at the opening of the file.
                const rlimit limit = {1000, 1000};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            make_dither_pattern(image.c_str());
            // _exit skips exit handlers, static destructors and the flushing of stdio buffers, so
            // the child neither tears down what it inherited nor prints the parent's buffered
            // output a second time.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Separates a normal return from a child that was killed, for example by a signal during
        // the write.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        // is_symlink looks at the name itself without following it, so this shows that the link
        // gave way to a regular file.
        EXPECT_EQ(fs::is_symlink(image), false);
        EXPECT_EQ(read_file(image).size(), c.replaced ? 3085u : old_image.size());
        if (!c.replaced) {
            EXPECT_EQ(read_file(image), old_image);
        }
        EXPECT_EQ(fs::exists(notes), had_notes);
        if (had_notes) {
            EXPECT_EQ(read_file(notes), "my notes");
        }
        // Nothing is left beside it: no temporary file.
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        const std::vector<std::string> expected = had_notes
                                                      ? std::vector<std::string>{"notes", "riv.ppm"}
                                                      : std::vector<std::string>{"riv.ppm"};
        EXPECT_EQ(names, expected);
    }
}

TEST_F(PostTest, TextureHoldsThePatternEightWideByLevel) {
    const dither_pattern pattern = make_dither_pattern((dir_ / "riv.ppm").c_str());
    const GLuint texture = make_dither_texture(pattern);
    ASSERT_NE(texture, 0u);
    // The level and parameter queries that follow read the bound texture, so they depend on
    // make_dither_texture leaving its result bound.
    EXPECT_EQ(static_cast<GLuint>(get_int(GL_TEXTURE_BINDING_2D)), texture);

    GLint width = 0, height = 0, luminance_bits = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_LUMINANCE_SIZE, &luminance_bits);
    EXPECT_EQ(width, 8);
    EXPECT_EQ(height, 128);
    // Eight bits per texel store 0 and 255 exactly, which the byte-for-byte comparison below
    // needs.
    EXPECT_EQ(luminance_bits, 8);
    const struct {
        GLenum name;
        GLint value;
    } parameters[] = {
        {GL_TEXTURE_MIN_FILTER, GL_NEAREST},
        {GL_TEXTURE_MAG_FILTER, GL_NEAREST},
        {GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE},
        {GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE},
    };
    for (const auto &p : parameters) {
        GLint value = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, p.name, &value);
        EXPECT_EQ(value, p.value) << std::hex << p.name;
    }
    dither_pattern texels{};
    // Asks for rows without padding, so the 8 x 128 texels fill the 1024 bytes of the array
    // exactly. The setting stays in force after the test.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_EQ(texels, pattern);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    glDeleteTextures(1, &texture);
}

// --- full-screen quad and composite pass ------------------------------------------------------

std::vector<unsigned char> read_pixels(GLenum buffer, int width, int height) {
    std::vector<unsigned char> pixels(static_cast<size_t>(width * height * 3));
    glReadBuffer(buffer);
    // With the default alignment of 4, rows whose width * 3 is not a multiple of 4 would be padded
    // and run past the end of the vector.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

bool near(const unsigned char *pixel, const rgb &colour) {
    for (size_t c = 0; c < 3; ++c) {
        // One step of tolerance per channel absorbs the rounding from float colours to bytes. Both
        // operands are ints here, so the difference can be negative before abs.
        if (std::abs(pixel[c] - colour[c]) > 1) {
            return false;
        }
    }
    return true;
}

std::array<GLfloat, 16> get_matrix(GLenum which) {
    std::array<GLfloat, 16> m{};
    glGetFloatv(which, m.data());
    return m;
}

// The scene pass's leftovers that the quad and the pass must get past or give back.
void set_scene_state() {
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glEnable(GL_CULL_FACE);
    glDepthFunc(GL_LESS);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // With this frustum and the shifted modelview matrix, a quad drawn without its own matrices
    // would not line up with the viewport. Neither matrix is the identity, so a failure to restore
    // them shows as well.
    glFrustum(-1, 1, -1, 1, 1, 10);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslatef(0.5f, 0, -3);
}

// Leaves the depth function alone, because GL_LESS is already GL's default, and ends in modelview
// mode like set_scene_state.
void reset_scene_state() {
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_LIGHTING);
    glDisable(GL_LIGHT0);
    glDisable(GL_CULL_FACE);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

TEST_F(PostTest, FullscreenQuadCoversTheViewportPastDepthAndLighting) {
    render_target *target = create_render_target(16, 16);
    ASSERT_NE(target, nullptr);
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, target->fbo);
    glViewport(0, 0, 16, 16);
    glClearColor(0, 0, 0, 1);
    glClearDepth(0);  // nothing passes GL_LESS against this
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // The clear depth is context state, so the usual 1 is put back for later clears.
    glClearDepth(1);
    set_scene_state();
    // set_scene_state ends in modelview mode. Switching to projection first means that the
    // GL_MODELVIEW found afterwards was set by the quad and not inherited.
    glMatrixMode(GL_PROJECTION);
    const auto modelview = get_matrix(GL_MODELVIEW_MATRIX);
    const auto projection = get_matrix(GL_PROJECTION_MATRIX);

    draw_fullscreen_quad(0.2f, 0.4f, 0.6f, 1.0f);

    const std::vector<unsigned char> pixels = read_pixels(GL_COLOR_ATTACHMENT0_EXT, 16, 16);
    for (size_t p = 0; p < pixels.size(); p += 3) {
        // The colour arguments times 255: 0.2 gives 51, 0.4 gives 102 and 0.6 gives 153. Lighting
        // would change these values, and the depth test would leave the pixels black.
        ASSERT_TRUE(near(&pixels[p], {51, 102, 153}))
            << "pixel " << p / 3 << ": " << int(pixels[p]) << " " << int(pixels[p + 1]) << " "
            << int(pixels[p + 2]);
    }
    EXPECT_EQ(get_int(GL_MATRIX_MODE), GL_MODELVIEW);
    EXPECT_EQ(get_matrix(GL_MODELVIEW_MATRIX), modelview);
    EXPECT_EQ(get_matrix(GL_PROJECTION_MATRIX), projection);
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    reset_scene_state();
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    destroy_render_target(target);
}

// Compiler and linker output is held back and shown only if no program results, which is reported
// as a non-fatal failure with 0 returned.
GLuint quiet_program_from_files(const std::string &vertex, const std::string &pixel) {
    testing::internal::CaptureStderr();
    // The trailing 0 ends the list for make_program. Linking is tried only when both shaders
    // compiled, since a failed one would be 0 and end the list early.
    const GLuint shaders[] = {load_shader_file(vertex.c_str(), GL_VERTEX_SHADER),
                              load_shader_file(pixel.c_str(), GL_FRAGMENT_SHADER), 0};
    const GLuint program = shaders[0] && shaders[1] ? make_program(shaders) : 0;
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(program, 0u) << out;
    return program;
}

// The same steps as quiet_program_from_files, for sources given as strings.
GLuint quiet_program_from_text(const char *vertex, const char *pixel) {
    testing::internal::CaptureStderr();
    const GLuint shaders[] = {compile_shader_text(GL_VERTEX_SHADER, vertex),
                              compile_shader_text(GL_FRAGMENT_SHADER, pixel), 0};
    const GLuint program = shaders[0] && shaders[1] ? make_program(shaders) : 0;
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(program, 0u) << out;
    return program;
}

// The render target at blocky size under the test window, drawn through sdr/dither.*.glsl.
class CompositeTest : public PostTest {
protected:
    // Half the smallest window size that SetUp accepts, so each target texel is spread over at
    // least 2 x 2 window pixels.
    static constexpr int target_size = 32;

    void SetUp() override {
        PostTest::SetUp();
        window_width_ = glutGet(GLUT_WINDOW_WIDTH);
        window_height_ = glutGet(GLUT_WINDOW_HEIGHT);
        ASSERT_GE(window_width_, 64);
        ASSERT_GE(window_height_, 64);
        const std::string sdr = RIV_SDR_DIR;
        program_ = quiet_program_from_files(sdr + "/dither.v.glsl", sdr + "/dither.p.glsl");
        // The pattern is kept beside its texture so that tests can look up the expected tone of
        // each window pixel.
        pattern_ = make_dither_pattern((dir_ / "riv.ppm").c_str());
        dither_tex_ = make_dither_texture(pattern_);
        target_ = create_render_target(target_size, target_size);
        ASSERT_NE(target_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when an assertion stopped SetUp. The members start as null and 0,
        // which destroy_render_target and the GL delete calls accept.
        destroy_render_target(target_);
        glDeleteTextures(1, &dither_tex_);
        glDeleteProgram(program_);
        reset_scene_state();
        PostTest::TearDown();
    }

    // The scene pass: the left half of the target in one grey, the right half in another.
    void fill_target(float left, float right) {
        glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, target_->fbo);
        glViewport(0, 0, target_size, target_size);
        glClearColor(left, left, left, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        // glClear ignores the viewport but obeys the scissor box, so this confines the second
        // clear to the right half. Left enabled, the box would also clip later drawing.
        glEnable(GL_SCISSOR_TEST);
        glScissor(target_size / 2, 0, target_size / 2, target_size);
        glClearColor(right, right, right, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
        // White matches neither dither tone, so window areas cleared with it but not drawn over
        // would count as mismatches.
        glClearColor(1, 1, 1, 1);
    }

    // Reads the back buffer straight after the pass, before any swap could make its content
    // undefined. It relies on the pass leaving the window framebuffer bound.
    std::vector<unsigned char> composite(GLuint program, float fade) {
        composite_frame(*target_, dither_tex_, program, window_width_, window_height_, fade);
        return read_pixels(GL_BACK, window_width_, window_height_);
    }

    int window_width_ = 0;
    int window_height_ = 0;
    GLuint program_ = 0;
    dither_pattern pattern_{};
    GLuint dither_tex_ = 0;
    render_target *target_ = nullptr;
};

TEST_F(CompositeTest, DithersThePictureInTwoTonesFixedToTheWindow) {
    // Grey targets, so any luminance weights give the same brightness; fades keep clear of the
    // rounding between two levels.
    const struct {
        const char *name;
        float left, right, fade;
        // The expected level is grey * fade * 15, rounded: 1 * 0.4 * 15 gives 6, and 0.5 * 15 is
        // about 7.5 and gives 8.
        int left_level, right_level;
    } cases[] = {
        {"fade 0 is dark", 1, 1, 0, 0, 0},
        {"black", 0, 0, 1, 0, 0},
        {"white", 1, 1, 1, 15, 15},
        {"mid grey", 0.5f, 0.5f, 1, 8, 8},
        {"faded white", 1, 1, 0.4f, 6, 6},
        {"split: the target spans the window once", 0, 1, 1, 0, 15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fill_target(c.left, c.right);
        const std::vector<unsigned char> pixels = composite(program_, c.fade);
        int light = 0;
        int mismatches = 0;
        for (int y = 0; y < window_height_; ++y) {
            for (int x = 0; x < window_width_; ++x) {
                // The target's halves must land on the window's halves. A picture repeated or
                // cropped across the window would put the wrong level on one side.
                const int level = x < window_width_ / 2 ? c.left_level : c.right_level;
                // The tile repeats every 8 window pixels from the lower left corner, whatever the
                // size of the target. At level 8, pixel (10, 3) uses texel 512 + 24 + 2 = 538.
                const bool set = pattern_[static_cast<size_t>(level * 64 + (y % 8) * 8 + x % 8)];
                const unsigned char *pixel =
                    &pixels[static_cast<size_t>((y * window_width_ + x) * 3)];
                light += near(pixel, set_tone) ? 1 : 0;
                // The counter grows only when the tone is wrong, because && skips it otherwise.
                // The first five bad pixels are printed and the rest are only counted.
                if (!near(pixel, set ? set_tone : clear_tone) && mismatches++ < 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(pixel[0]) << " "
                                  << int(pixel[1]) << " " << int(pixel[2]);
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
        // Level 8 sets 34 of 64 texels, so both tones must appear in the window.
        if (c.left_level == 8) {
            EXPECT_GT(light, 0);
            EXPECT_LT(light, window_width_ * window_height_);
        }
    }
}

TEST_F(CompositeTest, LeavesTheStateThePassDocuments) {
    fill_target(0.5f, 0.5f);
    set_scene_state();
    // Unit 1 and projection mode are chosen because the pass must end on unit 0 and in modelview
    // mode; starting there would hide a pass that never sets them.
    glActiveTextureARB(GL_TEXTURE1);
    glMatrixMode(GL_PROJECTION);
    const auto modelview = get_matrix(GL_MODELVIEW_MATRIX);
    const auto projection = get_matrix(GL_PROJECTION_MATRIX);

    composite_frame(*target_, dither_tex_, program_, window_width_, window_height_, 1);

    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(get_int(GL_FRAMEBUFFER_BINDING_EXT), 0);
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[0], 0);
    EXPECT_EQ(viewport[1], 0);
    EXPECT_EQ(viewport[2], window_width_);
    EXPECT_EQ(viewport[3], window_height_);
    EXPECT_EQ(get_int(GL_CURRENT_PROGRAM), 0);
    EXPECT_EQ(get_int(GL_MATRIX_MODE), GL_MODELVIEW);
    EXPECT_EQ(get_matrix(GL_MODELVIEW_MATRIX), modelview);
    EXPECT_EQ(get_matrix(GL_PROJECTION_MATRIX), projection);
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
    EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));

    EXPECT_EQ(get_int(GL_ACTIVE_TEXTURE_ARB), GL_TEXTURE0);
    // Texture enables and bindings belong to a unit, so each unit has to be made active before it
    // is queried. The dither texture stays bound on unit 1 and the target's colour texture on unit
    // 0, both with texturing disabled.
    glActiveTextureARB(GL_TEXTURE1);
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
    EXPECT_EQ(static_cast<GLuint>(get_int(GL_TEXTURE_BINDING_2D)), dither_tex_);
    glActiveTextureARB(GL_TEXTURE0);
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
    EXPECT_EQ(static_cast<GLuint>(get_int(GL_TEXTURE_BINDING_2D)), target_->color_tex);
}

TEST_F(CompositeTest, AProgramWithSomeOfTheUniformsStillGetsTheRest) {
    // Only the last uniform of the pass: the four before it are missing.
    const GLuint partial =
        quiet_program_from_text("#version 120\nvoid main() { gl_Position = ftransform(); }\n",
                                "#version 120\nuniform float tfadein;\n"
                                "void main() { gl_FragColor = vec4(vec3(tfadein), 1.0); }\n");
    // The target is black, so the grey read back can come from the fade uniform alone: 0.6 * 255 =
    // 153.
    fill_target(0, 0);
    const std::vector<unsigned char> pixels = composite(partial, 0.6f);
    for (size_t p = 0; p < pixels.size(); p += 3) {
        // A pass that gave up at the first missing uniform would leave tfadein at its initial 0
        // and the window black.
        ASSERT_TRUE(near(&pixels[p], {153, 153, 153})) << "pixel " << p / 3;
    }
    glDeleteProgram(partial);
}

}  // namespace
