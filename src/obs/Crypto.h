// SHA-256 and Base64 for the obs-websocket login, from OpenSSL's libcrypto.
// On Linux the library is loaded the first time it is needed instead of
// linked: loading it binds several thousand symbols and runs its CPU-feature
// probe, about 0.6 ms of every start (more in a virtual machine), and only an
// OBS that asks for a password needs it. On macOS it stays linked (the app
// bundle carries a static libcrypto).
#pragma once

#include <string>
#include <string_view>

#include "core/Result.h"

namespace obs {

// Loads libcrypto once; every later call gives the first answer, "libcrypto
// could not be loaded: <reason>" on failure. It may wait for the loader, so
// call it from a thread that may block before an I/O thread needs the hash.
core::Status LoadCrypto();

// base64(sha256(s)); loads libcrypto first if that has not happened yet.
core::Result<std::string> Sha256Base64(std::string_view s);

}  // namespace obs
