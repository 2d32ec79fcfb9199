// The timeline reader: line rules, timestamps, errors, sorting and opening files.
#include "script_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// What one event must look like after reading. Files give milliseconds and events hold seconds, so
// "1500 flash" is expected with 1.5f for both times.
struct expected_event {
    std::string name;
    // Timestamps are read as unsigned 32-bit values: -1000 becomes 4294966296 ms. In seconds that
    // is 4294966.296, and floats of this size lie 0.5 apart, so the table expects 4294966.5f.
    float t0;
    float t1;
    // Chosen by the two parsed integers: equal ones, or a single timestamp, give event_step, and
    // different ones give event_linear, even when the end lies before the start.
    event_curve curve;
};

struct format_case {
    const char *label;
    // A std::string, since one row holds a NUL byte. That row passes the length 13 explicitly;
    // built from the literal alone, the string would stop at the NUL.
    std::string text;
    std::vector<expected_event> events;  // in list order
    // The largest t1 of all events, neither the last one's nor a start: "2000 1000 back" starts at
    // 2 s, yet the duration is 1 s.
    float duration;
};

// 2147483647 ms and 2147483648 ms round to the same float, so saturation shows in the curve
// choice, which compares the parsed integers.
const float max_ms = 2147483.647f;
// The lowest value a timestamp can take, -2147483648, read as unsigned is 2147483648 ms.
const float min_ms = 2147483.648f;

// clang-format off
const format_case format_cases[] = {
    {"empty file", "", {}, 0.0f},
    {"blank and comment lines", "\n   \t\n# comment\n   # indented\n\v\f\r\n\r\n", {}, 0.0f},
    {"one timestamp", "1500 flash\n", {{"flash", 1.5f, 1.5f, event_step}}, 1.5f},
    {"two timestamps", "0 2000 ramp\n", {{"ramp", 0.0f, 2.0f, event_linear}}, 2.0f},
    {"equal timestamps", "1000 1000 same\n", {{"same", 1.0f, 1.0f, event_step}}, 1.0f},
    {"comment after the name", "0 2000 ramp # later words\n", {{"ramp", 0.0f, 2.0f, event_linear}}, 2.0f},
    {"comment touching the name", "0 2000 ramp#x\n", {{"ramp", 0.0f, 2.0f, event_linear}}, 2.0f},
    {"words after the name", "0 2000 ramp and more\n", {{"ramp", 0.0f, 2.0f, event_linear}}, 2.0f},
    {"end before start", "2000 1000 back\n", {{"back", 2.0f, 1.0f, event_linear}}, 1.0f},
    {"letters after the digits", "100abc name\n", {{"name", 0.1f, 0.1f, event_step}}, 0.1f},
    {"plus sign", "+250 plus\n", {{"plus", 0.25f, 0.25f, event_step}}, 0.25f},
    {"negative is unsigned", "-1000 neg\n", {{"neg", 4294966.5f, 4294966.5f, event_step}}, 4294966.5f},
    {"sign without digit is a name", "5 -x\n", {{"-x", 0.005f, 0.005f, event_step}}, 0.005f},
    {"tabs and runs of spaces", "\t 10\t\t 20  \t tabbed \n", {{"tabbed", 0.01f, 0.02f, event_linear}}, 0.02f},
    {"vertical tab stays in the token", "100 \v5 odd\n", {{"\v5", 0.1f, 0.1f, event_step}}, 0.1f},
    {"form feed stays in the token", "100 a\fb\n", {{"a\fb", 0.1f, 0.1f, event_step}}, 0.1f},
    {"carriage return ends the line", "0 1000 crlf\r\n", {{"crlf", 0.0f, 1.0f, event_linear}}, 1.0f},
    {"no final line feed", "7 last", {{"last", 0.007f, 0.007f, event_step}}, 0.007f},
    {"NUL ends the read", std::string("0 1000 ab\0cd\n", 13), {{"ab", 0.0f, 1.0f, event_linear}}, 1.0f},
    {"saturates high", "2147483647 99999999999 high\n", {{"high", max_ms, max_ms, event_step}}, max_ms},
    {"saturates low", "-2147483648 -99999999999 low\n", {{"low", min_ms, min_ms, event_step}}, min_ms},
    {"saturates instead of wrapping", "4294967296 wrap\n", {{"wrap", max_ms, max_ms, event_step}}, max_ms},
    {"saturates past 64 bits", "99999999999999999999999999 -99999999999999999999999999 far\n",
     {{"far", max_ms, min_ms, event_linear}}, max_ms},
    {"leading zeros", "-00000000000000000000001000 zeros\n", {{"zeros", 4294966.5f, 4294966.5f, event_step}}, 4294966.5f},
    {"integers compared before rounding", "2147483646 2147483647 close\n",
     {{"close", max_ms, max_ms, event_linear}}, max_ms},
    {"duration is the largest end",
     "0 3000 a\n5000 b\n1000 2000 c\n",
     {{"a", 0.0f, 3.0f, event_linear}, {"c", 1.0f, 2.0f, event_linear}, {"b", 5.0f, 5.0f, event_step}},
     5.0f},
};
// clang-format on

void PrintTo(const format_case &c, std::ostream *out) { *out << c.label; }

class ScriptFormat : public testing::TestWithParam<format_case> {};

// Reads each row's text and checks the whole record: the totals, every event with its links, and
// the playback fields that reading must leave alone.
TEST_P(ScriptFormat, ReadsEvents) {
    const format_case &c = GetParam();
    read_result r = read_text(c.text);
    // Stops the test on failure, because the script is dereferenced two lines further on; the
    // reader's own message is printed with it.
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "");
    const demo_script &s = *r.script;
    EXPECT_EQ(s.duration, c.duration);
    ASSERT_EQ(s.num_events, static_cast<int32_t>(c.events.size()));
    std::vector<script_event *> events = event_list(&s);
    // num_events is a stored field while this length comes from the list itself, so the two are
    // checked apart. A mismatch must end the test, as the loop indexes c.events by position.
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i]->name, c.events[i].name);
        EXPECT_EQ(events[i]->t0, c.events[i].t0);
        EXPECT_EQ(events[i]->t1, c.events[i].t1);
        EXPECT_EQ(events[i]->curve, c.events[i].curve);
        EXPECT_EQ(events[i]->value, 0.0f);
        EXPECT_EQ(events[i]->observers, nullptr);
        // The list is linked both ways. Following next alone would not show a prev pointer left
        // over from file order after the sort.
        EXPECT_EQ(events[i]->prev, i == 0 ? nullptr : events[i - 1]);
    }
    // Reading touches no playback field.
    EXPECT_EQ(s.time, 0.0f);
    // -1 marks a clock that has not been read yet. 0 would not do, since a first update at real
    // time 0 is valid.
    EXPECT_EQ(s.real_time, -1.0f);
    EXPECT_EQ(s.start_time, -1.0f);
    EXPECT_EQ(s.active, nullptr);
    EXPECT_EQ(s.running, 0);
}

INSTANTIATE_TEST_SUITE_P(Script, ScriptFormat, testing::ValuesIn(format_cases),
                         [](const testing::TestParamInfo<format_case> &param) {
                             std::string name = param.param.label;
                             // Replaces spaces and nothing else, so a label in format_cases may
                             // hold only letters, digits and spaces; GoogleTest rejects test names
                             // with other characters.
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// Blank and comment lines count too: in the second case the bad line is the fourth of the file,
// though only the second with an event on it.
TEST(ScriptReader, LineErrorsNameFileAndLineAndStopReading) {
    // In "1000 2name" the second word starts with a digit, so it is taken as the timestamp 2 with
    // letters after it, just as "100abc" reads as 100. Nothing is left for the name, and the error
    // is the one for a missing name.
    struct error_case {
        std::string text;
        std::string message;
    };
    // clang-format off
    const error_case cases[] = {
        {"abc name\n", "f.txt line: 1, error: expected timestamp t0\n"},
        {"\n# comment\n0 ok\n  -x 100 name\n", "f.txt line: 4, error: expected timestamp t0\n"},
        {"+ 100 name\n", "f.txt line: 1, error: expected timestamp t0\n"},
        {"#\n1000\n", "f.txt line: 2, error: expected second timestamp or event name\n"},
        {"1000 # a comment is not a name\n", "f.txt line: 1, error: expected second timestamp or event name\n"},
        {"1000 2000\n", "f.txt line: 1, error: expected event name\n"},
        {"\n\n1000 2name\n", "f.txt line: 3, error: expected event name\n"},
        // Only the first error is told: the second bad line is never read.
        {"0 a\nbad\n1000\n", "f.txt line: 2, error: expected timestamp t0\n"},
    };
    // clang-format on
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.text);
        read_result r = read_text(c.text, "f.txt");
        EXPECT_EQ(r.status, -1);
        // All of stderr is compared, so a second message after the first error would fail the
        // case.
        EXPECT_EQ(r.errors, c.message);
    }
}

TEST(ScriptReader, EachReadOf511CharactersIsALine) {
    // 600 characters: the first read takes 511 of them, the second the other 89.
    std::string long_line = "100 first";
    // Spaces fill the first read to its last character, so "200 second" opens the second read and
    // must come out as an event of its own.
    long_line.resize(511, ' ');
    long_line += "200 second";
    long_line.resize(600, ' ');
    long_line += "\n";

    read_result ok = read_text(long_line);
    ASSERT_EQ(ok.status, 0) << ok.errors;
    std::vector<script_event *> events = event_list(ok.script.get());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_STREQ(events[0]->name, "first");
    EXPECT_STREQ(events[1]->name, "second");

    EXPECT_EQ(read_text(long_line + "oops\n").errors,
              "demoscript line: 3, error: expected timestamp t0\n");

    // A line of exactly 511 characters leaves its line feed to a read of its own.
    std::string full_line = "1 full";
    full_line.resize(511, ' ');
    EXPECT_EQ(read_text(full_line + "\noops\n").errors,
              "demoscript line: 3, error: expected timestamp t0\n");
}

// The input has a tie that must stay as written and a later line that must move to the front, so
// neither leaving the list alone nor reversing ties would pass.
TEST(ScriptReader, EqualStartsKeepFileOrder) {
    script_ptr s = script_from("500 first\n500 second\n100 third\n");
    std::vector<script_event *> events = event_list(s.get());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_STREQ(events[0]->name, "third");
    EXPECT_STREQ(events[1]->name, "first");
    EXPECT_STREQ(events[2]->name, "second");
}

TEST(ScriptReader, SortingIsStableForAnyLength) {
    // Lengths around powers of two exercise uneven halves; few distinct starts make many ties.
    // The largest count, nearly all ties, stands for the timelines of millions of events that
    // start together; the one before it, long and out of order, is sorted through its keys.
    for (int count : {2, 3, 7, 8, 9, 16, 33, 100, 4096, 4097, 50000, 200000}) {
        SCOPED_TRACE(count);
        std::string text;
        std::vector<std::pair<int, std::string>> lines;
        for (int i = 0; i < count; ++i) {
            // Up to 1000 events the starts are 0, 400, 300, 200, 100 and over again. Longer lists
            // spread over 1009 different starts. In the list of 200000 every thousandth event
            // starts at 100 and all others at 0.
            const int start = count == 200000 ? (i % 1000 == 999) * 100
                              : count > 1000  ? (i * 7919) % 1009 * 100
                                              : (i * 7919) % 5 * 100;
            // Every name is unique, which is the only way to see whether events with equal starts
            // changed places. The leading letter keeps the reader from taking the name as a second
            // timestamp.
            const std::string name = "e" + std::to_string(i);
            text += std::to_string(start) + " " + name + "\n";
            lines.emplace_back(start, name);
        }
        // The standard stable sort on the same starts gives the order to expect; the comparison
        // looks at the start alone, so ties stay in file order.
        std::stable_sort(lines.begin(), lines.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        script_ptr s = script_from(text);
        std::vector<script_event *> events = event_list(s.get());
        ASSERT_EQ(events.size(), lines.size());
        EXPECT_EQ(events.front()->prev, nullptr);
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i]->name, lines[i].second);
            if (i > 0) {
                // Checked for every neighbour, since a sort that relinks only next would still
                // give the right names above.
                EXPECT_EQ(events[i]->prev, events[i - 1]);
            }
        }
    }
}

// An empty list gives nullptr and a single event comes back as the head, with both links still
// null. The reader's file may hold no events at all, so both lengths are ordinary input.
TEST(ScriptReader, SortEventsLeavesShortListsAlone) {
    EXPECT_EQ(sort_events(nullptr, 0), nullptr);
    script_event only{};
    only.t0 = 3.0f;
    EXPECT_EQ(sort_events(&only, 1), &only);
    EXPECT_EQ(only.next, nullptr);
    EXPECT_EQ(only.prev, nullptr);
}

TEST(ScriptReader, ReadErrorIsAFailure) {
    temp_dir dir;
    // Opening a directory as a stream succeeds; reading it fails.
    FILE *file = std::fopen(dir.path().c_str(), "r");
    ASSERT_NE(file, nullptr);
    demo_script script;
    testing::internal::CaptureStderr();
    // read_script gets a stream that is already open, so the failure is told as "failed to read";
    // load_script refuses a directory earlier, with "failed to open". The stream stays the
    // caller's, which is why the test closes it.
    EXPECT_EQ(read_script(&script, file, "dir"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "failed to read demoscript: dir: Is a directory\n");
    std::fclose(file);
}

TEST(LoadScript, ReadsAFileByPath) {
    temp_dir dir;
    const std::string path =
        dir.write("timeline", "# demo\n0 4000 fade_in\n2000 6000 mball_rise\n");
    testing::internal::CaptureStderr();
    script_ptr s(load_script(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->num_events, 2);
    EXPECT_EQ(s->duration, 6.0f);
    EXPECT_STREQ(s->events->name, "fade_in");
    EXPECT_EQ(s->real_time, -1.0f);
    EXPECT_EQ(s->start_time, -1.0f);
    EXPECT_EQ(s->stop_time, 0.0f);
    EXPECT_EQ(s->pause_time, 0.0f);
}

// Without an argument the loader takes the file "demoscript" relative to the working directory, so
// the test has to move there for the call.
TEST(LoadScript, ReadsDemoscriptInTheWorkingDirectory) {
    temp_dir dir;
    dir.write("demoscript", "1000 mball_rise\n");
    std::vector<char> previous(4096);
    ASSERT_NE(getcwd(previous.data(), previous.size()), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    script_ptr s(load_script());
    // Goes back before the result is checked: the working directory belongs to the whole process,
    // and an ASSERT that failed first would leave later tests in a temporary directory.
    EXPECT_EQ(chdir(previous.data()), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->events->name, "mball_rise");
}

// A path must lead to a regular file. /dev/null could be opened and would read as an empty
// timeline, but it is a device and is refused like the FIFO.
TEST(LoadScript, RefusesWhatIsNotAReadableRegularFile) {
    temp_dir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = dir.file("missing");
    struct open_case {
        std::string path;
        const char *reason;
    };
    // No writer ever opens the FIFO: a blocking open or read would hang here.
    const open_case cases[] = {
        {missing, "No such file or directory"},
        {dir.path(), "Is a directory"},
        {fifo, "not a regular file"},
        {"/dev/null", "not a regular file"},
    };
    for (const open_case &c : cases) {
        SCOPED_TRACE(c.path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(load_script(c.path.c_str()), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "failed to open demoscript: " + c.path + ": " + c.reason + "\n");
    }
}

TEST(LoadScript, ABadLineFailsTheLoadWithThePathInTheMessage) {
    temp_dir dir;
    // The events read before the bad line are released with the record.
    const std::string path = dir.write("timeline", "0 a\n100 b\n200 300\n");
    testing::internal::CaptureStderr();
    // One bad line costs the whole timeline: the caller gets nullptr, not the two events already
    // read.
    EXPECT_EQ(load_script(path.c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              path + " line: 3, error: expected event name\n");
}

}  // namespace
