#pragma once
// Helpers for the module's JSON documents.

#include <optional>

#include <nlohmann/json.hpp>

namespace og {

// The value's JSON form, or null when there is none.
template <typename T>
nlohmann::json optional_json(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

} // namespace og
