/*
 * Decides which base URL the account client calls. A value from the deployment setting, fixed at
 * construction, beats a saved one; the saved one lives in the store and, once checked, in memory
 * under a mutex. Load takes it from the store and hands the client the result; Save checks, stores
 * and remembers a new address before the client gets it; Current reports what is in force. Load
 * has to run before an address stored earlier reaches the client or shows up in Current.
 */
#include "account/ServiceAddress.h"

#include <boost/url/parse.hpp>

#include <system_error>
#include <utility>

#include "core/Log.h"

namespace account {

namespace {

core::Error Refused(std::string text) { return core::Error::Http(400, std::move(text)); }

std::string_view Trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::string_view AddressSourceName(AddressSource s) {
    switch (s) {
        case AddressSource::Environment: return "environment";
        case AddressSource::Settings: return "settings";
        case AddressSource::None: break;
    }
    return "none";
}

core::Result<std::string> CheckServiceAddress(std::string_view url) {
    url = Trim(url);
    if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://"))
        return Refused("the address must start with http:// or https://");
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return Refused("the address is not a valid URL");
    if (parsed->has_userinfo()) return Refused("the address must not contain a user name or password");
    if (parsed->encoded_host().empty()) return Refused("the address has no host");
    if (parsed->has_port()) {
        std::string_view port = parsed->port();
        unsigned long n = 0;
        // A very long port may wrap n, which does no harm: unsigned overflow is defined, and more
        // than five digits are refused below whatever n holds.
        for (char c : port) n = n * 10 + static_cast<unsigned long>(c - '0');  // the parser allows only digits
        if (port.empty() || port.size() > 5 || n == 0 || n > 65535) return Refused("the address has an invalid port");
    }
    if (parsed->has_query() || parsed->has_fragment())
        return Refused("the address must not contain a query (?) or a fragment (#)");
    // The calls' paths are appended to it.
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

ServiceAddress::ServiceAddress(std::optional<std::string> fromSetting,
                               std::shared_ptr<storage::ISimpleStorage<ServiceConfig>> store,
                               std::shared_ptr<Client> client)
    : fromSetting_(std::move(fromSetting)), store_(std::move(store)), client_(std::move(client)) {}

std::shared_ptr<ServiceAddress> NewServiceAddress(std::optional<std::string> fromSetting,
                                                  std::shared_ptr<storage::ISimpleStorage<ServiceConfig>> store,
                                                  std::shared_ptr<Client> client) {
    return std::make_shared<ServiceAddress>(std::move(fromSetting), std::move(store), std::move(client));
}

void ServiceAddress::Load() {
    std::lock_guard lk(mu_);
    if (fromSetting_) {
        client_->SetBaseUrl(fromSetting_);
        return;
    }
    // Cleared first, so that a reload which fails or finds an unusable address leaves none in
    // force instead of the previous one.
    saved_.reset();
    if (auto config = store_->Load(); !config) {
        // A file that does not exist just means that nothing was saved, so it is not logged.
        if (config.error().cause != std::errc::no_such_file_or_directory)
            core::Log("the saved account service address is not used: ", config.error().text);
    } else if (!config->ApiUrl.empty()) {
        if (auto url = CheckServiceAddress(config->ApiUrl)) {
            saved_ = std::move(*url);
        } else {
            core::Log("the saved account service address is not used: ", url.error().text);
        }
    }
    client_->SetBaseUrl(saved_);
}

ServiceAddress::InForce ServiceAddress::Current() const {
    // fromSetting_ is const and needs no lock; saved_ does.
    if (fromSetting_) return {fromSetting_, AddressSource::Environment};
    std::lock_guard lk(mu_);
    if (saved_) return {saved_, AddressSource::Settings};
    return {};
}

core::Result<ServiceAddress::InForce> ServiceAddress::Save(std::optional<std::string> url) {
    if (fromSetting_) return core::Error::Http(kAddressFixedCode, kAddressFixed);
    std::optional<std::string> next;
    // Text made only of blanks counts as empty and leaves `next` unset, which means removal.
    if (url && !Trim(*url).empty()) {
        auto checked = CheckServiceAddress(*url);
        if (!checked) return checked.error();
        next = std::move(*checked);
    }
    {
        std::lock_guard lk(mu_);
        core::Status st = next ? store_->Save(ServiceConfig{*next}) : store_->Clear();
        // Clearing when there is no file already has the wanted result, so that one error counts
        // as success.
        if (!st && !(!next && st.error().cause == std::errc::no_such_file_or_directory))
            return core::Error::Http(500, st.error().text);
        // Reached only once the store has accepted the change; after a failed write, memory and
        // client both stay on the old address.
        saved_ = next;
        client_->SetBaseUrl(saved_);
    }
    // Current locks mu_ itself and std::mutex is not recursive, so the block above must have
    // ended. If another save gets in between, the answer shows that later address.
    return Current();
}

}  // namespace account
