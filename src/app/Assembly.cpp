#include "app/Assembly.h"

#include <cstdint>
#include <thread>
#include <utility>

#include "account/Client.h"
#include "account/QuorvelApp.h"
#include "account/ServiceAddress.h"
#include "api/AccountRoutes.h"
#include "api/ControlRoutes.h"
#include "api/CredentialRoutes.h"
#include "api/ObsRoutes.h"
#include "api/WebsocketRoutes.h"
#include "events/App.h"
#include "events/ChatrubateWorker.h"
#include "events/CredsProvider.h"
#include "core/Version.h"
#include "httpfw/Middleware.h"
#include "net/HttpClient.h"
#include "obs/ObsApp.h"
#include "relay/RecentTips.h"
#include "relay/WsApp.h"
#include "storage/JsonStorage.h"

namespace app {

namespace {

// The port of a listen suffix (":18080"), or 0 when it names none.
std::uint16_t SuffixPort(const std::string& suffix) {
    if (suffix.size() < 2 || suffix.size() > 6 || suffix[0] != ':') return 0;
    unsigned long v = 0;
    for (std::size_t i = 1; i < suffix.size(); ++i) {
        if (suffix[i] < '0' || suffix[i] > '9') return 0;
        v = v * 10 + static_cast<unsigned long>(suffix[i] - '0');
    }
    return v <= 65535 ? static_cast<std::uint16_t>(v) : 0;
}

}  // namespace

core::Status Server::Serve(core::Result<httpfw::ListenSocket> socket) const {
    if (!socket) return socket.error();
    return app->Serve(std::move(*socket));
}

core::Result<httpfw::ListenSocket> OpenListener(const std::string& port) {
    return httpfw::OpenListenSocket("127.0.0.1" + port);
}

core::Result<httpfw::Response> Server::Test(httpfw::Request req, int msTimeout) const {
    return app->Test(std::move(req), msTimeout);
}

core::Status Server::Shutdown() const { return app->Shutdown(); }

Server NewHTTPServer(std::stop_token ctx, const std::string& port, const std::string& staticPath) {
    return NewHTTPServer(std::move(ctx), port, staticPath, Settings::FromEnvironment());
}

Server NewHTTPServer(std::stop_token ctx, const std::string& port, const std::string& staticPath,
                     const Settings& settings) {
    Server server;
    server.port = port;

    // ---- 1. HTTP application: answer headers, request logger and loopback guard first, then the two
    //         static mounts of the browser app under /client.
    httpfw::AppOptions appOptions;
    appOptions.startupPath = "/client";  // the start-up line names the browser app's address
    auto app = std::make_shared<httpfw::App>(appOptions);
    app->UseForAll(httpfw::AnswerHeaders());
    app->UseForAll(httpfw::RequestLogger());
    // With port 0 the system picks one; the guard then compares with the bound port.
    app->Use("", httpfw::LocalGuard([fixed = SuffixPort(port), a = app.get()] {
        return fixed != 0 ? fixed : a->BoundPort();
    }));
    httpfw::StaticOptions files;
    files.passOnMiss = true;
    app->Static("/client", staticPath, files);
    httpfw::StaticOptions fallback;
    fallback.singleFile = "index.html";
    app->Static("/client", staticPath, fallback);
    server.app = app;

    // ---- 2. store "./obs-config.json"      ---- 3. OBS object (appUrl "http://localhost" + port)
    auto obsStore = storage::NewJsonStorage<obs::ObsConfig>("./obs-config.json");
    auto obsApp = obs::NewApp(obsStore, "http://localhost" + port);
    // ---- 4. store "./tip-rules.json"       ---- 5. login and tip-rule cache
    auto http = net::NewHttpClient();  // the one outbound HTTP client, shared by every caller
    account::ClientSettings accountSettings;
    if (!settings.QuorvelApiUrl.empty()) accountSettings.baseUrl = settings.QuorvelApiUrl;
    accountSettings.clientCredential = settings.QuorvelClientCredential;
    auto accountClient = account::NewClient(http, accountSettings);
    // The address saved in the app, "./quorvel-config.json", counts while the setting is unset.
    auto accountAddress = account::NewServiceAddress(
        accountSettings.baseUrl, storage::NewJsonStorage<account::ServiceConfig>("./quorvel-config.json"),
        accountClient);
    accountAddress->Load();
    if (!accountAddress->Current().url) account::LogSettingsProblems(accountSettings);
    auto tipRulesStore = storage::NewJsonStorage<account::TipsRules>("./tip-rules.json");
    // A changed rule set reloads the overlay in OBS; the account side knows nothing of OBS.
    auto reloadOverlay = [obsApp] { return obsApp->ReloadSource(); };
    auto quorvelApp = account::NewQuorvelApp(tipRulesStore, reloadOverlay, accountClient);
    // ---- 6. store "./chatturbate.json"     ---- 7. credentials provider
    auto credsStore = storage::NewJsonStorage<events::Creds>("./chatturbate.json");
    auto credsProvider = events::NewTokenProvider(credsStore);
    // ---- 8. events worker (server.chaturbateWorker)
    events::WorkerOptions workerOptions;
    workerOptions.eventsApiUrl = settings.EventsApiUrl;
    workerOptions.accountClient = accountClient;
    auto worker = events::NewChatrubateWorker(credsProvider, quorvelApp, http, workerOptions);
    server.chaturbateWorker = worker;
    // ---- 9. Chaturbate facade
    auto chaturbateApp = events::NewApp(credsProvider, worker, accountClient, http, settings.EventsApiUrl);
    // ---- 10. WebSocket hub, then its Setup (adds the tip relay after CountTips)
    relay::WsOptions wsOptions;
    wsOptions.recentTips = std::make_shared<relay::RecentTips>();
    auto wsApp = relay::NewWebsocketApp(worker, obsApp, quorvelApp, wsOptions);
    wsApp->Setup();

    // ---- events worker task: Run(ctx) on a thread of its own, after all handler lists are filled,
    //      once the listener serves (its first poll loads libcurl, which must not hold up the
    //      listener's own start).
    app->OnServing([worker, ctx] { std::thread([worker, ctx] { worker->Run(ctx); }).detach(); });

    // ---- route groups, in this order:
    //      /api/v1/chaturbate, /api/v1/obs, /api/v1/quorvel, the control app's own
    //      routes in /api/v1, then the WebSocket routes.
    api::AppRouter(app->Sub("/api/v1/chaturbate"), chaturbateApp);
    api::ObsRoutes(app->Sub("/api/v1/obs"), obsApp);
    api::AddQuorvelRoutes(app->Sub("/api/v1/quorvel"), quorvelApp, accountClient);
    api::AddControlRoutes(app->Sub("/api/v1"), api::ControlSources{core::kVersion, worker, quorvelApp, accountAddress,
                                                                   obsApp, wsApp, wsOptions.recentTips});
    api::WebsocketRoutes(*app, wsApp);

    return server;
}

}  // namespace app
