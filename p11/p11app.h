#pragma once
// The module object of an initialised library: the application's initialisation
// arguments, the library's CK_INFO, and three tables with their own locks:
// session handle -> slot id, slot id -> slot, reader name -> slot id.
//
// Lock order: session table and slot table (taken together through the
// deadlock-avoiding multi-lock, or the slot table outside), then a slot's locks,
// then the reader-id table. Nothing takes a module lock while it holds a slot's lock.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "middleware/api/token.h"
#include "p11/p11mutex.h"
#include "p11/p11session.h"
#include "p11/p11slot.h"
#include "p11/pkcs11.h"

namespace og::p11 {

class P11App {
public:
    struct ReloadOpts {
        bool force = false;
    };
    struct SlotOpts {
        bool token_present = false;
    };

    // A failing CreateMutex throws CkRvException; nothing is left behind.
    explicit P11App(std::optional<CK_C_INITIALIZE_ARGS> args);
    ~P11App();
    P11App(const P11App&) = delete;
    P11App& operator=(const P11App&) = delete;

    void reload_slots(ReloadOpts opts);
    std::shared_ptr<P11Session> session(CK_SESSION_HANDLE h);
    std::shared_ptr<P11Slot> slot(CK_SLOT_ID slot_id);
    std::vector<CK_SLOT_ID> slots(SlotOpts opts);
    // Called by a slot without any of its own locks held.
    CK_SESSION_HANDLE register_new_session(CK_SLOT_ID slot_id, const std::shared_ptr<P11Session>& session);
    void unregister_session(CK_SESSION_HANDLE session_handle);
    CK_SLOT_ID get_slot_id(std::string slot_name);
    bool slot_has_sessions(CK_SLOT_ID slot_id);

    // A slot that presents a token without a reader. It takes the next slot id and
    // stays until the module object ends (reader rebuilds leave it alone).
    CK_SLOT_ID add_token_slot(std::shared_ptr<Token> token);

    const CK_INFO& info() const { return info_; }
    const std::optional<CK_C_INITIALIZE_ARGS>& init_args() const { return args_; }

private:
    // The ids of the slots it made new.
    // `listed`: whether the readers could be listed (the slots of readers stay when not).
    std::vector<CK_SLOT_ID> rebuild_tables_locked(bool& listed);

    std::optional<CK_C_INITIALIZE_ARGS> args_;
    CK_INFO info_{};
    P11Mutex session_table_lock_;
    std::unordered_map<CK_SESSION_HANDLE, CK_SLOT_ID> session_table_;
    CK_SESSION_HANDLE next_session_ = 1;
    P11Mutex slot_table_lock_;
    std::unordered_map<CK_SLOT_ID, std::shared_ptr<P11Slot>> m_slots;
    std::vector<CK_SLOT_ID> slot_order_;  // listing order of m_slots
    bool rebuild_pending_ = false;        // a reader change seen but not yet applied
    P11Mutex reader_id_lock_;
    std::unordered_map<std::string, CK_SLOT_ID> reader_ids_;
    CK_SLOT_ID next_slot_id_ = 0;
};

// The process-wide holder: non-empty exactly while the module is initialised.
std::shared_ptr<P11App>& app_instance();

} // namespace og::p11
