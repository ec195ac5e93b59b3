#pragma once
// The in-process cache of credentials that roles used successfully, with expiry
// and use counts. One process-wide lock guards it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "authcache/authdata.h"
#include "authcache/ui.h"
#include "common/ret.h"

namespace og::authcache {

enum class CacheType : uint32_t { IN_PROCESS = 0, EXTERNAL = 1 };
std::string_view enum_name(CacheType t);

// The name of a cached credential. Key identity and the hash use the three texts
// only; `cache` chooses the backend and `unused` restricts to never-used entries.
struct ItemSpec {
    std::optional<std::string> object_id;
    std::optional<std::string> token_id;
    std::optional<std::string> scope;
    std::optional<CacheType> cache;
    bool unused = false;

    bool same_key(const ItemSpec& other) const {
        return object_id == other.object_id && token_id == other.token_id && scope == other.scope;
    }
    // Every text the filter holds is present here with equal bytes.
    bool matches_filter(const ItemSpec& filter) const;
};

struct ItemSpecHash {
    size_t operator()(const ItemSpec& s) const;
};
struct ItemSpecKeyEqual {
    bool operator()(const ItemSpec& a, const ItemSpec& b) const { return a.same_key(b); }
};

std::string item_spec_log_text(const ItemSpec& s);

Ret<AuthData> get_auth_data(const ItemSpec& spec);
Ret<void> set_auth_data(const ItemSpec& spec, const AuthData& auth_data);
Ret<void> erase_auth_data(const ItemSpec& spec);
Ret<void> mark_auth_data_used(const ItemSpec& filter);
bool is_auth_data_unused(const ItemSpec& spec);
// The cached credential, else what the user enters (not stored here).
Ret<AuthData> get_or_query_auth_data(const ItemSpec& spec, const UIOptions& desc);

namespace rpc {
class Client;
}

namespace impl {
// Removes every entry whose expiry lies before now.
void prune_expired_items();
// The cross-process service client; the library has none.
std::shared_ptr<rpc::Client> get_api_client();

// Time in 100-nanosecond ticks since 1970-01-01 UTC.
using Clock = std::function<int64_t()>;
int64_t now_ticks();
// Replaces the system clock (tests); an empty function restores it.
void set_clock(Clock clock);
// Entries held, and the use count of the entry with exactly this key (tests, diagnostics).
size_t entry_count();
std::optional<int32_t> usage_count(const ItemSpec& spec);
} // namespace impl

} // namespace og::authcache

template <>
struct fmt::formatter<og::authcache::ItemSpec> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::authcache::ItemSpec& s, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(og::authcache::item_spec_log_text(s), ctx);
    }
};
