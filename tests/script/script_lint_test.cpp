// The slip finder: every kind of slip, the files it passes, and that it refuses nothing.
#include "script_test_support.h"

#include "script/script.h"
#include "script/script_lint.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <utility>

namespace {

using namespace std::string_literals;

// Ends in nullptr because find_script_slips gets no count with the list. The never_read text below
// spells these names out, so a name changed here must be changed there too.
const char *const read_names[] = {"fade_in", "mball_rise", nullptr};
const std::string long_name(600, 'x');

// One row of the table: a file's text and the warnings it must give. Empty slips mean the file
// must pass without a word, so the rows for valid but unusual files are as much a test as the
// others.
struct slip_case {
    const char *label;
    std::string text;
    std::vector<std::string> slips;  // without the "demoscript line: " or "demoscript: " prefix
    // Each entry is a program's label and the names its shader declares, without the "ev_" prefix:
    // {"phong", {"flash"}} stands for a phong program that declares ev_flash. Left out, no program
    // declares anything, and an event must then be one of read_names to count as read.
    std::vector<event_readers> programs = {};
};

// Stops after "and " so that each row can add its own ending: no program declares the uniform, or
// the name cannot be a GLSL name. It must stay above slip_cases, which is built from it when the
// program starts; objects in one source file are initialized in the order they are defined.
const std::string never_read = "is never read: the demo reads fade_in, mball_rise, and ";

// clang-format off
const slip_case slip_cases[] = {
    {"clean file", "0 3000 fade_in\n2500 8500 mball_rise\n", {}},
    {"comments, blanks, the end held open",
     "# c\n\n0 3000 fade_in # after\n2500 8500 mball_rise\n3600000 curtain\n", {}},
    {"a name never read",
     "0 3000 fade_inn\n2500 8500 mball_rise\n",
     {"1, warning: event \"fade_inn\" " + never_read + "no program declares ev_fade_inn"}},
    {"a name the second program reads", "0 3000 flash\n2500 8500 mball_rise\n", {},
     {{"phong", {}}, {"dither", {"flash"}}}},
    {"a name the first program reads", "0 3000 flash\n2500 8500 mball_rise\n", {},
     {{"phong", {"flash"}}, {"dither", {}}}},
    {"a name neither the demo nor a program reads", "0 3000 flash\n2500 8500 mball_rise\n",
     {"warning: the phong program declares ev_flush, but no event is named \"flush\": it stays 0",
      "1, warning: event \"flash\" " + never_read + "no program declares ev_flash"},
     {{"phong", {"flush"}}}},
    {"a uniform no event feeds", "2500 8500 mball_rise\n",
     {"warning: the phong program declares ev_flash, but no event is named \"flash\": it stays 0",
      "warning: the dither program declares ev_tone, but no event is named \"tone\": it stays 0"},
     {{"phong", {"flash"}}, {"dither", {"tone"}}}},
    {"a name no shader can read", "0 3000 a-b\n2500 8500 mball_rise\n",
     {"1, warning: event \"a-b\" " + never_read +
      "it cannot reach a shader: a GLSL name holds only ASCII letters, digits and _"}},
    {"the end held by a ramp is a name never read",
     "2500 8500 mball_rise\n0 9000 fade_out\n",
     {"2, warning: event \"fade_out\" " + never_read + "no program declares ev_fade_out"}},
    {"end before start", "2500 8500 mball_rise\n2000 1000 fade_in\n",
     {"2, warning: \"fade_in\" ends at 1000 ms, before it starts at 2000 ms"}},
    {"negative timestamp", "-1000 fade_in\n0 1 mball_rise\n",
     {"1, warning: timestamp -1000 is negative: it reads as 4294966296 ms, some 49 days"}},
    {"negative end", "0 -5 mball_rise\n",
     {"1, warning: timestamp -5 is negative: it reads as 4294967291 ms, some 49 days"}},
    {"characters after the digits", "0 1.5e3 fade_in\n2500 8500 mball_rise\n",
     {"1, warning: timestamp \"1.5e3\" has characters after its digits: it reads as 1 ms"}},
    {"negative with characters after", "-2x 0 mball_rise\n",
     {"1, warning: timestamp \"-2x\" has characters after its digits: it reads as 4294967294 ms",
      "1, warning: timestamp -2 is negative: it reads as 4294967294 ms, some 49 days",
      "1, warning: \"mball_rise\" ends at 0 ms, before it starts at 4294967294 ms"}},
    {"two events of one name", "0 3000 fade_in\n2500 8500 mball_rise\n4000 5000 fade_in\n",
     {"3, warning: a second event \"fade_in\" (the first is on line 1): only the one that starts "
      "first is read"}},
    {"a line of 600 characters", "0 1 mball_rise " + long_name + "\n",
     {"1, warning: the line has more than 511 characters: it is read in pieces, as lines 1 to 2"}},
    {"511 characters and the line end are one line",
     "0 1 mball_rise " + std::string(511 - 15, 'x') + "\r\n0 fade_in\n", {}},
    {"a long line at the end of the file", "0 1 mball_rise " + long_name,
     {"1, warning: the line has more than 511 characters: it is read in pieces, as lines 1 to 2"}},
    {"a NUL byte in a line", "0 3000 fade_in\n2500 8500 mball_rise\0junk\n"s,
     {"2, warning: a NUL byte at character 21: the line is read as if it ended there"}},
    {"a NUL byte in a line of 600 characters", "0 1 mball_rise\0"s + long_name + "\n",
     {"1, warning: a NUL byte at character 15: the line is read as if it ended there",
      "1, warning: the line has more than 511 characters: it is read in pieces, as lines 1 to 2"}},
    {"lines the reader refuses are passed over", "x\n5\n5 6\n0 1 mball_rise\n", {}},
};
// clang-format on

void PrintTo(const slip_case &c, std::ostream *out) { *out << c.label; }

class ScriptLint : public testing::TestWithParam<slip_case> {};

// Writes the row's text to a real file, runs the finder on it and compares what is left of each
// message once the path is cut off. The temporary path differs from run to run, so the table
// cannot hold it.
TEST_P(ScriptLint, FindsEachSlipAndRefusesNothing) {
    const slip_case &c = GetParam();
    temp_dir dir;
    const std::string path = dir.write("demoscript", c.text);
    std::vector<script_slip> slips;
    testing::internal::CaptureStderr();
    // The result is 0 even for rows full of slips: a slip is a warning handed back in the vector,
    // and -1 is kept for files that cannot be read. Stderr has to stay empty for the same reason.
    EXPECT_EQ(find_script_slips(path.c_str(), read_names, c.programs, slips), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::vector<std::string> texts;
    for (const script_slip &slip : slips) {
        const std::string prefix = path + (slip.line > 0 ? " line: " : ": ");
        // Has to be an ASSERT: substr below throws if the text is shorter than the prefix.
        ASSERT_EQ(slip.text.compare(0, prefix.size(), prefix), 0) << slip.text;
        texts.push_back(slip.text.substr(prefix.size()));
        if (slip.line > 0) {
            // The number is told twice, in the line field and in the text. For "2, warning: ..."
            // the part before the first comma is "2", which must equal slip.line.
            EXPECT_EQ(std::to_string(slip.line), texts.back().substr(0, texts.back().find(',')));
        }
    }
    // Compares the lists whole, so a missing slip, an extra one or a different order fails. Rows
    // must therefore list their slips in the order the finder gives them.
    EXPECT_EQ(texts, c.slips);
}

INSTANTIATE_TEST_SUITE_P(Script, ScriptLint, testing::ValuesIn(slip_cases),
                         [](const testing::TestParamInfo<slip_case> &param) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names and wants each one unique. "end before start" becomes
                             // "end_before_start", so two labels that differ only in punctuation
                             // or spacing would collide.
                             std::string name;
                             // The cast to unsigned char matters for bytes above 127: where char
                             // is signed they are negative, and isalnum is undefined for negative
                             // values other than EOF.
                             for (const char *p = param.param.label; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// The uniform a shader declares for an event is "ev_" and its name: the prefix makes names that
// start with a digit, keywords and the reserved gl_ prefix fine; the shader tests compile them.
TEST(ScriptLintNames, WhichEventNamesCanMakeAUniform) {
    // Also the answer for "fl\xc3\xa4sh": its two middle bytes are one UTF-8 letter, but neither
    // byte is ASCII.
    const char *const letters = "a GLSL name holds only ASCII letters, digits and _";
    // The rule applies to the whole uniform name, prefix included. That is why "_x" is refused
    // although it has a single underscore: it would become "ev__x".
    const char *const twice = "GLSL reserves names with two _ in a row";
    // Exactly at the limit, which counts the event name without "ev_": 256 characters pass, and
    // the row with one more is refused.
    const std::string longest(256, 'n');
    const struct {
        std::string name;
        const char *fault;
    } cases[] = {
        {"flash", nullptr},
        {"3d", nullptr},
        {"if", nullptr},
        {"gl_x", nullptr},
        {"Tone_2", nullptr},
        {longest, nullptr},
        {longest + "n", "it is longer than 256 characters"},
        {"a-b", letters},
        {"fade.in", letters},
        {"fl\xc3\xa4sh", letters},
        {"a__b", twice},
        {"_x", twice},
    };
    for (const auto &c : cases) {
        const char *fault = event_uniform_fault(c.name.c_str());
        // Both sides turn nullptr into "fine", since a std::string must not be built from a null
        // pointer. With a std::string on the left the comparison is by text and not by address.
        EXPECT_EQ(fault ? std::string(fault) : "fine", c.fault ? c.fault : "fine") << c.name;
    }
}

TEST(ScriptLintFiles, UnreadablePathsFailWithTheReadersMessage) {
    temp_dir dir;
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0777), 0);
    // Nothing ever opens this FIFO for writing, so a finder that used a plain blocking open would
    // hang here instead of failing.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0666), 0);
    const struct {
        std::string name;
        std::string reason;
    } cases[] = {{"missing", "No such file or directory"},
                 {"folder", "Is a directory"},
                 {"fifo", "not a regular file"}};
    for (const auto &c : cases) {
        std::vector<script_slip> slips;
        testing::internal::CaptureStderr();
        EXPECT_EQ(find_script_slips(dir.file(c.name).c_str(), read_names, {}, slips), -1);
        // The word "demoscript" in the message is fixed and does not come from the file name; the
        // path that follows tells which file was meant.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "failed to open demoscript: " + dir.file(c.name) + ": " + c.reason + "\n");
        // A failed call must not leave slips behind that a caller could take for findings.
        EXPECT_TRUE(slips.empty());
    }
}

// A timeline of many slips: the first of each kind are kept, in line order, and every one is
// counted by its kind.
TEST(ScriptLintLimits, KeepsTheFirstOfEachKindAndCountsThemAll) {
    temp_dir dir;
    std::string text = "2500 8500 mball_rise\n";
    for (int i = 0; i < 1000; ++i) text += "5 4 flash\n";
    text += "-1 fade_in\n";
    const std::string path = dir.write("demoscript", text);
    std::vector<script_slip> slips;
    slip_options options;
    options.kept_per_kind = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(find_script_slips(path.c_str(), read_names, {}, slips, &options), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string backwards = "\"flash\" ends at 4 ms, before it starts at 5 ms";
    const std::string unread = "event \"flash\" " + never_read + "no program declares ev_flash";
    const std::string second =
        "a second event \"flash\" (the first is on line 2): only the one "
        "that starts first is read";
    const std::vector<std::pair<script_slip_kind, std::string>> kept = {
        {slip_backwards_event, "2, warning: " + backwards},
        {slip_unread_event, "2, warning: " + unread},
        {slip_backwards_event, "3, warning: " + backwards},
        {slip_second_event, "3, warning: " + second},
        {slip_unread_event, "3, warning: " + unread},
        {slip_second_event, "4, warning: " + second},
        {slip_negative_timestamp,
         "1002, warning: timestamp -1 is negative: it reads as 4294967295 ms, some 49 days"},
    };
    // Cutting a fixed " line: " prefix works because no programs are passed in this test, so no
    // slip about the file as a whole can turn up.
    std::vector<std::pair<script_slip_kind, std::string>> got;
    for (const script_slip &slip : slips)
        got.emplace_back(slip.kind, slip.text.substr(path.size() + std::strlen(" line: ")));
    EXPECT_EQ(got, kept);
    // Starts at zero, so the loop below also demands a count of 0 for the kinds that this file
    // does not contain.
    std::size_t found[script_slip_kinds] = {};
    found[slip_backwards_event] = 1000;
    found[slip_unread_event] = 1000;
    // One less than the 1000 flash lines, as the first of them repeats nothing. The counts go on
    // past kept_per_kind.
    found[slip_second_event] = 999;
    found[slip_negative_timestamp] = 1;
    for (int kind = 0; kind < script_slip_kinds; ++kind)
        EXPECT_EQ(options.found[kind], found[kind]) << kind;
}

// A reader on another thread tells its failures on a stream of its own, not on stderr.
TEST(ScriptLintFiles, FailuresGoToTheMessagesStreamGiven) {
    temp_dir dir;
    const std::string missing = dir.file("missing");
    const std::string reason =
        "failed to open demoscript: " + missing + ": No such file or directory\n";
    char *text = nullptr;
    std::size_t size = 0;
    // Writes into a buffer that grows as needed. The stream sets text and size only when it is
    // flushed or closed, so neither may be read before the fclose below.
    FILE *messages = open_memstream(&text, &size);
    ASSERT_NE(messages, nullptr);
    std::vector<script_slip> slips;
    slip_options options;
    options.messages = messages;
    testing::internal::CaptureStderr();
    EXPECT_EQ(find_script_slips(missing.c_str(), read_names, {}, slips, &options), -1);
    // The loader takes the same kind of stream and must give the very same message, hence the
    // reason expected twice in a row.
    EXPECT_EQ(load_script(missing.c_str(), messages), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::fclose(messages);
    EXPECT_EQ(std::string(text, size), reason + reason);
    // The buffer of open_memstream belongs to the caller and outlives the stream, so closing alone
    // would leak it.
    std::free(text);
}

}  // namespace
