// Authentication data as an application presents it, and the authentication-cache
// service messages from their text to the Ret of each operation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authcache/authcache_rpcapi.h"
#include "authcache/authdata.h"
#include "common/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)og::AuthData::parse(og::Bytes(data, data + size));
    try {
        auto json = og::rpc::impl::parse_message_text(std::string_view(reinterpret_cast<const char*>(data), size));
        auto message = json.get<og::rpc::impl::Message>();
        if (message.ret) {
            try {
                (void)message.ret->get<og::Ret<og::AuthData>>();
            } catch (const og::Exception&) {
            }
            (void)message.ret->get<og::Ret<void>>();
        }
    } catch (const og::Exception&) {
        // The documented refusal; any other exception (the JSON library's) is a finding.
    }
    return 0;
}
