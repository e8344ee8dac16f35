/*
 * Keeps the login, the tip rules and the product list for the account calls. Login data goes
 * through a timed cache as JSON under two keys, and GetAuthHeader builds its value from the token
 * record before falling back to the raw value. Rules and products are shared pointers to const
 * data: readers take them under the mutex, writers swap in a new object. GetProductInfo relies on
 * rules that an earlier GetTipRules, SetTipRules or UpdateTipRules put in memory.
 */
#include "account/QuorvelApp.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cwctype>
#include <locale.h>
#include <utility>
#include <wctype.h>

#include "account/DecimalInteger.h"
#include "account/TimeText.h"
#include "core/Json.h"
#include "core/Log.h"
#include "core/Saturating.h"

namespace account {

namespace {

// The two entries are independent: SetAuth can erase the record while the raw value stays
// available to GetAuthHeader.
constexpr const char* kCredsKey = "Creds";
constexpr const char* kCredsTokenKey = "CredsToken";

std::int64_t SecondsOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Decodes the first UTF-8 sequence of `s`; `len` receives its length (0 when
// it is not a valid sequence).
char32_t FirstCodePoint(std::string_view s, std::size_t& len) {
    // Zero length is the only sign of failure, since a returned 0 may also be a real NUL
    // character. It is therefore set to n only after every continuation byte has passed.
    len = 0;
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte
    // matches no case and yields 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || n > s.size()) return 0;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) >> 6) != 2) return 0;
        // Each continuation byte adds six bits: for 0xC3 0xA9, 3 shifted left by six, joined with
        // 0x29, gives 0xE9.
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    len = n;
    return cp;
}

// Inverse of FirstCodePoint: 0xC9 is written as 0xC3 0x89.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// `word` with its first character in its Unicode upper-case form.
std::string CapitalizeFirst(std::string_view word) {
    std::size_t len = 0;
    char32_t cp = FirstCodePoint(word, len);
    if (len == 0) return std::string(word);
    // Created once and kept for the life of the process. If the locale can't be made, non-ASCII
    // first characters stay as they are, while ASCII letters never need it.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    char32_t upper = cp;
    if (cp < 0x80) {
        if (cp >= 'a' && cp <= 'z') upper = cp - 'a' + 'A';
    } else if (utf8) {
        upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
    }
    std::string out;
    AppendUtf8(out, upper);
    // Skips the length of the original sequence, as the upper-case form may take a different
    // number of bytes. The rest keeps its case, so "bearer" becomes "Bearer".
    out.append(word.substr(len));
    return out;
}

core::Result<std::int64_t> ParseProductId(const std::string& text) {
    if (auto v = ParseDecimalInteger(text)) return *v;
    return core::Error{"productId \"" + text + "\" in the tip rules is not a decimal integer"};
}

}  // namespace

std::int64_t RemainingLifetime(const TokenData& credentials, std::chrono::system_clock::time_point now) {
    auto created = credentials.CreationTime ? ParseRfc3339(*credentials.CreationTime) : std::nullopt;
    auto start = created.value_or(now);
    // Taken in fractional seconds, so that no "expires_in" and no date of the
    // clock's range can overflow; the difference of the two clock readings
    // stays exact where it fits.
    using Ticks = std::chrono::system_clock::duration;
    const Ticks::rep a = start.time_since_epoch().count(), b = now.time_since_epoch().count();
    Ticks::rep diff = 0;
    const double ticks =
        __builtin_sub_overflow(a, b, &diff) ? static_cast<double>(a) - static_cast<double>(b) : static_cast<double>(diff);
    // Negative for a creation time in the past: created 600 seconds ago with ExpiresIn 3600 gives
    // -600 + 3600 = 3000 seconds left.
    const double since = ticks * Ticks::period::num / Ticks::period::den;
    return core::SaturatingRound(since + static_cast<double>(credentials.ExpiresIn));
}

// now_ is declared before credentialsCache_ in the class, so it is already constructed when the
// lambda copies it. Swapping the two members would break this.
QuorvelApp::QuorvelApp(std::shared_ptr<TipRulesStorage> storage, ReloadOverlay reloadOverlay,
                       std::shared_ptr<const Client> client, Now now)
    : storage_(std::move(storage)),
      reloadOverlay_(std::move(reloadOverlay)),
      client_(std::move(client)),
      now_(std::move(now)),
      credentialsCache_(kCredentialsCacheBytes, kCredentialsEntryLimit, [n = now_] { return SecondsOf(n()); }) {}

std::shared_ptr<QuorvelApp> NewQuorvelApp(std::shared_ptr<QuorvelApp::TipRulesStorage> storage,
                                          QuorvelApp::ReloadOverlay reloadOverlay,
                                          std::shared_ptr<const Client> client) {
    return std::make_shared<QuorvelApp>(std::move(storage), std::move(reloadOverlay), std::move(client));
}

core::Status QuorvelApp::SetAuth(const TokenData& credentials) {
    std::int64_t lifetime = RemainingLifetime(credentials, now_());
    // Must come before the sign test: with ExpiresIn 0, a record created ten seconds ago has a
    // computed lifetime of -10 and would be erased.
    if (credentials.ExpiresIn == 0) {
        lifetime = 0;  // the token never expires
    } else if (lifetime <= 0) {
        // Already run out: never served, and the earlier login gives way to it.
        credentialsCache_.Erase(kCredsKey);
        return core::Ok();
    }
    std::string encoded = core::json::Encode(credentials);
    if (auto st = credentialsCache_.Set(kCredsKey, std::move(encoded), lifetime); !st) {
        core::Logf("Error saving credentials to cache: %v", st.error());
        return st;
    }
    return core::Ok();
}

// Encoded as a JSON string, which GetToken decodes again. It gets the same lifetime of 0 that
// SetAuth gives a token without expiry.
core::Status QuorvelApp::SetAuthToken(const std::string& token) {
    std::string encoded = core::json::Encode(token);
    if (auto st = credentialsCache_.Set(kCredsTokenKey, std::move(encoded), 0); !st) {
        core::Logf("Error saving credentials to cache: %v", st.error());
        return st;
    }
    return core::Ok();
}

core::Result<TokenData> QuorvelApp::GetAuth() {
    auto raw = credentialsCache_.Get(kCredsKey);
    if (!raw) {
        core::Logf("Error getting credentials from cache: %v", raw.error());
        return std::move(raw).error();
    }
    auto rec = core::json::Decode<TokenData>(*raw);
    if (!rec) {
        core::Logf("Error decoding credentials: %v", rec.error());
        return std::move(rec).error();
    }
    return rec;
}

core::Result<std::string> QuorvelApp::GetToken() {
    auto raw = credentialsCache_.Get(kCredsTokenKey);
    if (!raw) {
        core::Logf("Error getting credentials from cache: %v", raw.error());
        return std::move(raw).error();
    }
    auto text = core::json::Decode<std::string>(*raw);
    if (!text) {
        core::Logf("Error decoding credentials: %v", text.error());
        return std::move(text).error();
    }
    return text;
}

core::Result<std::string> QuorvelApp::GetAuthHeader() {
    auto creds = GetAuth();
    core::Error why;
    if (creds && !creds->TokenType.empty()) return CapitalizeFirst(creds->TokenType) + " " + creds->AccessToken;
    // A record without a scheme word cannot form a header: use the fallback.
    why = creds ? core::Error{"cached token record has no token type"} : creds.error();
    core::Logln("Failed to get Quorvel credentials: ", why);
    auto token = GetToken();
    if (!token) {
        core::Logln("Failed to get token: ", token.error());
        return std::move(token).error();
    }
    // Returned without a scheme word in front, because SetAuthToken was given the complete header
    // value.
    return token;
}

// Tests presence only; neither entry is decoded.
bool QuorvelApp::HasLogin() {
    return credentialsCache_.Get(kCredsKey).has_value() || credentialsCache_.Get(kCredsTokenKey).has_value();
}

core::Status QuorvelApp::SetTipRules(const TipsRules& rules) {
    if (auto st = storage_->Save(rules); !st) return st;
    // The copy is made before locking, so the mutex covers just the pointer assignment.
    auto snapshot = std::make_shared<const TipsRules>(rules);
    {
        std::lock_guard lk(mu_);
        cache_ = snapshot;
    }
    // Runs after the lock is released: mu_ is not recursive, so a callback reading the rules
    // through this object would otherwise deadlock.
    if (reloadOverlay_) (void)reloadOverlay_();
    return core::Ok();
}

// Both lists are fetched before anything is changed, so a failed call leaves the current rules in
// force.
CallStatus QuorvelApp::UpdateTipRules(const std::string& authHeader) {
    auto products = client_->GetProductsList(authHeader);
    if (!products) return std::move(products).error();
    std::optional<std::int64_t> inUse;
    for (const auto& p : *products) {
        if (p.InUse) {
            inUse = p.ProductId;
            break;
        }
    }
    auto sets = client_->GetTipRules(authHeader);
    if (!sets) return std::move(sets).error();
    // The first set stands when no product is in use or no set names that product.
    const TipsRules* chosen = &sets->front();
    if (inUse) {
        // Rule sets hold the product id as text, so the number is converted once for the
        // comparison.
        const std::string id = std::to_string(*inUse);
        for (const auto& s : *sets) {
            if (s.ProductId == id) {
                chosen = &s;
                break;
            }
        }
    }
    // chosen points into the fetched list, which ends with this call, so the set is copied.
    auto snapshot = std::make_shared<const TipsRules>(*chosen);
    {
        std::lock_guard lk(mu_);
        cache_ = snapshot;
    }
    // The new set is already in force here. If saving fails, it stays so in memory, and the
    // overlay is not reloaded.
    if (auto st = storage_->Save(*snapshot); !st) return NewCompositeHTTPError(std::move(st).error());
    if (reloadOverlay_) (void)reloadOverlay_();
    return {};
}

core::Result<TipsRules> QuorvelApp::GetTipRules() {
    {
        std::lock_guard lk(mu_);
        if (cache_) return *cache_;
    }
    // Loaded without the lock, so file access doesn't hold up other readers. A failure caches
    // nothing, and the next call tries again.
    auto loaded = storage_->Load();
    if (!loaded) return std::move(loaded).error();
    auto snapshot = std::make_shared<const TipsRules>(std::move(*loaded));
    {
        std::lock_guard lk(mu_);
        cache_ = snapshot;
    }
    return *snapshot;
}

core::Result<Product> QuorvelApp::GetProductInfo(const std::string& authHeader) {
    std::shared_ptr<const TipsRules> rules;
    std::shared_ptr<const std::vector<Product>> products;
    {
        std::lock_guard lk(mu_);
        // Both pointers are taken under one lock; holding them keeps the objects alive even if
        // another thread replaces the rules meanwhile.
        rules = cache_;
        products = products_;
    }
    if (!rules) return core::Error{"tip rules still not loaded"};
    if (!products) {
        auto fetched = client_->GetProductsList(authHeader);
        if (!fetched) return fetched.error().OriginalError;
        auto list = std::make_shared<const std::vector<Product>>(std::move(*fetched));
        std::lock_guard lk(mu_);
        // Several callers may fetch at once; the first list stored is kept and the later ones use
        // it too.
        if (!products_) products_ = list;
        products = products_;
    }
    // Here the text id is parsed to a number, the reverse of UpdateTipRules, so an unreadable id
    // gives its own error rather than "not found".
    auto id = ParseProductId(rules->ProductId);
    if (!id) return std::move(id).error();
    for (const auto& p : *products) {
        if (p.ProductId == *id) return p;
    }
    return core::Error{"product with id spcified in tip rules not found in products list"};
}

}  // namespace account
