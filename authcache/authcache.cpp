/*
 * Keeps credentials in one process-wide map keyed by the object, token and scope texts. Each entry
 * carries an expiry in 100-nanosecond ticks and a count of times it was marked used. An ItemSpec
 * whose cache is EXTERNAL goes only to the service client, and one set to IN_PROCESS only to the
 * map. With cache unset, reads and writes use the map when no client exists, while erase and mark
 * act on the map and then also forward to any client. Map work takes the single mutex and prunes
 * expired entries first, and the lock is released before any client call.
 */
#include "authcache/authcache.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "authcache/authcache_rpcapi.h"
#include "config/config_registry.h"
#include "common/logging.h"

namespace og::authcache {

namespace {

// 60 seconds times 10,000,000 ticks per second, so a 5-minute expiry setting gives an entry
// 3,000,000,000 ticks.
constexpr int64_t TICKS_PER_MINUTE = 600'000'000;

struct CacheEntry {
    AuthData auth_data;
    // Absolute tick time after which pruning removes the entry.
    int64_t expiry = 0;
    // Raised by mark_auth_data_used and reset to 0 whenever set_auth_data stores the entry again.
    int32_t usage_count = 0;
};

// The one process-wide credential cache. Every operation holds the lock for its
// whole run, pruning included, since roles on different slots run concurrently.
struct Cache {
    std::mutex mutex;
    std::unordered_map<ItemSpec, CacheEntry, ItemSpecHash, ItemSpecKeyEqual> entries;
    impl::Clock clock;
};

Cache& cache() {
    static Cache c;
    return c;
}

int64_t system_ticks() {
    using namespace std::chrono;
    // Converts system_clock time to 100-nanosecond units, the same ticks used by the expiry
    // arithmetic and any installed Clock.
    return duration_cast<duration<int64_t, std::ratio<1, 10'000'000>>>(system_clock::now().time_since_epoch()).count();
}

// The caller must hold c.mutex, since set_clock may replace the clock concurrently.
int64_t now_locked(const Cache& c) { return c.clock ? c.clock() : system_ticks(); }

void prune_expired_locked(Cache& c) {
    OG_FUNC(log::AUTHCACHE);
    const int64_t now = now_locked(c);
    // Strictly greater: an entry expiring at tick 1000 is still returned at tick 1000 and is
    // removed from tick 1001.
    std::erase_if(c.entries, [now](const auto& kv) { return now > kv.second.expiry; });
}

// Copies only the three key texts, so stored keys never carry a backend choice or the unused flag.
ItemSpec key_of(const ItemSpec& spec) {
    ItemSpec key;
    key.object_id = spec.object_id;
    key.token_id = spec.token_id;
    key.scope = spec.scope;
    return key;
}

// The external backend alone; the in-process map is not touched.
bool is_external(const ItemSpec& spec) { return spec.cache && *spec.cache == CacheType::EXTERNAL; }

} // namespace

std::string_view enum_name(CacheType t) {
    switch (t) {
    case CacheType::IN_PROCESS: return "CacheType::IN_PROCESS";
    case CacheType::EXTERNAL: return "CacheType::EXTERNAL";
    }
    return {};
}

bool ItemSpec::matches_filter(const ItemSpec& filter) const {
    auto ok = [](const std::optional<std::string>& mine, const std::optional<std::string>& wanted) {
        // An absent filter text matches anything, and a present one needs an equal present text
        // here, so a filter with no texts matches every entry.
        return !wanted || (mine && *mine == *wanted);
    };
    return ok(object_id, filter.object_id) && ok(token_id, filter.token_id) && ok(scope, filter.scope);
}

size_t ItemSpecHash::operator()(const ItemSpec& s) const {
    std::hash<std::string> h;
    size_t out = 0;
    // Absent texts add nothing, which keeps equal keys (same_key compares the three optionals) at
    // equal hashes.
    for (const auto* text : {&s.object_id, &s.token_id, &s.scope})
        if (*text) out ^= h(**text);
    return out;
}

std::string item_spec_log_text(const ItemSpec& s) {
    std::string out = "ItemSpec{";
    auto part = [&](std::string_view name, auto&& value) {
        fmt::format_to(std::back_inserter(out), ".{} = \"{}\",", name, value);
    };
    if (s.object_id) part("object_id", *s.object_id);
    if (s.token_id) part("token_id", *s.token_id);
    if (s.scope) part("scope", *s.scope);
    if (s.cache) part("cache", enum_name(*s.cache));
    part("unused", s.unused);
    out += "}";
    return out;
}

Ret<AuthData> get_auth_data(const ItemSpec& spec) {
    OG_FUNC(log::AUTHCACHE, spec);
    // The lock_guard lives inside this block, so the mutex is free again before the client call
    // below.
    if (!is_external(spec)) {
        auto& c = cache();
        std::lock_guard lock(c.mutex);
        prune_expired_locked(c);
        // Without a service client the local map also serves the default backend.
        if (spec.cache || !impl::get_api_client()) {
            auto it = c.entries.find(key_of(spec));
            if (it == c.entries.end()) return Error::Code::NOT_FOUND;
            // An entry marked used even once counts as absent to a lookup that asks for unused
            // credentials.
            if (spec.unused && it->second.usage_count != 0) {
                OG_LOG(log::AUTHCACHE, L_INFO, "Authdata matching {} found, but ignored: usage count ({}) > 0", spec,
                       it->second.usage_count);
                return Error::Code::NOT_FOUND;
            }
            return it->second.auth_data;
        }
    }
    // Reached for EXTERNAL specs and for unset ones while a client exists; service errors are
    // logged and reported as a plain NOT_FOUND.
    auto client = impl::get_api_client();
    if (!client) return Error::Code::NOT_AVAILABLE;
    auto result = client->proxy_call<Ret<AuthData>>("get_auth_data", spec);
    if (!result) {
        OG_LOG(log::AUTHCACHE, L_ERROR, "Error querying authcache service: {}", result.error());
        return Error::Code::NOT_FOUND;
    }
    return result;
}

Ret<void> set_auth_data(const ItemSpec& spec, const AuthData& auth_data) {
    OG_FUNC(log::AUTHCACHE, spec, og::log::impl::masked);
    if (!is_external(spec)) {
        auto& c = cache();
        std::lock_guard lock(c.mutex);
        prune_expired_locked(c);
        if (spec.cache || !impl::get_api_client()) {
            const int64_t minutes = config::get_key(config::AUTHCACHE_EXPIRY_MINUTES);
            // operator[] inserts a fresh entry or overwrites one with the same key, so storing
            // again renews the expiry and makes the entry unused.
            auto& entry = c.entries[key_of(spec)];
            entry.auth_data = auth_data;
            entry.expiry = now_locked(c) + minutes * TICKS_PER_MINUTE;
            entry.usage_count = 0;
            return {};
        }
    }
    auto client = impl::get_api_client();
    if (!client) return Error::Code::NOT_AVAILABLE;
    return client->proxy_call<Ret<void>>("set_auth_data", spec, auth_data);
}

Ret<void> erase_auth_data(const ItemSpec& spec) {
    OG_FUNC(log::AUTHCACHE, spec);
    if (!is_external(spec)) {
        auto& c = cache();
        std::lock_guard lock(c.mutex);
        prune_expired_locked(c);
        // Filter matching, not exact key: a spec naming only a token removes every entry of that
        // token, and with unused set only never-used ones go.
        std::erase_if(c.entries, [&](const auto& kv) {
            return kv.first.matches_filter(spec) && (!spec.unused || kv.second.usage_count == 0);
        });
        if (spec.cache) return {};
    }
    auto client = impl::get_api_client();
    // Without a client only an EXTERNAL request fails; an unset one has already succeeded on the
    // map.
    if (!client) return is_external(spec) ? Ret<void>(Error::Code::NOT_AVAILABLE) : Ret<void>();
    return client->proxy_call<Ret<void>>("erase_auth_data", spec);
}

Ret<void> mark_auth_data_used(const ItemSpec& filter) {
    OG_FUNC(log::AUTHCACHE, filter);
    if (!is_external(filter)) {
        auto& c = cache();
        std::lock_guard lock(c.mutex);
        prune_expired_locked(c);
        for (auto& [key, entry] : c.entries)
            if (key.matches_filter(filter)) ++entry.usage_count;
        if (filter.cache) return {};
    }
    auto client = impl::get_api_client();
    if (!client) return is_external(filter) ? Ret<void>(Error::Code::NOT_AVAILABLE) : Ret<void>();
    return client->proxy_call<Ret<void>>("mark_auth_data_used", filter);
}

bool is_auth_data_unused(const ItemSpec& spec) {
    OG_FUNC(log::AUTHCACHE, spec);
    bool unused = false;
    // A missing or empty token text answers false without any lookup.
    if (spec.token_id && !spec.token_id->empty()) {
        ItemSpec probe = spec;
        // With unused set, get_auth_data rejects used entries, so a hit means a stored, unexpired,
        // never-used credential.
        probe.unused = true;
        unused = get_auth_data(probe).has_value();
    }
    log_return_value(unused);
    return unused;
}

Ret<AuthData> get_or_query_auth_data(const ItemSpec& spec, const UIOptions& desc) {
    OG_FUNC(log::AUTHCACHE, spec, desc);
    auto cached = get_auth_data(spec);
    // Any failure, NOT_AVAILABLE included, falls back to asking the user.
    if (cached) return cached;
    return query_user_for_auth_data(desc);
}

namespace impl {

void prune_expired_items() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    prune_expired_locked(c);
}

std::shared_ptr<rpc::Client> get_api_client() {
    OG_FUNC(log::AUTHCACHE);
    // With no client, specs without a cache type always take the local map.
    return nullptr;
}

int64_t now_ticks() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    return now_locked(c);
}

void set_clock(Clock clock) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.clock = std::move(clock);
}

size_t entry_count() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    // Does not prune, so expired entries still present are counted.
    return c.entries.size();
}

std::optional<int32_t> usage_count(const ItemSpec& spec) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    // Exact key through the map's hash and equality, not filter matching, and without pruning.
    auto it = c.entries.find(key_of(spec));
    if (it == c.entries.end()) return std::nullopt;
    return it->second.usage_count;
}

} // namespace impl

} // namespace og::authcache
