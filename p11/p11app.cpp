#include "p11/p11app.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>

#include "common/log_sink.h"
#include "common/logging.h"
#include "middleware/reader/screader.h"
#include "p11/p11_util.h"
#include "platform/pcsc.h"

namespace og::p11 {

namespace {

CK_INFO make_info() {
    CK_INFO info{};
    info.cryptokiVersion = {2, 40};
    put_padded(info.manufacturerID, "Orvane Global");
    info.flags = 0;
    put_padded(info.libraryDescription, "Tessarine PKCS11 Module");
    info.libraryVersion = {9, 8};
    return info;
}

} // namespace

namespace {

// The module object's holder, and what the module does when the process ends or forks,
// or the module is unloaded while initialised.
class ModuleLifetime {
public:
    ModuleLifetime() {
        // Made before the holder, so destroyed after it: the teardown below still
        // disconnects card handles through it.
        (void)platform::pcsc::pcsc_lite_backend();
        ::pthread_atfork(nullptr, nullptr, &ModuleLifetime::in_forked_child);
    }
    // Unload, or exit without C_Finalize: the module object goes first, which stops and
    // joins every reader's keep-alive thread, and only then is logging shut down, so
    // no thread writes a line after that.
    ~ModuleLifetime() {
        app.reset();
        log::shutdown_logging();
    }
    ModuleLifetime(const ModuleLifetime&) = delete;
    ModuleLifetime& operator=(const ModuleLifetime&) = delete;

    std::shared_ptr<P11App> app;

private:
    static void in_forked_child();
};

ModuleLifetime& lifetime() {
    static ModuleLifetime l;
    return l;
}

// The child of a fork has one thread and none of the parent's: the parent's module
// object (its keep-alive threads, locks, transactions and reader handles) is not the
// child's. It is kept aside, never destroyed (that would join threads that do not exist
// here and close card handles that are the parent's), and the child starts
// uninitialised, ready for its own C_Initialize.
void ModuleLifetime::in_forked_child() {
    auto& l = lifetime();
    if (l.app) {
        auto* parents = new std::shared_ptr<P11App>(std::move(l.app));
        (void)parents;
    }
    SCReader::after_fork_in_child();
    log::after_fork_in_child();
}

} // namespace

std::shared_ptr<P11App>& app_instance() { return lifetime().app; }

P11App::P11App(std::optional<CK_C_INITIALIZE_ARGS> args)
    : args_(std::move(args)), info_(make_info()), session_table_lock_(args_), slot_table_lock_(args_),
      reader_id_lock_(args_) {}

P11App::~P11App() {
    OG_FUNC(log::PKCS11);
    // Slots go first, while the application's mutex callbacks are still callable. No
    // lock is taken: nothing else runs during C_Finalize or unload, and a lock that the
    // application refused here could only end the process.
    m_slots.clear();
}

CK_SLOT_ID P11App::get_slot_id(std::string slot_name) {
    OG_FUNC(log::PKCS11, slot_name);
    std::lock_guard g(reader_id_lock_);
    auto [it, inserted] = reader_ids_.try_emplace(slot_name, next_slot_id_);
    if (inserted) ++next_slot_id_;
    og::log_return_value(it->second);
    return it->second;
}

CK_SLOT_ID P11App::add_token_slot(std::shared_ptr<Token> token) {
    CK_SLOT_ID id;
    {
        std::lock_guard g(reader_id_lock_);
        id = next_slot_id_++;
    }
    auto slot = std::make_shared<P11Slot>(id, std::move(token), args_);
    std::lock_guard g(slot_table_lock_);
    m_slots[id] = slot;
    slot_order_.push_back(id);
    return id;
}

CK_SESSION_HANDLE P11App::register_new_session(CK_SLOT_ID slot_id, const std::shared_ptr<P11Session>& session) {
    OG_FUNC(log::PKCS11, slot_id, session);
    std::lock_guard g(session_table_lock_);
    // Never hand out CK_INVALID_HANDLE or a handle still in use, also after the counter wraps.
    while (next_session_ == CK_INVALID_HANDLE || session_table_.contains(next_session_)) ++next_session_;
    CK_SESSION_HANDLE h = next_session_++;
    session_table_[h] = slot_id;
    og::log_return_value(h);
    return h;
}

void P11App::unregister_session(CK_SESSION_HANDLE session_handle) {
    OG_FUNC(log::PKCS11, session_handle);
    std::lock_guard g(session_table_lock_);
    session_table_.erase(session_handle);
}

std::shared_ptr<P11Session> P11App::session(CK_SESSION_HANDLE h) {
    OG_FUNC(log::PKCS11, h);
    std::shared_ptr<P11Slot> slot;
    {
        std::scoped_lock tables(session_table_lock_, slot_table_lock_);
        auto sit = session_table_.find(h);
        if (sit == session_table_.end()) {
            OG_LOG(log::PKCS11, L_ERROR, "Exception while retrieving session {}: unknown session handle", h);
            return nullptr;
        }
        auto slit = m_slots.find(sit->second);
        if (slit == m_slots.end()) {
            OG_LOG(log::PKCS11, L_ERROR, "Exception while retrieving session {}: unknown slot {}", h, sit->second);
            return nullptr;
        }
        if (!slit->second) {
            OG_LOG(log::PKCS11, L_ERROR, "A null slot is stored in m_slots for session {}", h);
            return nullptr;
        }
        slot = slit->second;
        // Module tables first, then the slot's session lock.
        return slot->session(h);
    }
}

std::shared_ptr<P11Slot> P11App::slot(CK_SLOT_ID slot_id) {
    OG_FUNC(log::PKCS11, slot_id);
    std::lock_guard g(slot_table_lock_);
    auto it = m_slots.find(slot_id);
    return it == m_slots.end() ? nullptr : it->second;
}

std::vector<CK_SLOT_ID> P11App::slots(SlotOpts opts) {
    OG_FUNC(log::PKCS11);
    std::lock_guard g(slot_table_lock_);
    std::vector<CK_SLOT_ID> out;
    for (CK_SLOT_ID id : slot_order_) {
        auto& s = m_slots.at(id);
        if (opts.token_present && s->empty()) continue;
        out.push_back(id);
    }
    return out;
}

bool P11App::slot_has_sessions(CK_SLOT_ID slot_id) {
    std::lock_guard g(slot_table_lock_);
    auto it = m_slots.find(slot_id);
    return it != m_slots.end() && !it->second->sessions().empty();
}

void P11App::reload_slots(ReloadOpts opts) {
    OG_FUNC(log::PKCS11);
    std::vector<CK_SLOT_ID> built;
    {
        std::scoped_lock tables(slot_table_lock_, session_table_lock_);
        bool rebuild = opts.force || rebuild_pending_;
        if (!rebuild) {
            auto changed = SCReader::readers_changed();
            if (!changed) throw Exception(fmt::format("Unable to check the reader list: {}", changed.error()));
            rebuild = *changed;
        }
        if (rebuild) {
            // The change has been consumed from the service: until the new tables are in
            // place, a failure (a lock refused by the application) leaves it pending.
            rebuild_pending_ = true;
            bool listed = false;
            built = rebuild_tables_locked(listed);
            // A listing that failed (the service is down) is asked again at the next call.
            rebuild_pending_ = !listed;
        }
    }
    // A slot made by this call has just loaded its token: asking the card again whether
    // the token is still fresh would only repeat what the load read.
    std::lock_guard g(slot_table_lock_);
    for (CK_SLOT_ID id : slot_order_)
        if (std::find(built.begin(), built.end(), id) == built.end()) m_slots.at(id)->reload();
}

// Builds the new slot and session tables aside and puts them in place only when every
// step that can fail (locks, new slots) is done, so a failure leaves the old tables.
std::vector<CK_SLOT_ID> P11App::rebuild_tables_locked(bool& listed) {
    std::vector<CK_SLOT_ID> built;
    auto readers = SCReader::get_all_readers();
    listed = readers.has_value();
    // Slots that present a token without a reader are not readers: they stay. So do the
    // readers' slots when the readers cannot be listed: a failed listing is not an empty
    // one, and the slots then answer as their readers do (no token while the service is down).
    std::unordered_map<CK_SLOT_ID, std::shared_ptr<P11Slot>> slots;
    std::vector<CK_SLOT_ID> order;
    for (CK_SLOT_ID id : slot_order_) {
        auto& s = m_slots[id];
        if (s && (!s->reader_name() || !readers)) {
            slots.emplace(id, s);
            order.push_back(id);
        }
    }
    if (!readers) {
        OG_LOG(log::PKCS11, L_ERROR, "Unable to list Smart Card Readers: {}", readers.error());
    } else {
        for (const auto& reader : *readers) {
            CK_SLOT_ID id = get_slot_id(reader->name());
            auto it = m_slots.find(id);
            const bool known = it != m_slots.end() && it->second && it->second->reader_name();
            slots[id] = known ? it->second : std::make_shared<P11Slot>(id, reader, args_);
            if (!known) built.push_back(id);
            order.push_back(id);
        }
    }
    // Sessions of slots that stay keep their entries, also those a slot is just opening
    // or closing (it writes this table outside its own locks).
    std::unordered_map<CK_SESSION_HANDLE, CK_SLOT_ID> sessions;
    for (const auto& [h, id] : session_table_)
        if (slots.contains(id)) sessions.emplace(h, id);
    for (const auto& [id, s] : slots)
        for (auto h : s->sessions()) sessions[h] = id;
    // Nothing below can fail. Slots left out go with the old table (unless a call in
    // progress still holds them).
    m_slots.swap(slots);
    slot_order_.swap(order);
    session_table_.swap(sessions);
    return built;
}

} // namespace og::p11
