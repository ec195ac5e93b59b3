#pragma once
// The PC/SC service as the reader layer sees it: narrow (UTF-8) names, 32-bit signed
// return codes, and the two things pcsc-lite lacks made up by the backend (an event
// counter on the plug-and-play pseudo-reader and a per-reader transmit count).
//
// Two backends implement it: pcsc-lite (the module and the end-to-end tests) and an
// in-process one that plugs simulator cards straight in (tests only).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace og::platform::pcsc {

using Code = int32_t;     // a PC/SC return code, always handled as signed 32-bit
using Context = uint64_t; // SCARDCONTEXT
using Handle = uint64_t;  // SCARDHANDLE

// Return codes (the values of the PC/SC standard, narrowed to 32 bits).
inline constexpr Code S_SUCCESS = 0;
inline constexpr Code E_INVALID_HANDLE = static_cast<Code>(0x80100003u);
inline constexpr Code E_INVALID_PARAMETER = static_cast<Code>(0x80100004u);
inline constexpr Code E_INSUFFICIENT_BUFFER = static_cast<Code>(0x80100008u);
inline constexpr Code E_UNKNOWN_READER = static_cast<Code>(0x80100009u);
inline constexpr Code E_TIMEOUT = static_cast<Code>(0x8010000Au);
inline constexpr Code E_SHARING_VIOLATION = static_cast<Code>(0x8010000Bu);
inline constexpr Code E_NO_SMARTCARD = static_cast<Code>(0x8010000Cu);
inline constexpr Code E_NOT_TRANSACTED = static_cast<Code>(0x80100016u);
inline constexpr Code E_READER_UNAVAILABLE = static_cast<Code>(0x80100017u);
inline constexpr Code E_NO_SERVICE = static_cast<Code>(0x8010001Du);
inline constexpr Code E_SERVICE_STOPPED = static_cast<Code>(0x8010001Eu);
inline constexpr Code E_UNEXPECTED = static_cast<Code>(0x8010001Fu);
inline constexpr Code E_NO_READERS_AVAILABLE = static_cast<Code>(0x8010002Eu);
inline constexpr Code W_UNRESPONSIVE_CARD = static_cast<Code>(0x80100066u);
inline constexpr Code W_RESET_CARD = static_cast<Code>(0x80100068u);
inline constexpr Code W_REMOVED_CARD = static_cast<Code>(0x80100069u);

// Connection parameters.
inline constexpr uint32_t SHARE_SHARED = 2;
inline constexpr uint32_t PROTOCOL_T0 = 0x1;
inline constexpr uint32_t PROTOCOL_T1 = 0x2;
inline constexpr uint32_t LEAVE_CARD = 0;

// Reader state flags; the upper 16 bits of a state word are the entry's event count.
inline constexpr uint32_t STATE_UNAWARE = 0x0;
inline constexpr uint32_t STATE_IGNORE = 0x1;
inline constexpr uint32_t STATE_CHANGED = 0x2;
inline constexpr uint32_t STATE_UNKNOWN = 0x4;
inline constexpr uint32_t STATE_UNAVAILABLE = 0x8;
inline constexpr uint32_t STATE_EMPTY = 0x10;
inline constexpr uint32_t STATE_PRESENT = 0x20;
inline constexpr uint32_t STATE_EXCLUSIVE = 0x80;
inline constexpr uint32_t STATE_INUSE = 0x100;
inline constexpr uint32_t STATE_MUTE = 0x200;

// The pseudo-reader whose event count moves when readers come or go.
inline constexpr std::string_view PNP_NOTIFICATION = "\\\\?PnP?\\Notification";

// The largest answer a card can give: 65536 data bytes and the status word.
inline constexpr size_t MAX_ANSWER = 65536 + 2;

// One entry of a status-change query.
struct ReaderState {
    std::string reader;
    uint32_t current_state = STATE_UNAWARE;
    uint32_t event_state = STATE_UNAWARE;
    std::vector<uint8_t> atr;
};

class Backend {
public:
    virtual ~Backend() = default;

    virtual Code establish_context(Context& ctx) = 0; // system scope
    virtual Code release_context(Context ctx) = 0;
    // All readers of all groups; E_NO_READERS_AVAILABLE when there are none.
    virtual Code list_readers(Context ctx, std::vector<std::string>& names) = 0;
    // Fills each entry's event state and ATR; S_SUCCESS when an entry differs from its
    // current state, E_TIMEOUT when none does within the timeout.
    virtual Code get_status_change(Context ctx, uint32_t timeout_ms, std::span<ReaderState> states) = 0;
    virtual Code connect(Context ctx, const std::string& reader, uint32_t share, uint32_t protocols, Handle& handle,
                         uint32_t& active_protocol) = 0;
    virtual Code reconnect(Handle handle, uint32_t share, uint32_t protocols, uint32_t initialization,
                           uint32_t& active_protocol) = 0;
    virtual Code disconnect(Handle handle, uint32_t disposition) = 0;
    virtual Code begin_transaction(Handle handle) = 0;
    virtual Code end_transaction(Handle handle, uint32_t disposition) = 0;
    // One exchange. recv_len is set to the answer's length (or, with E_INSUFFICIENT_BUFFER,
    // to the length needed).
    virtual Code transmit(Handle handle, uint32_t protocol, std::span<const uint8_t> command, std::span<uint8_t> recv,
                          size_t& recv_len) = 0;
    // Status query asking for nothing: keeps the card busy while a transaction is open.
    virtual Code status(Handle handle) = 0;
    // The card's ATR (attribute ATR_STRING).
    virtual Code get_atr(Handle handle, std::vector<uint8_t>& atr) = 0;
    // Exchanges with the card in the handle's reader, made by this process through any
    // handle, plus one per successful transaction begin (another process may have used
    // the card in between).
    virtual Code get_transmit_count(Handle handle, uint32_t& count) = 0;

    // In a child process right after fork (one thread): forget what belongs to the
    // parent and could be locked by its threads. Contexts and handles of the parent are
    // never released from the child; they are the parent's connections.
    virtual void after_fork_in_child() {}

    // Distinct for every backend object ever made, so a context can tell its maker.
    uint64_t instance() const { return instance_; }

    // Calls made through this backend so far (benchmarks and tests count them).
    uint64_t call_count() const { return calls_.load(std::memory_order_relaxed); }

protected:
    void count_call() { calls_.fetch_add(1, std::memory_order_relaxed); }

private:
    static uint64_t next_instance() {
        static std::atomic<uint64_t> n{0};
        return ++n;
    }
    std::atomic<uint64_t> calls_{0};
    const uint64_t instance_ = next_instance();
};

// The backend in use: pcsc-lite unless a test installed another.
Backend& backend();
// Installs a backend (tests); nullptr goes back to pcsc-lite. The caller keeps it alive.
void set_backend(Backend* b);
// The pcsc-lite backend itself.
Backend& pcsc_lite_backend();

// The service's text for a return code.
std::string error_text(Code code);

} // namespace og::platform::pcsc
