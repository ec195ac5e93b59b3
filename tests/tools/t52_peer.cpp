// A second program on a 2.7-generation card in a pcscd reader, for the tests that need one:
//   og_t52_peer "<reader>" load    prints "<id> <uuid>" for every object of the card
//   og_t52_peer "<reader>" touch   writes a new freshness value to the card
// Exit status 0 on success.
#include <cstdio>
#include <cstring>
#include <string>

#include "middleware/cards/t52/token_t52.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::shared_ptr<og::SCReader> reader;
    if (auto all = og::SCReader::get_all_readers())
        for (auto& r : *all)
            if (r->name() == argv[1]) reader = r;
    if (!reader || !reader->begin_transaction()) return 1;
    auto card = std::dynamic_pointer_cast<og::T52Card>(og::T52Card::create(reader));
    int rc = card ? 0 : 1;
    if (card && std::strcmp(argv[2], "touch") == 0) {
        rc = card->_update_cache_freshness() ? 0 : 1;
    } else if (card && std::strcmp(argv[2], "load") == 0) {
        for (const auto& o : card->Token::objects())
            std::printf("%d %s\n", og::as_Object(o).id(), og::as_Object(o).uuid().c_str());
    }
    (void)reader->end_transaction();
    return rc;
}
