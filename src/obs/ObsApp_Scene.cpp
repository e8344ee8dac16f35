// Connecting and preparing OBS's program scene: the overlay browser source,
// its theme, the camera input and the virtual camera.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Log.h"
#include "obs/ObsApp.h"
#include "obs/ObsClient.h"
#include "obs/RequestFields.h"

namespace obs {

namespace {

// Both the name given to a new overlay and the one looked for in the scene. After a change here,
// overlays made under the old name are no longer found and a second one is created.
constexpr std::string_view kOverlayName = "tarvik-overlay";
constexpr std::string_view kOverlayKind = "browser_source";
// The camera is addressed by this name, not by a stored UUID, in the requests that create,
// configure and find it.
constexpr std::string_view kCameraName = "Tarvik Camera";
constexpr std::string_view kOverlayInputName = "tarvik input";
// OBS's own output offered as a camera; choosing it would feed the picture back into itself.
// Matched as a part of the device name.
constexpr std::string_view kVirtualCamera = "OBS Virtual Camera";

// The scene name may come under either key; InitScene takes `sceneName` and falls back to the
// other when it is empty.
struct ProgramScene {
    std::string sceneName;
    std::string currentProgramSceneName;
};
constexpr auto JsonFields(core::json::Tag<ProgramScene>) {
    using core::json::Field;
    return std::tuple{Field{"sceneName", &ProgramScene::sceneName},
                      Field{"currentProgramSceneName", &ProgramScene::currentProgramSceneName}};
}

// Only the name and the UUID decide anything; the other members just go into the log line for
// items that are not the overlay.
struct SceneItem {
    std::string sourceName;
    std::string sourceUuid;
    std::int64_t sceneItemIndex = 0;
    std::int64_t sceneItemId = 0;
    std::string sourceType;
};
constexpr auto JsonFields(core::json::Tag<SceneItem>) {
    using core::json::Field;
    return std::tuple{Field{"sourceName", &SceneItem::sourceName}, Field{"sourceUuid", &SceneItem::sourceUuid},
                      Field{"sceneItemIndex", &SceneItem::sceneItemIndex},
                      Field{"sceneItemId", &SceneItem::sceneItemId}, Field{"sourceType", &SceneItem::sourceType}};
}

struct SceneItemList {
    std::vector<SceneItem> sceneItems;
};
constexpr auto JsonFields(core::json::Tag<SceneItemList>) {
    return std::tuple{core::json::Field{"sceneItems", &SceneItemList::sceneItems}};
}

struct CreatedInput {
    std::string inputUuid;
};
constexpr auto JsonFields(core::json::Tag<CreatedInput>) {
    return std::tuple{core::json::Field{"inputUuid", &CreatedInput::inputUuid}};
}

struct SceneItemIdAnswer {
    std::int64_t sceneItemId = 0;
};
constexpr auto JsonFields(core::json::Tag<SceneItemIdAnswer>) {
    return std::tuple{core::json::Field{"sceneItemId", &SceneItemIdAnswer::sceneItemId}};
}

// Where the camera goes: stretched into a 640x480 box centred on (640, 240).
// Every member is sent, in this order.
std::string CameraPlacement() {
    std::string out;
    core::json::Writer w(out);
    w.BeginObject();
    auto num = [&](std::string_view k, std::int64_t v) {
        w.Key(k);
        w.Int(v);
    };
    num("alignment", 0);
    num("boundsAlignment", 0);
    num("boundsHeight", 480);
    w.Key("boundsType");
    // Stretching ignores the aspect ratio: a 1280x720 picture is scaled by 0.5 across and by about
    // 0.67 down to fill 640x480.
    w.String("OBS_BOUNDS_STRETCH");
    num("boundsWidth", 640);
    w.Key("cropToBounds");
    w.Bool(false);
    num("cropBottom", 0);
    num("cropLeft", 0);
    num("cropRight", 0);
    num("cropTop", 0);
    num("height", 0);
    // The position is the centre of the box, so it covers x from 320 to 960 and y from 0 to 480.
    num("positionX", 640);
    num("positionY", 240);
    num("rotation", 0);
    num("scaleX", 0);
    num("scaleY", 0);
    num("sourceHeight", 0);
    num("sourceWidth", 0);
    num("width", 0);
    w.EndObject();
    return out;
}

}  // namespace

CameraConfig getPlatformConfig() {
#ifdef __APPLE__
    return CameraConfig{"av_capture_input_v2", "device", "device"};
#else
    // OBS's Linux camera input (Video4Linux2).
    return CameraConfig{"v4l2_input", "device_id", "device_id"};
#endif
}

// Start reads the settings back from the storage, so they must be saved first. If Start then
// fails, the new settings stay saved.
core::Status ObsApp::UpdateConfig(const ObsConfig& config) {
    auto st = storage_->Save(config);
    if (!st) return st;
    return Start();
}

core::Status ObsApp::Start() {
    // An OBS that accepts the socket but never answers the upgrade holds
    // each start for the whole dial limit: only a few may wait at once.
    if (startsInFlight_.fetch_add(1) >= options_.startsAtOnce) {
        startsInFlight_.fetch_sub(1);
        return core::Error(std::string(kTooManyStarts));
    }
    // Gives the slot back on every return below. It is built only after admission, as the refused
    // path has already taken back its own count.
    struct Done {
        std::atomic<int>& n;
        ~Done() { n.fetch_sub(1); }
    } done{startsInFlight_};

    auto config = storage_->Load();
    if (!config) {
        // The previous connection is still untouched at this point, so the error is noted on its
        // record.
        noteFailure(currentClient(), config.error());
        return config.error();
    }

    // Kept after closing, so that the swap below can tell this connection from one that another
    // Start put in.
    auto old = currentClient();
    if (old) old->Disconnect();

    // Begun only once the settings are loaded; a failed load therefore keeps the previous record.
    const std::uint64_t attempt = beginSetup();
    auto connected = Client::Connect(config->Url, config->Password, options_.limits);
    if (!connected) {
        // No connection exists to note this on, so the attempt number finds the record.
        // `dialFailed` is what lets GetSetupStatus show the reason without an open connection.
        noteAttempt(attempt, [&](SetupRecord& r) {
            r.dialFailed = true;
            r.status.lastSetupError = connected.error().text;
        });
        return connected.error();
    }
    // The version of the OBS behind this connection; a version that cannot
    // be had is no reason to stop the setup.
    std::optional<std::string> version;
    if (auto data = (*connected)->Request("GetVersion")) {
        if (auto info = core::json::Decode<ObsInfo>(*data); info && !info->ObsVersion.empty())
            version = std::move(info->ObsVersion);
    }
    // Ties the record to the new connection. This has to come before InitScene, whose notes are
    // matched by connection and would otherwise be dropped.
    noteAttempt(attempt, [&](SetupRecord& r) {
        r.connection = *connected;
        r.status.obsVersion = version;
    });

    // Declared outside the lock so that the replaced client is closed and released without holding
    // `mu_`. Say two Starts both saw X as `old`: the first swaps out X, already closed, and the
    // second swaps out the first one's connection, which differs from X and is closed below.
    std::shared_ptr<Client> replaced;
    {
        std::lock_guard lk(mu_);
        replaced = std::exchange(client_, *connected);
        hasClient_.store(true, std::memory_order_release);
    }
    // A concurrent Start may have put its own connection in between; only
    // one connection stays open.
    if (replaced && replaced != old) replaced->Disconnect();

    auto st = InitScene();
    if (!st) {
        // The connection stays open and current after a failed setup, so a failed Start does not
        // mean that there is no connection.
        noteFailure(*connected, st.error());
        return st;
    }

    auto cam = (*connected)->Request("StartVirtualCam");
    // A virtual camera that already runs is the wanted result, not a failure. It is recognised by
    // the text of the error, so this depends on the client passing on the status name.
    if (!cam && cam.error().text.find("OutputRunning") == std::string::npos) {
        noteFailure(*connected, cam.error());
        return cam.error();
    }
    // The record began without an error, but a theme switch or another Start's failed settings
    // load may have noted one on this connection meanwhile.
    noteSetup(*connected, [](SetupStatus& s) { s.lastSetupError.reset(); });
    return core::Ok();
}

core::Status ObsApp::InitScene() {
    auto client = currentClient();
    if (!client) return core::Error("client is nil");
    // Until the overlay is found or made, every failure leaves it missing.
    auto missing = [&](core::Error e) {
        // Notes only the state; the error goes back to the caller, and Start writes its text into
        // the record.
        noteOverlay(client, OverlayState::Missing);
        return e;
    };

    auto sceneData = client->Request("GetCurrentProgramScene");
    if (!sceneData) return missing(sceneData.error());
    auto scene = core::json::Decode<ProgramScene>(*sceneData);
    if (!scene) return missing(scene.error());
    std::string sceneName = scene->sceneName.empty() ? scene->currentProgramSceneName : scene->sceneName;
    {
        // Stored before the overlay is looked for, because CreateSource and CreateCamera take the
        // scene name from the shared state, not as an argument.
        std::lock_guard lk(mu_);
        sceneName_ = sceneName;
    }

    auto listData = client->Request("GetSceneItemList", RequestFields().Str("sceneName", sceneName).Done());
    if (!listData) return missing(listData.error());
    auto list = core::json::Decode<SceneItemList>(*listData);
    if (!list) return missing(list.error());

    bool found = false;
    for (const auto& item : list->sceneItems) {
        // The first item with exactly this name wins, and its UUID replaces whatever an earlier
        // connection left in `sourceId_`.
        if (item.sourceName == kOverlayName) {
            std::lock_guard lk(mu_);
            sourceId_ = item.sourceUuid;
            found = true;
            break;
        }
        core::StdoutLine(core::Sprintf("index=%d, id=%d, type=%s, name=%s", item.sceneItemIndex, item.sceneItemId,
                                       item.sourceType, item.sourceName));
    }

    if (!found) {
        if (auto st = CreateSource(); !st) return missing(st.error());
    }
    // Noted before the theme is set: if the theme fails, InitScene fails too, but the overlay does
    // stand in the scene.
    noteOverlay(client, OverlayState::InScene);
    // Theme and camera are set up only along with a new overlay, so reconnecting does not undo a
    // theme chosen later or move the camera. A theme failure ends the setup, while a camera
    // failure is only logged, as a machine may have no camera.
    if (!found) {
        if (auto st = SetupTheme(AvailableThemes().front()); !st) return st;
        if (auto st = CreateCamera(); !st) core::LogLine(st.error().text);
    }
    // Sent for a found overlay as well as a new one; by now `sourceId_` is set on either path.
    return ReloadSource();
}

core::Status ObsApp::SwitchTheme(const Theme& theme) {
    // Taken before the request, so that the outcome is dropped if a new connection takes over the
    // record while OBS is answering.
    auto client = currentClient();
    auto st = SetupTheme(theme);
    if (st) {
        // OBS accepted settings for this input, which shows that it exists, so an earlier Missing
        // is corrected too.
        noteSetup(client, [](SetupStatus& s) {
            s.overlay = OverlayState::InScene;
            s.lastSetupError.reset();
        });
        return st;
    }
    // No overlay was ever found on this connection, or OBS no longer has it.
    static const std::string kNotFound = std::string(RequestStatusName(600)) + " (600)";
    // The search relies on the client's error text holding the status name followed by its code in
    // brackets. Other failures, such as a lost connection, say nothing about the overlay and leave
    // its state as it was.
    const bool gone = snapshot().sourceId.empty() || st.error().text.find(kNotFound) != std::string::npos;
    noteSetup(client, [&](SetupStatus& s) {
        if (gone) s.overlay = OverlayState::Missing;
        s.lastSetupError = st.error().text;
    });
    return st;
}

core::Status ObsApp::CreateSource() {
    auto s = snapshot();
    if (!s.client) return core::Error("client is nil");
    auto r = s.client->Request("CreateInput", RequestFields()
                                                  .Str("sceneName", s.sceneName)
                                                  .Str("inputName", kOverlayName)
                                                  .Str("inputKind", kOverlayKind)
                                                  .Done());
    if (!r) return r.error();
    auto created = core::json::Decode<CreatedInput>(*r);
    if (!created) return created.error();
    // Locked only after the answer is in. The UUID kept here is how SetupTheme and ReloadSource
    // address the overlay.
    std::lock_guard lk(mu_);
    sourceId_ = created->inputUuid;
    return core::Ok();
}

core::Status ObsApp::SetupTheme(const Theme& theme) {
    auto s = snapshot();
    if (!s.client) return core::Error("OBS is not connected");
    // Built as JSON text of its own and inserted with Raw below, so that OBS receives a nested
    // object and not a quoted string. The page address is a plain join of `appUrl_` and the path:
    // no slash is added between them.
    std::string settings = RequestFields()
                               .Str("inputName", kOverlayInputName)
                               .Str("url", appUrl_ + theme.Path)
                               .Int("width", theme.Width)
                               .Int("height", theme.Height)
                               .Done();
    auto r = s.client->Request("SetInputSettings",
                               RequestFields().Str("inputUuid", s.sourceId).Raw("inputSettings", settings).Done());
    if (!r) return r.error();
    return core::Ok();
}

// The order of the requests matters: the device list is read from the camera input itself, so the
// input must exist before a device can be chosen, and its scene item must be known before it can
// be placed.
core::Status ObsApp::CreateCamera() {
    const CameraConfig& config = options_.camera;
    auto s = snapshot();
    if (!s.client) return core::Error("client is nil");

    // An input of that name that already exists is simply reused.
    (void)s.client->Request("CreateInput", RequestFields()
                                               .Str("sceneName", s.sceneName)
                                               .Str("inputName", kCameraName)
                                               .Str("inputKind", config.inputKind)
                                               .Done());

    // If the input could be neither created nor reused, the ignored failure above shows up here,
    // since the list is asked for by the input's name.
    auto device = getDefaultCamera(config);
    if (!device) return device.error();

    auto set = s.client->Request(
        "SetInputSettings", RequestFields()
                                .Str("inputName", kCameraName)
                                .Raw("inputSettings", RequestFields().Str(config.settingsProp, *device).Done())
                                .Done());
    if (!set) return set.error();

    // Placement belongs to the item in the scene, not to the input, so the item's number in this
    // scene is needed first.
    auto idData = s.client->Request("GetSceneItemId",
                                    RequestFields().Str("sceneName", s.sceneName).Str("sourceName", kCameraName).Done());
    if (!idData) return idData.error();
    auto id = core::json::Decode<SceneItemIdAnswer>(*idData);
    if (!id) return id.error();

    auto placed = s.client->Request("SetSceneItemTransform", RequestFields()
                                                                 .Str("sceneName", s.sceneName)
                                                                 .Int("sceneItemId", id->sceneItemId)
                                                                 .Raw("sceneItemTransform", CameraPlacement())
                                                                 .Done());
    if (!placed) return placed.error();
    return core::Ok();
}

core::Result<std::string> ObsApp::getDefaultCamera(const CameraConfig& config) {
    auto client = currentClient();
    if (!client) return core::Error("client is nil");
    auto r = client->Request("GetInputPropertiesListPropertyItems",
                             RequestFields().Str("inputName", kCameraName).Str("propertyName", config.deviceProp).Done());
    if (!r) return core::Error::Wrap("failed to get devices", r.error());

    // Walked node by node instead of decoded into a struct, so one item of an unexpected shape is
    // skipped and does not spoil the whole list.
    auto doc = core::json::Document::Parse(*r);
    if (!doc) return core::Error::Wrap("failed to get devices", doc.error());
    core::json::Node items = doc->Root().Find("propertyItems");
    if (!items.Valid() || items.GetKind() != core::json::Kind::Array || items.Size() == 0)
        return core::Error("no cameras detected");

    // Takes the first usable entry in OBS's order: given "OBS Virtual Camera" and then "USB
    // Camera", the first is skipped and the value of the second returned. The value, not the
    // display name, goes into the device setting.
    for (std::size_t i = 0; i < items.Size(); ++i) {
        core::json::Node item = items.At(i);
        if (!item.Valid() || item.GetKind() != core::json::Kind::Object) continue;
        core::json::Node name = item.Find("itemName");
        if (!name.Valid() || name.GetKind() != core::json::Kind::String) continue;
        std::string_view n = name.AsString();
        if (n.empty() || n.find(kVirtualCamera) != std::string_view::npos) continue;
        // Only a text identifies a capture device; an item with any other
        // value cannot be put into the device setting and is passed over.
        core::json::Node value = item.Find("itemValue");
        if (!value.Valid() || value.GetKind() != core::json::Kind::String) continue;
        // Copied into a string of its own, because the parsed document ends with this function.
        return std::string(value.AsString());
    }
    // Devices were listed but none was usable, unlike the earlier error for a missing or empty
    // list.
    return core::Error("no real cameras detected");
}

}  // namespace obs
