// The mailbox syntax of Internet messages, as the account calls check e-mail
// addresses.
#pragma once

#include <string>
#include <string_view>

namespace account {

// Mailbox syntax: true when `text` is exactly one mailbox (a bare address, or
// a display name with the address in angle brackets); `domain` receives the
// address's part after its last "@".
bool ParseMailbox(std::string_view text, std::string* domain);

}  // namespace account
