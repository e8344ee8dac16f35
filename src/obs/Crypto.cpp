#include "obs/Crypto.h"

#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstddef>

#if defined(BRIMLET_CRYPTO_AT_RUN_TIME)
#include <dlfcn.h>
#endif

namespace obs {

namespace {

// The entry points used, typed from the declarations in OpenSSL's headers.
struct CryptoApi {
    decltype(&SHA256) sha256 = nullptr;
    decltype(&EVP_EncodeBlock) encodeBlock = nullptr;
};

#if defined(BRIMLET_CRYPTO_AT_RUN_TIME)

#define BRIMLET_STR2(x) #x
#define BRIMLET_STR(x) BRIMLET_STR2(x)
// The soname of the libcrypto whose headers the program was built with.
constexpr const char* kLibcryptoFile = "libcrypto.so." BRIMLET_STR(OPENSSL_SHLIB_VERSION);

struct Loaded {
    CryptoApi api;
    std::string error;  // empty when loaded
};

const Loaded& Load() {
    // Never destroyed: another thread may still hash while the process exits.
    static const Loaded* loaded = [] {
        auto* l = new Loaded;
        dlerror();  // clear any earlier text
        // Never closed: the entry points are used for the life of the process.
        void* lib = dlopen(kLibcryptoFile, RTLD_NOW | RTLD_LOCAL);
        const char* e = nullptr;
        if (!lib) {
            e = dlerror();
            l->error = e ? e : std::string(kLibcryptoFile) + ": cannot open";
            return l;
        }
        l->api.sha256 = reinterpret_cast<decltype(&SHA256)>(dlsym(lib, "SHA256"));
        l->api.encodeBlock = reinterpret_cast<decltype(&EVP_EncodeBlock)>(dlsym(lib, "EVP_EncodeBlock"));
        if (!l->api.sha256 || !l->api.encodeBlock) {
            e = dlerror();
            l->error = e ? e : std::string(kLibcryptoFile) + ": a libcrypto function is missing";
        }
        return l;
    }();
    return *loaded;
}

core::Result<const CryptoApi*> Api() {
    const Loaded& l = Load();
    if (!l.error.empty()) return core::Error("libcrypto could not be loaded: " + l.error);
    return &l.api;
}

#else

core::Result<const CryptoApi*> Api() {
    static const CryptoApi api{&SHA256, &EVP_EncodeBlock};
    return &api;
}

#endif

}  // namespace

core::Status LoadCrypto() {
    auto api = Api();
    if (!api) return api.error();
    return core::Ok();
}

core::Result<std::string> Sha256Base64(std::string_view s) {
    auto api = Api();
    if (!api) return api.error();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    (*api)->sha256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
    std::string out(4 * ((sizeof digest + 2) / 3), '\0');
    int len = (*api)->encodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(sizeof digest));
    out.resize(static_cast<std::size_t>(std::max(len, 0)));
    return out;
}

}  // namespace obs
