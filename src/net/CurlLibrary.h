// libcurl loaded at run time, on first use, instead of linked: the program
// starts without the thirty-odd libraries libcurl pulls in (TLS, Kerberos,
// LDAP, SSH, ...) and without curl_global_init, and pays for them only when
// the first outbound request is made. Used by the HTTP client only; include
// from src/net .cpp files (it brings in <curl/curl.h> for types and
// constants; no libcurl function is called directly).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/Result.h"

namespace net {

// The libcurl the client loads. On macOS the system's, by its full path: a
// bare name is also looked for in /usr/local/lib, where Homebrew's may stand,
// and the app bundle must not depend on Homebrew.
#if defined(__APPLE__)
inline constexpr const char* kLibcurlFile = "/usr/lib/libcurl.4.dylib";
#else
inline constexpr const char* kLibcurlFile = "libcurl.so.4";
#endif

// The libcurl entry points the client uses, resolved from the loaded library.
// The types are taken from the declarations in <curl/curl.h>.
struct CurlApi {
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_easy_reset) easyReset = nullptr;
    decltype(&curl_easy_setopt) easySetopt = nullptr;
    decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&curl_easy_strerror) easyStrerror = nullptr;
    decltype(&curl_multi_init) multiInit = nullptr;
    decltype(&curl_multi_cleanup) multiCleanup = nullptr;
    decltype(&curl_multi_add_handle) multiAddHandle = nullptr;
    decltype(&curl_multi_remove_handle) multiRemoveHandle = nullptr;
    decltype(&curl_multi_perform) multiPerform = nullptr;
    decltype(&curl_multi_info_read) multiInfoRead = nullptr;
    decltype(&curl_multi_poll) multiPoll = nullptr;
    decltype(&curl_multi_wakeup) multiWakeup = nullptr;
    decltype(&curl_share_init) shareInit = nullptr;
    decltype(&curl_share_setopt) shareSetopt = nullptr;
    decltype(&curl_share_cleanup) shareCleanup = nullptr;
    decltype(&curl_slist_append) slistAppend = nullptr;
    decltype(&curl_slist_free_all) slistFreeAll = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_set) urlSet = nullptr;
    decltype(&curl_url_get) urlGet = nullptr;
    decltype(&curl_url_cleanup) urlCleanup = nullptr;
    decltype(&curl_free) free = nullptr;
};

// One libcurl file, loaded (dlopen, symbol lookup, curl_global_init) the
// first time Get is called, exactly once however many threads ask at once.
// A loaded library stays loaded for the life of the process.
class CurlLibrary {
public:
    explicit CurlLibrary(std::string file);
    CurlLibrary(const CurlLibrary&) = delete;
    CurlLibrary& operator=(const CurlLibrary&) = delete;

    // The entry points, or "libcurl could not be loaded: <reason>"; every
    // call after the first gives the same answer.
    core::Result<const CurlApi*> Get();

    // The system's libcurl (kLibcurlFile), shared by every default client.
    static std::shared_ptr<CurlLibrary> Default();

private:
    void load();

    std::string file_;
    std::once_flag once_;
    CurlApi api_;
    std::string error_;  // empty when loaded
};

}  // namespace net
