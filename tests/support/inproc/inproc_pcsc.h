#pragma once
// In-process PC/SC backend: simulator cards plugged straight into named readers, with the
// events no real reader makes on demand: readers appearing and disappearing, cards pulled
// and put back, a reset by another party, handles that vanish, and refused calls.
// Tests only; never linked into the module.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pcsc.h"

namespace og::cardsim {
class Card;
}

namespace og::platform::pcsc::inproc {

enum class Op {
    ESTABLISH_CONTEXT,
    RELEASE_CONTEXT,
    LIST_READERS,
    GET_STATUS_CHANGE,
    CONNECT,
    RECONNECT,
    DISCONNECT,
    BEGIN_TRANSACTION,
    END_TRANSACTION,
    TRANSMIT,
    STATUS,
    GET_ATR,
    GET_TRANSMIT_COUNT,
};

class InprocBackend final : public Backend {
public:
    InprocBackend();
    ~InprocBackend() override;

    // --- what happens to readers and cards ---
    void add_reader(const std::string& name);
    // Unplugging: handles on it answer E_READER_UNAVAILABLE from now on.
    void remove_reader(const std::string& name);
    void insert_card(const std::string& reader, std::shared_ptr<cardsim::Card> card);
    // Pulling the card: handles answer W_REMOVED_CARD until reconnected to a new card.
    void remove_card(const std::string& reader);
    // Another party resets the card: every handle made before answers W_RESET_CARD once
    // (until reconnected).
    void reset_card(const std::string& reader);
    // The service forgets every handle on the reader: they answer E_INVALID_HANDLE.
    void invalidate_handles(const std::string& reader);
    // The next `times` calls of `op` answer `rc` without doing anything.
    void fail(Op op, Code rc, int times = 1);
    // Largest answer a transmit can deliver before E_INSUFFICIENT_BUFFER (a service with
    // a short buffer of its own); unlimited by default.
    void set_max_answer(size_t n);

    // Calls of one kind made so far, and the card in a reader.
    uint64_t calls(Op op) const;
    // Receive-buffer size of the last transmit.
    size_t last_recv_capacity() const;
    std::shared_ptr<cardsim::Card> card(const std::string& reader) const;

    // --- Backend ---
    Code establish_context(Context& ctx) override;
    Code release_context(Context ctx) override;
    Code list_readers(Context ctx, std::vector<std::string>& names) override;
    Code get_status_change(Context ctx, uint32_t timeout_ms, std::span<ReaderState> states) override;
    Code connect(Context ctx, const std::string& reader, uint32_t share, uint32_t protocols, Handle& handle,
                 uint32_t& active_protocol) override;
    Code reconnect(Handle handle, uint32_t share, uint32_t protocols, uint32_t initialization,
                   uint32_t& active_protocol) override;
    Code disconnect(Handle handle, uint32_t disposition) override;
    Code begin_transaction(Handle handle) override;
    Code end_transaction(Handle handle, uint32_t disposition) override;
    Code transmit(Handle handle, uint32_t protocol, std::span<const uint8_t> command, std::span<uint8_t> recv,
                  size_t& recv_len) override;
    Code status(Handle handle) override;
    Code get_atr(Handle handle, std::vector<uint8_t>& atr) override;
    Code get_transmit_count(Handle handle, uint32_t& count) override;

private:
    struct Reader;
    struct Conn;

    Code enter(Op op);
    Reader* find_reader(const std::string& name);
    // The connection and its reader, or the code a call on it answers.
    Code check(Handle handle, Conn*& conn, Reader*& reader, bool card_needed);
    void release_lock(Reader& r, Handle handle);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Reader>> readers_;
    std::map<Handle, std::unique_ptr<Conn>> conns_;
    std::map<Context, bool> contexts_;
    std::map<Op, std::pair<Code, int>> failures_;
    std::map<Op, uint64_t> calls_;
    uint16_t list_events_ = 1;
    uint64_t next_id_ = 0x1000;
    size_t max_answer_ = SIZE_MAX;
    size_t last_recv_capacity_ = 0;
};

// Installs a backend for the life of the object and puts pcsc-lite back afterwards.
class ScopedBackend {
public:
    explicit ScopedBackend(Backend& b) { set_backend(&b); }
    ~ScopedBackend() { set_backend(nullptr); }
    ScopedBackend(const ScopedBackend&) = delete;
    ScopedBackend& operator=(const ScopedBackend&) = delete;
};

} // namespace og::platform::pcsc::inproc
