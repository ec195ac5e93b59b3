#pragma once
// Log texts of shared values that come from the cryptographic library.

#include <string>

#include <cryptopp/asn.h>
#include <fmt/format.h>

namespace og {

// "1.2.840.113549.1.1.11": the dotted decimal form as Crypto++ prints it.
std::string oid_dotted(const CryptoPP::OID& oid);

// "OID(1.2.840.113549.1.1.11)"
std::string oid_log_text(const CryptoPP::OID& oid);

} // namespace og

template <>
struct fmt::formatter<CryptoPP::OID> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const CryptoPP::OID& oid, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(og::oid_log_text(oid), ctx);
    }
};
