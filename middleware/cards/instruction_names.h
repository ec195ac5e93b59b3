#pragma once
// The log names of a card applet's instruction bytes ("ACA_INSTRUCTIONS::GET_ACR"), kept
// as one table per applet kind.

#include <array>
#include <cstdint>
#include <string_view>

namespace og {

struct InstructionName {
    uint8_t ins;
    std::string_view name;
};

// The name of an instruction byte; empty for a byte outside the table.
template <size_t N>
constexpr std::string_view instruction_name(const std::array<InstructionName, N>& table, uint8_t ins) {
    for (const auto& e : table)
        if (e.ins == ins) return e.name;
    return "";
}

} // namespace og
