#include <cstdio>
#include <cstring>

#include "shell/app_state.h"
#include "shell/shell.h"

namespace {

struct switch_effect {
    const char *name;
    int app_state::*flag;
    int value;
};

const switch_effect switches[] = {
    {"-noblocky", &app_state::opt_blocky, 0},
    {"-blocky", &app_state::opt_blocky, 1},
    {"-nodither", &app_state::opt_nodither, 1},
};

}  // namespace

bool parse_args(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const switch_effect *match = nullptr;
        for (const switch_effect &candidate : switches) {
            if (std::strcmp(argv[i], candidate.name) == 0) {
                match = &candidate;
                break;
            }
        }
        if (!match) {
            std::fprintf(stderr, "invalid argument: %s\n", argv[i]);
            return false;
        }
        app.*(match->flag) = match->value;
    }
    return true;
}
