#pragma once
// A shell command run to its end, with its output (standard output and error together)
// and its wait status: how tests drive pkcs11-tool, p11tool, openssl and helper programs.

#include <stdio.h>

#include <string>

namespace og::test {

struct CommandRun {
    int status = -1;  // as from waitpid; -1 when the command could not be started
    std::string out;
};

inline CommandRun run_command(const std::string& cmd) {
    CommandRun r;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    r.status = ::pclose(p);
    return r;
}

inline std::string command_output(const std::string& cmd) { return run_command(cmd).out; }

} // namespace og::test
