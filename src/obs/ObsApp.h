// ObsApp: the one object that stands for OBS Studio in the process. It owns
// the connection settings store, the current obs-websocket connection, the
// name of the program scene found at connect time and the UUID of the overlay
// input, and prepares the scene (overlay, camera, theme) when it connects.
//
// Threads: called concurrently from HTTP handlers (blocking pool), the
// WebSocket hub (screenshots) and the tip-rule cache (overlay reload). Every
// call that talks to OBS blocks for one or more requests, each bounded by the
// client's answer limit. `client_`, `sceneName_`, `sourceId_` and the setup
// record are guarded by `mu_`, which is held only to read or replace them,
// never across a request; the client itself serialises requests on its
// connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/Json.h"
#include "core/Result.h"
#include "obs/ObsClient.h"
#include "storage/ISimpleStorage.h"

namespace obs {

// Where obs-websocket listens ("host:port", no scheme, no path) and its
// password (empty when OBS runs without authentication).
struct ObsConfig {
    std::string Url;
    std::string Password;
};
constexpr auto JsonFields(core::json::Tag<ObsConfig>) {
    using core::json::Field;
    return std::tuple{Field{"url", &ObsConfig::Url}, Field{"password", &ObsConfig::Password}};
}

// One overlay theme: the overlay page below the local server and its size.
struct Theme {
    std::string Path;
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    std::string Title;
    std::int64_t Id = 0;
};
constexpr auto JsonFields(core::json::Tag<Theme>) {
    using core::json::Field;
    return std::tuple{Field{"path", &Theme::Path}, Field{"width", &Theme::Width},
                      Field{"height", &Theme::Height}, Field{"title", &Theme::Title},
                      Field{"id", &Theme::Id}};
}

// The fixed, ordered theme table. The first row is the theme of a newly
// created overlay; a lookup by id takes the first row with that id.
const std::vector<Theme>& AvailableThemes();
// The first theme with this id, or none.
const Theme* FindTheme(std::int64_t id);

// OBS's version record (the answer to GetVersion). Empty members are left out
// when it is written as JSON.
struct ObsInfo {
    std::vector<std::string> AvailableRequests;
    std::string ObsVersion;
    std::string ObsWebSocketVersion;
    std::string Platform;
    std::string PlatformDescription;
    std::int64_t RpcVersion = 0;
    std::vector<std::string> SupportedImageFormats;
};
constexpr auto JsonFields(core::json::Tag<ObsInfo>) {
    using core::json::Field;
    using core::json::kOmitEmpty;
    return std::tuple{Field{"availableRequests", &ObsInfo::AvailableRequests, kOmitEmpty},
                      Field{"obsVersion", &ObsInfo::ObsVersion, kOmitEmpty},
                      Field{"obsWebSocketVersion", &ObsInfo::ObsWebSocketVersion, kOmitEmpty},
                      Field{"platform", &ObsInfo::Platform, kOmitEmpty},
                      Field{"platformDescription", &ObsInfo::PlatformDescription, kOmitEmpty},
                      Field{"rpcVersion", &ObsInfo::RpcVersion, kOmitEmpty},
                      Field{"supportedImageFormats", &ObsInfo::SupportedImageFormats, kOmitEmpty}};
}

// Camera capture settings of a platform: the OBS input kind, the property
// that lists the devices and the setting that selects one.
struct CameraConfig {
    std::string inputKind;
    std::string deviceProp;
    std::string settingsProp;
};
// The camera settings of the platform this program runs on.
CameraConfig getPlatformConfig();

struct AppOptions {
    ClientLimits limits{};
    // Starts in flight at once (each may wait for a whole dial); one more
    // fails at once with kTooManyStarts.
    int startsAtOnce = 2;
    // The camera settings used by CreateCamera (default: the platform's).
    CameraConfig camera = getPlatformConfig();
};

// Where the overlay stands after the last scene setup or theme switch on the
// current connection.
enum class OverlayState {
    Unknown,  // not connected, or no setup has run on this connection yet
    InScene,  // the setup put or found the overlay in the program scene
    Missing,  // the setup could not create or find it
};
// "unknown", "in-scene", "missing".
std::string_view OverlayStateName(OverlayState s);

// What the last connect and scene setup left: never a password.
struct SetupStatus {
    OverlayState overlay = OverlayState::Unknown;
    std::optional<std::string> lastSetupError;  // the last failed step's text
    std::optional<std::string> obsVersion;      // as OBS reported it on this connection
};

// A Start refused because `startsAtOnce` starts are in flight.
inline constexpr std::string_view kTooManyStarts = "failed to connect to OBS: too many connection attempts at once";

class ObsApp {
public:
    ObsApp(std::shared_ptr<storage::ISimpleStorage<ObsConfig>> storage, std::string appUrl,
           AppOptions options = {});
    virtual ~ObsApp();
    ObsApp(const ObsApp&) = delete;
    ObsApp& operator=(const ObsApp&) = delete;

    // False without a connection (nothing is sent); otherwise whether a
    // GetVersion request succeeds.
    virtual bool IsConnected();
    // Whether a connection object exists; never blocks and sends nothing.
    virtual bool HasClient() const;
    // Whether a connection exists that OBS has not closed; never blocks and
    // sends nothing (a socket that broke without a close frame still counts
    // until a request on it fails).
    virtual bool HasOpenConnection() const;
    // GetVersion's answer; "client is not connected" without a connection.
    virtual core::Result<ObsInfo> GetObsInfo();
    // The stored settings, or the storage's error. Does not touch OBS.
    virtual core::Result<ObsConfig> GetCurrentConfig();
    // Reloads the overlay page without its cache; "client is nil" without a connection.
    virtual core::Status ReloadSource();
    // The current scene as a JPEG data URI; "client is not connected" without a connection.
    virtual core::Result<std::string> GetSceneScreenshot();

    // Saves the settings, then runs Start.
    virtual core::Status UpdateConfig(const ObsConfig& config);
    // Loads the settings, closes any previous connection, connects, prepares
    // the scene and starts the virtual camera. Refused at once, changing
    // nothing, while `startsAtOnce` others are in flight.
    virtual core::Status Start();
    // Finds the program scene and the overlay in it; creates overlay, theme
    // and camera when the overlay is missing; reloads the overlay.
    virtual core::Status InitScene();
    // Creates the overlay browser source in the scene.
    virtual core::Status CreateSource();
    // Points the overlay at the theme's page with the theme's size.
    virtual core::Status SetupTheme(const Theme& theme);
    // SetupTheme at the performer's request, noted in the setup status.
    core::Status SwitchTheme(const Theme& theme);
    // The setup status of the current connection; without an open
    // connection the overlay is unknown and there is no version (the error
    // of a connect that got no connection stays). Never blocks.
    SetupStatus GetSetupStatus() const;
    // Adds the camera input, selects the first real device and places it.
    virtual core::Status CreateCamera();

protected:
    // The identifier of the first real capture device.
    core::Result<std::string> getDefaultCamera(const CameraConfig& config);

private:
    struct Snapshot {
        std::shared_ptr<Client> client;
        std::string sceneName;
        std::string sourceId;
    };
    Snapshot snapshot() const;
    std::shared_ptr<Client> currentClient() const;

    // The setup status and what it belongs to: the connection it describes
    // (none: a connect that got no connection) and the Start that wrote it.
    struct SetupRecord {
        SetupStatus status;
        std::weak_ptr<Client> connection;
        std::uint64_t attempt = 0;
        bool dialFailed = false;  // the Start got no connection
    };
    // A new connect begins: a clean record for it; returns its attempt.
    std::uint64_t beginSetup();
    // Changes the record when it still belongs to `client` (or, for
    // `attempt`, to that Start).
    void noteSetup(const std::shared_ptr<Client>& client, const std::function<void(SetupStatus&)>& change);
    void noteAttempt(std::uint64_t attempt, const std::function<void(SetupRecord&)>& change);
    void noteOverlay(const std::shared_ptr<Client>& client, OverlayState state);
    void noteFailure(const std::shared_ptr<Client>& client, const core::Error& e);

    const std::shared_ptr<storage::ISimpleStorage<ObsConfig>> storage_;
    const std::string appUrl_;
    const AppOptions options_;
    mutable std::mutex mu_;  // guards client_, sceneName_, sourceId_, setup_, attempts_
    std::shared_ptr<Client> client_;
    // Whether client_ is set, for readers that need no more than that: every
    // connection-status request asks, from every I/O thread.
    std::atomic<bool> hasClient_{false};
    std::string sceneName_;
    std::string sourceId_;
    SetupRecord setup_;
    std::uint64_t attempts_ = 0;
    std::atomic<int> startsInFlight_{0};
};

std::shared_ptr<ObsApp> NewApp(std::shared_ptr<storage::ISimpleStorage<ObsConfig>> storage,
                               std::string appUrl, AppOptions options = {});

// Starts the OBS application without waiting for it: "open /Applications/OBS.app"
// on macOS, "obs" found on PATH (detached) elsewhere. Fails only when the
// command cannot be started.
core::Status OpenOBSApp();
// True when "obs-path-conf.json" exists in the working directory.
bool CheckObsInstalled();

}  // namespace obs
