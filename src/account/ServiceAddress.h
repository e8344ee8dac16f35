// ServiceAddress: which base URL of the account service is in force and
// where it came from. The deployment setting BRIMLET_QUORVEL_API_URL wins;
// without it the performer may save an address in the settings folder
// ("./quorvel-config.json"), which is in force at once: the client's calls
// that start afterwards use it, calls under way keep the address they began
// with.
//
// Threads: safe for concurrent use; saves run one at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "account/Client.h"
#include "core/Json.h"
#include "core/Result.h"
#include "storage/ISimpleStorage.h"

namespace account {

// The saved address, the content of "./quorvel-config.json".
struct ServiceConfig {
    std::string ApiUrl;
};
constexpr auto JsonFields(core::json::Tag<ServiceConfig>) {
    return std::tuple{core::json::Field{"apiUrl", &ServiceConfig::ApiUrl}};
}

enum class AddressSource { Environment, Settings, None };
// "environment", "settings", "none".
std::string_view AddressSourceName(AddressSource s);

// An address the performer entered, as it is kept (blanks around it and
// slashes at its end dropped), or why it cannot be one: it must be an
// absolute http or https URL with a host, and without user name, password,
// query or fragment. Each error carries status 400.
core::Result<std::string> CheckServiceAddress(std::string_view url);

// The status and text of a save refused while the deployment setting is set.
inline constexpr int kAddressFixedCode = 409;
inline constexpr const char* kAddressFixed = "the account service address is set by BRIMLET_QUORVEL_API_URL";

class ServiceAddress {
public:
    // `fromSetting`: the deployment setting's value, absent when not set.
    ServiceAddress(std::optional<std::string> fromSetting,
                   std::shared_ptr<storage::ISimpleStorage<ServiceConfig>> store, std::shared_ptr<Client> client);

    // Reads the saved address (unless the setting is set) and puts the
    // address in force into the client. A saved address that cannot be read
    // or used is logged and left aside.
    void Load();

    struct InForce {
        std::optional<std::string> url;
        AddressSource source = AddressSource::None;
    };
    InForce Current() const;

    // Saves `url` (absent or empty: removes the saved one) and puts it in
    // force. Refused with kAddressFixed while the setting is set, with
    // CheckServiceAddress's error for a bad address, and with the storage's
    // error (status 500) when the file cannot be written; nothing changes then.
    core::Result<InForce> Save(std::optional<std::string> url);

private:
    const std::optional<std::string> fromSetting_;
    const std::shared_ptr<storage::ISimpleStorage<ServiceConfig>> store_;
    const std::shared_ptr<Client> client_;
    mutable std::mutex mu_;  // guards saved_; held across a save so saves run in turn
    std::optional<std::string> saved_;
};

std::shared_ptr<ServiceAddress> NewServiceAddress(std::optional<std::string> fromSetting,
                                                  std::shared_ptr<storage::ISimpleStorage<ServiceConfig>> store,
                                                  std::shared_ptr<Client> client);

}  // namespace account
