#pragma once
// What the PKCS#11 command-line clients print, read back: pkcs11-tool's `--list-objects`
// listing as objects with fields, and p11tool's certificate listing with each certificate
// exported.

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/openssl.h"
#include "support/shell.h"

namespace og::test {

inline bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// One object of a `--list-objects` listing: its heading line and its "name: value" lines.
struct Listed {
    std::string heading;
    std::map<std::string, std::string> fields;
    bool is(const std::string& kind) const { return heading.rfind(kind, 0) == 0; }
    std::string field(const std::string& name) const {
        auto it = fields.find(name);
        return it == fields.end() ? "" : it->second;
    }
};

inline std::vector<Listed> parse_objects(const std::string& listing) {
    std::vector<Listed> out;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        if (has(line, " Object; ") && line[0] != ' ') {
            out.push_back({line, {}});
        } else if (!out.empty() && line.rfind("  ", 0) == 0) {
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            auto name = line.substr(0, colon);
            name.erase(0, name.find_first_not_of(' '));
            auto value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            out.back().fields.emplace(name, value);
        }
    }
    return out;
}

// The object blocks (heading and field lines) of a pkcs11-tool output, as a set: a command's
// own report of the objects it made and the listing that follows it in the same process fall
// together when they agree.
inline std::set<std::string> object_blocks(const std::string& out) {
    std::set<std::string> blocks;
    std::string current;
    size_t at = 0;
    auto close = [&] {
        for (const char* kind : {"Certificate Object", "Private Key Object", "Public Key Object", "Data object"})
            if (current.rfind(kind, 0) == 0) blocks.insert(current);
        current.clear();
    };
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        if (!line.empty() && line[0] != ' ') close();
        // pkcs11-tool names a data object by its handle, which is no identity across processes.
        current += (line.rfind("Data object ", 0) == 0 ? std::string("Data object") : line) + "\n";
        at = end + 1;
    }
    close();
    return blocks;
}

// A token's objects as og_p11_probe sees them at the end of its steps (a process of its own,
// on the production module, with the environment prefix `env`): one line per object with its
// class, CKA_ID, label and value, as a set, so that two processes' views compare whole.
struct ProbeObjects {
    CommandRun run;
    std::set<std::string> objects;
};
inline ProbeObjects probe_objects(const std::string& env, const std::string& steps) {
    ProbeObjects p;
    p.run = run_command(env + " " OG_BUILD_DIR "/og_p11_probe " OG_BUILD_DIR "/libtessarine-pkcs11.so init " + steps +
                        " objects final");
    std::istringstream in(p.run.out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("object ", 0) == 0) p.objects.insert(line);
    return p;
}

// `p11tool --list-all-certs` of a module (run with the environment prefix `env`), the
// number of certificates it lists, and each listed certificate's URL with what `--export`
// writes for it (DER).
struct P11toolCertificates {
    std::string listing;
    size_t listed = 0;
    std::vector<std::pair<std::string, Bytes>> exported;
};

inline P11toolCertificates p11tool_certificates(const std::string& env, const std::string& module, const OpenSSL& ssl) {
    P11toolCertificates out;
    out.listing = command_output(env + " p11tool --provider " + module + " --list-all-certs");
    const std::string& text = out.listing;
    for (size_t at = text.find("type=cert"); at != std::string::npos; at = text.find("type=cert", at + 1)) ++out.listed;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find("URL: ");
        if (at == std::string::npos) continue;
        const std::string url = line.substr(at + 5);
        command_output(env + " p11tool --provider " + module + " --export '" + url + "' --outder --outfile " +
                       ssl.path("exported.der"));
        out.exported.emplace_back(url, ssl.read("exported.der"));
    }
    return out;
}

} // namespace og::test
