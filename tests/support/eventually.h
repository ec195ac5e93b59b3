#pragma once
// Waiting for something another process or thread brings about.

#include <chrono>
#include <functional>

namespace og::test {

// Polls the condition every 50 ms until it holds or the limit has passed; then its last answer.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace og::test
