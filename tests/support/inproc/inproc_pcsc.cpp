#include "support/inproc/inproc_pcsc.h"

#include <algorithm>

#include "tools/cardsim/card.hpp"

namespace og::platform::pcsc::inproc {

struct InprocBackend::Reader {
    uint64_t id = 0;
    std::string name;
    std::shared_ptr<cardsim::Card> card;
    uint16_t events = 1;    // card inserted or removed
    uint64_t epoch = 0;     // one per inserted card
    uint64_t reset_gen = 0; // one per reset by another party
    Handle lock_holder = 0; // handle that holds the PC/SC transaction
    int lock_count = 0;
    uint32_t transmit_count = 0;
};

struct InprocBackend::Conn {
    Context ctx = 0;
    uint64_t reader_id = 0;
    uint64_t epoch = 0;
    uint64_t reset_gen = 0;
};

namespace {
uint16_t bump(uint16_t v) { return ++v == 0 ? 1 : v; }
} // namespace

InprocBackend::InprocBackend() = default;
InprocBackend::~InprocBackend() = default;

Code InprocBackend::enter(Op op) {
    count_call();
    ++calls_[op];
    auto it = failures_.find(op);
    if (it == failures_.end() || it->second.second <= 0) return S_SUCCESS;
    --it->second.second;
    return it->second.first;
}

InprocBackend::Reader* InprocBackend::find_reader(const std::string& name) {
    for (auto& r : readers_)
        if (r->name == name) return r.get();
    return nullptr;
}

void InprocBackend::add_reader(const std::string& name) {
    std::lock_guard lk(mu_);
    if (find_reader(name)) return;
    auto r = std::make_unique<Reader>();
    r->id = ++next_id_;
    r->name = name;
    readers_.push_back(std::move(r));
    list_events_ = bump(list_events_);
}

void InprocBackend::remove_reader(const std::string& name) {
    std::lock_guard lk(mu_);
    std::erase_if(readers_, [&](const auto& r) { return r->name == name; });
    list_events_ = bump(list_events_);
    cv_.notify_all();
}

void InprocBackend::insert_card(const std::string& reader, std::shared_ptr<cardsim::Card> card) {
    std::lock_guard lk(mu_);
    Reader* r = find_reader(reader);
    if (!r) return;
    r->card = std::move(card);
    r->card->record_event("inserted");
    r->card->power_on();
    ++r->epoch;
    r->events = bump(r->events);
    r->lock_holder = 0;
    r->lock_count = 0;
    cv_.notify_all();
}

void InprocBackend::remove_card(const std::string& reader) {
    std::lock_guard lk(mu_);
    Reader* r = find_reader(reader);
    if (!r || !r->card) return;
    r->card->power_off();
    r->card->record_event("removed");
    r->card.reset();
    ++r->epoch;
    r->events = bump(r->events);
    r->lock_holder = 0;
    r->lock_count = 0;
    cv_.notify_all();
}

void InprocBackend::reset_card(const std::string& reader) {
    std::lock_guard lk(mu_);
    Reader* r = find_reader(reader);
    if (!r || !r->card) return;
    r->card->reset();
    ++r->reset_gen;
    r->lock_holder = 0;
    r->lock_count = 0;
    cv_.notify_all();
}

void InprocBackend::invalidate_handles(const std::string& reader) {
    std::lock_guard lk(mu_);
    Reader* r = find_reader(reader);
    if (!r) return;
    std::erase_if(conns_, [&](const auto& kv) { return kv.second->reader_id == r->id; });
    r->lock_holder = 0;
    r->lock_count = 0;
    cv_.notify_all();
}

void InprocBackend::fail(Op op, Code rc, int times) {
    std::lock_guard lk(mu_);
    failures_[op] = {rc, times};
}

void InprocBackend::set_max_answer(size_t n) {
    std::lock_guard lk(mu_);
    max_answer_ = n;
}

uint64_t InprocBackend::calls(Op op) const {
    std::lock_guard lk(mu_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

size_t InprocBackend::last_recv_capacity() const {
    std::lock_guard lk(mu_);
    return last_recv_capacity_;
}

std::shared_ptr<cardsim::Card> InprocBackend::card(const std::string& reader) const {
    std::lock_guard lk(mu_);
    for (auto& r : readers_)
        if (r->name == reader) return r->card;
    return nullptr;
}

Code InprocBackend::check(Handle handle, Conn*& conn, Reader*& reader, bool card_needed) {
    auto it = conns_.find(handle);
    if (it == conns_.end()) return E_INVALID_HANDLE;
    conn = it->second.get();
    reader = nullptr;
    for (auto& r : readers_)
        if (r->id == conn->reader_id) reader = r.get();
    if (!reader) return E_READER_UNAVAILABLE;
    if (!card_needed) return S_SUCCESS;
    if (conn->epoch != reader->epoch || !reader->card) return W_REMOVED_CARD;
    if (conn->reset_gen != reader->reset_gen) return W_RESET_CARD;
    return S_SUCCESS;
}

void InprocBackend::release_lock(Reader& r, Handle handle) {
    if (r.lock_holder != handle) return;
    r.lock_holder = 0;
    r.lock_count = 0;
    cv_.notify_all();
}

Code InprocBackend::establish_context(Context& ctx) {
    std::lock_guard lk(mu_);
    if (Code rc = enter(Op::ESTABLISH_CONTEXT)) return rc;
    ctx = ++next_id_;
    contexts_[ctx] = true;
    return S_SUCCESS;
}

Code InprocBackend::release_context(Context ctx) {
    std::lock_guard lk(mu_);
    if (Code rc = enter(Op::RELEASE_CONTEXT)) return rc;
    if (!contexts_.erase(ctx)) return E_INVALID_HANDLE;
    // Releasing a context closes its card handles, as the service does.
    for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->second->ctx == ctx) {
            for (auto& r : readers_)
                if (r->id == it->second->reader_id) release_lock(*r, it->first);
            it = conns_.erase(it);
        } else {
            ++it;
        }
    }
    return S_SUCCESS;
}

Code InprocBackend::list_readers(Context ctx, std::vector<std::string>& names) {
    std::lock_guard lk(mu_);
    names.clear();
    if (Code rc = enter(Op::LIST_READERS)) return rc;
    if (!contexts_.contains(ctx)) return E_INVALID_HANDLE;
    if (readers_.empty()) return E_NO_READERS_AVAILABLE;
    for (auto& r : readers_) names.push_back(r->name);
    return S_SUCCESS;
}

// Timeouts are not waited for: every caller asks with 0.
Code InprocBackend::get_status_change(Context ctx, uint32_t, std::span<ReaderState> states) {
    std::lock_guard lk(mu_);
    if (Code rc = enter(Op::GET_STATUS_CHANGE)) return rc;
    if (!contexts_.contains(ctx)) return E_INVALID_HANDLE;
    bool any = false;
    for (auto& st : states) {
        uint32_t ev = 0;
        st.atr.clear();
        if (st.reader == PNP_NOTIFICATION) {
            ev = uint32_t(list_events_) << 16;
        } else if (Reader* r = find_reader(st.reader)) {
            ev = uint32_t(r->events) << 16 | (r->card ? STATE_PRESENT : STATE_EMPTY);
            if (r->card) {
                st.atr = r->card->atr();
                for (auto& [h, c] : conns_)
                    if (c->reader_id == r->id) ev |= STATE_INUSE;
            }
        } else {
            st.event_state = STATE_UNKNOWN | STATE_CHANGED;
            any = true;
            continue;
        }
        constexpr uint32_t watched = 0xFFFF0000u | STATE_PRESENT | STATE_EMPTY;
        bool changed = (ev & watched) != (st.current_state & watched);
        st.event_state = ev | (changed ? STATE_CHANGED : 0u);
        any |= changed;
    }
    return any ? S_SUCCESS : E_TIMEOUT;
}

Code InprocBackend::connect(Context ctx, const std::string& reader, uint32_t share, uint32_t protocols,
                            Handle& handle, uint32_t& active_protocol) {
    std::lock_guard lk(mu_);
    if (Code rc = enter(Op::CONNECT)) return rc;
    if (!contexts_.contains(ctx)) return E_INVALID_HANDLE;
    if (share != SHARE_SHARED || !(protocols & (PROTOCOL_T0 | PROTOCOL_T1))) return E_INVALID_PARAMETER;
    Reader* r = find_reader(reader);
    if (!r) return E_UNKNOWN_READER;
    if (!r->card) return E_NO_SMARTCARD;
    auto c = std::make_unique<Conn>();
    c->ctx = ctx;
    c->reader_id = r->id;
    c->epoch = r->epoch;
    c->reset_gen = r->reset_gen;
    handle = ++next_id_;
    conns_[handle] = std::move(c);
    active_protocol = PROTOCOL_T1;
    return S_SUCCESS;
}

Code InprocBackend::reconnect(Handle handle, uint32_t, uint32_t, uint32_t, uint32_t& active_protocol) {
    std::lock_guard lk(mu_);
    if (Code rc = enter(Op::RECONNECT)) return rc;
    Conn* c = nullptr;
    Reader* r = nullptr;
    if (Code rc = check(handle, c, r, false)) return rc;
    if (!r->card) return E_NO_SMARTCARD;
    c->epoch = r->epoch;
    c->reset_gen = r->reset_gen;
    active_protocol = PROTOCOL_T1;
    return S_SUCCESS;
}

Code InprocBackend::disconnect(Handle handle, uint32_t) {
    std::lock_guard lk(mu_);
    if (Code rc = enter(Op::DISCONNECT)) return rc;
    auto it = conns_.find(handle);
    if (it == conns_.end()) return E_INVALID_HANDLE;
    for (auto& r : readers_)
        if (r->id == it->second->reader_id) release_lock(*r, handle);
    conns_.erase(it);
    return S_SUCCESS;
}

Code InprocBackend::begin_transaction(Handle handle) {
    std::unique_lock lk(mu_);
    if (Code rc = enter(Op::BEGIN_TRANSACTION)) return rc;
    for (;;) {
        Conn* c = nullptr;
        Reader* r = nullptr;
        if (Code rc = check(handle, c, r, true)) return rc;
        if (r->lock_holder == 0 || r->lock_holder == handle) {
            r->lock_holder = handle;
            ++r->lock_count;
            ++r->transmit_count;
            return S_SUCCESS;
        }
        // Another handle holds the card: wait, as the service does.
        cv_.wait(lk);
    }
}

Code InprocBackend::end_transaction(Handle handle, uint32_t) {
    std::lock_guard lk(mu_);
    if (Code rc = enter(Op::END_TRANSACTION)) return rc;
    Conn* c = nullptr;
    Reader* r = nullptr;
    if (Code rc = check(handle, c, r, false)) return rc;
    if (r->lock_holder != handle) return E_NOT_TRANSACTED;
    if (--r->lock_count <= 0) release_lock(*r, handle);
    return S_SUCCESS;
}

Code InprocBackend::transmit(Handle handle, uint32_t, std::span<const uint8_t> command, std::span<uint8_t> recv,
                             size_t& recv_len) {
    std::unique_lock lk(mu_);
    if (Code rc = enter(Op::TRANSMIT)) return rc;
    last_recv_capacity_ = recv.size();
    for (;;) {
        Conn* c = nullptr;
        Reader* r = nullptr;
        if (Code rc = check(handle, c, r, true)) return rc;
        if (r->lock_holder != 0 && r->lock_holder != handle) {
            cv_.wait(lk);
            continue;
        }
        ++r->transmit_count;
        cardsim::Bytes answer = r->card->transmit(command);
        if (answer.empty()) {
            // The card dropped the connection: it is gone from the reader.
            r->card->record_event("removed");
            r->card.reset();
            ++r->epoch;
            r->events = bump(r->events);
            release_lock(*r, r->lock_holder);
            return W_REMOVED_CARD;
        }
        if (answer.size() > recv.size() || answer.size() > max_answer_) {
            recv_len = answer.size();
            return E_INSUFFICIENT_BUFFER;
        }
        std::copy(answer.begin(), answer.end(), recv.begin());
        recv_len = answer.size();
        return S_SUCCESS;
    }
}

Code InprocBackend::status(Handle handle) {
    std::lock_guard lk(mu_);
    if (Code rc = enter(Op::STATUS)) return rc;
    Conn* c = nullptr;
    Reader* r = nullptr;
    return check(handle, c, r, false);
}

Code InprocBackend::get_atr(Handle handle, std::vector<uint8_t>& atr) {
    std::lock_guard lk(mu_);
    if (Code rc = enter(Op::GET_ATR)) return rc;
    Conn* c = nullptr;
    Reader* r = nullptr;
    if (Code rc = check(handle, c, r, true)) return rc;
    atr = r->card->atr();
    return S_SUCCESS;
}

Code InprocBackend::get_transmit_count(Handle handle, uint32_t& count) {
    std::lock_guard lk(mu_);
    if (Code rc = enter(Op::GET_TRANSMIT_COUNT)) return rc;
    Conn* c = nullptr;
    Reader* r = nullptr;
    if (Code rc = check(handle, c, r, false)) return rc;
    count = r->transmit_count;
    return S_SUCCESS;
}

} // namespace og::platform::pcsc::inproc
