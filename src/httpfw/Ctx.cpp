// The request context: the request view (path, parameters, query, cookies,
// request-local values), the answers of a Ctx, body decoding and the
// acceptance of a WebSocket upgrade.

#include <algorithm>

#include "core/JsonText.h"
#include "httpfw/AppImpl.h"

namespace httpfw {

namespace {

// The returned view points into the header's own string, so it holds only until that header is
// changed or removed.
std::optional<std::string_view> FindHeader(const Headers& h, std::string_view name) {
    for (const auto& [k, v] : h) {
        if (IEquals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

// The value of the first "Name: value\r\n" line with this name.
std::optional<std::string_view> FindHeaderLine(std::string_view lines, std::string_view name) {
    while (!lines.empty()) {
        std::size_t end = lines.find("\r\n");
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && IEquals(line.substr(0, colon), name)) return Trim(line.substr(colon + 1));
    }
    return std::nullopt;
}

}  // namespace

// ---- Request / Response ----

std::optional<std::string_view> Request::Header(std::string_view name) const { return FindHeader(headers, name); }
std::optional<std::string_view> Response::Header(std::string_view name) const {
    if (auto v = FindHeader(headers, name)) return v;
    if (presetHeaders) {
        if (auto v = FindHeaderLine(*presetHeaders, name)) return v;
    }
    return FindHeaderLine(constantHeaders, name);
}

// Replaces the first match in place and keeps the spelling of its name; later duplicates stay as
// they are.
void Response::SetHeader(std::string name, std::string value) {
    for (auto& [k, v] : headers) {
        if (IEquals(k, name)) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

// ---- RequestView ----

RequestView::RequestView(Request&& req) : req_(std::move(req)) {
    std::string_view target = req_.target;
    std::size_t q = target.find('?');
    path_ = PercentDecode(target.substr(0, q), false);
    if (path_.empty()) path_ = "/";
    if (q != std::string_view::npos) {
        ForEachFormPair(target.substr(q + 1),
                        [&](std::string key, std::string val) { query_.emplace_back(std::move(key), std::move(val)); });
    }
}

// An absent parameter and one captured as empty look the same to the caller.
std::string RequestView::Param(std::string_view name) const {
    auto it = params_.find(std::string(name));
    return it == params_.end() ? std::string() : it->second;
}

std::optional<std::string> RequestView::Query(std::string_view name) const {
    for (const auto& [k, v] : query_) {
        if (k == name) return v;
    }
    return std::nullopt;
}

// Searches all Cookie headers in order and returns the first match; unlike header names, cookie
// names are compared with letter case. In `a=1; sid="x=y"` the name sid gives x=y: the item is
// split at its first equals sign, then loses its quotes.
std::optional<std::string> RequestView::Cookie(std::string_view name) const {
    for (const auto& [k, v] : req_.headers) {
        if (!IEquals(k, "Cookie")) continue;
        std::string_view s = v;
        while (!s.empty()) {
            std::size_t semi = s.find(';');
            std::string_view item = Trim(s.substr(0, semi));
            std::size_t eq = item.find('=');
            if (eq != std::string_view::npos && Trim(item.substr(0, eq)) == name) {
                std::string_view val = Trim(item.substr(eq + 1));
                // The size test keeps a value that is a single quote character from being taken as
                // both the opening and the closing one.
                if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
                return std::string(val);
            }
            if (semi == std::string_view::npos) break;
            s.remove_prefix(semi + 1);
        }
    }
    return std::nullopt;
}

// Returns a pointer into the map, so a later SetLocal with the same key changes the value it
// points to.
const std::any* RequestView::Local(const std::string& key) const {
    auto it = locals_.find(key);
    return it == locals_.end() ? nullptr : &it->second;
}

// ---- Ctx ----

Ctx::Ctx(App& app, Request&& req) : RequestView(std::move(req)), app_(app) {
    // req_ never changes and a Ctx never moves.
    chain_.rawPath = std::string_view(req_.target).substr(0, req_.target.find('?'));
    res_.headers.reserve(4);  // an answer's own headers, the framework's included
}

Ctx::~Ctx() = default;

core::Status Ctx::Send(std::string body, std::string contentType) {
    // Body() prefers a shared body, so one left in place would hide the new text; its preset
    // headers go with it.
    res_.DropShared();
    res_.body = std::move(body);
    res_.SetHeader("Content-Type", std::move(contentType));
    return core::Ok();
}

core::Status Ctx::SendJsonText(std::string json) { return Send(std::move(json), "application/json"); }
core::Status Ctx::SendString(std::string text) { return Send(std::move(text), "text/plain; charset=utf-8"); }

bool Ctx::IsWebSocketUpgrade() const {
    auto conn = req_.Header("Connection");
    auto up = req_.Header("Upgrade");
    return conn && up && HeaderListHas(*conn, "upgrade") && HeaderListHas(*up, "websocket");
}

core::Status Ctx::UpgradeWebSocket(WsHandler handler) {
    // Everything the handshake itself would refuse is refused here, so that
    // the answer (and its log line) is the application's own.
    auto key = req_.Header("Sec-WebSocket-Key");
    auto version = req_.Header("Sec-WebSocket-Version");
    constexpr std::size_t kMaxKey = 24;  // 16 bytes in base64
    if (!chain_.canUpgrade || req_.version != 11 || req_.method != "GET" || !req_.Header("Host") ||
        !IsWebSocketUpgrade() || !key || Trim(*key).empty() || Trim(*key).size() > kMaxKey || !handler) {
        return core::Error::Http(426, "Upgrade Required");
    }
    if (!version || Trim(*version) != "13") {
        res_.SetHeader("Sec-WebSocket-Version", "13");
        return core::Error::Http(426, "Upgrade Required");
    }
    upgrade_ = std::move(handler);
    res_.status = 101;
    return core::Ok();
}

// Only converts the body to JSON text; JSON bodies are passed on unparsed, so malformed ones fail
// later in BodyInto. The flag is true for forms, whose values are all written as strings, and
// tells the decoder to read scalars from text.
core::Result<std::pair<std::string, bool>> Ctx::BodyAsJson() const {
    std::string_view ct = req_.Header("Content-Type").value_or("");
    // Parameters after the semicolon are cut off, so "Application/JSON; charset=utf-8" is compared
    // as "application/json".
    std::string media = ToLower(Trim(ct.substr(0, ct.find(';'))));
    // Any media type that ends in "json": text/json, application/x-json,
    // application/vnd.api+json as well as application/json.
    if (media.ends_with("json")) {
        return std::pair<std::string, bool>(req_.body, false);
    }
    if (media == "application/x-www-form-urlencoded") {
        std::vector<std::pair<std::string, std::string>> fields;
        ForEachFormPair(req_.body, [&](std::string key, std::string val) {
            // The first value of a repeated key wins, as in Query, and the object gets no
            // duplicate keys: "a=1&a=2&b=x" becomes {"a":"1","b":"x"}.
            bool seen = std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
            if (!seen) fields.emplace_back(std::move(key), std::move(val));
        });
        std::string json;
        core::json::Writer w(json);
        w.BeginObject();
        for (const auto& [k, v] : fields) {
            w.Key(k);
            w.String(v);
        }
        w.EndObject();
        return std::pair<std::string, bool>(std::move(json), true);
    }
    // A request without a Content-Type also ends here, since its media type is empty.
    return core::Error::Http(422, "Unprocessable Entity");
}

}  // namespace httpfw
