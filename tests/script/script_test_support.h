// Helpers shared by the timeline tests: scripts read from text through the real reader, and
// temporary directories for the tests that open files by path.
#ifndef RIV_TESTS_SCRIPT_TEST_SUPPORT_H
#define RIV_TESTS_SCRIPT_TEST_SUPPORT_H

#include "script/script.h"

#include <gtest/gtest.h>

#include <ftw.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

struct script_deleter {
    void operator()(demo_script *script) const { free_script(script); }
};
using script_ptr = std::unique_ptr<demo_script, script_deleter>;

struct read_result {
    script_ptr script;
    int status;
    std::string errors;  // everything the reader printed on stderr
};

// Runs read_script over `text` (which may hold NUL bytes) on a fresh record.
inline read_result read_text(const std::string &text, const char *file_name = "demoscript") {
    read_result result{script_ptr(new demo_script()), -2, {}};
    FILE *file = std::tmpfile();
    if (!file) {
        ADD_FAILURE() << "tmpfile failed";
        return result;
    }
    std::fwrite(text.data(), 1, text.size(), file);
    std::rewind(file);
    testing::internal::CaptureStderr();
    result.status = read_script(result.script.get(), file, file_name);
    result.errors = testing::internal::GetCapturedStderr();
    std::fclose(file);
    return result;
}

// A script that must load cleanly.
inline script_ptr script_from(const std::string &text) {
    read_result result = read_text(text);
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    return std::move(result.script);
}

inline std::vector<script_event *> event_list(const demo_script *script) {
    std::vector<script_event *> events;
    for (script_event *event = script->events; event; event = event->next) events.push_back(event);
    return events;
}

// A directory of its own for each test, removed with everything in it.
class temp_dir {
public:
    temp_dir() {
        std::string pattern = testing::TempDir() + "riv_script_XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data())) path_ = buffer.data();
        else ADD_FAILURE() << "mkdtemp failed for " << pattern;
    }
    ~temp_dir() {
        if (!path_.empty()) nftw(path_.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    std::string write(const std::string &name, const std::string &text) const {
        const std::string full = file(name);
        FILE *out = std::fopen(full.c_str(), "wb");
        if (!out) {
            ADD_FAILURE() << "cannot write " << full;
            return full;
        }
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
        return full;
    }

private:
    static int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
        std::remove(path);
        return 0;
    }

    std::string path_;
};

#endif  // RIV_TESTS_SCRIPT_TEST_SUPPORT_H
