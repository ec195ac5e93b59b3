/*
 * Each logged call runs through the per-thread frame stack. The scope's constructor writes the
 * entry line and pushes a frame; record_return_value and record_exception_text fill the top frame
 * while the call runs; the destructor writes the exit line from that frame and pops it. Every line
 * goes through write_log_line, which lays out the pipe-separated fields and hands the text to
 * write_to_logger with the spdlog level. Each step checks logging_enabled first.
 */
#include "common/logging.h"

#include <cstring>
#include <deque>

#include <spdlog/spdlog.h>

#include "common/log_sink.h"
#include "common/uuid.h"

namespace og::log {

namespace {

// One open call. location starts at the entry site and is replaced by the site that recorded the
// return or exception, so the exit line points at that statement.
struct FunctionLogFrame {
    std::source_location location;
    std::string return_text;
    std::string exception_text;
};

// Set when the thread's frame stack is destroyed at thread end. Trivially destructible,
// so it stays readable by scopes that still run during the thread's clean-up.
thread_local bool t_frames_destroyed = false;

struct FrameStack {
    std::deque<FunctionLogFrame> frames;
    ~FrameStack() { t_frames_destroyed = true; }
};
thread_local FrameStack t_stack;

// Null once the thread's stack is gone; every caller then skips its step instead of touching a
// destroyed deque.
std::deque<FunctionLogFrame>* frames() { return t_frames_destroyed ? nullptr : &t_stack.frames; }

// Never destroyed: lines may be written while static objects are destroyed.
const std::string& user_identifier() {
    static const std::string& id = *new std::string(uuid_from_name(log_user_name()));
    return id;
}

constexpr std::string_view EXIT_WITHOUT_ENTRY =
    "Logging error: L_FUNC_EXIT without a corresponding L_FUNC_ENTRY (empty stack)";

} // namespace

std::string_view enum_name(Level level) {
    switch (level) {
    case Level::L_APDU:
        return "Level::L_APDU";
    case Level::L_TRACE:
        return "Level::L_TRACE";
    case Level::L_FUNC_EXIT:
        return "Level::L_FUNC_EXIT";
    case Level::L_FUNC_ENTRY:
        return "Level::L_FUNC_ENTRY";
    case Level::L_DEBUG:
        return "Level::L_DEBUG";
    case Level::L_INFO:
        return "Level::L_INFO";
    case Level::L_ERROR:
        return "Level::L_ERROR";
    }
    return {};
}

// The four lowest levels all map to trace, so spdlog filters them together; the line's own level
// text still tells them apart.
int to_spdlog_level(Level level) {
    switch (level) {
    case Level::L_APDU:
    case Level::L_TRACE:
    case Level::L_FUNC_EXIT:
    case Level::L_FUNC_ENTRY:
        return spdlog::level::trace;
    case Level::L_DEBUG:
        return spdlog::level::debug;
    case Level::L_INFO:
        return spdlog::level::info;
    case Level::L_ERROR:
        return spdlog::level::err;
    }
    return spdlog::level::err;
}

// Cuts a signature down to its qualified name without the first namespace. For "og::Ret<int>
// og::p11::P11Slot::login(int)", dropping the argument list leaves "og::Ret<int>
// og::p11::P11Slot::login". The text after the last space drops the return type, and the part
// after the first "::" is "p11::P11Slot::login".
std::string short_function_name(std::string_view sig) {
    // Without this, the search below would find a leading '(' at position 0 and cut the name to
    // nothing.
    if (sig.starts_with('(')) sig.remove_prefix(1);
    if (auto p = sig.find('('); p != std::string_view::npos) sig = sig.substr(0, p);
    if (auto p = sig.rfind(' '); p != std::string_view::npos) sig = sig.substr(p + 1);
    if (sig.size() >= 2)
        if (auto p = sig.find("::"); p != std::string_view::npos) sig = sig.substr(p + 2);
    return std::string(sig);
}

// Splits at commas outside brackets and quotes and trims each piece: "a, f(x, y), \"p,q\"" gives
// a, f(x, y) and "p,q". Inside quotes a backslash keeps the next character, so an escaped quote
// does not end the quoted text.
std::vector<std::string> impl::split_arg_names(std::string_view names) {
    std::vector<std::string> out;
    int depth = 0;
    char quote = 0;
    std::string cur;
    auto push = [&] {
        size_t b = cur.find_first_not_of(" \t\n");
        size_t e = cur.find_last_not_of(" \t\n");
        out.push_back(b == std::string::npos ? std::string() : cur.substr(b, e - b + 1));
        cur.clear();
    };
    for (size_t i = 0; i < names.size(); ++i) {
        char c = names[i];
        if (quote) {
            cur += c;
            if (c == '\\' && i + 1 < names.size()) cur += names[++i];
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        else if (c == ',' && depth == 0) {
            push();
            continue;
        }
        cur += c;
    }
    // An empty list gives no names, but a trailing comma adds one last empty name: "a," gives a
    // and an empty piece.
    if (!cur.empty() || !out.empty()) push();
    return out;
}

void record_return_value(const std::source_location& loc, std::string text) {
    if (!logging_enabled()) return;
    auto* st = frames();
    if (!st || st->empty()) return;
    auto& top = st->back();
    // Only a frame opened by the same function takes the text, so a Ret built in a function
    // without its own scope leaves its caller's return text alone.
    if (std::strcmp(top.location.function_name(), loc.function_name()) != 0) return;
    top.location = loc;
    top.return_text = std::move(text);
}

void record_exception_text(const std::source_location& loc, std::string text) {
    if (!logging_enabled()) return;
    auto* st = frames();
    if (!st || st->empty()) return;
    auto& top = st->back();
    // Unlike the return text, the exception text goes to the top frame whatever function recorded
    // it.
    top.location = loc;
    top.exception_text = std::move(text);
}

void dispatch_log_record(const LogRecord& record) {
    if (!logging_enabled()) return;
    write_log_line(record);
}

void write_log_line(const LogRecord& record) {
    if (!logging_enabled()) return;
    try {
        const auto& loc = record.location;
        std::string line = fmt::format("|{}|PID={}|TID=[{}]|USR={}|{}|{}:{},{}|{} {}\n", record.component,
                                       log_process_id(), log_thread_id(),
                                       user_identifier(), record.level, relative_source_path(loc.file_name()),
                                       loc.line(), loc.column(), short_function_name(loc.function_name()),
                                       record.message);
        write_to_logger(to_spdlog_level(record.level), line);
    } catch (...) {
        // A line that cannot be written never disturbs the logged function.
    }
}

// Reconfigures first, throttled, so changed settings take effect at the next logged call. A frame
// is pushed only while logging is on and the thread's stack exists, and only after the entry line
// is written.
FunctionLogScope::FunctionLogScope(bool mask_result, const std::source_location& location,
                                   std::string_view component, std::string args)
    : component_(component), mask_result_(mask_result) {
    try {
        reconfigure_logging(true, false);
        if (!logging_enabled()) return;
        auto* st = frames();
        if (!st) return;
        write_log_line(LogRecord{Level::L_FUNC_ENTRY, location, component_, std::move(args)});
        st->push_back(FunctionLogFrame{location, {}, {}});
    } catch (...) {
        // Out of memory while logging: the call goes on without its lines.
    }
}

FunctionLogScope::~FunctionLogScope() {
    try {
        if (!logging_enabled()) return;
        auto* st = frames();
        if (!st) return;
        // An empty stack holds no entry frame to close, so an error line takes the place of the
        // exit line.
        if (st->empty()) {
            write_log_line(LogRecord{Level::L_ERROR, std::source_location(), component_, std::string(EXIT_WITHOUT_ENTRY)});
            return;
        }
        const auto& top = st->back();
        std::string message;
        // A recorded exception wins over a recorded return text; with masking on, neither text
        // reaches the line.
        if (!top.exception_text.empty())
            message = "Throwing: " + (mask_result_ ? std::string(impl::masked) : top.exception_text);
        else
            message = "Returning: " + (mask_result_ ? std::string(impl::masked) : top.return_text);
        write_log_line(LogRecord{Level::L_FUNC_EXIT, top.location, component_, std::move(message)});
        st->pop_back();
    } catch (...) {
    }
}

} // namespace og::log
