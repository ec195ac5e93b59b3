#pragma once
// The client side of the call protocol: a transport-agnostic `call` and the
// generic proxy that packs an operation into a request and unpacks its Ret.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/exception.h"
#include "common/logging.h"
#include "common/rpc/rpc_serde.h"

namespace og::rpc::client {

class API {
public:
    virtual ~API() = default;
    // Sends one request and returns the response; the transport is the client's business.
    virtual nlohmann::json call(const nlohmann::json& request) = 0;

    template <typename R, typename... Args>
    R proxy_call(std::string method, Args... args) {
        impl::Message request;
        request.type = impl::MessageType::RPC_CALL;
        request.method = std::move(method);
        request.args = nlohmann::json::array({nlohmann::json(std::move(args))...});
        nlohmann::json response = call(nlohmann::json(request));
        try {
            auto message = response.get<impl::Message>();
            if (message.type != impl::MessageType::RESPONSE_RETURN) {
                OG_LOG(log::AUTHCACHE, L_ERROR, "Invalid message response type");
                throw Exception("Unexpected RPC message response type");
            }
            return message.ret->template get<R>();
        } catch (const Exception& e) {
            OG_LOG(log::AUTHCACHE, L_ERROR, "Invalid response: {}", e.message());
            throw Exception(e.message());
        } catch (const nlohmann::json::exception&) {
            // The readers check every kind they take; this is the net under them. The
            // library's text may quote the response, so only the fact is passed on.
            const std::string text = "Invalid RPC message: a value of the wrong JSON kind";
            OG_LOG(log::AUTHCACHE, L_ERROR, "Invalid response: {}", text);
            throw Exception(text);
        }
    }
};

} // namespace og::rpc::client
