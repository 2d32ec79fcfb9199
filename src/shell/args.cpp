/*
 * Matches command line arguments exactly against a table of switches and writes each match into
 * app. Arguments apply from left to right, so those before an invalid one have already taken
 * effect when parsing stops.
 */
#include <cstdio>
#include <cstring>

#include "shell/app_state.h"
#include "shell/shell.h"

namespace {

struct switch_effect {
    const char *name;
    bool app_state::*flag;
    bool value;
};

const switch_effect switches[] = {
    {"-noblocky", &app_state::opt_blocky, false},
    {"-blocky", &app_state::opt_blocky, true},
    {"-nodither", &app_state::opt_dither, false},
};

}  // namespace

bool apply_demo_switch(const char *arg) {
    for (const switch_effect &candidate : switches) {
        if (std::strcmp(arg, candidate.name) == 0) {
            // The flag is a pointer to member, so one loop serves every switch.
            app.*(candidate.flag) = candidate.value;
            return true;
        }
    }
    return false;
}

bool parse_args(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (!apply_demo_switch(argv[i])) {
            std::fprintf(stderr, "invalid argument: %s\n", argv[i]);
            return false;
        }
    }
    return true;
}
