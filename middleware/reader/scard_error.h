#pragma once
// The error of the PC/SC layer, as the reader hands it up.

#include <utility>

#include "common/error.h"

namespace og {

// An error of the PC/SC layer: the Error part plus the PC/SC return code (not printed).
struct SCardError : Error {
    long scard_code = 0;

    SCardError() = default;
    explicit SCardError(Code c) : Error(c) {}
    SCardError(Error e) : Error(std::move(e)) {}  // NOLINT: errors pass through
    SCardError(Code c, std::string msg, long rc = 0) : Error(c, std::move(msg)), scard_code(rc) {}
};

} // namespace og
