// pcsc-lite backend of platform::pcsc.
#include <PCSC/winscard.h>
#include <PCSC/pcsclite.h>
#include <PCSC/reader.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

#include "platform/pcsc.h"

namespace og::platform::pcsc {

// Each narrowed constant must equal the library's own value cut to 32 bits, so a code passed
// through narrow compares equal to the constant the reader layer tests.
static_assert(static_cast<Code>(SCARD_E_INVALID_HANDLE) == E_INVALID_HANDLE);
static_assert(static_cast<Code>(SCARD_E_INSUFFICIENT_BUFFER) == E_INSUFFICIENT_BUFFER);
static_assert(static_cast<Code>(SCARD_E_TIMEOUT) == E_TIMEOUT);
static_assert(static_cast<Code>(SCARD_E_NOT_TRANSACTED) == E_NOT_TRANSACTED);
static_assert(static_cast<Code>(SCARD_E_UNEXPECTED) == E_UNEXPECTED);
static_assert(static_cast<Code>(SCARD_E_NO_READERS_AVAILABLE) == E_NO_READERS_AVAILABLE);
static_assert(static_cast<Code>(SCARD_W_RESET_CARD) == W_RESET_CARD);
static_assert(static_cast<Code>(SCARD_W_REMOVED_CARD) == W_REMOVED_CARD);
static_assert(static_cast<Code>(SCARD_E_NO_SERVICE) == E_NO_SERVICE);
static_assert(static_cast<Code>(SCARD_E_SERVICE_STOPPED) == E_SERVICE_STOPPED);
static_assert(SCARD_SHARE_SHARED == SHARE_SHARED && SCARD_LEAVE_CARD == LEAVE_CARD);
static_assert(SCARD_PROTOCOL_T0 == PROTOCOL_T0 && SCARD_PROTOCOL_T1 == PROTOCOL_T1);
static_assert(SCARD_STATE_CHANGED == STATE_CHANGED && SCARD_STATE_PRESENT == STATE_PRESENT &&
              SCARD_STATE_MUTE == STATE_MUTE);

namespace {

// Keeps the low 32 bits of the library's LONG return code.
Code narrow(LONG rc) { return static_cast<Code>(rc); }

// pcsc-lite 1.9.9 gives its plug-and-play pseudo-reader no event count, so one is made
// up here: it moves whenever the list of reader names is seen to have changed.
class PnpCounter {
public:
    // The entry's new event state and whether it differs from its current state.
    bool query(const std::vector<std::string>& names, ReaderState& st) {
        std::lock_guard lk(mu_);
        // The first query only records the list: readers present at start are no change, and the
        // counter stays at its initial 1.
        if (!seen_) {
            seen_ = names;
        } else if (*seen_ != names) {
            seen_ = names;
            // Zero is skipped on wrap, so the count never equals the 0 of an entry passed as
            // STATE_UNAWARE: such an entry always reports a change.
            if (++counter_ == 0) counter_ = 1;
        }
        // The count goes into the upper 16 bits of the state word, e.g. counter 3 gives 0x30000;
        // the entry is changed when the caller's word holds another count.
        uint32_t ev = static_cast<uint32_t>(counter_) << 16;
        bool changed = (st.current_state >> 16) != counter_;
        st.event_state = ev | (changed ? STATE_CHANGED : 0u);
        st.atr.clear();
        return changed;
    }

private:
    std::mutex mu_;
    std::optional<std::vector<std::string>> seen_;
    uint16_t counter_ = 1;
};

// There is no SCardGetTransmitCount: the count per reader is kept here, for this process.
class TransmitCounts {
public:
    // Counts are kept per reader name, so several handles on one reader share a count; try_emplace
    // leaves an existing count alone when the reader is connected again.
    void connected(Handle h, const std::string& reader) {
        std::lock_guard lk(mu_);
        reader_of_[h] = reader;
        counts_.try_emplace(reader, 0);
    }
    // Only the handle's mapping goes; the reader's count stays, so a later connection continues
    // from it.
    void disconnected(Handle h) {
        std::lock_guard lk(mu_);
        reader_of_.erase(h);
    }
    void raise(Handle h) {
        std::lock_guard lk(mu_);
        auto it = reader_of_.find(h);
        if (it != reader_of_.end()) ++counts_[it->second];
    }
    // False for an unknown handle, which get_transmit_count turns into E_INVALID_HANDLE.
    bool get(Handle h, uint32_t& count) {
        std::lock_guard lk(mu_);
        auto it = reader_of_.find(h);
        if (it == reader_of_.end()) return false;
        count = counts_[it->second];
        return true;
    }

private:
    std::mutex mu_;
    std::unordered_map<Handle, std::string> reader_of_;
    std::unordered_map<std::string, uint32_t> counts_;
};

class PcscLite final : public Backend {
public:
    Code establish_context(Context& ctx) override {
        count_call();
        SCARDCONTEXT c = 0;
        LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c);
        if (rc == SCARD_S_SUCCESS) ctx = static_cast<Context>(c);
        return narrow(rc);
    }

    Code release_context(Context ctx) override {
        count_call();
        return narrow(SCardReleaseContext(static_cast<SCARDCONTEXT>(ctx)));
    }

    // Two calls: the first asks for the size of the multi-string, the second fills it; count_call
    // counts each.
    Code list_readers(Context ctx, std::vector<std::string>& names) override {
        names.clear();
        count_call();
        DWORD len = 0;
        LONG rc = SCardListReaders(static_cast<SCARDCONTEXT>(ctx), nullptr, nullptr, &len);
        if (rc != SCARD_S_SUCCESS) return narrow(rc);
        std::string buf(len, '\0');
        count_call();
        rc = SCardListReaders(static_cast<SCARDCONTEXT>(ctx), nullptr, buf.data(), &len);
        if (rc != SCARD_S_SUCCESS) return narrow(rc);
        // The library's second length bounds the text, but never past the buffer sized from the
        // first.
        buf.resize(std::min<size_t>(len, buf.size()));
        // Names are NUL-separated and the list ends in an extra NUL; empty pieces, such as that
        // last one, are skipped, so "A\0B\0\0" gives A and B.
        for (size_t pos = 0; pos < buf.size();) {
            size_t end = buf.find('\0', pos);
            if (end == std::string::npos) end = buf.size();
            if (end > pos) names.emplace_back(buf, pos, end - pos);
            pos = end + 1;
        }
        return S_SUCCESS;
    }

    Code get_status_change(Context ctx, uint32_t timeout_ms, std::span<ReaderState> states) override {
        bool any_changed = false;
        std::vector<SCARD_READERSTATE> real;
        std::vector<ReaderState*> real_of;
        for (auto& st : states) {
            // The pseudo-reader is never passed to the library: its state comes from comparing the
            // current reader list with the one last seen.
            if (st.reader == PNP_NOTIFICATION) {
                std::vector<std::string> names;
                Code rc = list_readers(ctx, names);
                // No readers counts as an empty list, so taking away the last reader still moves
                // the count.
                if (rc != S_SUCCESS && rc != E_NO_READERS_AVAILABLE) return rc;
                any_changed |= pnp_.query(names, st);
                continue;
            }
            SCARD_READERSTATE rs{};
            // szReader points into the caller's entry, which outlives this call; real_of maps each
            // library entry back to it.
            rs.szReader = st.reader.c_str();
            rs.dwCurrentState = st.current_state;
            real.push_back(rs);
            real_of.push_back(&st);
        }
        // With only the pseudo-reader asked for, the answer comes at once, without waiting for the
        // timeout.
        if (real.empty()) return any_changed ? S_SUCCESS : E_TIMEOUT;
        // When the pseudo-reader already changed there is no reason to wait, so the real readers
        // are looked at without waiting and reported with it.
        if (timeout_ms == 0 || any_changed) return poll_now(ctx, real, real_of, any_changed);
        count_call();
        LONG rc = SCardGetStatusChange(static_cast<SCARDCONTEXT>(ctx), timeout_ms, real.data(),
                                       static_cast<DWORD>(real.size()));
        // On success and on timeout alike the library has filled each entry, so event states and
        // ATRs are copied back, the ATR capped at MAX_ATR_SIZE.
        if (rc == SCARD_S_SUCCESS || rc == SCARD_E_TIMEOUT) {
            for (size_t i = 0; i < real.size(); ++i) {
                real_of[i]->event_state = static_cast<uint32_t>(real[i].dwEventState);
                real_of[i]->atr.assign(real[i].rgbAtr, real[i].rgbAtr + std::min<DWORD>(real[i].cbAtr, MAX_ATR_SIZE));
            }
        }
        if (rc == SCARD_E_TIMEOUT && any_changed) return S_SUCCESS;
        return narrow(rc);
    }

    // A look at the readers without waiting. pcsc-lite answers a state it already knows
    // (SCARD_STATE_UNAWARE) at once, but takes the path that waits out a timeout (a
    // millisecond, even for a timeout of 0) whenever nothing changed; so the states are
    // asked for as unknown and compared here, as the service compares them: every state
    // flag but CHANGED and IGNORE, and the event count when the caller gave one.
    Code poll_now(Context ctx, std::vector<SCARD_READERSTATE>& real, const std::vector<ReaderState*>& real_of,
                  bool any_changed) {
        // The caller's states are kept for the comparison below before each entry is set to
        // unaware.
        std::vector<DWORD> asked(real.size());
        for (size_t i = 0; i < real.size(); ++i) {
            asked[i] = real[i].dwCurrentState;
            real[i].dwCurrentState = SCARD_STATE_UNAWARE;
        }
        count_call();
        LONG rc = SCardGetStatusChange(static_cast<SCARDCONTEXT>(ctx), 0, real.data(), static_cast<DWORD>(real.size()));
        if (rc != SCARD_S_SUCCESS) return narrow(rc);
        constexpr DWORD NOT_COMPARED = SCARD_STATE_CHANGED | SCARD_STATE_IGNORE;
        // Only the low 16 bits are flags; the upper 16 are the event count, compared separately.
        constexpr DWORD FLAGS = 0xFFFF & ~NOT_COMPARED;
        for (size_t i = 0; i < real.size(); ++i) {
            const DWORD now = real[i].dwEventState & ~NOT_COMPARED;
            const DWORD asked_count = asked[i] >> 16;
            // A caller's count of 0 means none was given. E.g. asked PRESENT with count 2, now
            // PRESENT with count 3: flags equal, counts differ, so changed.
            const bool changed = (now & FLAGS) != (asked[i] & FLAGS) || (asked_count != 0 && asked_count != now >> 16);
            any_changed |= changed;
            real_of[i]->event_state = static_cast<uint32_t>(now | (changed ? SCARD_STATE_CHANGED : 0));
            real_of[i]->atr.assign(real[i].rgbAtr, real[i].rgbAtr + std::min<DWORD>(real[i].cbAtr, MAX_ATR_SIZE));
        }
        return any_changed ? S_SUCCESS : E_TIMEOUT;
    }

    Code connect(Context ctx, const std::string& reader, uint32_t share, uint32_t protocols, Handle& handle,
                 uint32_t& active_protocol) override {
        count_call();
        SCARDHANDLE h = 0;
        DWORD proto = 0;
        LONG rc = SCardConnect(static_cast<SCARDCONTEXT>(ctx), reader.c_str(), share, protocols, &h, &proto);
        if (rc != SCARD_S_SUCCESS) return narrow(rc);
        handle = static_cast<Handle>(h);
        active_protocol = static_cast<uint32_t>(proto);
        // Recorded only after a successful connection, so the handle's exchanges are counted
        // against its reader.
        counts_.connected(handle, reader);
        return S_SUCCESS;
    }

    Code reconnect(Handle handle, uint32_t share, uint32_t protocols, uint32_t initialization,
                   uint32_t& active_protocol) override {
        count_call();
        DWORD proto = 0;
        LONG rc = SCardReconnect(static_cast<SCARDHANDLE>(handle), share, protocols, initialization, &proto);
        if (rc == SCARD_S_SUCCESS) active_protocol = static_cast<uint32_t>(proto);
        return narrow(rc);
    }

    Code disconnect(Handle handle, uint32_t disposition) override {
        count_call();
        // The handle is forgotten before the library call, whatever that call returns.
        counts_.disconnected(handle);
        return narrow(SCardDisconnect(static_cast<SCARDHANDLE>(handle), disposition));
    }

    Code begin_transaction(Handle handle) override {
        count_call();
        LONG rc = SCardBeginTransaction(static_cast<SCARDHANDLE>(handle));
        if (rc == SCARD_S_SUCCESS) counts_.raise(handle);
        return narrow(rc);
    }

    Code end_transaction(Handle handle, uint32_t disposition) override {
        count_call();
        return narrow(SCardEndTransaction(static_cast<SCARDHANDLE>(handle), disposition));
    }

    Code transmit(Handle handle, uint32_t protocol, std::span<const uint8_t> command, std::span<uint8_t> recv,
                  size_t& recv_len) override {
        count_call();
        // The send header carries the negotiated protocol and its own size; no receive header is
        // asked for.
        SCARD_IO_REQUEST pci{static_cast<unsigned long>(protocol), sizeof(SCARD_IO_REQUEST)};
        DWORD len = static_cast<DWORD>(recv.size());
        LONG rc = SCardTransmit(static_cast<SCARDHANDLE>(handle), &pci, command.data(),
                                static_cast<DWORD>(command.size()), nullptr, recv.data(), &len);
        // Every attempt except one refused for a missing transaction raises the count, failed ones
        // included.
        if (rc != SCARD_E_NOT_TRANSACTED) counts_.raise(handle);
        recv_len = static_cast<size_t>(len);
        return narrow(rc);
    }

    Code status(Handle handle) override {
        count_call();
        DWORD name_len = 0;
        // Name length 0 and null buffers ask for nothing back; only the return code is used.
        return narrow(SCardStatus(static_cast<SCARDHANDLE>(handle), nullptr, &name_len, nullptr, nullptr, nullptr,
                                  nullptr));
    }

    Code get_atr(Handle handle, std::vector<uint8_t>& atr) override {
        count_call();
        DWORD len = 0;
        LONG rc = SCardGetAttrib(static_cast<SCARDHANDLE>(handle), SCARD_ATTR_ATR_STRING, nullptr, &len);
        // Some reader drivers (vpcd among them) leave this attribute to the service,
        // which then refuses it; the card's status carries the same ATR.
        if (rc == SCARD_E_UNSUPPORTED_FEATURE) return atr_from_status(handle, atr);
        if (rc != SCARD_S_SUCCESS) return narrow(rc);
        std::vector<uint8_t> buf(len, 0);
        DWORD len2 = len;
        count_call();
        rc = SCardGetAttrib(static_cast<SCARDHANDLE>(handle), SCARD_ATTR_ATR_STRING, buf.data(), &len2);
        if (rc != SCARD_S_SUCCESS) return narrow(rc);
        // Trimmed to the smaller of the two lengths the library reported.
        buf.resize(std::min<size_t>(len, len2));
        atr = std::move(buf);
        return S_SUCCESS;
    }

    Code atr_from_status(Handle handle, std::vector<uint8_t>& atr) {
        count_call();
        uint8_t buf[MAX_ATR_SIZE];
        DWORD len = sizeof(buf), state = 0, proto = 0, name_len = 0;
        LONG rc = SCardStatus(static_cast<SCARDHANDLE>(handle), nullptr, &name_len, &state, &proto, buf, &len);
        if (rc != SCARD_S_SUCCESS) return narrow(rc);
        atr.assign(buf, buf + std::min<DWORD>(len, sizeof(buf)));
        return S_SUCCESS;
    }

    Code get_transmit_count(Handle handle, uint32_t& count) override {
        // Answered from the bookkeeping without a call to the service, so count_call is not
        // raised.
        return counts_.get(handle, count) ? S_SUCCESS : E_INVALID_HANDLE;
    }

    // Threads of the parent may have held these locks when it forked: the child starts
    // its bookkeeping anew over the old storage (the old contents are only dropped).
    void after_fork_in_child() override {
        // Placement new runs no destructor; Backend's call total and instance id are left as they
        // were.
        new (&pnp_) PnpCounter;
        new (&counts_) TransmitCounts;
    }

private:
    PnpCounter pnp_;
    TransmitCounts counts_;
};

// Null means pcsc-lite; release in set_backend and acquire in backend() let a thread that sees a
// new pointer also see that backend fully built.
std::atomic<Backend*> g_backend{nullptr};

} // namespace

Backend& pcsc_lite_backend() {
    // Built on first use; a function-local static is initialized once even with concurrent first
    // calls.
    static PcscLite instance;
    return instance;
}

Backend& backend() {
    Backend* b = g_backend.load(std::memory_order_acquire);
    return b ? *b : pcsc_lite_backend();
}

void set_backend(Backend* b) { g_backend.store(b, std::memory_order_release); }

// Goes through uint32_t so the code is zero-extended: where LONG is 64 bits, E_INVALID_HANDLE
// becomes 0x80100003 rather than a negative value, the form the library's codes take there.
std::string error_text(Code code) { return pcsc_stringify_error(static_cast<LONG>(static_cast<uint32_t>(code))); }

} // namespace og::platform::pcsc
