// `vmhost serve`: the host at work until Ctrl-C, SIGTERM or --seconds, with
// its console on 127.0.0.1.
#pragma once

#include <cstdio>

namespace vmhost {

// argv holds the options after "serve"; returns the exit status.
int serve(int argc, char** argv, char** full_argv);
void serve_usage(const char* indent, FILE* out = stdout);

}  // namespace vmhost
