// Shader loading, programs, binding and uniforms, in a real OpenGL context.
#include "shader/shader.h"
#include "shader/timeline_uniforms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "script/script.h"

namespace {

// Mesa skips compiling a source it finds in its shader cache and then has no log to give, so a
// warning would show only the first time a text is ever compiled. Set before main opens the
// context, so that every compile here is a real one.
const int shader_cache_off = setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);

// Declares no uniform of its own, so the programs built on it have just the uniforms of their
// pixel shader, next to OpenGL's built-in state.
const char *const vertex_ok = "#version 120\nvoid main() { gl_Position = ftransform(); }\n";
// An unknown extension asked for with "warn" must not stop the compile, so this text gives a
// success that still has a log: the "done: <log>" form of the progress line.
const char *const vertex_warns =
    "#version 120\n#extension GL_NO_SUCH_ext : warn\nvoid main() { gl_Position = ftransform(); }\n";
// Both uniforms feed the colour; the linker could otherwise drop one, and its location would come
// back as -1 in the uniform tests.
const char *const pixel_ok =
    "#version 120\nuniform int count;\nuniform float scale;\n"
    "void main() { gl_FragColor = vec4(float(count) * scale); }\n";
// Fails in the compiler because of the undeclared name, whereas pixel_unlinkable gets through it
// and fails in the linker.
const char *const pixel_broken = "#version 120\nvoid main() { gl_FragColor = no_such_value; }\n";
// Compiles, but the linker finds no body for colour().
const char *const pixel_unlinkable =
    "#version 120\nvec4 colour();\nvoid main() { gl_FragColor = colour(); }\n";

// One call to glGetError gives back and clears one flag, and several may be set, hence the loop.
// An error left pending changes what make_program and activate_program return, so the fixture
// clears them around each test.
void drain_gl_errors() {
    while (glGetError() != GL_NO_ERROR) {
    }
}

// GoogleTest allows one stderr capture at a time and aborts on a second. Helpers that capture for
// themselves, such as quiet_shader and quiet_program, must therefore run before begin_capture or
// after end_capture.
void begin_capture() { testing::internal::CaptureStderr(); }

std::string end_capture() { return testing::internal::GetCapturedStderr(); }

// OpenGL hands the name back as a signed integer; the cast lets it compare with GLuint names. 0
// means that no program is current.
GLuint current_program() {
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    return static_cast<GLuint>(current);
}

// What a driver reports for a compile or a link, read straight from OpenGL, turned into the
// end of the progress line: "<word>", or "<word>: <log>" for any log length but 0.
std::string expected_tail(bool ok, const char *ok_word, const char *failed_word, GLint length,
                          const std::string &log) {
    std::string tail = ok ? ok_word : failed_word;
    // The length OpenGL reports counts the closing zero, so a length of 1 is an empty log and
    // still adds the colon: "done: " and a line feed. Testing the log for emptiness instead would
    // give another line.
    if (length != 0) {
        tail += ": " + log;
    }
    return tail + "\n";
}

// Compiles the same text again with plain OpenGL calls, so the expected message carries this
// driver's own wording and no log text has to be written into the tests. The verdict goes out
// through ok.
std::string driver_compile_tail(GLenum type, const char *text, bool *ok) {
    const GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint status = GL_FALSE;
    GLint length = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // One byte more than reported, all zero, so that data() is a valid empty string even when the
    // length is 0.
    std::vector<char> log(static_cast<size_t>(length) + 1, '\0');
    if (length > 0) {
        glGetShaderInfoLog(shader, length, nullptr, log.data());
    }
    glDeleteShader(shader);
    *ok = status == GL_TRUE;
    return expected_tail(*ok, "done", "failed", length, log.data());
}

// Links the program again to get at the log. The link is real: it replaces the program's
// executable and sets its uniforms back to 0, so callers use it after they have checked what an
// earlier link left.
std::string driver_link_tail(GLuint program) {
    glLinkProgram(program);
    GLint status = GL_FALSE;
    GLint length = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::vector<char> log(static_cast<size_t>(length) + 1, '\0');
    if (length > 0) {
        glGetProgramInfoLog(program, length, nullptr, log.data());
    }
    // A failure's report ends its line itself, after the log's own line feeds are dropped.
    std::string text = log.data();
    // A log ending in two line feeds loses both, and expected_tail then adds the single one that
    // closes the line. The log of a successful link keeps its line feeds.
    while (status != GL_TRUE && !text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    // Passes the length as the driver gave it, not that of the trimmed text, because the colon
    // depends on the former.
    return expected_tail(status == GL_TRUE, "linking done", "linking failed", length, text);
}

// Compiles quietly: the messages of these helpers are not under test.
GLuint quiet_shader(GLenum type, const char *text) {
    begin_capture();
    const GLuint shader = compile_shader_text(type, text);
    end_capture();
    return shader;
}

GLuint quiet_program(const char *pixel_text) {
    // The closing 0 ends the list for make_program. Both shaders are compiled here, before
    // begin_capture, because quiet_shader opens a capture of its own.
    const GLuint shaders[] = {quiet_shader(GL_VERTEX_SHADER, vertex_ok),
                              quiet_shader(GL_FRAGMENT_SHADER, pixel_text), 0};
    begin_capture();
    const GLuint program = make_program(shaders);
    end_capture();
    return program;
}

// Shaders attached, never linked: OpenGL refuses to make it current.
GLuint unlinked_program(const char *pixel_text) {
    // glUseProgram answers GL_INVALID_OPERATION for such a program, the error that sends
    // activate_program into a relink. With pixel_unlinkable the relink fails as well.
    const GLuint program = glCreateProgram();
    glAttachShader(program, quiet_shader(GL_VERTEX_SHADER, vertex_ok));
    glAttachShader(program, quiet_shader(GL_FRAGMENT_SHADER, pixel_text));
    return program;
}

// Program names live and dead: counts the program objects below a fresh name (plus a margin for
// names handed out after it).
int live_programs() {
    // Takes a fresh name as the upper end of the scan: with a probe of 5, the names 1 to 68 are
    // tried. This relies on the driver handing out small names close together. The count is meant
    // for comparison before and after a call, not as a figure of its own.
    const GLuint probe = glCreateProgram();
    glDeleteProgram(probe);
    int count = 0;
    for (GLuint name = 1; name < probe + 64; ++name) {
        // Shaders draw their names from the same pool as programs, but glIsProgram is false for
        // them, so shaders that are still alive do not disturb the count.
        count += glIsProgram(name) ? 1 : 0;
    }
    return count;
}

// Gives each test a directory of its own, no current program and an empty error state. Fixtures
// derived from it call its SetUp first and its TearDown last.
class ShaderTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "riv_shader_test_XXXXXX";
        const std::string base = testing::TempDir() + pattern;
        std::vector<char> name(base.begin(), base.end());
        // mkdtemp replaces the six X in place, so it needs a writable buffer that ends in a zero.
        name.push_back('\0');
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name.data();
        glUseProgram(0);
        drain_gl_errors();
    }
    void TearDown() override {
        // Deleting a program that is current merely marks it; it goes away once it is no longer in
        // use. Unbinding here lets go of whatever a test left current.
        glUseProgram(0);
        drain_gl_errors();
        std::filesystem::remove_all(dir_);
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    std::string write(const char *name, const char *text) const {
        const std::string file = path(name);
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before the path is returned. Binary mode keeps the bytes as given.
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

    std::string dir_;
};

// The compute shader is a real OpenGL type and still expects the fallback, just like 0 and a value
// with all bits set.
TEST(ShaderKindName, NamesEveryKindAndNothingElse) {
    const struct {
        GLenum type;
        const char *name;
    } cases[] = {
        {GL_VERTEX_SHADER, "vertex"},
        {GL_FRAGMENT_SHADER, "pixel"},
        {GL_GEOMETRY_SHADER, "geometry"},
        {GL_TESS_CONTROL_SHADER, "tessellation control"},
        {GL_TESS_EVALUATION_SHADER, "tessellation evaluation"},
        {GL_COMPUTE_SHADER, "<unknown>"},
        {0, "<unknown>"},
        {0xFFFFFFFFu, "<unknown>"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(shader_kind_name(c.type), c.name) << std::hex << c.type;
    }
}

TEST_F(ShaderTest, LoadPrintsTheCompilingLineCompletedByTheDriversVerdict) {
    const struct {
        const char *file;
        GLenum type;
        const char *text;
        const char *tail_start;  // nullptr: the driver decides
    } cases[] = {
        {"plain.v.glsl", GL_VERTEX_SHADER, vertex_ok, "done\n"},
        {"warns.v.glsl", GL_VERTEX_SHADER, vertex_warns, "done: "},
        {"broken.p.glsl", GL_FRAGMENT_SHADER, pixel_broken, "failed: "},
        {"empty.p.glsl", GL_FRAGMENT_SHADER, "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = write(c.file, c.text);
        bool ok = false;
        // Asks the driver first, outside the capture, and fills ok, which decides below whether a
        // shader or 0 is expected.
        const std::string tail = driver_compile_tail(c.type, c.text, &ok);
        // Checks the sample rather than the loader: if a driver gave no log for vertex_warns, the
        // case would no longer cover a success with a log, and the test stops here instead of
        // passing for nothing. Whether an empty source compiles is left to the driver.
        if (c.tail_start) {
            ASSERT_EQ(tail.rfind(c.tail_start, 0), 0u) << tail;
        }

        begin_capture();
        const GLuint shader = load_shader_file(file.c_str(), c.type);
        const std::string out = end_capture();

        EXPECT_EQ(out, std::string("compiling ") + shader_kind_name(c.type) + " shader: " + file +
                           "... " + tail);
        if (!ok) {
            EXPECT_EQ(shader, 0u);
            continue;
        }
        ASSERT_NE(shader, 0u);
        // Asks OpenGL for the shader's type and status, since a name other than 0 does not show
        // that it was created as the kind the caller wanted.
        GLint type = 0;
        glGetShaderiv(shader, GL_SHADER_TYPE, &type);
        EXPECT_EQ(static_cast<GLenum>(type), c.type);
        GLint compiled = GL_FALSE;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
        EXPECT_EQ(compiled, GL_TRUE);
        glDeleteShader(shader);
    }
}

TEST_F(ShaderTest, CompileTextReportsWithoutAPathAndDeletesWhatFailed) {
    begin_capture();
    const GLuint good = compile_shader_text(GL_FRAGMENT_SHADER, pixel_ok);
    const GLuint bad = compile_shader_text(GL_FRAGMENT_SHADER, pixel_broken);
    const std::string out = end_capture();
    bool ok = false;
    // The two verdicts stand back to back in the order of the calls, with no "compiling" part, as
    // there is no file to name.
    EXPECT_EQ(out, driver_compile_tail(GL_FRAGMENT_SHADER, pixel_ok, &ok) +
                       driver_compile_tail(GL_FRAGMENT_SHADER, pixel_broken, &ok));
    EXPECT_TRUE(glIsShader(good));
    EXPECT_EQ(bad, 0u);
    glDeleteShader(good);
}

TEST_F(ShaderTest, LoadRefusesWhatIsNotARegularFileWithoutBlocking) {
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    // A FIFO with no writer: opening it for reading in blocking mode would hang forever.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    // The first two reasons are the system's texts for ENOENT and EISDIR. The FIFO and /dev/null
    // exist and are no directories, so they need the wording about regular files.
    const struct {
        std::string file;
        const char *reason;
    } cases[] = {
        {path("missing.v.glsl"), "No such file or directory"},
        {path("folder"), "Is a directory"},
        {path("fifo"), "not a regular file"},
        {"/dev/null", "not a regular file"},
    };
    for (const auto &c : cases) {
        begin_capture();
        const GLuint shader = load_shader_file(c.file.c_str(), GL_VERTEX_SHADER);
        const std::string out = end_capture();
        EXPECT_EQ(shader, 0u) << c.file;
        // Equality with the single line also shows that no "compiling" line was begun for a file
        // that was refused.
        EXPECT_EQ(out, "failed to open shader " + c.file + ": " + c.reason + "\n");
    }
}

TEST_F(ShaderTest, LoadRefusesAFileAboveTheCapBeforeReadingIt) {
    // Sparse: holes of zeros, so the 200 GB file takes no room; reading it would take minutes.
    for (const long long size : {max_shader_file_size + 1, 200LL << 30}) {
        // The first size, 1048577, is the smallest one refused. The second is 214748364800, a
        // multiple of 2 to the 32nd, so a size cut down to 32 bits would come out as 0 and slip
        // under the cap.
        SCOPED_TRACE(size);
        const std::string file = path("big.v.glsl");
        // write makes the file empty, and truncate then extends it to the wanted size without
        // storing any data.
        ASSERT_EQ(truncate(write("big.v.glsl", "").c_str(), size), 0);
        begin_capture();
        const GLuint shader = load_shader_file(file.c_str(), GL_VERTEX_SHADER);
        const std::string out = end_capture();
        EXPECT_EQ(shader, 0u);
        EXPECT_EQ(out, "failed to read shader " + file + ": " + std::to_string(size) +
                           " bytes, more than 1048576\n");
    }
    // At the cap the text is read and compiled: it ends at the first zero, an empty shader.
    const std::string file = path("cap.v.glsl");
    // The file begins with the text of vertex_ok and is filled up with zeros to exactly 1048576
    // bytes, the largest size that is accepted.
    ASSERT_EQ(truncate(write("cap.v.glsl", vertex_ok).c_str(), max_shader_file_size), 0);
    begin_capture();
    const GLuint shader = load_shader_file(file.c_str(), GL_VERTEX_SHADER);
    const std::string out = end_capture();
    EXPECT_EQ(out, "compiling vertex shader: " + file + "... done\n");
    EXPECT_NE(shader, 0u);
    glDeleteShader(shader);
}

TEST_F(ShaderTest, MakeProgramLinksTheShadersInOrder) {
    const GLuint vs = quiet_shader(GL_VERTEX_SHADER, vertex_ok);
    const GLuint fs = quiet_shader(GL_FRAGMENT_SHADER, pixel_ok);
    const GLuint shaders[] = {vs, fs, 0};
    begin_capture();
    const GLuint program = make_program(shaders);
    const std::string out = end_capture();
    ASSERT_NE(program, 0u);

    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    EXPECT_EQ(linked, GL_TRUE);
    // Room for four names, though two are expected, so that a shader attached by mistake shows in
    // the count instead of being cut off.
    GLuint attached[4] = {};
    GLsizei count = 0;
    glGetAttachedShaders(program, 4, &count, attached);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(attached[0], vs);
    EXPECT_EQ(attached[1], fs);
    // driver_link_tail links the program anew, so it comes after the checks on the link that
    // make_program did.
    EXPECT_EQ(out, driver_link_tail(program));
    EXPECT_EQ(out, "linking done\n");
}

TEST_F(ShaderTest, MakeProgramFailsSilentlyAndDeletesTheProgramWhenAnAttachFails) {
    const GLuint vs = quiet_shader(GL_VERTEX_SHADER, vertex_ok);
    const GLuint fs = quiet_shader(GL_FRAGMENT_SHADER, pixel_ok);
    // A 0 in first place counts as a shader that cannot be attached, not as the end of an empty
    // list: a list of just 0 fails as well. The name 987654 is one that no shader has.
    const struct {
        const char *name;
        std::vector<GLuint> shaders;
        bool stale_error;
    } cases[] = {
        {"0 first", {0, vs, fs, 0}, false},
        {"0 alone", {0}, false},
        {"not a shader", {vs, 987654u, 0}, false},
        {"stale error", {vs, fs, 0}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = live_programs();
        if (c.stale_error) {
            // The flag stays set until someone reads it, so make_program finds an error after an
            // attach that worked and has to give up, as it would for an error of its own.
            glEnable(0xFFFFu);  // GL_INVALID_ENUM, left pending
        }
        begin_capture();
        const GLuint program = make_program(c.shaders.data());
        const std::string out = end_capture();
        EXPECT_EQ(program, 0u);
        EXPECT_EQ(out, "");
        // The same count as before means that the program created inside the call is gone again.
        EXPECT_EQ(live_programs(), before);
        // Clears what the case may have left, or the next one would start with a stale error it
        // did not ask for.
        drain_gl_errors();
    }
    // The shaders belong to the caller: they outlive all four failures, and the last case could
    // still use them after the others.
    EXPECT_TRUE(glIsShader(vs));
    EXPECT_TRUE(glIsShader(fs));
}

TEST_F(ShaderTest, MakeProgramReportsALinkFailureAndKeepsTheShaders) {
    const GLuint vs = quiet_shader(GL_VERTEX_SHADER, vertex_ok);
    const GLuint fs = quiet_shader(GL_FRAGMENT_SHADER, pixel_unlinkable);
    // The sample has to pass the compiler; a 0 here would make make_program fail at the attach,
    // silently, and never reach the linker.
    ASSERT_NE(fs, 0u);
    const GLuint shaders[] = {vs, fs, 0};
    const int before = live_programs();
    begin_capture();
    // The second argument names the sources and appears in brackets in the failure message.
    const GLuint program = make_program(shaders, "sdr/x.v.glsl, sdr/x.p.glsl");
    const std::string out = end_capture();

    EXPECT_EQ(program, 0u);
    EXPECT_EQ(live_programs(), before);
    EXPECT_TRUE(glIsShader(vs));
    EXPECT_TRUE(glIsShader(fs));
    // make_program has deleted its program, and the log with it. A second program with the same
    // two shaders brings the same failure back, so its log can be compared.
    const GLuint witness = glCreateProgram();
    glAttachShader(witness, vs);
    glAttachShader(witness, fs);
    const std::string tail = driver_link_tail(witness);
    ASSERT_EQ(tail.rfind("linking failed: ", 0), 0u) << tail;
    // Named once, like the compile lines name their file.
    EXPECT_EQ(out, "linking failed (sdr/x.v.glsl, sdr/x.p.glsl)" +
                       tail.substr(std::strlen("linking failed")));
    glDeleteProgram(witness);
}

TEST_F(ShaderTest, LinkAndReportLeavesAFailedProgramAlive) {
    // Both programs are built before the capture opens, because unlinked_program compiles through
    // quiet_shader.
    const GLuint good = unlinked_program(pixel_ok);
    const GLuint bad = unlinked_program(pixel_unlinkable);
    begin_capture();
    EXPECT_EQ(link_and_report(good), 0);
    EXPECT_EQ(link_and_report(bad), -1);
    const std::string out = end_capture();
    EXPECT_EQ(out.rfind("linking done\nlinking failed: ", 0), 0u) << out;
    EXPECT_EQ(out, "linking done\n" + driver_link_tail(bad));
    // Unlike make_program, link_and_report leaves a failed program to its caller, who has to
    // delete it.
    EXPECT_TRUE(glIsProgram(bad));
    glDeleteProgram(good);
    glDeleteProgram(bad);
}

TEST_F(ShaderTest, ActivateZeroSucceedsWithoutReadingTheErrorState) {
    const GLuint program = quiet_program(pixel_ok);
    // Starts with a program in use, so that the switch to 0 can be seen.
    glUseProgram(program);
    glEnable(0xFFFFu);  // GL_INVALID_ENUM, left pending
    EXPECT_EQ(activate_program(0), 0);
    EXPECT_EQ(current_program(), 0u);
    // The error set before the call is still there, so activate_program(0) did not go through
    // glGetError, which would have cleared it.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    glDeleteProgram(program);
}

TEST_F(ShaderTest, ActivateMakesALinkedProgramCurrentSilently) {
    const GLuint program = quiet_program(pixel_ok);
    begin_capture();
    EXPECT_EQ(activate_program(program), 0);
    // An empty capture shows that an already linked program was not linked again, since a relink
    // prints its verdict.
    EXPECT_EQ(end_capture(), "");
    EXPECT_EQ(current_program(), program);
    glDeleteProgram(program);
}

TEST_F(ShaderTest, ActivateRelinksOnInvalidOperation) {
    const struct {
        const char *name;
        bool linked;
    } cases[] = {
        {"never linked", false},
        {"stale GL_INVALID_OPERATION", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        glUseProgram(0);
        const GLuint program = c.linked ? quiet_program(pixel_ok) : unlinked_program(pixel_ok);
        if (c.linked) {
            // activate_program cannot tell this stale error from a refusal of the program, since
            // both are GL_INVALID_OPERATION. It therefore relinks a program that was fine, and the
            // case expects the same output as for one never linked.
            glEnd();  // outside glBegin: GL_INVALID_OPERATION, left pending
        }
        begin_capture();
        const int result = activate_program(program);
        const std::string out = end_capture();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, "linking done\n");
        EXPECT_EQ(current_program(), program);
        // The error that set off the relink has been used up; it must not reach the next caller
        // that asks for errors.
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        glUseProgram(0);
        glDeleteProgram(program);
    }
}

TEST_F(ShaderTest, ActivateFailsOnOtherErrorsAndOnAFailedRelink) {
    const GLuint linked = quiet_program(pixel_ok);
    glEnable(0xFFFFu);  // GL_INVALID_ENUM: no relink for that
    begin_capture();
    // Any error but GL_INVALID_OPERATION makes the call fail with no relink, hence with nothing
    // printed.
    EXPECT_EQ(activate_program(linked), -1);
    EXPECT_EQ(end_capture(), "");

    const GLuint unlinkable = unlinked_program(pixel_unlinkable);
    begin_capture();
    EXPECT_EQ(activate_program(unlinkable), -1);
    const std::string out = end_capture();
    EXPECT_EQ(out.rfind("linking failed: ", 0), 0u) << out;
    // Here the relink was tried and failed, and its report is all that was printed.
    // driver_link_tail repeats the link to get the text to compare.
    EXPECT_EQ(out, driver_link_tail(unlinkable));
    glUseProgram(0);
    glDeleteProgram(linked);
    glDeleteProgram(unlinkable);
}

// Adds two linked programs made from the same text: target_ receives the values, and other_ serves
// as the program that was current before and must be current afterwards.
class UniformTest : public ShaderTest {
protected:
    void SetUp() override {
        // Comes first because it clears the error state; a stale error would make make_program
        // fail and both names 0.
        ShaderTest::SetUp();
        target_ = quiet_program(pixel_ok);
        other_ = quiet_program(pixel_ok);
        ASSERT_NE(target_, 0u);
        ASSERT_NE(other_, 0u);
    }
    void TearDown() override {
        // Unbinds before deleting, so that the programs go at once instead of staying until
        // something else is made current.
        glUseProgram(0);
        glDeleteProgram(target_);
        glDeleteProgram(other_);
        ShaderTest::TearDown();
    }
    GLint count_in_target() const {
        GLint value = 0;
        // glGetUniformiv takes the program by name, so reading a value back neither needs nor
        // changes the current program, which the tests check separately.
        glGetUniformiv(target_, glGetUniformLocation(target_, "count"), &value);
        return value;
    }
    GLfloat scale_in_target() const {
        GLfloat value = 0;
        glGetUniformfv(target_, glGetUniformLocation(target_, "scale"), &value);
        return value;
    }

    GLuint target_ = 0;
    GLuint other_ = 0;
};

TEST_F(UniformTest, SettersSetTheValueAndLeaveTheCurrentProgramCurrent) {
    const GLuint befores[] = {0, other_, target_};
    // Grows with each pass, so the three passes write 3, 4 and 5, and 0.75, 1 and 1.25. A setter
    // that did nothing would leave the previous value and be noticed. The fractions are exact in
    // binary, so they can be compared for equality.
    GLint next = 3;
    for (const GLuint before : befores) {
        SCOPED_TRACE(before == 0        ? "none current"
                     : before == other_ ? "other current"
                                        : "it current");
        glUseProgram(before);
        begin_capture();
        EXPECT_EQ(program_uniform_int(target_, "count", next), 0);
        // Checked after each setter on its own, because the second would otherwise hide that the
        // first had left target_ bound.
        EXPECT_EQ(current_program(), before);
        EXPECT_EQ(program_uniform_float(target_, "scale", 0.25f * static_cast<float>(next)), 0);
        EXPECT_EQ(current_program(), before);
        EXPECT_EQ(end_capture(), "");
        EXPECT_EQ(count_in_target(), next);
        EXPECT_EQ(scale_in_target(), 0.25f * static_cast<float>(next));
        ++next;
    }
}

TEST_F(UniformTest, SettingOnTheCurrentProgramLeavesTheErrorStateAlone) {
    glUseProgram(target_);
    // With target_ already current the setters have no switch to make and so no reason to look at
    // the error state. The flag must still be there after both calls.
    glEnable(0xFFFFu);  // GL_INVALID_ENUM: would make a switch of program fail
    EXPECT_EQ(program_uniform_int(target_, "count", 7), 0);
    EXPECT_EQ(program_uniform_float(target_, "scale", 1.5f), 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    EXPECT_EQ(count_in_target(), 7);
    EXPECT_EQ(scale_in_target(), 1.5f);
}

TEST_F(UniformTest, AMissingNameGivesMinusOneSilentlyAndRestoresTheCurrentProgram) {
    const struct {
        const char *name;
        GLuint program;
        GLuint before;
    } cases[] = {
        {"undeclared, none current", target_, 0},
        {"undeclared, other current", target_, other_},
        {"program 0, other current", 0, other_},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        glUseProgram(c.before);
        begin_capture();
        EXPECT_EQ(program_uniform_int(c.program, "no_such_uniform", 1), -1);
        EXPECT_EQ(current_program(), c.before);
        EXPECT_EQ(program_uniform_float(c.program, "no_such_uniform", 1.0f), -1);
        EXPECT_EQ(current_program(), c.before);
        EXPECT_EQ(end_capture(), "");
        // Looking up a uniform in program 0 can leave an OpenGL error behind, which must not carry
        // over into the next case.
        drain_gl_errors();
    }
}

TEST_F(UniformTest, AProgramThatCannotBeMadeCurrentSetsNothing) {
    const GLuint unlinkable = unlinked_program(pixel_unlinkable);
    glUseProgram(other_);
    begin_capture();
    EXPECT_EQ(program_uniform_int(unlinkable, "count", 1), -1);
    const std::string out = end_capture();
    // Setting the uniform first tries to make the program current, which leads to a relink. Its
    // failure is printed once, and the setter adds no message of its own.
    EXPECT_EQ(out, driver_link_tail(unlinkable));
    EXPECT_EQ(current_program(), other_);
    glUseProgram(0);
    glDeleteProgram(unlinkable);
}

// The timeline's values reach a program that declares them, as the frame binds it.
class TimelineUniformTest : public ShaderTest {
protected:
    void TearDown() override {
        glUseProgram(0);
        // Deletes what program_reading collected, after the unbinding above, so that tests can
        // stop early without cleaning up themselves.
        for (const GLuint program : programs_) glDeleteProgram(program);
        free_script(script_);
        ShaderTest::TearDown();
    }
    void load(const char *text) {
        begin_capture();
        // Overwrites script_ without freeing it. A test that loads a second script has to keep the
        // first pointer and free it, since TearDown frees just the last.
        script_ = load_script(write("demoscript", text).c_str());
        end_capture();
        ASSERT_NE(script_, nullptr);
    }
    // A pixel shader that reads each float uniform it declares, so that none is optimised out.
    GLuint program_reading(const std::vector<std::string> &uniforms, const std::string &others = "",
                           const std::string &more = "0.0") {
        // The text in others declares what is not a float, and more is the term the sum starts
        // with: for the uniform ev_a alone the colour is vec4(0.0 + ev_a).
        std::string text = "#version 120\n" + others;
        std::string sum = more;
        for (const std::string &u : uniforms) {
            text += "uniform float " + u + ";\n";
            sum += " + " + u;
        }
        text += "void main() { gl_FragColor = vec4(" + sum + "); }\n";
        const GLuint program = quiet_program(text.c_str());
        programs_.push_back(program);
        return program;
    }
    float value(GLuint program, const char *name) const {
        // Starts at -1, a value no event takes in these tests. If the program lacks the uniform,
        // OpenGL writes nothing and the comparison fails.
        GLfloat v = -1.0f;
        glGetUniformfv(program, glGetUniformLocation(program, name), &v);
        return v;
    }

    demo_script *script_ = nullptr;
    std::vector<GLuint> programs_;
};

TEST_F(TimelineUniformTest, ValuesReachTheProgramBeforeInsideAndAfterEachEvent) {
    // The script gives times in milliseconds and script_update takes seconds: lin and ease run
    // from 1 s to 3 s. At 1.5 s a quarter of that is over, so lin is 0.25. The program has no
    // uniform for curtain.
    load("1000 3000 lin\n1000 3000 ease\n10000 curtain\n");
    // Both events share their times and differ just in the curve. At a quarter of the way the
    // smooth curve gives (1 - cos(pi / 4)) / 2, about 0.1464.
    script_find_event(script_, "ease")->curve = event_smooth;
    const GLuint program = program_reading({"ev_lin", "ev_ease", "script_time"});
    ASSERT_NE(program, 0u);
    const struct {
        float time;
        float lin;
        float ease;
    } cases[] = {
        {0.5f, 0.0f, 0.0f},
        {1.5f, 0.25f, 0.14644662f},
        {4.0f, 1.0f, 1.0f},
    };
    timeline_uniforms uniforms;
    script_update(script_, 0.0f);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.time);
        script_update(script_, c.time);
        // Unbinds first, so that the check on the current program shows that the call itself bound
        // it.
        glUseProgram(0);
        EXPECT_EQ(activate_timeline_program(uniforms, program, *script_), 0);
        EXPECT_EQ(current_program(), program);
        EXPECT_EQ(value(program, "ev_lin"), c.lin);
        EXPECT_EQ(value(program, "ev_ease"), c.ease);
        EXPECT_EQ(value(program, "script_time"), c.time);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    // The driver chooses the order in which it lists uniforms, so a copy is sorted. The names
    // stand without their ev_ prefix, and script_time is not among them.
    std::vector<std::string> found = uniforms.declared;
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, std::vector<std::string>({"ease", "lin"}));
}

// Only float uniforms whose names an event can make are set; an ev_ uniform without its event
// keeps 0, and is listed for the slips.
TEST_F(TimelineUniformTest, WhatIsNotAnEventsFloatIsLeftAlone) {
    // The two names sit on either side of the limit: one has exactly longest_event_name
    // characters, the other has one more.
    const std::string longest(longest_event_name, 'n'), too_long = longest + "n";
    // All the events with a span run from 0 to 1 s, so at 0.5 s each uniform that is set must read
    // 0.5, and one left alone reads 0.
    load(("0 1000 flash\n0 1000 3d\n0 1000 if\n0 1000 gl_x\n0 1000 tint\n0 1000 _x\n0 1000 " +
          longest + "\n0 1000 " + too_long + "\n5000 end\n")
             .c_str());
    const GLuint program = program_reading({"ev_flash", "ev_3d", "ev_if", "ev_gl_x", "ev_missing",
                                            "ev__x", "ev_" + longest, "ev_" + too_long},
                                           "uniform vec3 ev_tint;\n", "ev_tint.x");
    ASSERT_NE(program, 0u);
    script_update(script_, 0.0f);
    script_update(script_, 0.5f);
    timeline_uniforms uniforms;
    EXPECT_EQ(activate_timeline_program(uniforms, program, *script_), 0);
    for (const std::string &name :
         std::vector<std::string>{"ev_flash", "ev_3d", "ev_if", "ev_gl_x", "ev_" + longest}) {
        // As names of their own, 3d, if and gl_x would not be allowed in GLSL. With ev_ in front
        // they are ordinary identifiers, so these events do reach the shader.
        EXPECT_EQ(value(program, name.c_str()), 0.5f) << name;
    }
    for (const std::string &name :
         std::vector<std::string>{"ev_missing", "ev__x", "ev_" + too_long}) {
        // ev_missing has no event. The other two do have one in the script, but their names are
        // not taken for uniforms, so they keep the 0 that linking gave them.
        EXPECT_EQ(value(program, name.c_str()), 0.0f) << name;
    }
    GLfloat tint[3] = {-1.0f, -1.0f, -1.0f};
    glGetUniformfv(program, glGetUniformLocation(program, "ev_tint"), tint);
    EXPECT_EQ(tint[0], 0.0f);
    // The program declares no script_time, and -1 is how OpenGL reports a name it does not find.
    EXPECT_EQ(uniforms.time_location, -1);
    std::vector<std::string> declared = uniforms.declared;
    std::sort(declared.begin(), declared.end());
    // Sorted by character code, so the digit comes first. missing is listed although the script
    // has no such event; tint, _x and the name that is too long are not.
    EXPECT_EQ(declared,
              std::vector<std::string>({"3d", "flash", "gl_x", "if", "missing", longest}));
    // flash, 3d, if, gl_x and the longest name: the declared uniforms that also have an event.
    // missing is declared but has none.
    EXPECT_EQ(uniforms.events.size(), 5u);
    // Setting a single float on the vec3 ev_tint would raise GL_INVALID_OPERATION, so a clean
    // state also shows that it was not tried.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A new program, or the same one linked again with other shaders when OpenGL refused it: the
// locations are looked up again, so the next bind sets what the program now declares.
TEST_F(TimelineUniformTest, ANewOrRelinkedProgramIsLookedUpAgain) {
    load("0 1000 a\n0 1000 b\n5000 end\n");
    script_update(script_, 0.0f);
    script_update(script_, 0.25f);
    timeline_uniforms uniforms;
    const GLuint only_a = program_reading({"ev_a"});
    EXPECT_EQ(activate_timeline_program(uniforms, only_a, *script_), 0);
    EXPECT_EQ(value(only_a, "ev_a"), 0.25f);

    const GLuint only_b = program_reading({"ev_b"});
    EXPECT_EQ(activate_timeline_program(uniforms, only_b, *script_), 0);
    EXPECT_EQ(value(only_b, "ev_b"), 0.25f);
    // The same record now serves another program: what was found in the first one has been
    // replaced, not added to.
    EXPECT_EQ(uniforms.declared, std::vector<std::string>({"b"}));

    // Relinked by the bind: only_b now holds a pixel shader that reads both.
    GLuint shaders[2];
    GLsizei count = 0;
    glGetAttachedShaders(only_b, 2, &count, shaders);
    ASSERT_EQ(count, 2);
    const GLuint both = quiet_shader(GL_FRAGMENT_SHADER,
                                     "#version 120\nuniform float ev_b;\nuniform float ev_a;\n"
                                     "void main() { gl_FragColor = vec4(ev_a + 2.0 * ev_b); }\n");
    for (const GLuint shader : shaders) {
        GLint type = 0;
        glGetShaderiv(shader, GL_SHADER_TYPE, &type);
        // The old pixel shader has to go, as two shaders of one stage that both define main do not
        // link. The type is queried because the order of the attached shaders is not relied on.
        if (type == GL_FRAGMENT_SHADER) glDetachShader(only_b, shader);
    }
    // Attaching changes nothing in the executable until the next link, so up to the bind below
    // only_b still runs with ev_b alone.
    glAttachShader(only_b, both);
    script_update(script_, 0.5f);
    glUseProgram(0);
    glEnd();  // outside glBegin: GL_INVALID_OPERATION, which the bind takes for a refusal
    begin_capture();
    EXPECT_EQ(activate_timeline_program(uniforms, only_b, *script_), 0);
    // Proves that the relink took place. The program's name is the same as before, so a lookup
    // tied to the name alone would miss ev_a.
    EXPECT_EQ(end_capture(), "linking done\n");
    EXPECT_EQ(value(only_b, "ev_a"), 0.5f);
    EXPECT_EQ(value(only_b, "ev_b"), 0.5f);
    EXPECT_EQ(uniforms.events.size(), 2u);

    // Another script is looked up too: its events are other records.
    demo_script *old = script_;
    load("0 2000 a\n5000 end\n");
    script_update(script_, 0.0f);
    script_update(script_, 0.5f);
    EXPECT_EQ(activate_timeline_program(uniforms, only_b, *script_), 0);
    // The event now lasts 2 s, so at 0.5 s it stands at 0.25. The events of the old script would
    // still give 0.5.
    EXPECT_EQ(value(only_b, "ev_a"), 0.25f);
    // The program still declares ev_b, but the new script has no event b, so a single pair
    // remains.
    EXPECT_EQ(uniforms.events.size(), 1u);
    free_script(old);
}

TEST_F(ShaderTest, TheDemosShadersBuildCleanly) {
    const std::string dir = RIV_SDR_DIR;
    const struct {
        const char *vertex;
        const char *pixel;
        // Kept in sorted order, because the names read from the program are sorted before the
        // comparison.
        std::vector<const char *> uniforms;
    } programs[] = {
        // Lit from the built-in state alone.
        {"phong.v.glsl", "phong.p.glsl", {}},
        {"dither.v.glsl",
         "dither.p.glsl",
         {"dither_levels", "dither_size", "dither_tex", "framebuf", "tfadein"}},
    };
    for (const auto &p : programs) {
        const std::string vertex = dir + "/" + p.vertex;
        const std::string pixel = dir + "/" + p.pixel;
        begin_capture();
        const GLuint shaders[] = {load_shader_file(vertex.c_str(), GL_VERTEX_SHADER),
                                  load_shader_file(pixel.c_str(), GL_FRAGMENT_SHADER), 0};
        // Links when both shaders loaded and not otherwise: a 0 in second place would end the list
        // early and leave the vertex shader on its own.
        const GLuint program = shaders[0] && shaders[1] ? make_program(shaders) : 0;
        const std::string out = end_capture();
        // Compared in full, so even a warning from the driver fails the test: it would turn a
        // "done" into "done: <log>".
        EXPECT_EQ(out, "compiling vertex shader: " + vertex + "... done\n" +
                           "compiling pixel shader: " + pixel + "... done\n" + "linking done\n");
        ASSERT_NE(program, 0u) << p.vertex;

        GLint active = 0;
        glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &active);
        std::vector<std::string> names;
        for (GLint i = 0; i < active; ++i) {
            char name[64] = {};
            GLint size = 0;
            GLenum type = 0;
            glGetActiveUniform(program, static_cast<GLuint>(i), sizeof name, nullptr, &size, &type,
                               name);
            // Built-in state shows up as gl_* uniforms; only the program's own count here.
            if (std::string(name).rfind("gl_", 0) != 0) {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        // The lists must match exactly. A uniform that is added to one of these shaders and used
        // has to be added to the table above, and one the linker optimises out does not appear
        // here.
        EXPECT_EQ(names, std::vector<std::string>(p.uniforms.begin(), p.uniforms.end()));
        glDeleteProgram(program);
    }
}

}  // namespace
