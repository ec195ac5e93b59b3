#pragma once
// Who and what is running: user, process and thread ids, the executable's path,
// and %NAME% expansion of configured paths.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/ret.h"

namespace og::platform {

// Name of the effective user (getpwuid_r); the empty text when the system knows none.
std::string get_user_name();
uint32_t get_current_process_id();
// Kernel thread id (gettid).
uint64_t get_current_thread_id();

// Full path of a process's executable (/proc/<pid>/exe); NOT_AVAILABLE with
// "Error getting current process name: {}" when it cannot be read.
Ret<std::string> get_process_path(uint32_t pid);
// File name of the executable, extension included.
Ret<std::string> get_process_name(uint32_t pid);
Ret<std::string> get_current_process_name();

// Replaces every path component of the form %NAME% that is followed by a separator
// ('\' or '/') by the value of the environment variable NAME (nothing when unset).
// Single pass; the text after the last separator is never expanded.
std::string path_expand_env(std::string_view input);

} // namespace og::platform
