#include "net/CurlLibrary.h"

#include <dlfcn.h>

#include <utility>

#include "net/HttpClient.h"

namespace net {

namespace {

std::string DlError(std::string_view fallback) {
    const char* e = dlerror();
    return e ? std::string(e) : std::string(fallback);
}

// Looks up `name` in `lib` into `out`; false (with dlerror set) if absent.
template <class Fn>
bool Resolve(void* lib, const char* name, Fn& out) {
    void* sym = dlsym(lib, name);
    if (!sym) return false;
    out = reinterpret_cast<Fn>(sym);
    return true;
}

bool ResolveAll(void* lib, CurlApi& a) {
    return Resolve(lib, "curl_global_init", a.globalInit) &&
           Resolve(lib, "curl_easy_init", a.easyInit) && Resolve(lib, "curl_easy_cleanup", a.easyCleanup) &&
           Resolve(lib, "curl_easy_reset", a.easyReset) && Resolve(lib, "curl_easy_setopt", a.easySetopt) &&
           Resolve(lib, "curl_easy_getinfo", a.easyGetinfo) &&
           Resolve(lib, "curl_easy_strerror", a.easyStrerror) && Resolve(lib, "curl_multi_init", a.multiInit) &&
           Resolve(lib, "curl_multi_cleanup", a.multiCleanup) &&
           Resolve(lib, "curl_multi_add_handle", a.multiAddHandle) &&
           Resolve(lib, "curl_multi_remove_handle", a.multiRemoveHandle) &&
           Resolve(lib, "curl_multi_perform", a.multiPerform) &&
           Resolve(lib, "curl_multi_info_read", a.multiInfoRead) && Resolve(lib, "curl_multi_poll", a.multiPoll) &&
           Resolve(lib, "curl_multi_wakeup", a.multiWakeup) && Resolve(lib, "curl_share_init", a.shareInit) &&
           Resolve(lib, "curl_share_setopt", a.shareSetopt) && Resolve(lib, "curl_share_cleanup", a.shareCleanup) &&
           Resolve(lib, "curl_slist_append", a.slistAppend) &&
           Resolve(lib, "curl_slist_free_all", a.slistFreeAll) && Resolve(lib, "curl_url", a.url) &&
           Resolve(lib, "curl_url_set", a.urlSet) && Resolve(lib, "curl_url_get", a.urlGet) &&
           Resolve(lib, "curl_url_cleanup", a.urlCleanup) && Resolve(lib, "curl_free", a.free);
}

}  // namespace

CurlLibrary::CurlLibrary(std::string file) : file_(std::move(file)) {}

core::Result<const CurlApi*> CurlLibrary::Get() {
    std::call_once(once_, [this] { load(); });
    if (!error_.empty()) return core::Error{"libcurl could not be loaded: " + error_};
    return &api_;
}

void CurlLibrary::load() {
    dlerror();  // clear any earlier text
    void* lib = dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        error_ = DlError(file_ + ": cannot open");
        return;
    }
    CurlApi api;
    if (!ResolveAll(lib, api)) {
        error_ = DlError(file_ + ": a libcurl function is missing");
        dlclose(lib);
        return;
    }
    // This runs after other threads have started. libcurl 7.84 and later
    // (CURL_VERSION_THREADSAFE in curl_version_info) make curl_global_init
    // safe for that; with an older one it is the call_once around this
    // function that keeps it to one call before any handle exists, and
    // nothing else in the program uses libcurl.
    if (CURLcode rc = api.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        error_ = std::string("curl_global_init: ") + api.easyStrerror(rc);
        return;  // the library stays loaded: a failed init may have left state behind
    }
    api_ = api;
}

std::shared_ptr<CurlLibrary> CurlLibrary::Default() {
    // Never destroyed: clients on other threads may still use it while the
    // process exits.
    static auto* lib = new std::shared_ptr<CurlLibrary>(std::make_shared<CurlLibrary>(kLibcurlFile));
    return *lib;
}

}  // namespace net
