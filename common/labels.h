#pragma once
// User-facing labels of the PIV-style card objects, shown in PIN and confirmation
// prompts in place of their internal names ("Object::APPLICATION_PIN" -> "User PIN").

#include <map>
#include <string>

namespace og {

// Internal name -> label; filled once at load, read-only afterwards.
extern const std::map<std::string, std::string> OBJECT_LABELS;

// The label of an internal name, or the name itself when it has none (exact, case-sensitive match).
std::string object_label(const std::string& name);

} // namespace og
