#include "middleware/reader/screader.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "config/config_registry.h"
#include "platform/process.h"

namespace og {

namespace pcsc = platform::pcsc;

SCardError scard_error(pcsc::Code rc) {
    return SCardError(Error::Code::COMMUNICATION_ERROR, pcsc::error_text(rc), static_cast<long>(rc));
}

namespace {

std::string state_flags_text(uint32_t word) {
    static constexpr std::pair<uint32_t, const char*> flags[] = {
        {pcsc::STATE_IGNORE, "SCARD_STATE_IGNORE"},       {pcsc::STATE_CHANGED, "SCARD_STATE_CHANGED"},
        {pcsc::STATE_UNKNOWN, "SCARD_STATE_UNKNOWN"},     {pcsc::STATE_UNAVAILABLE, "SCARD_STATE_UNAVAILABLE"},
        {pcsc::STATE_EMPTY, "SCARD_STATE_EMPTY"},         {pcsc::STATE_PRESENT, "SCARD_STATE_PRESENT"},
        {pcsc::STATE_EXCLUSIVE, "SCARD_STATE_EXCLUSIVE"}, {pcsc::STATE_INUSE, "SCARD_STATE_INUSE"},
        {pcsc::STATE_MUTE, "SCARD_STATE_MUTE"},
    };
    std::string names;
    for (auto& [bit, name] : flags) {
        if (!(word & bit)) continue;
        if (!names.empty()) names += '|';
        names += name;
    }
    return fmt::format("{} ({})", names, word);
}

bool event_count_changed(const pcsc::ReaderState& st) { return (st.event_state >> 16) != (st.current_state >> 16); }

pid_t this_thread_id() { return static_cast<pid_t>(platform::get_current_thread_id()); }

} // namespace

std::string scard_state_text(const pcsc::ReaderState& st) {
    return fmt::format("SCardState(reader={},old={},new={},evcount={},change={})", st.reader,
                       state_flags_text(st.current_state), state_flags_text(st.event_state), st.event_state >> 16,
                       event_count_changed(st));
}

// ---------------------------------------------------------------------------------------
// Per-thread PC/SC context, and the readers a thread holds a card handle in, so that the
// handles go with the context when the thread ends (a later thread may get the same id).

struct ReaderLife {
    std::mutex mu;
    SCReader* reader = nullptr;
};

namespace {

// Contexts ever established in this process: a card handle made under an earlier context
// of its thread went with that context.
std::atomic<uint64_t> g_context_epochs{0};
// Times a thread found that the service no longer knew its context (pcscd stopped or
// restarted), counted once however many threads find out about the same loss.
std::atomic<uint64_t> g_service_losses{0};

struct CardCtx {
    pcsc::Context m_ctx = 0;
    bool valid = false;
    // The backend that made the context; a context of another backend (tests switch
    // backends) is forgotten, not used.
    uint64_t owner = 0;
    uint64_t epoch = 0;
    // The count of service losses when the context was made.
    uint64_t losses_seen = 0;
    std::vector<std::weak_ptr<ReaderLife>> readers;

    void remember(const std::shared_ptr<ReaderLife>& life) {
        std::erase_if(readers, [](const auto& w) { return w.expired(); });
        for (auto& w : readers)
            if (w.lock() == life) return;
        readers.push_back(life);
    }

    ~CardCtx() {
        pid_t tid = this_thread_id();
        for (auto& w : readers) {
            auto life = w.lock();
            if (!life) continue;
            std::lock_guard lk(life->mu);
            if (life->reader) life->reader->drop_thread_handles(tid);
        }
        release();
    }

    // After fork: the context and the handles are the parent's connections, so they are
    // dropped without a word to the service.
    void forget() {
        m_ctx = 0;
        valid = false;
        owner = 0;
        readers.clear();
    }

    void release() {
        OG_FUNC(log::MIDDLEWARE, m_ctx);
        if (!valid) return;
        valid = false;
        if (owner != pcsc::backend().instance()) return;
        OG_LOG(log::MIDDLEWARE, L_INFO, "Closing context");
        (void)pcsc::backend().release_context(m_ctx);
    }
};

thread_local CardCtx t_ctx;

// The answers of a service that has forgotten a context: it was stopped or restarted, and
// only a new context reaches the running one.
bool service_gone(pcsc::Code rc) {
    return rc == pcsc::E_NO_SERVICE || rc == pcsc::E_SERVICE_STOPPED || rc == pcsc::E_INVALID_HANDLE;
}

// The calling thread's context is given up; the next call establishes a new one. The first
// thread to find a lost service counts the loss.
void lose_context() {
    if (!t_ctx.valid) return;
    OG_LOG(log::MIDDLEWARE, L_INFO, "The PC/SC service no longer knows this thread's context");
    uint64_t seen = t_ctx.losses_seen;
    g_service_losses.compare_exchange_strong(seen, seen + 1);
    t_ctx.release();
}

Ret<void, SCardError> establish_thread_context();

// A call on the calling thread's context; when the service has forgotten the context, it
// is made again once with a new one.
template <typename Call>
pcsc::Code with_context(Call&& call) {
    if (auto r = establish_thread_context(); !r) return static_cast<pcsc::Code>(r.error().scard_code);
    pcsc::Code rc = call(t_ctx.m_ctx);
    if (!service_gone(rc)) return rc;
    lose_context();
    if (auto r = establish_thread_context(); !r) return static_cast<pcsc::Code>(r.error().scard_code);
    return call(t_ctx.m_ctx);
}

Ret<void, SCardError> establish_thread_context() {
    if (t_ctx.valid && t_ctx.owner == pcsc::backend().instance()) return {};
    pcsc::Context ctx = 0;
    const uint64_t losses = g_service_losses.load();
    pcsc::Code rc = pcsc::backend().establish_context(ctx);
    if (rc != pcsc::S_SUCCESS) return scard_error(rc);
    t_ctx.m_ctx = ctx;
    t_ctx.valid = true;
    t_ctx.owner = pcsc::backend().instance();
    t_ctx.epoch = ++g_context_epochs;
    t_ctx.losses_seen = losses;
    return {};
}

} // namespace

// One card handle of one thread, made under the thread's context of that epoch.
struct SCReader::CardH {
    Handle m_handle = 0;
    bool valid = false;
    uint64_t epoch = 0;
    CardH(Handle h, uint64_t e) : m_handle(h), valid(true), epoch(e) {}
    CardH(const CardH&) = delete;
    CardH& operator=(const CardH&) = delete;
    ~CardH() {
        OG_FUNC(log::MIDDLEWARE, m_handle);
        if (!valid) return;
        OG_LOG(log::MIDDLEWARE, L_INFO, "Disconnecting card handle");
        (void)pcsc::backend().disconnect(m_handle, pcsc::LEAVE_CARD);
    }
};

Ret<void, SCardError> SCReader::ensure_scard_ctx() { return establish_thread_context(); }

// ---------------------------------------------------------------------------------------
// Construction and destruction

SCReader::SCReader(_Private, const std::string& name) : m_name(name), m_life(std::make_shared<ReaderLife>()) {
    m_life->reader = this;
    m_state.reader = m_name;
    m_losses_reported = g_service_losses.load();
    snapshot_state(true);
    // The contactless probe goes out with the first PC/SC transaction on the reader: a
    // reader's construction is followed by its token's, and the probe then shares that
    // transaction instead of taking one of its own.
    m_probe_pending = true;
    create_keep_alive_thread();
}

SCReader::~SCReader() {
    OG_FUNC(log::MIDDLEWARE);
    {
        std::lock_guard lk(m_life->mu);
        m_life->reader = nullptr;
    }
    kill_keep_alive_thread();
    std::lock_guard lk(m_transaction_mutex);
    m_handles.clear();
}

void SCReader::snapshot_state(bool log_error) {
    std::lock_guard lk(m_state_mutex);
    pcsc::Code rc = with_context(
        [&](pcsc::Context ctx) { return pcsc::backend().get_status_change(ctx, 0, std::span(&m_state, 1)); });
    if (rc == pcsc::S_SUCCESS || rc == pcsc::E_TIMEOUT)
        m_state.current_state = m_state.event_state;
    else if (log_error)
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error when calling SCardGetStatusChange: {}", scard_error(rc));
}

// ---------------------------------------------------------------------------------------
// Connections

SCReader::Handle SCReader::thread_handle_unlocked() {
    auto it = m_handles.find(this_thread_id());
    return it == m_handles.end() || !it->second ? 0 : it->second->m_handle;
}

void SCReader::drop_handle_unlocked(pid_t tid) { m_handles.erase(tid); }

Ret<void, SCardError> SCReader::ensure_connected() {
    OG_FUNC(log::MIDDLEWARE);
    std::lock_guard lk(m_transaction_mutex);
    if (auto r = ensure_scard_ctx(); !r) return r.error();
    return ensure_connected_unlocked();
}

Ret<void, SCardError> SCReader::ensure_connected_unlocked() {
    OG_FUNC(log::MIDDLEWARE);
    if (auto r = ensure_scard_ctx(); !r) return r.error();
    if (auto it = m_handles.find(this_thread_id()); it != m_handles.end() && it->second) {
        if (it->second->epoch == t_ctx.epoch) return {};
        // Made under a context that is gone: the handle went with it.
        it->second->valid = false;
        m_handles.erase(it);
    }
    m_own_transmit_count = 0;
    pcsc::Handle h = 0;
    uint32_t proto = 0;
    pcsc::Code rc = with_context([&](pcsc::Context ctx) {
        return pcsc::backend().connect(ctx, m_name, pcsc::SHARE_SHARED, pcsc::PROTOCOL_T0 | pcsc::PROTOCOL_T1, h,
                                       proto);
    });
    if (rc != pcsc::S_SUCCESS) return scard_error(rc);
    m_active_protocol = proto;
    m_handles[this_thread_id()] = std::make_unique<CardH>(h, t_ctx.epoch);
    t_ctx.remember(m_life);
    // The connection itself must not later look like a card change.
    snapshot_state(true);
    return {};
}

Ret<void, SCardError> SCReader::force_reconnect() {
    OG_FUNC(log::MIDDLEWARE);
    std::lock_guard lk(m_transaction_mutex);
    if (auto r = ensure_scard_ctx(); !r) return r.error();
    drop_handle_unlocked(this_thread_id());
    auto r = ensure_connected_unlocked();
    if (!r) return r.error();
    rebind_transaction_unlocked();
    return {};
}

// After the calling thread's handle was replaced inside its own open transaction, the
// PC/SC transaction is begun again on the new handle and handed to the keep-alive loop.
void SCReader::rebind_transaction_unlocked() {
    {
        std::lock_guard lk(m_owner_mutex);
        if (m_owner != this_thread_id() || m_nesting == 0 || !m_pcsc_held) return;
    }
    Handle h = thread_handle_unlocked();
    pcsc::Code rc = pcsc::backend().begin_transaction(h);
    if (rc != pcsc::S_SUCCESS)
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Could not begin the transaction again after reconnecting: {}",
               scard_error(rc));
    publish_handle(h);
}

Ret<void, SCardError> SCReader::reconnect_after_invalid_handle() {
    OG_FUNC(log::MIDDLEWARE);
    OG_LOG(log::MIDDLEWARE, L_INFO, "Card handle no longer valid, reconnecting");
    drop_handle_unlocked(this_thread_id());
    auto r = ensure_connected_unlocked();
    if (!r) return r.error();
    rebind_transaction_unlocked();
    return {};
}

Ret<Bytes, SCardError> SCReader::atr() {
    OG_FUNC(log::MIDDLEWARE);
    std::lock_guard lk(m_transaction_mutex);
    if (auto r = ensure_connected_unlocked(); !r) return r.error();
    for (bool retried = false;; retried = true) {
        Handle h = thread_handle_unlocked();
        if (h == 0) return scard_error(pcsc::E_INVALID_HANDLE);
        Bytes out;
        pcsc::Code rc = pcsc::backend().get_atr(h, out);
        if (rc == pcsc::S_SUCCESS) return out;
        if (rc != pcsc::E_INVALID_HANDLE || retried) return scard_error(rc);
        if (auto r = reconnect_after_invalid_handle(); !r) return r.error();
    }
}

bool SCReader::is_connected() const {
    std::lock_guard lk(m_transaction_mutex);
    return m_handles.contains(this_thread_id());
}

void SCReader::drop_thread_handles(pid_t tid) {
    std::lock_guard lk(m_transaction_mutex);
    drop_handle_unlocked(tid);
    std::lock_guard ok(m_owner_mutex);
    if (m_owner == tid) {
        // The thread ended inside its transaction; closing its handle ended that on the
        // PC/SC side, so the reader is free for the others.
        m_owner = 0;
        m_nesting = 0;
        m_pcsc_held = false;
        disable_keep_alive_thread();
        m_owner_cv.notify_all();
    }
}

uint64_t SCReader::nesting_count() {
    std::lock_guard lk(m_owner_mutex);
    return m_nesting;
}

pid_t SCReader::transaction_owner() {
    std::lock_guard lk(m_owner_mutex);
    return m_owner;
}

// ---------------------------------------------------------------------------------------
// Transactions. One thread owns the reader's transaction; it alone nests. Another thread
// waits here until the owner's count is back to 0, so two threads never exchange inside
// one PC/SC transaction and never wait for each other's.

Ret<void, SCardError> SCReader::begin_transaction() {
    OG_FUNC(log::MIDDLEWARE);
    return begin_level(false);
}

Ret<void, SCardError> SCReader::begin_deferred_transaction() {
    OG_FUNC(log::MIDDLEWARE);
    return begin_level(true);
}

Ret<void, SCardError> SCReader::begin_level(bool deferred) {
    const pid_t me = this_thread_id();
    {
        std::unique_lock lk(m_owner_mutex);
        if (m_owner == me && m_nesting > 0) {
            if (!deferred && !m_pcsc_held) {
                lk.unlock();
                if (auto r = reach_pcsc(); !r) return r.error();
                lk.lock();
            }
            ++m_nesting;
            return {};
        }
        m_owner_cv.wait(lk, [&] { return m_owner == 0; });
        m_owner = me;
        m_transactions_begun.fetch_add(1, std::memory_order_acq_rel);
        if (deferred) {
            m_nesting = 1;
            m_pcsc_held = false;
            return {};
        }
    }
    auto r = begin_outermost();
    {
        std::lock_guard lk(m_owner_mutex);
        if (!r) {
            m_owner = 0;
            m_owner_cv.notify_all();
            return r.error();
        }
        m_nesting = 1;
        m_pcsc_held = true;
    }
    probe_if_pending();
    return {};
}

Ret<void, SCardError> SCReader::reach_pcsc() {
    {
        std::lock_guard lk(m_owner_mutex);
        if (m_owner != this_thread_id() || m_nesting == 0 || m_pcsc_held) return {};
    }
    // Only the owning thread changes the flag, so it cannot move while the lock is let go.
    auto r = begin_outermost();
    if (!r) return r.error();
    {
        std::lock_guard lk(m_owner_mutex);
        m_pcsc_held = true;
    }
    probe_if_pending();
    return {};
}

void SCReader::probe_if_pending() {
    if (m_probe_pending.exchange(false)) _detect_contactless();
}

bool SCReader::pcsc_transaction_held() {
    std::lock_guard lk(m_owner_mutex);
    return m_nesting > 0 && m_pcsc_held;
}

Ret<void, SCardError> SCReader::begin_outermost() {
    std::lock_guard lk(m_transaction_mutex);
    if (auto r = ensure_connected_unlocked(); !r) return r.error();
    enable_keep_alive_thread();
    bool begun = false;
    struct KeepAliveGuard {
        SCReader* self;
        bool& begun;
        ~KeepAliveGuard() {
            if (!begun) self->disable_keep_alive_thread();
        }
    } guard{this, begun};

    auto& be = pcsc::backend();
    pcsc::Code rc = be.begin_transaction(thread_handle_unlocked());
    if (service_gone(rc)) {
        // The handle vanished, alone or with the context under it (the service restarted).
        if (rc != pcsc::E_INVALID_HANDLE) lose_context();
        if (auto r = reconnect_after_invalid_handle(); !r) return r.error();
        enable_keep_alive_thread();
        rc = be.begin_transaction(thread_handle_unlocked());
    }
    if (rc == pcsc::W_RESET_CARD || rc == pcsc::W_REMOVED_CARD) {
        // Someone else reset the card since this handle was made, or the card was pulled
        // and (if the reconnection works) put back: the handle answers so until it is
        // reconnected. Whether it is the same card is the token's question.
        uint32_t proto = 0;
        pcsc::Code rrc = be.reconnect(thread_handle_unlocked(), pcsc::SHARE_SHARED,
                                      pcsc::PROTOCOL_T0 | pcsc::PROTOCOL_T1, pcsc::LEAVE_CARD, proto);
        if (rrc != pcsc::S_SUCCESS) {
            drop_handle_unlocked(this_thread_id());
            return scard_error(rrc);
        }
        m_active_protocol = proto;
        rc = be.begin_transaction(thread_handle_unlocked());
    }
    if (rc != pcsc::S_SUCCESS) return scard_error(rc);
    begun = true;
    return {};
}

Ret<void, SCardError> SCReader::end_transaction() {
    OG_FUNC(log::MIDDLEWARE);
    const pid_t me = this_thread_id();
    {
        std::lock_guard lk(m_owner_mutex);
        if (m_nesting == 0) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Mismatched begin/end transactions: too many end_transaction calls.");
            return scard_error(pcsc::E_UNEXPECTED);
        }
        if (m_owner != me) {
            OG_LOG(log::MIDDLEWARE, L_ERROR,
                   "Mismatched begin/end transactions: end_transaction from a thread that does not own the "
                   "transaction.");
            return scard_error(pcsc::E_UNEXPECTED);
        }
        if (m_nesting > 1) {
            --m_nesting;
            return {};
        }
        // Count 0, but the reader stays ours until the PC/SC transaction is ended.
        m_nesting = 0;
        if (!m_pcsc_held) {
            // A deferred transaction that never needed the card: nothing to end.
            m_owner = 0;
            m_owner_cv.notify_all();
            return {};
        }
        m_pcsc_held = false;
    }
    disable_keep_alive_thread();
    pcsc::Code rc = pcsc::S_SUCCESS;
    std::optional<SCardError> err;
    {
        std::lock_guard lk(m_transaction_mutex);
        if (auto r = ensure_connected_unlocked(); !r) {
            err = r.error();
        } else {
            rc = pcsc::backend().end_transaction(thread_handle_unlocked(), pcsc::LEAVE_CARD);
            // A vanished handle took its transaction with it; the next call connects anew.
            if (rc == pcsc::E_INVALID_HANDLE) drop_handle_unlocked(me);
            else if (service_gone(rc)) lose_context();
        }
    }
    {
        std::lock_guard lk(m_owner_mutex);
        m_owner = 0;
        m_owner_cv.notify_all();
    }
    if (err) return *err;
    if (rc != pcsc::S_SUCCESS) return scard_error(rc);
    return {};
}

// ---------------------------------------------------------------------------------------
// Keep-alive: polls the card while a transaction is open, so the service does not take
// the card away from an idle transaction.

void SCReader::create_keep_alive_thread() {
    std::lock_guard lk(m_keep_alive_mutex);
    if (m_keep_alive) return;
    {
        std::lock_guard pl(m_poll_mutex);
        m_published_handle = 0;
        m_keep_alive_running = true;
    }
    m_keep_alive.emplace([this] { keep_alive(); });
}

void SCReader::enable_keep_alive_thread() {
    std::lock_guard lk(m_keep_alive_mutex);
    if (auto r = ensure_connected_unlocked(); !r) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Could not enable keep-alive thread: {}", r.error());
        return;
    }
    publish_handle(thread_handle_unlocked());
}

void SCReader::disable_keep_alive_thread() { publish_handle(0); }

void SCReader::publish_handle(uint64_t handle) {
    {
        std::lock_guard pl(m_poll_mutex);
        m_published_handle = handle;
    }
    m_poll_cv.notify_all();
}

void SCReader::kill_keep_alive_thread() {
    std::lock_guard lk(m_keep_alive_mutex);
    {
        std::lock_guard pl(m_poll_mutex);
        m_keep_alive_running = false;
    }
    m_poll_cv.notify_all();
    if (m_keep_alive && m_keep_alive->joinable()) m_keep_alive->join();
    m_keep_alive.reset();
}

// While a handle is published (a PC/SC transaction is held) the card's status is asked
// for once per period, the first time one period after the transaction began: a short
// transaction, which is most of them, costs no poll. Otherwise the thread waits without
// polling. Every wait ends as soon as the thread is told to stop, so stopping it costs at
// most the status call in flight, never the rest of a period.
void SCReader::keep_alive() {
    OG_FUNC(log::MIDDLEWARE, m_name);
    std::unique_lock lk(m_poll_mutex);
    while (m_keep_alive_running) {
        m_poll_cv.wait(lk, [this] { return !m_keep_alive_running || m_published_handle != 0; });
        if (!m_keep_alive_running) break;
        const uint64_t h = m_published_handle;
        // Waits out the period unless the transaction ends (or moves to another handle).
        if (m_poll_cv.wait_for(lk, KEEP_ALIVE_PERIOD,
                               [&] { return !m_keep_alive_running || m_published_handle != h; }))
            continue;
        lk.unlock();
        (void)pcsc::backend().status(h);
        lk.lock();
    }
}

// ---------------------------------------------------------------------------------------
// Exchange

namespace {

// Built outside any log scope so that the answer bytes are never recorded as a return text.
Ret<Bytes, SCardError> answer_of(std::span<const uint8_t> buf, size_t len) {
    return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(len, buf.size())));
}
Ret<Bytes, SCardError> failure_of(pcsc::Code rc) { return scard_error(rc); }

// One exchange into a buffer that holds the largest extended answer, so that a command
// is never sent twice because the buffer was short.
Ret<Bytes, SCardError> do_transmit(pcsc::Handle handle, const Bytes& command, uint32_t protocol, uint32_t& count) {
    OG_FUNC(log::MIDDLEWARE, og::log::impl::masked);
    thread_local std::vector<uint8_t> buf(pcsc::MAX_ANSWER);
    auto& be = pcsc::backend();
    auto once = [&](const Bytes& cmd, size_t& len) {
        len = buf.size();
        pcsc::Code rc = be.transmit(handle, protocol, cmd, buf, len);
        if (rc != pcsc::E_NOT_TRANSACTED) ++count;
        return rc;
    };
    size_t len = 0;
    pcsc::Code rc = once(command, len);
    if (rc != pcsc::S_SUCCESS) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error {} in SCardTransmit with handle {}", rc, handle);
        if (log::logging_enabled())
            log::record_return_value(std::source_location::current(), fmt::format("Ret(e={})", scard_error(rc)));
        return failure_of(rc);
    }
    // Some cards answer a GET RESPONSE of class 00 with a bare 90 00 and want class 80.
    if (command.size() >= 2 && command[1] == 0xC0 && len == 2 && buf[0] == 0x90 && buf[1] == 0x00) {
        Bytes again = command;
        again[0] = 0x80;
        rc = once(again, len);
        if (rc != pcsc::S_SUCCESS) return failure_of(rc);
    }
    log::record_return_value(std::source_location::current(), "Ret(v=<masked>)");
    return answer_of(buf, len);
}

} // namespace

Ret<Bytes, SCardError> SCReader::exchange(const Bytes& command, bool& retried) {
    auto r = do_transmit(thread_handle_unlocked(), command, m_active_protocol, m_own_transmit_count);
    if (r || retried || !service_gone(static_cast<pcsc::Code>(r.error().scard_code))) return r;
    // The handle vanished (the service dropped it, or was restarted): nothing reached the
    // card, so one reconnect and one more try are safe.
    retried = true;
    if (r.error().scard_code != static_cast<long>(pcsc::E_INVALID_HANDLE)) lose_context();
    if (auto c = reconnect_after_invalid_handle(); !c) return c.error();
    return do_transmit(thread_handle_unlocked(), command, m_active_protocol, m_own_transmit_count);
}

namespace {

Ret<SCReader::Response, SCReader::Error> card_error(SCardError e) {
    return SCReader::Error(e.code, e.message, CardStatus());
}
Ret<SCReader::Response, SCReader::Error> card_error(Error::Code c, std::string msg) {
    return SCReader::Error(c, std::move(msg), CardStatus());
}
Ret<SCReader::Response, SCReader::Error> card_answer(Bytes data, CardStatus st) {
    return SCReader::Response(std::move(data), st);
}

// 61xx is followed at most this often; a card that never stops is an error.
constexpr int MAX_FOLLOW_UPS = 1024;
// The most one collected answer may hold: the largest legitimate one is an extended
// answer (65,536 bytes) plus a few continuations; anything past this is a broken or
// hostile card, and collecting (and later decoding) more only costs memory and time.
constexpr size_t MAX_COLLECTED_ANSWER = 1024 * 1024;

} // namespace

Ret<SCReader::Response, SCReader::Error> SCReader::transmit(const APDU& apdu) {
    OG_FUNC(log::MIDDLEWARE, og::log::impl::masked);
    m_exchanges.fetch_add(1, std::memory_order_acq_rel);
    bool began = true;
    if (!begin_transaction()) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error starting transaction");
        began = false;
    }
    std::optional<Ret<Response, Error>> result;
    {
        std::lock_guard lk(m_transaction_mutex);
        result.emplace([&]() -> Ret<Response, Error> {
            if (auto r = ensure_connected_unlocked(); !r) return card_error(r.error());
            bool retried = false;
            auto pieces = split_for_chaining(apdu);
            for (size_t i = 0; i + 1 < pieces.size(); ++i) {
                auto r = exchange(pieces[i].serialize(), retried);
                if (!r) return card_error(r.error());
                const Bytes& ans = *r;
                if (ans.size() < 2) return card_error(Error::Code::COMMUNICATION_ERROR, "Card answer without status word");
                CardStatus st(ans[ans.size() - 2], ans[ans.size() - 1]);
                if (!st.ok()) return card_answer(Bytes(ans.begin(), ans.end() - 2), st);
            }
            APDU work = pieces.back();
            Bytes collected;
            // A card names the right Le once; one that asks again will never be satisfied.
            bool le_corrected = false;
            for (int round = 0; round <= MAX_FOLLOW_UPS; ++round) {
                auto r = exchange(work.serialize(), retried);
                if (!r) return card_error(r.error());
                const Bytes& ans = *r;
                if (ans.size() < 2) return card_error(Error::Code::COMMUNICATION_ERROR, "Card answer without status word");
                if (ans.size() - 2 > MAX_COLLECTED_ANSWER - collected.size()) {
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "Card answer too long: more than {} bytes after {} exchanges",
                           MAX_COLLECTED_ANSWER, round + 1);
                    return card_error(Error::Code::COMMUNICATION_ERROR, "Card answer too long");
                }
                collected.insert(collected.end(), ans.begin(), ans.end() - 2);
                uint8_t sw1 = ans[ans.size() - 2], sw2 = ans[ans.size() - 1];
                if (sw1 == 0x6C) {
                    if (le_corrected) {
                        OG_LOG(log::MIDDLEWARE, L_ERROR, "Card asked for another Le a second time: {}",
                               CardStatus(sw1, sw2));
                        return card_error(Error::Code::COMMUNICATION_ERROR, "Card keeps asking for another Le");
                    }
                    le_corrected = true;
                    work.le = {sw2};
                } else if (sw1 == 0x61) {
                    work = get_response_apdu(sw2);
                } else {
                    return card_answer(std::move(collected), CardStatus(sw1, sw2));
                }
            }
            return card_error(Error::Code::COMMUNICATION_ERROR, "Card keeps asking for the answer to be fetched");
        }());
    }
    if (began) (void)end_transaction();
    // The answer may hold secrets (decrypted data, keys): the exit line shows its status only.
    if (!log::logging_enabled()) {
    } else if (*result)
        log::record_return_value(std::source_location::current(),
                                 fmt::format("Ret(v=(<masked>, {}))", (*result)->second));
    else
        log::record_return_value(std::source_location::current(), fmt::format("Ret(e={})", result->error()));
    return std::move(*result);
}

Ret<uint64_t, SCReader::Error> SCReader::transmit_count() {
    OG_FUNC(log::MIDDLEWARE);
    // Inside a deferred transaction the count is asked of the PC/SC transaction that the
    // next commands will use: beginning it counts as a possible access by someone else, so
    // a selection cached from an earlier transaction is not trusted.
    if (auto r = reach_pcsc(); !r) return Error(r.error().code, r.error().message);
    std::lock_guard lk(m_transaction_mutex);
    if (auto r = ensure_connected_unlocked(); !r) return Error(r.error().code, r.error().message);
    uint32_t count = 0;
    pcsc::Code rc = pcsc::backend().get_transmit_count(thread_handle_unlocked(), count);
    if (rc != pcsc::S_SUCCESS) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error getting transmit count: {}", rc);
        auto e = scard_error(rc);
        return Error(e.code, e.message);
    }
    OG_LOG(log::MIDDLEWARE, L_INFO, "Transmit count: {}", count);
    return uint64_t{count};
}

bool SCReader::externally_accessed() {
    OG_FUNC(log::MIDDLEWARE);
    auto count = transmit_count();
    bool result = true;
    if (count) {
        std::lock_guard lk(m_transaction_mutex);
        uint32_t service = static_cast<uint32_t>(*count);
        if (service == m_own_transmit_count) {
            result = false;
        } else {
            m_own_transmit_count = service;
            ++m_external_accesses;
        }
    }
    log_return_value(result);
    return result;
}

uint64_t SCReader::external_accesses() const {
    std::lock_guard lk(m_transaction_mutex);
    return m_external_accesses;
}

// ---------------------------------------------------------------------------------------
// Listing, blacklist and change detection

namespace {

Ret<std::vector<std::string>, SCardError> get_all_reader_names() {
    std::vector<std::string> all;
    pcsc::Code rc = with_context([&](pcsc::Context ctx) { return pcsc::backend().list_readers(ctx, all); });
    if (rc == pcsc::E_NO_READERS_AVAILABLE) return std::vector<std::string>{};
    if (rc != pcsc::S_SUCCESS) return scard_error(rc);
    std::vector<std::string> names;
    for (auto& n : all)
        if (!n.empty() && !SCReader::is_reader_blacklisted(n)) names.push_back(n);
    return names;
}

std::mutex g_pnp_mutex;
pcsc::ReaderState g_pnp{std::string(pcsc::PNP_NOTIFICATION), 0, 0, {}};

} // namespace

bool SCReader::is_reader_blacklisted(const std::string& reader_name) {
    OG_FUNC(log::MIDDLEWARE, reader_name);
    if (reader_name.empty()) return false;
    bool hit = false;
    for (const auto& pattern : config::split(config::get_key(config::READER_BLACKLIST), ';')) {
        if (pattern.size() > reader_name.size()) continue;
        if (reader_name.compare(0, pattern.size(), pattern) == 0) {
            hit = true;
            break;
        }
    }
    log_return_value(hit);
    return hit;
}

Ret<std::vector<std::shared_ptr<SCReader>>, SCardError> SCReader::get_all_readers() {
    OG_FUNC(log::MIDDLEWARE);
    auto names = get_all_reader_names();
    if (!names) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "can't list reader names: {}", names.error());
        return names.error();
    }
    std::vector<std::shared_ptr<SCReader>> readers;
    for (auto& n : *names) readers.push_back(std::make_shared<SCReader>(_Private{}, n));
    {
        std::lock_guard lk(g_pnp_mutex);
        pcsc::Code rc = with_context(
            [&](pcsc::Context ctx) { return pcsc::backend().get_status_change(ctx, 0, std::span(&g_pnp, 1)); });
        if (rc == pcsc::S_SUCCESS || rc == pcsc::E_TIMEOUT)
            g_pnp.current_state = g_pnp.event_state;
        else
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error when calling SCardGetStatusChange: {}", scard_error(rc));
    }
    if (log::logging_enabled())
        log::record_return_value(std::source_location::current(), fmt::format("Ret(v=[{}])", join(*names, ", ")));
    return readers;
}

Ret<bool> SCReader::readers_changed() {
    OG_FUNC(log::MIDDLEWARE);
    std::lock_guard lk(g_pnp_mutex);
    if (g_pnp.current_state == 0) return true;
    if (auto r = ensure_scard_ctx(); !r) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed ensuring context: {}", r.error());
        return true;
    }
    pcsc::Code rc = with_context(
        [&](pcsc::Context ctx) { return pcsc::backend().get_status_change(ctx, 0, std::span(&g_pnp, 1)); });
    if (rc != pcsc::S_SUCCESS && rc != pcsc::E_TIMEOUT) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error when calling SCardGetStatusChange: {}, state={}", scard_error(rc),
               scard_state_text(g_pnp));
        // The readers could not be looked at: the list is to be taken again, not trusted.
        return true;
    }
    bool changed = event_count_changed(g_pnp);
    g_pnp.current_state = g_pnp.event_state;
    return changed;
}

Ret<bool> SCReader::content_changed() {
    OG_FUNC(log::MIDDLEWARE);
    bool changed = false;
    {
        std::lock_guard lk(m_state_mutex);
        pcsc::Code rc = with_context(
            [&](pcsc::Context ctx) { return pcsc::backend().get_status_change(ctx, 0, std::span(&m_state, 1)); });
        // A service that was stopped or restarted meanwhile powered the card off: the card
        // counts as changed, once for every loss, whichever thread found out about it.
        const uint64_t losses = g_service_losses.load();
        const bool lost = std::exchange(m_losses_reported, losses) != losses;
        if (!t_ctx.valid && !lost) return og::Error(Error::Code::COMMUNICATION_ERROR, pcsc::error_text(rc));
        if (rc != pcsc::S_SUCCESS && rc != pcsc::E_TIMEOUT)
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error when calling SCardGetStatusChange: {}, state={}",
                   scard_error(rc), scard_state_text(m_state));
        changed = lost || event_count_changed(m_state);
        m_state.current_state = m_state.event_state;
    }
    if (changed) (void)force_reconnect();
    return changed;
}

void SCReader::_detect_contactless() {
    OG_FUNC(log::MIDDLEWARE);
    m_probe_pending = false;
    if (m_contactless != Probe::UNKNOWN) return;
    auto r = transmit(APDU(0xFF, 0xCA, 0x00, 0x00, 256));
    if (r) m_contactless = r->second.ok() ? Probe::CONTACTLESS : Probe::CONTACT;
}

Ret<bool> SCReader::contactless() {
    OG_FUNC(log::MIDDLEWARE);
    if (m_contactless == Probe::UNKNOWN) _detect_contactless();
    const Probe found = m_contactless;
    if (found != Probe::UNKNOWN) return found == Probe::CONTACTLESS;
    return og::Error(Error::Code::NOT_AVAILABLE, "");
}

// ---------------------------------------------------------------------------------------
// Fork

void SCReader::after_fork_in_child() {
    t_ctx.forget();
    // A thread of the parent may have held the lock when it forked; the reader list is
    // looked at afresh.
    new (&g_pnp_mutex) std::mutex;
    g_pnp = pcsc::ReaderState{std::string(pcsc::PNP_NOTIFICATION), 0, 0, {}};
    pcsc::backend().after_fork_in_child();
}

} // namespace og
