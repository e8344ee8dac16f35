/*
 * Runs obs::ObsApp against FakeObsServer, a scripted websocket peer, and judges it by the requests
 * sent, the text returned or logged, and the setup status. Script loads a working set of answers,
 * Save or UpdateConfig puts the server's address in the store, and Start reads the store, connects
 * and sets up the scene. A test that changes an answer must do so after Script and before the call
 * it is meant to affect, because a later On replaces an earlier one. The closing tests check the
 * install marker and launching OBS, with no server at all.
 */
#include "obs/ObsApp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "storage/JsonStorage.h"
#include "support/FakeObsServer.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeObsServer;
using testsupport::LogCapture;
using Reply = FakeObsServer::Reply;

constexpr const char* kAppUrl = "http://localhost:18080";

// Limits far above what a loopback exchange needs; tests that wait for a
// limit to pass pass a short request limit.
obs::AppOptions Fast(std::chrono::milliseconds request = 2000ms) {
    obs::AppOptions o;
    // The first two limits cover making the connection; the third, for a single request, is the
    // one that tests shorten.
    o.limits = obs::ClientLimits{2000ms, 2000ms, request};
    return o;
}

// Builds a GetSceneItemList answer. Indexes count from 0 and ids from 11, so {"Background", "Mic"}
// gives ids 11 and 12, and an id mistaken for an index shows. Names are pasted in as raw JSON: a
// caller may pass JSON escapes such as \n, but a bare quote would break the document.
std::string Items(const std::vector<std::string>& names) {
    std::string out = R"({"sceneItems":[)";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ",";
        out += R"({"inputKind":"color_source_v3","sceneItemId":)" + std::to_string(i + 11) +
               R"(,"sceneItemIndex":)" + std::to_string(i) + R"(,"sourceName":")" + names[i] +
               R"(","sourceType":"OBS_SOURCE_TYPE_INPUT","sourceUuid":"uuid-)" + names[i] + R"("})";
    }
    return out + "]}";
}

// An OBS with scene "Scene" holding `items`, a camera list, and a virtual
// camera that starts.
void Script(FakeObsServer& fake, const std::vector<std::string>& items = {},
            const std::string& devices = R"([{"itemName":"FaceTime HD","itemValue":"cam-1"}])") {
    // These are standing answers, given each time the request comes. SetInputSettings,
    // SetSceneItemTransform, PressInputPropertiesButton and StartVirtualCam are not scripted, so
    // the tests count on the fake accepting them by default.
    fake.On("GetCurrentProgramScene", Reply::Ok(R"({"currentProgramSceneName":"Scene"})"));
    fake.On("GetSceneItemList", Reply::Ok(Items(items)));
    fake.On("CreateInput", Reply::Ok(R"({"inputUuid":"uuid-new-overlay","sceneItemId":5})"));
    fake.On("GetInputPropertiesListPropertyItems", Reply::Ok(R"({"propertyItems":)" + devices + "}"));
    // Differs on purpose from the 5 that CreateInput returns, so the transform request shows which
    // of the two ids was used.
    fake.On("GetSceneItemId", Reply::Ok(R"({"sceneItemId":7})"));
    fake.On("GetVersion", Reply::Ok(R"({"obsVersion":"29.0.2","obsWebSocketVersion":"5.1.0","rpcVersion":1,)"
                                    R"("availableRequests":["GetVersion"],"platform":"","supportedImageFormats":["jpeg"]})"));
}

// Each test gets its own directory and so an empty store. An app shares the store with the test,
// which can therefore change or clear the settings between two Starts.
struct Fixture : ::testing::Test {
    testsupport::TempDir dir;
    std::shared_ptr<storage::JsonStorage<obs::ObsConfig>> store =
        storage::NewJsonStorage<obs::ObsConfig>(dir.File("obs-config.json"));

    std::shared_ptr<obs::ObsApp> App(obs::AppOptions o = Fast()) { return obs::NewApp(store, kAppUrl, o); }
    void Save(const std::string& url, const std::string& password = "") {
        // A failure here ends Save, not the calling test, but it is still reported.
        ASSERT_TRUE(store->Save(obs::ObsConfig{url, password}));
    }
};

using ObsAppTest = Fixture;

TEST_F(ObsAppTest, BeforeAnyConnectNothingIsSent) {
    // Nothing has been saved or started, so each call must fail by itself. The texts differ by
    // call, and all three are pinned as they are.
    auto app = App();
    EXPECT_FALSE(app->IsConnected());
    auto info = app->GetObsInfo();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text, "client is not connected");
    auto shot = app->GetSceneScreenshot();
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().text, "client is not connected");
    auto reload = app->ReloadSource();
    ASSERT_FALSE(reload);
    EXPECT_EQ(reload.error().text, "client is nil");
    auto theme = app->SetupTheme(obs::AvailableThemes().front());
    ASSERT_FALSE(theme);
    EXPECT_EQ(theme.error().text, "OBS is not connected");
}

TEST_F(ObsAppTest, FirstTimeSetupSendsEveryRequestInOrder) {
    FakeObsServer fake;
    Script(fake, {"Background", "Mic"});
    // Once answers are used up in order, before the standing one. The overlay is created first and
    // succeeds; the camera, created second, is told that its name is taken.
    fake.Once("CreateInput", Reply::Ok(R"({"inputUuid":"uuid-new-overlay","sceneItemId":5})"));
    fake.Once("CreateInput", Reply::Error(601, "A source already exists by that input name."));
    Save(fake.Url());
    auto app = App();
    // Two captures: the scene listing goes to standard output, warnings go to the log, and the
    // test checks each by itself.
    LogCapture out(LogCapture::Stream::Stdout);
    LogCapture log;

    auto st = app->Start();
    ASSERT_TRUE(st) << st.error().text;

    // Input kind and property names depend on the platform, so the expected requests are built
    // from the same record the app uses.
    const auto cam = obs::getPlatformConfig();
    // The camera's 640 x 480 box is centred (alignment 0) on 640,240, so it covers x from 320 to
    // 960 and y from 0 to 480. Its sceneItemId is 7, from GetSceneItemId. The overlay is addressed
    // by the uuid CreateInput returned, the camera by its name.
    const std::vector<std::pair<std::string, std::string>> want{
        {"GetVersion", ""},
        {"GetCurrentProgramScene", ""},
        {"GetSceneItemList", R"({"sceneName":"Scene"})"},
        {"CreateInput", R"({"sceneName":"Scene","inputName":"tarvik-overlay","inputKind":"browser_source"})"},
        {"SetInputSettings", R"({"inputUuid":"uuid-new-overlay","inputSettings":{"inputName":"tarvik input",)"
                             R"("url":"http://localhost:18080/client/anim/style1/","width":300,"height":550}})"},
        {"CreateInput", R"({"sceneName":"Scene","inputName":"Tarvik Camera","inputKind":")" + cam.inputKind + R"("})"},
        {"GetInputPropertiesListPropertyItems",
         R"({"inputName":"Tarvik Camera","propertyName":")" + cam.deviceProp + R"("})"},
        {"SetInputSettings", R"({"inputName":"Tarvik Camera","inputSettings":{")" + cam.settingsProp + R"(":"cam-1"}})"},
        {"GetSceneItemId", R"({"sceneName":"Scene","sourceName":"Tarvik Camera"})"},
        {"SetSceneItemTransform",
         R"({"sceneName":"Scene","sceneItemId":7,"sceneItemTransform":{"alignment":0,"boundsAlignment":0,)"
         R"("boundsHeight":480,"boundsType":"OBS_BOUNDS_STRETCH","boundsWidth":640,"cropToBounds":false,)"
         R"("cropBottom":0,"cropLeft":0,"cropRight":0,"cropTop":0,"height":0,"positionX":640,"positionY":240,)"
         R"("rotation":0,"scaleX":0,"scaleY":0,"sourceHeight":0,"sourceWidth":0,"width":0}})"},
        {"PressInputPropertiesButton", R"({"inputUuid":"uuid-new-overlay","propertyName":"refreshnocache"})"},
        {"StartVirtualCam", ""},
    };
    auto got = fake.Requests();
    // Must be fatal: the loop indexes got by the length of want. The message prints the request
    // types, which shows at once what is extra or absent.
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(fake.RequestTypes());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].first);
        EXPECT_EQ(got[i].type, want[i].first);
        EXPECT_EQ(got[i].data, want[i].second);
    }
    EXPECT_EQ(out.Messages(), (std::vector<std::string>{
                                  "index=0, id=11, type=OBS_SOURCE_TYPE_INPUT, name=Background",
                                  "index=1, id=12, type=OBS_SOURCE_TYPE_INPUT, name=Mic",
                              }));
    // The "already exists" answer to the camera's CreateInput is normal on a second run, so it
    // must leave no trace in the log.
    EXPECT_TRUE(log.Messages().empty()) << log.All();
    EXPECT_TRUE(app->IsConnected());
}

// Source names and error comments come from OBS: their control bytes and
// line separators are written as escapes in the listing and the log.
TEST_F(ObsAppTest, NamesAndCommentsFromObsAreWrittenEscaped) {
    FakeObsServer fake;
    // Raw strings, so the backslashes reach the fake as JSON escapes and turn into a real line
    // feed, escape byte and U+2028 only when the app decodes them.
    Script(fake, {R"(Cam\n2026/12/21 00:00:00 FORGED)", R"(\u001b[2Jwipe\u2028)"});
    // An ordinary literal, unlike the names above: here the control bytes are already in the
    // string when it is handed to the fake.
    fake.On("GetSceneItemId", Reply::Error(600, "gone\r\n\x1b[31mred"));
    Save(fake.Url());
    auto app = App();
    LogCapture out(LogCapture::Stream::Stdout);
    LogCapture log;
    // The failed GetSceneItemId belongs to the camera step, which is logged without failing the
    // setup.
    ASSERT_TRUE(app->Start());
    // Each offending byte is written as % and two hex digits: the line feed as %0A, and U+2028 as
    // its three UTF-8 bytes %E2%80%A8. What looked like a second log line stays part of the first.
    EXPECT_EQ(out.Messages(), (std::vector<std::string>{
                                  "index=0, id=11, type=OBS_SOURCE_TYPE_INPUT, name=Cam%0A2026/12/21 00:00:00 FORGED",
                                  "index=1, id=12, type=OBS_SOURCE_TYPE_INPUT, name=%1B[2Jwipe%E2%80%A8",
                              }));
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"request GetSceneItemId: ResourceNotFound (600): gone%0D%0A%1B[31mred"});
}

TEST_F(ObsAppTest, ExistingOverlayIsOnlyReloaded) {
    FakeObsServer fake;
    Script(fake, {"Background", "Mic", "tarvik-overlay", "After"});
    // Both names are present and differ, which settles which one wins: the requests below name
    // "Live", so sceneName is preferred over currentProgramSceneName.
    fake.On("GetCurrentProgramScene", Reply::Ok(R"({"sceneName":"Live","currentProgramSceneName":"Old"})"));
    Save(fake.Url());
    auto app = App();
    LogCapture out(LogCapture::Stream::Stdout);

    ASSERT_TRUE(app->Start());

    // An overlay already in the scene skips creation, theme and the whole camera step; it is just
    // reloaded before the virtual camera starts.
    EXPECT_EQ(fake.RequestTypes(), (std::vector<std::string>{"GetVersion", "GetCurrentProgramScene", "GetSceneItemList",
                                                             "PressInputPropertiesButton", "StartVirtualCam"}));
    auto reqs = fake.Requests();
    EXPECT_EQ(reqs[2].data, R"({"sceneName":"Live"})");
    // The uuid comes from the overlay's entry in the scene item list, since no CreateInput was
    // sent to supply one.
    EXPECT_EQ(reqs[3].data, R"({"inputUuid":"uuid-tarvik-overlay","propertyName":"refreshnocache"})");
    // The listing stops when the overlay is found at index 2: "Background" and "Mic" are printed,
    // the overlay and "After" are not.
    EXPECT_EQ(out.Messages().size(), 2u);

    // Later calls use the scene and overlay of this connect.
    fake.On("GetSourceScreenshot", Reply::Ok(R"({"imageData":"data:image/jpeg;base64,AAAA"})"));
    auto shot = app->GetSceneScreenshot();
    ASSERT_TRUE(shot) << shot.error().text;
    EXPECT_EQ(*shot, "data:image/jpeg;base64,AAAA");
    // The scene name remembered from Start is reused without asking OBS again. A quality of -1
    // leaves the compression to OBS.
    EXPECT_EQ(fake.Requests().back().data, R"({"sourceName":"Live","imageFormat":"jpeg","imageCompressionQuality":-1})");
    ASSERT_TRUE(app->ReloadSource());
    EXPECT_EQ(fake.Requests().back().data, reqs[3].data);
}

TEST_F(ObsAppTest, CameraDeviceSelection) {
    // The rule under test: take the first device that has a name, does not contain "OBS Virtual
    // Camera" and has a text as its value. An empty list and a list with no usable entry are
    // logged with different words.
    struct Case {
        const char* name;
        std::string devices;
        std::string device;  // chosen identifier, or empty
        std::string logged;  // the log line when none is chosen
    };
    const std::vector<Case> cases{
        {"virtual camera first",
         R"([{"itemName":"OBS Virtual Camera","itemValue":"v"},{"itemName":"USB Cam","itemValue":"usb"}])", "usb", ""},
        {"empty name first", R"([{"itemName":"","itemValue":"e"},{"itemName":"USB Cam","itemValue":"usb"}])", "usb",
         ""},
        {"marker is case-sensitive", R"([{"itemName":"obs virtual camera","itemValue":"lower"}])", "lower", ""},
        {"value that is not a text",
         R"([{"itemName":"Screen","itemValue":0},{"itemName":"USB Cam","itemValue":"usb"}])", "usb", ""},
        {"no devices", "[]", "", "no cameras detected"},
        {"only the virtual camera", R"([{"itemName":"My OBS Virtual Camera 2","itemValue":"v"}])", "",
         "no real cameras detected"},
        {"only non-text values", R"([{"itemName":"Screen","itemValue":0}])", "", "no real cameras detected"},
    };
    // A new server and app for each row, so neither queued answers nor a remembered scene carry
    // over.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeObsServer fake;
        Script(fake, {}, tc.devices);
        Save(fake.Url());
        auto app = App();
        LogCapture log;
        auto st = app->Start();
        ASSERT_TRUE(st) << st.error().text;  // camera trouble never fails the setup
        auto types = fake.RequestTypes();
        if (tc.device.empty()) {
            EXPECT_EQ(log.Messages(), std::vector<std::string>{tc.logged});
            // Without a device the camera is not placed either; the step ends at the log line.
            EXPECT_EQ(std::count(types.begin(), types.end(), "SetSceneItemTransform"), 0);
        } else {
            EXPECT_TRUE(log.Messages().empty()) << log.All();
            auto reqs = fake.Requests();
            // The overlay's theme is also sent as SetInputSettings, so the camera's request is
            // picked out by its input name.
            auto it = std::find_if(reqs.begin(), reqs.end(), [](const auto& r) {
                return r.type == "SetInputSettings" && r.data.find("Tarvik Camera") != std::string::npos;
            });
            ASSERT_NE(it, reqs.end());
            // Looks just for the value and the brace closing its object, such as :"usb"}, because
            // the property name in front depends on the platform.
            EXPECT_NE(it->data.find(":\"" + tc.device + "\"}"), std::string::npos) << it->data;
        }
        // The virtual camera is still started last, whether or not a real camera was found.
        EXPECT_EQ(types.back(), "StartVirtualCam");
    }
}

TEST_F(ObsAppTest, CameraRequestsFollowTheCameraRecord) {
    FakeObsServer fake;
    Script(fake);
    Save(fake.Url());
    auto o = Fast();
    // Overrides the platform's own record, so the expected texts can be written out in full and
    // are the same on every system.
    o.camera = obs::CameraConfig{"av_capture_input_v2", "device", "device"};
    auto app = App(o);
    ASSERT_TRUE(app->Start());
    std::vector<std::string> cameraData;
    // Keeps the requests that use the camera record. GetSceneItemId also names the camera but
    // takes nothing from the record, so it is filtered out.
    for (const auto& r : fake.Requests())
        if (r.data.find("Tarvik Camera") != std::string::npos && r.type != "GetSceneItemId" &&
            r.type != "SetSceneItemTransform")
            cameraData.push_back(r.type + " " + r.data);
    EXPECT_EQ(cameraData,
              (std::vector<std::string>{
                  R"(CreateInput {"sceneName":"Scene","inputName":"Tarvik Camera","inputKind":"av_capture_input_v2"})",
                  R"(GetInputPropertiesListPropertyItems {"inputName":"Tarvik Camera","propertyName":"device"})",
                  R"(SetInputSettings {"inputName":"Tarvik Camera","inputSettings":{"device":"cam-1"}})",
              }));
}

TEST_F(ObsAppTest, CameraRequestFailuresAreLoggedAndSetupGoesOn) {
    struct Case {
        std::string type;
        std::string logged;
    };
    // Only a failed device list gets the words "failed to get devices: " in front; the other two
    // log the request's error as it is.
    const std::vector<Case> cases{
        {"GetInputPropertiesListPropertyItems",
         "failed to get devices: request GetInputPropertiesListPropertyItems: ResourceNotFound (600): "
         "Unable to find a property by that name."},
        {"GetSceneItemId", "request GetSceneItemId: ResourceNotFound (600): Unable to find a property by that name."},
        {"SetSceneItemTransform",
         "request SetSceneItemTransform: ResourceNotFound (600): Unable to find a property by that name."},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.type);
        FakeObsServer fake;
        Script(fake);
        // Replaces the answer given by Script, so it has to come after it.
        fake.On(tc.type, Reply::Error(600, "Unable to find a property by that name."));
        Save(fake.Url());
        auto app = App();
        LogCapture log;
        ASSERT_TRUE(app->Start());
        // Exactly one line: the camera step gives up at its first failure and does not log
        // follow-up errors.
        EXPECT_EQ(log.Messages(), std::vector<std::string>{tc.logged});
        EXPECT_EQ(fake.RequestTypes().back(), "StartVirtualCam");
    }
}

TEST_F(ObsAppTest, StartOutcomes) {
    struct Case {
        const char* name;
        std::string failing;  // request type given `reply`
        Reply reply;
        std::string want;  // empty: success
    };
    // Code 500 from StartVirtualCam means it is already running, which is the wanted state and so
    // a success. An error without a comment ends after the code, as in "ResourceNotFound (600)".
    // Script's scene has no items, so these runs create the overlay and reach CreateInput and
    // SetInputSettings.
    const std::vector<Case> cases{
        {"virtual camera already running", "StartVirtualCam", Reply::Error(500), ""},
        {"virtual camera unavailable", "StartVirtualCam", Reply::Error(604, "VirtualCam is not available."),
         "request StartVirtualCam: InvalidResourceState (604): VirtualCam is not available."},
        {"no browser source", "CreateInput", Reply::Error(605, "Your specified input kind is not supported by OBS."),
         "request CreateInput: InvalidInputKind (605): Your specified input kind is not supported by OBS."},
        {"scene list fails", "GetSceneItemList", Reply::Error(600, "No source was found by the name of `Scene`."),
         "request GetSceneItemList: ResourceNotFound (600): No source was found by the name of `Scene`."},
        {"overlay reload fails", "PressInputPropertiesButton", Reply::Error(600),
         "request PressInputPropertiesButton: ResourceNotFound (600)"},
        {"theme fails", "SetInputSettings", Reply::Error(600), "request SetInputSettings: ResourceNotFound (600)"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeObsServer fake;
        Script(fake);
        fake.On(tc.failing, tc.reply);
        Save(fake.Url());
        auto app = App();
        auto st = app->Start();
        if (tc.want.empty()) {
            EXPECT_TRUE(st) << st.error().text;
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text, tc.want);
            auto types = fake.RequestTypes();
            // Starting the virtual camera is the last step, so a failure in any earlier one must
            // keep it from being sent.
            if (tc.failing != "StartVirtualCam") {
                EXPECT_EQ(std::count(types.begin(), types.end(), "StartVirtualCam"), 0);
            }
        }
        EXPECT_TRUE(app->IsConnected());  // the new connection stays in place either way
    }
}

TEST_F(ObsAppTest, SwitchingThemes) {
    FakeObsServer fake;
    Script(fake, {"tarvik-overlay"});
    Save(fake.Url());
    auto app = App();
    ASSERT_TRUE(app->Start());
    // Looked up by Id and checked before use, because FindTheme returns null for an unknown Id.
    const obs::Theme* two = obs::FindTheme(2);
    ASSERT_NE(two, nullptr);
    ASSERT_TRUE(app->SetupTheme(*two));
    // The settings are the last request sent: a theme switch needs no separate reload of the
    // overlay.
    auto last = fake.Requests().back();
    EXPECT_EQ(last.type, "SetInputSettings");
    // Address, width and height all come from the theme, while the input stays the one found in
    // the scene.
    EXPECT_EQ(last.data, R"({"inputUuid":"uuid-tarvik-overlay","inputSettings":{"inputName":"tarvik input",)"
                         R"("url":"http://localhost:18080/client/anim/style02/","width":2240,"height":900}})");

    fake.On("SetInputSettings", Reply::Error(600, "No source was found by the UUID of `uuid-tarvik-overlay`."));
    // SetupTheme passes the request's error through unchanged and does not try to create the
    // overlay again.
    auto st = app->SetupTheme(*obs::FindTheme(7));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text,
              "request SetInputSettings: ResourceNotFound (600): No source was found by the UUID of "
              "`uuid-tarvik-overlay`.");
}

// The setup status as one line: overlay, last error, version.
std::string Describe(const obs::SetupStatus& s) {
    return std::string(obs::OverlayStateName(s.overlay)) + " | " + s.lastSetupError.value_or("<none>") + " | " +
           s.obsVersion.value_or("<none>");
}

// The point of failure decides the overlay's state. Up to and including its creation it counts as
// missing, even if the scene holds one, since the list was not read; once found or created it is
// in-scene, whatever fails later. A refused GetVersion is no setup error and just leaves the
// version out.
TEST_F(ObsAppTest, SetupStatusAfterEachKindOfStart) {
    struct Case {
        const char* name;
        std::vector<std::string> items;  // the program scene's items
        std::string failing;             // request type answered with `reply`
        Reply reply;
        std::string want;
    };
    const std::vector<Case> cases{
        {"overlay found", {"tarvik-overlay"}, "", {}, "in-scene | <none> | 29.0.2"},
        {"overlay created", {}, "", {}, "in-scene | <none> | 29.0.2"},
        {"no browser source", {}, "CreateInput", Reply::Error(605, "Your specified input kind is not supported by OBS."),
         "missing | request CreateInput: InvalidInputKind (605): Your specified input kind is not supported by OBS. | "
         "29.0.2"},
        {"scene list fails", {"tarvik-overlay"}, "GetSceneItemList", Reply::Error(600),
         "missing | request GetSceneItemList: ResourceNotFound (600) | 29.0.2"},
        {"program scene unreadable", {"tarvik-overlay"}, "GetCurrentProgramScene", Reply::Ok(R"({"sceneName":5})"),
         "missing | "},  // the decoder's text follows
        {"overlay reload fails", {"tarvik-overlay"}, "PressInputPropertiesButton", Reply::Error(600),
         "in-scene | request PressInputPropertiesButton: ResourceNotFound (600) | 29.0.2"},
        {"theme of a new overlay fails", {}, "SetInputSettings", Reply::Error(600),
         "in-scene | request SetInputSettings: ResourceNotFound (600) | 29.0.2"},
        {"virtual camera unavailable", {"tarvik-overlay"}, "StartVirtualCam", Reply::Error(604),
         "in-scene | request StartVirtualCam: InvalidResourceState (604) | 29.0.2"},
        {"version not answered", {"tarvik-overlay"}, "GetVersion", Reply::Error(205), "in-scene | <none> | <none>"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeObsServer fake;
        Script(fake, tc.items);
        if (!tc.failing.empty()) fake.On(tc.failing, tc.reply);
        Save(fake.Url());
        auto app = App();
        // Saved settings alone say nothing about the scene: until the first Start the state is
        // unknown.
        EXPECT_EQ(Describe(app->GetSetupStatus()), "unknown | <none> | <none>");
        (void)app->Start();
        const std::string got = Describe(app->GetSetupStatus());
        // A trailing space marks an expectation that is only a prefix, for the row whose error
        // text comes from the JSON decoder.
        if (tc.want.back() == ' ') {  // only the start is fixed
            EXPECT_EQ(got.rfind(tc.want, 0), 0u) << got;
            // The prefix "missing | " would also match a run without any error, so the error slot
            // is checked by itself. The version is known in that row and cannot cause a match.
            EXPECT_EQ(got.find("<none> |"), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, tc.want);
        }
    }
}

TEST_F(ObsAppTest, SetupStatusFollowsConnectsThemesAndLostConnections) {
    FakeObsServer::Options withPassword;
    withPassword.password = "pw-not-shown";
    // The first of two servers: it asks for a password and refuses browser sources, while the
    // second has the overlay and its own version number, 30.1.2. Each status line therefore shows
    // which connection it came from.
    FakeObsServer old(withPassword);
    Script(old);
    old.On("CreateInput", Reply::Error(605, "Your specified input kind is not supported by OBS."));
    FakeObsServer current;
    Script(current, {"tarvik-overlay"});
    current.On("GetVersion", Reply::Ok(R"({"obsVersion":"30.1.2"})"));
    auto app = App();

    // An OBS without a browser source: connected, the overlay missing.
    ASSERT_FALSE(app->UpdateConfig({old.Url(), "pw-not-shown"}));
    EXPECT_EQ(Describe(app->GetSetupStatus()),
              "missing | request CreateInput: InvalidInputKind (605): Your specified input kind is not supported by "
              "OBS. | 29.0.2");
    // A theme switch cannot help while there is no overlay.
    old.On("SetInputSettings", Reply::Error(300, "Your request is missing the field `inputName`."));
    ASSERT_FALSE(app->SwitchTheme(*obs::FindTheme(2)));
    // Code 300 does not say the overlay is gone, yet the state must stay Missing and not fall back
    // to something better.
    EXPECT_EQ(app->GetSetupStatus().overlay, obs::OverlayState::Missing);

    // The wrong password: no connection, the reason kept, nothing else.
    ASSERT_FALSE(app->UpdateConfig({old.Url(), "wrong-password"}));
    // The version known a moment ago is dropped as well, because the earlier connection was given
    // up for this attempt.
    EXPECT_EQ(Describe(app->GetSetupStatus()), "unknown | websocket: close 4009: Authentication failed. | <none>");

    // Another OBS: everything from this connection, the old error gone.
    ASSERT_TRUE(app->UpdateConfig({current.Url(), ""}));
    // The status is rebuilt for each connect, so the authentication error must not linger.
    EXPECT_EQ(Describe(app->GetSetupStatus()), "in-scene | <none> | 30.1.2");

    // The overlay removed in OBS: the switch says it is missing; a switch
    // that works puts it back in the scene.
    current.Once("SetInputSettings", Reply::Error(600, "No source was found by the UUID of `uuid-tarvik-overlay`."));
    ASSERT_FALSE(app->SwitchTheme(*obs::FindTheme(2)));
    // Code 600 means OBS no longer knows the uuid, so the overlay turns missing although the
    // connection and its version are fine.
    EXPECT_EQ(Describe(app->GetSetupStatus()),
              "missing | request SetInputSettings: ResourceNotFound (600): No source was found by the UUID of "
              "`uuid-tarvik-overlay`. | 30.1.2");
    // The Once answer is used up, so this switch succeeds; success both clears the error and
    // restores the state.
    ASSERT_TRUE(app->SwitchTheme(*obs::FindTheme(2)));
    EXPECT_EQ(Describe(app->GetSetupStatus()), "in-scene | <none> | 30.1.2");
    // A switch that times out or fails otherwise keeps the overlay where it was.
    current.Once("SetInputSettings", Reply::Error(205));
    ASSERT_FALSE(app->SwitchTheme(*obs::FindTheme(3)));
    // Only a "not found" answer changes the overlay's state. A general failure such as 205 is
    // recorded as the last error and nothing more.
    EXPECT_EQ(Describe(app->GetSetupStatus()), "in-scene | request SetInputSettings: GenericError (205) | 30.1.2");

    // OBS goes away: nothing of that connection is shown any more.
    current.DropAll();
    EXPECT_FALSE(app->GetObsInfo());
    // The client notices the drop on its own schedule, so the status is compared only after the
    // connection counts as closed.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !app->HasOpenConnection(); }));
    // Differs from a failed Start: the connection ended after a good setup, so there is no setup
    // error to show.
    EXPECT_EQ(Describe(app->GetSetupStatus()), "unknown | <none> | <none>");
}

TEST_F(ObsAppTest, ThemeTable) {
    const auto& t = obs::AvailableThemes();
    ASSERT_EQ(t.size(), 21u);
    // Pins the names and the order of the encoded members as well as the first theme's values.
    EXPECT_EQ(core::json::Encode(t.front()), R"({"path":"/client/anim/style1/","width":300,"height":550,"title":"Theme 1","id":1})");
    // The first entry has Id 1 and the last, at index 20, has Id 2: the table is not in Id order,
    // so an Id must not be used as an index.
    EXPECT_EQ(t.back().Id, 2);
    for (const auto& th : t) {
        SCOPED_TRACE(th.Title);
        // Compares addresses, not contents. FindTheme must return the table's own entry, and two
        // entries sharing an Id would fail here, since both lookups would give the same one.
        EXPECT_EQ(obs::FindTheme(th.Id), &th);
        EXPECT_EQ(th.Path.rfind("/client/", 0), 0u);
        // Page addresses are built by appending Path to the base address, so the slashes at both
        // ends matter.
        EXPECT_EQ(th.Path.back(), '/');
    }
    EXPECT_EQ(obs::FindTheme(99), nullptr);
}

TEST_F(ObsAppTest, ReconnectClosesTheOldConnectionFirst) {
    FakeObsServer fake;
    Script(fake, {"tarvik-overlay"});
    Save(fake.Url());
    auto app = App();
    ASSERT_TRUE(app->Start());
    ASSERT_TRUE(app->Start());
    // Connections counts all that were ever made, OpenConnections those still there; together they
    // show that the first was replaced.
    EXPECT_EQ(fake.Connections(), 2);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fake.OpenConnections() == 1; }));
    // 1000 is the normal websocket closure, so the old connection was ended with a close frame and
    // not just dropped. One code also means the new connection was left open.
    EXPECT_EQ(fake.ClientCloseCodes(), std::vector<int>{1000});
    // Empties the record so that entry 0 below is the request IsConnected sends. It asks OBS
    // instead of trusting a flag, and must do so over connection 2.
    fake.ClearRequests();
    EXPECT_TRUE(app->IsConnected());
    EXPECT_EQ(fake.Requests().at(0).connection, 2);
}

TEST_F(ObsAppTest, StartWithoutSettingsKeepsTheConnection) {
    FakeObsServer fake;
    Script(fake, {"tarvik-overlay"});
    Save(fake.Url());
    auto app = App();
    ASSERT_TRUE(app->Start());
    ASSERT_TRUE(store->Clear());
    // Start reads the settings before it touches the connection, so a missing file fails the call
    // and leaves the running connection alone.
    auto st = app->Start();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text.find("no such file or directory"), std::string::npos) << st.error().text;
    EXPECT_EQ(fake.OpenConnections(), 1);
    EXPECT_TRUE(app->IsConnected());
}

TEST_F(ObsAppTest, UpdateConfigWithWrongPasswordSavesAndDisconnects) {
    FakeObsServer::Options o;
    o.password = "right";
    FakeObsServer fake(o);
    Script(fake, {"tarvik-overlay"});
    auto app = App();
    ASSERT_TRUE(app->UpdateConfig({fake.Url(), "right"}));
    ASSERT_TRUE(app->IsConnected());

    // The settings are saved before the connect is tried, so the wrong password stays in the
    // store, and the good connection is given up even though no new one replaces it.
    auto st = app->UpdateConfig({fake.Url(), "wrong"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "websocket: close 4009: Authentication failed.");
    // The error text may reach a log or a user, so the password that was tried must not appear in
    // it.
    EXPECT_EQ(st.error().text.find("wrong"), std::string::npos);
    auto saved = app->GetCurrentConfig();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Password, "wrong");
    EXPECT_FALSE(app->IsConnected());
    // Not the "client is not connected" seen before any connect: here there was a connection, and
    // the request is refused because it has been closed.
    EXPECT_EQ(app->GetObsInfo().error().text, "request GetVersion: client already disconnected");
    // The fake sees the close a little later than the client, so this has to be polled.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fake.OpenConnections() == 0; }));

    // Usable for the next Start.
    ASSERT_TRUE(app->UpdateConfig({fake.Url(), "right"}));
    EXPECT_TRUE(app->IsConnected());
}

TEST_F(ObsAppTest, UpdateConfigThatCannotBeSavedDoesNotConnect) {
    FakeObsServer fake;
    Script(fake, {"tarvik-overlay"});
    // The parent directory does not exist and saving does not create it, so every Save on this
    // store fails.
    auto unwritable = storage::NewJsonStorage<obs::ObsConfig>(dir.File("missing-dir/obs-config.json"));
    auto app = obs::NewApp(unwritable, kAppUrl, Fast());
    auto st = app->UpdateConfig({fake.Url(), ""});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text.find("no such file or directory"), std::string::npos) << st.error().text;
    // Saving comes first, so after a failed save no connection may be tried, not even with a
    // server that would accept it.
    EXPECT_EQ(fake.Connections(), 0);
    EXPECT_FALSE(app->IsConnected());
}

TEST_F(ObsAppTest, PeerTroubleEndsEveryCallWithinItsLimit) {
    struct Case {
        const char* name;
        // Applied after a good Start, so the trouble always hits an established connection.
        std::function<void(FakeObsServer&)> breakIt;
    };
    const std::vector<Case> cases{
        {"OBS quits", [](FakeObsServer& f) { f.On("GetVersion", Reply::Of(Reply::Kind::Close)); }},
        {"socket dropped",
         [](FakeObsServer& f) {
             // Waits until the fake has let go of the sockets, so the calls that follow meet a
             // connection already dropped.
             f.DropAll();
             ASSERT_TRUE(testsupport::WaitUntil([&] { return f.OpenConnections() == 0; }));
         }},
        {"OBS frozen", [](FakeObsServer& f) { f.On("GetVersion", Reply::Of(Reply::Kind::Stall)); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeObsServer fake;
        Script(fake, {"tarvik-overlay"});
        Save(fake.Url());
        // With the frozen peer both calls run into this limit, about 800 ms in all; the 2500 ms
        // allowed below leaves room for a slow machine.
        auto app = App(Fast(400ms));
        ASSERT_TRUE(app->Start());
        tc.breakIt(fake);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(app->IsConnected());
        EXPECT_FALSE(app->GetObsInfo());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
        // The next Start recovers.
        fake.On("GetVersion", Reply::Ok("{}"));
        // An empty GetVersion answer is enough for Start and IsConnected, as they need a reply and
        // not its members. The same app object recovers, without being rebuilt.
        EXPECT_TRUE(app->Start());
        EXPECT_TRUE(app->IsConnected());
    }
}

TEST_F(ObsAppTest, NothingListeningFailsStartPromptly) {
    std::string url;
    {
        // Borrows the address of a server that ends with this block, which gives a well-formed
        // address where nothing listens any more.
        FakeObsServer gone;
        url = gone.Url();
    }
    Save(url, "pw-not-shown");
    auto app = App();
    auto st = app->Start();
    ASSERT_FALSE(st);
    // The password came from the store and was never sent, but the dial error must not quote it
    // either.
    EXPECT_EQ(st.error().text.find("pw-not-shown"), std::string::npos);
    EXPECT_FALSE(app->IsConnected());
}

TEST_F(ObsAppTest, ObsInfoLeavesEmptyMembersOut) {
    FakeObsServer fake;
    Script(fake, {"tarvik-overlay"});
    Save(fake.Url());
    auto app = App();
    ASSERT_TRUE(app->Start());
    auto info = app->GetObsInfo();
    ASSERT_TRUE(info) << info.error().text;
    // Members are encoded in alphabetical order, not in the order OBS sent them, and "platform" is
    // absent although the answer had it.
    EXPECT_EQ(core::json::Encode(*info), R"({"availableRequests":["GetVersion"],"obsVersion":"29.0.2",)"
                                         R"("obsWebSocketVersion":"5.1.0","rpcVersion":1,"supportedImageFormats":["jpeg"]})");
}

TEST_F(ObsAppTest, ConcurrentCallersDuringReconnects) {
    FakeObsServer fake;
    Script(fake, {"tarvik-overlay"});
    fake.On("GetSourceScreenshot", Reply::Ok(R"({"imageData":"x"})"));
    Save(fake.Url());
    auto app = App();
    ASSERT_TRUE(app->Start());
    std::atomic<bool> stop{false};
    // The reader ignores its results, since a call may hit the moment between two connections and
    // fail. The test is that nothing hangs or crashes while Start swaps the connection under it.
    auto reader = std::async(std::launch::async, [&] {
        int n = 0;
        while (!stop) {
            (void)app->GetSceneScreenshot();
            (void)app->ReloadSource();
            (void)app->IsConnected();
            ++n;
        }
        return n;
    });
    // With the Start above this makes 6 connections, each replacing the one before.
    for (int i = 0; i < 5; ++i) {
        auto st = app->Start();
        EXPECT_TRUE(st) << st.error().text;
    }
    stop = true;
    // get() waits for the reader to finish, so no call is in progress at the check below; a count
    // above 0 shows that it ran at all.
    EXPECT_GT(reader.get(), 0);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return fake.OpenConnections() == 1; }));
}

TEST(ObsInstallTest, InstalledMeansTheMarkerFileExists) {
    testsupport::TempDir dir;
    // The marker is looked up by a relative name, so the working directory must be the temporary
    // one. Declared after dir, it is restored before dir is deleted.
    testsupport::ScopedCwd cwd(dir.Path());
    EXPECT_FALSE(obs::CheckObsInstalled());
    dir.Write("obs-path-conf.json", "");
    EXPECT_TRUE(obs::CheckObsInstalled());
    std::filesystem::remove(dir.File("obs-path-conf.json"));
    EXPECT_FALSE(obs::CheckObsInstalled());
}

#ifndef __APPLE__
// Replaces PATH for its lifetime.
struct ScopedPath {
    explicit ScopedPath(const std::string& p) {
        // The value is copied because the pointer from getenv may be invalid after setenv. PATH
        // belongs to the whole process, so no other thread should read the environment meanwhile.
        if (const char* v = std::getenv("PATH")) old = v;
        ::setenv("PATH", p.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", old.c_str(), 1); }
    std::string old;
};

TEST(ObsOpenTest, StartsObsFromPathWithoutWaiting) {
    testsupport::TempDir dir;
    // Files serve as signals between the test and the script: the script creates the marker when
    // it starts, waits for the release file, then creates the marker with ".done" added.
    std::string marker = dir.File("started"), release = dir.File("release");
    // The fake program stays until the test releases it (5 s at most).
    dir.Write("obs", "#!/bin/sh\ntouch '" + marker + "'\ni=0\nwhile [ ! -e '" + release +
                         "' ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\ntouch '" + marker + ".done'\n");
    // A file without execute permission would not be accepted as a program on PATH.
    std::filesystem::permissions(dir.File("obs"), std::filesystem::perms::owner_all);
    {
        // The temporary directory comes first, so the fake is found before a real obs; the system
        // directories stay because the script calls touch and sleep.
        ScopedPath path(dir.Path().string() + ":/usr/bin:/bin");
        auto st = obs::OpenOBSApp();
        ASSERT_TRUE(st) << st.error().text;
    }
    // OpenOBSApp returns without waiting, so the marker may appear only after the call; it is
    // polled.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(marker); }));
    EXPECT_FALSE(std::filesystem::exists(marker + ".done"));  // still running: it was not waited for
    dir.Write("release", "");
    // Also lets the script finish before its directory is deleted.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(marker + ".done"); }));

    testsupport::TempDir empty;
    // A PATH with nothing in it: with no program to launch, the call must report failure.
    ScopedPath none(empty.Path().string());
    EXPECT_FALSE(obs::OpenOBSApp());
}
#endif

}  // namespace
