#pragma once
// One PC/SC reader: per-thread contexts and card handles, nested card transactions owned
// by one thread at a time, a keep-alive thread, the APDU exchange with command and
// response chaining, reader listing with its blacklist, and change detection.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/logtext.h"
#include "common/ret.h"
#include "middleware/reader/apdu.h"
#include "middleware/reader/scard_error.h"
#include "platform/pcsc.h"

namespace og {

// SCardError of a PC/SC return code: COMMUNICATION_ERROR with the service's text.
SCardError scard_error(platform::pcsc::Code rc);

// "SCardState(reader=..,old=..,new=..,evcount=..,change=..)"
std::string scard_state_text(const platform::pcsc::ReaderState& st);

// Tells a thread that is ending whether a reader it connected to still exists.
struct ReaderLife;

class SCReader {
public:
    using Error = CardError;
    using Response = std::pair<Bytes, CardStatus>;

    // Pass-key: only SCReader makes readers.
    class _Private {
        friend class SCReader;
        _Private() = default;
    };

    SCReader(_Private, const std::string& name);
    ~SCReader();
    SCReader(const SCReader&) = delete;
    SCReader& operator=(const SCReader&) = delete;

    // --- contexts and connections ---
    static Ret<void, SCardError> ensure_scard_ctx();
    Ret<void, SCardError> ensure_connected();
    // The caller holds the transaction mutex.
    Ret<void, SCardError> ensure_connected_unlocked();
    Ret<void, SCardError> force_reconnect();
    Ret<Bytes, SCardError> atr();
    bool is_connected() const;
    std::string name() const { return m_name; }

    // --- transactions: one owning thread at a time; only the owner nests ---
    // begin_transaction reaches PC/SC at once (an outermost begin, or one inside a deferred
    // transaction that has not reached it yet). begin_deferred_transaction makes the thread
    // the owner and opens the nesting level, but leaves PC/SC alone until the first exchange
    // or transmit-count question inside it: work answered from memory then costs no PC/SC
    // call, and everything the card is asked from that point to the outermost end shares
    // one PC/SC transaction.
    Ret<void, SCardError> begin_transaction();
    Ret<void, SCardError> begin_deferred_transaction();
    Ret<void, SCardError> end_transaction();

    // --- exchange ---
    Ret<Response, Error> transmit(const APDU& apdu);
    Ret<uint64_t, Error> transmit_count();
    bool externally_accessed();
    // How many times externally_accessed has found the card used elsewhere since this reader
    // was made. Each finding is reported once by externally_accessed; whoever keeps state
    // about the card (an applet's selection) compares this number instead, so one caller's
    // question does not hide the access from the others.
    uint64_t external_accesses() const;
    // Commands sent to the card through this reader by any thread of the process. With
    // external_accesses it tells whether anything reached the card since a moment.
    uint64_t exchanges() const { return m_exchanges.load(std::memory_order_acquire); }
    // How many outermost transactions threads have begun on this reader: what a card class
    // read inside one transaction is known to be current only while this number stays.
    uint64_t transactions_begun() const { return m_transactions_begun.load(std::memory_order_acquire); }

    // --- listing and change detection ---
    static Ret<std::vector<std::shared_ptr<SCReader>>, SCardError> get_all_readers();
    static bool is_reader_blacklisted(const std::string& name);
    static Ret<bool> readers_changed();
    Ret<bool> content_changed();
    Ret<bool> contactless();
    void _detect_contactless();
    // The probe the construction left for the first PC/SC transaction, run by its owner.
    void probe_if_pending();

    // --- keep-alive thread ---
    void create_keep_alive_thread();
    void enable_keep_alive_thread();
    void disable_keep_alive_thread();
    void kill_keep_alive_thread();
    void keep_alive();
    // The polling period of the keep-alive thread while a transaction is open.
    static constexpr std::chrono::milliseconds KEEP_ALIVE_PERIOD{100};

    // In a child process right after fork (one thread): forgets the calling thread's
    // PC/SC context and card handles (the parent's connections, never released from
    // here) and the reader-list state, so the child starts as a fresh process would.
    static void after_fork_in_child();

    // Drops the card handle of a thread whose PC/SC context is going away.
    void drop_thread_handles(pid_t tid);

    // For tests: the nesting depth of the open transaction, the thread that owns it, and
    // whether the PC/SC transaction is held under it.
    uint64_t nesting_count();
    pid_t transaction_owner();
    bool pcsc_transaction_held();

private:
    struct CardH;

    using Handle = platform::pcsc::Handle;

    Handle thread_handle_unlocked();
    void drop_handle_unlocked(pid_t tid);
    Ret<void, SCardError> begin_level(bool deferred);
    Ret<void, SCardError> begin_outermost();
    // Begins the PC/SC transaction under a deferred one the calling thread owns.
    Ret<void, SCardError> reach_pcsc();
    Ret<void, SCardError> reconnect_after_invalid_handle();
    void rebind_transaction_unlocked();
    Ret<Bytes, SCardError> exchange(const Bytes& command, bool& retried);
    void snapshot_state(bool log_error);
    // Hands the keep-alive thread the handle to poll (0: stop polling) and wakes it.
    void publish_handle(uint64_t handle);

    std::string m_name;
    std::shared_ptr<ReaderLife> m_life;

    // keep-alive; the poll mutex guards the running flag and the published handle for
    // the thread's waits, and is taken last of the reader's locks
    std::optional<std::thread> m_keep_alive;
    std::atomic<bool> m_keep_alive_running{false};
    std::mutex m_keep_alive_mutex;
    std::atomic<uint64_t> m_published_handle{0};
    std::mutex m_poll_mutex;
    std::condition_variable m_poll_cv;

    // connections and exchanges
    mutable std::recursive_mutex m_transaction_mutex;
    std::unordered_map<pid_t, std::unique_ptr<CardH>> m_handles;
    uint32_t m_active_protocol = 0;
    uint32_t m_own_transmit_count = 0;
    uint64_t m_external_accesses = 0;
    std::atomic<uint64_t> m_exchanges{0};
    std::atomic<uint64_t> m_transactions_begun{0};
    // What the contactless probe found (Probe); any thread may be the one that runs it.
    enum class Probe : uint8_t { UNKNOWN, CONTACT, CONTACTLESS };
    std::atomic<Probe> m_contactless{Probe::UNKNOWN};
    std::atomic<bool> m_probe_pending{false};

    // transaction ownership
    std::mutex m_owner_mutex;
    std::condition_variable m_owner_cv;
    pid_t m_owner = 0;
    uint64_t m_nesting = 0;
    // The PC/SC transaction is begun (false while a deferred one has not reached it).
    bool m_pcsc_held = false;

    // change detection
    std::mutex m_state_mutex;
    platform::pcsc::ReaderState m_state;
    // The count of service losses this reader has reported as a card change.
    uint64_t m_losses_reported = 0;
};

} // namespace og

template <>
struct fmt::formatter<og::SCReader::Response> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::SCReader::Response& r, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(fmt::format("({}, {})", r.first, r.second), ctx);
    }
};

template <>
struct fmt::formatter<og::SCReader> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::SCReader& r, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(
            fmt::format("SCReader({}, conn={})", r.name(), r.is_connected()), ctx);
    }
};
