// Operating-system error texts in one form: "op path: reason", the reason in
// lower case as the system describes it ("open ./x.json: no such file or directory").
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "core/Result.h"

namespace core {

// The system's description of an errno value, first letter in lower case.
std::string ErrnoText(int err);

// "op path: reason" with the errno kept as the cause.
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace core
