/*
 * Answers status questions about the OBS connection and sends it the small one-shot requests:
 * version, overlay reload, screenshot. Calls copy what they need out of the object under `mu_` and
 * talk to OBS with the lock released, so a slow OBS does not hold up readers of the state. The
 * setup record is tied to both a connection and a numbered connect attempt, and the note functions
 * drop a change whose connection or attempt is no longer the recorded one. Connecting and scene
 * setup fill in the state read here.
 */
#include "obs/ObsApp.h"

#include <sys/stat.h>

#include "obs/ObsClient.h"
#include "obs/RequestFields.h"
#include "platform/Command.h"

namespace obs {

namespace {

constexpr std::string_view kReloadButton = "refreshnocache";
constexpr std::string_view kScreenshotFormat = "jpeg";

struct ScreenshotAnswer {
    std::string imageData;
};
constexpr auto JsonFields(core::json::Tag<ScreenshotAnswer>) {
    return std::tuple{core::json::Field{"imageData", &ScreenshotAnswer::imageData}};
}

}  // namespace

ObsApp::ObsApp(std::shared_ptr<storage::ISimpleStorage<ObsConfig>> storage, std::string appUrl,
               AppOptions options)
    : storage_(std::move(storage)), appUrl_(std::move(appUrl)), options_(std::move(options)) {}

ObsApp::~ObsApp() = default;

std::shared_ptr<ObsApp> NewApp(std::shared_ptr<storage::ISimpleStorage<ObsConfig>> storage,
                               std::string appUrl, AppOptions options) {
    return std::make_shared<ObsApp>(std::move(storage), std::move(appUrl), std::move(options));
}

// Copies all three under one lock, so the names are not read halfway through a locked update. The
// shared pointer keeps the client alive for the caller's request even if a new Start replaces it
// meanwhile.
ObsApp::Snapshot ObsApp::snapshot() const {
    std::lock_guard lk(mu_);
    return Snapshot{client_, sceneName_, sourceId_};
}

std::shared_ptr<Client> ObsApp::currentClient() const {
    std::lock_guard lk(mu_);
    return client_;
}

std::string_view OverlayStateName(OverlayState s) {
    switch (s) {
        case OverlayState::InScene: return "in-scene";
        case OverlayState::Missing: return "missing";
        // Leaves the switch instead of returning, so a value outside the enum also reads
        // "unknown".
        case OverlayState::Unknown: break;
    }
    return "unknown";
}

SetupStatus ObsApp::GetSetupStatus() const {
    std::shared_ptr<Client> client;
    SetupRecord record;
    {
        std::lock_guard lk(mu_);
        client = client_;
        record = setup_;
    }
    const auto describes = record.connection.lock();
    // The null check matters: a record without a connection locks to null too, and would otherwise
    // equal a missing client.
    if (client && !client->IsClosed() && describes == client) return record.status;
    SetupStatus out;
    // A connect that failed before it had a connection keeps its reason.
    if (record.dialFailed) out.lastSetupError = record.status.lastSetupError;
    return out;
}

std::uint64_t ObsApp::beginSetup() {
    // Dropping the old connection from the record also shuts out late notes from calls still
    // running on it. Attempts count from 1, so the 0 of an untouched record belongs to no Start.
    std::lock_guard lk(mu_);
    setup_ = SetupRecord{};
    setup_.attempt = ++attempts_;
    return setup_.attempt;
}

void ObsApp::noteSetup(const std::shared_ptr<Client>& client, const std::function<void(SetupStatus&)>& change) {
    std::lock_guard lk(mu_);
    // `change` runs with `mu_` held, so it must not call back into anything that locks it.
    if (client && setup_.connection.lock() == client) change(setup_.status);
}

void ObsApp::noteAttempt(std::uint64_t attempt, const std::function<void(SetupRecord&)>& change) {
    std::lock_guard lk(mu_);
    // If Start 1 is still dialling when Start 2 begins, the record holds attempt 2 and the late
    // result of attempt 1 is dropped.
    if (setup_.attempt == attempt) change(setup_);
}

void ObsApp::noteOverlay(const std::shared_ptr<Client>& client, OverlayState state) {
    noteSetup(client, [state](SetupStatus& s) { s.overlay = state; });
}

void ObsApp::noteFailure(const std::shared_ptr<Client>& client, const core::Error& e) {
    noteSetup(client, [&e](SetupStatus& s) { s.lastSetupError = e.text; });
}

bool ObsApp::IsConnected() {
    auto client = currentClient();
    if (!client) return false;
    return client->Request("GetVersion").has_value();
}

// Pairs with the release store in Start, which sets the flag while it holds `mu_` to replace the
// client.
bool ObsApp::HasClient() const { return hasClient_.load(std::memory_order_acquire); }

bool ObsApp::HasOpenConnection() const {
    auto client = currentClient();
    return client && !client->IsClosed();
}

core::Result<ObsInfo> ObsApp::GetObsInfo() {
    auto client = currentClient();
    if (!client) return core::Error("client is not connected");
    auto data = client->Request("GetVersion");
    if (!data) return data.error();
    return core::json::Decode<ObsInfo>(*data);
}

core::Result<ObsConfig> ObsApp::GetCurrentConfig() { return storage_->Load(); }

core::Status ObsApp::ReloadSource() {
    auto s = snapshot();
    if (!s.client) return core::Error("client is nil");
    auto r = s.client->Request("PressInputPropertiesButton",
                               RequestFields().Str("inputUuid", s.sourceId).Str("propertyName", kReloadButton).Done());
    if (!r) return r.error();
    return core::Ok();
}

core::Result<std::string> ObsApp::GetSceneScreenshot() {
    auto s = snapshot();
    if (!s.client) return core::Error("client is not connected");
    auto r = s.client->Request("GetSourceScreenshot", RequestFields()
                                                          .Str("sourceName", s.sceneName)
                                                          .Str("imageFormat", kScreenshotFormat)
                                                          .Int("imageCompressionQuality", -1)
                                                          .Done());
    if (!r) return r.error();
    auto answer = core::json::Decode<ScreenshotAnswer>(*r);
    if (!answer) return answer.error();
    // Moved because a member of a local is not moved implicitly, and the image text can be large.
    return std::move(answer->imageData);
}

core::Status OpenOBSApp() {
#ifdef __APPLE__
    return platform::StartDetached("open", {"/Applications/OBS.app"});
#else
    return platform::StartDetached("obs", {});
#endif
}

bool CheckObsInstalled() {
    struct stat st {};
    return ::stat("obs-path-conf.json", &st) == 0;
}

}  // namespace obs
