// og_tessarine_peer <ready-file> <go-file>: a second process on the Tessarine card in the
// first virtual reader. It builds the token and loads its objects (warm when the family
// cache entry is fresh), creates <ready-file>, waits for <go-file> to appear, reloads the
// token if the card changed meanwhile and prints "reload <state>" and "objects <count>".
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/log_sink.h"
#include "config/log_settings.h"
#include "middleware/cards/tessarine/token_tessarine.h"
#include "middleware/reader/screader.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc != 3) {
        std::cerr << "usage: og_tessarine_peer <ready-file> <go-file>\n";
        return 2;
    }
    // Logging as a module sets it up when an application initialises it.
    og::config::install_log_settings();
    og::log::reconfigure_logging(false, true);
    std::shared_ptr<og::SCReader> reader;
    if (auto all = og::SCReader::get_all_readers())
        for (auto& r : *all)
            if (r->name() == "Virtual PCD 00 00") reader = r;
    if (!reader) {
        std::cout << "no reader\n";
        return 1;
    }
    int rc = 0;
    {
        auto token = og::TessarineCard::create(reader);
        if (!token) {
            std::cout << "no token\n";
            return 1;
        }
        std::cout << "objects " << token->objects().size() << "\n";
        std::ofstream(argv[1]) << "ready\n";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(argv[2]) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto state = token->reload(og::Token::ReloadMode::IF_STALE);
        if (state)
            std::cout << "reload " << og::enum_name(*state) << "\n";
        else {
            std::cout << "reload failed\n";
            rc = 1;
        }
        std::cout << "objects " << token->objects().size() << "\n";
    }
    return rc;
}
