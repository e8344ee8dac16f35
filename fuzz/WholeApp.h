// The whole application as the composition root builds it, in a scratch
// directory, for requests run in memory (no socket, no events worker). The
// outside services are addresses where nothing answers.
#pragma once

#include <memory>
#include <stop_token>

#include "FuzzSupport.h"
#include "app/Assembly.h"
#include "app/Settings.h"

namespace fuzzsupport {

inline constexpr const char* kOrigin = "http://localhost:18080";

inline const app::Server& WholeApp() {
    static const app::Server* server = [] {
        Prepare({{"tip-rules.json", std::string(kTipRules)},
                 {"chatturbate.json", R"({"token":"t","username":"u"})"},
                 {"obs-config.json", R"({"url":"127.0.0.1:1","password":""})"},
                 {"assets/index.html", "<!doctype html><title>app</title>"},
                 {"assets/app.js", "export {};"},
                 {"assets/anim/style1/index.html", "<!doctype html><title>overlay</title>"}});
        app::Settings settings = app::Settings::From([](std::string_view) { return std::nullopt; });
        settings.EventsApiUrl = "http://127.0.0.1:1";  // refused at once
        settings.OpenCommand = "true";
        static std::stop_source stop;
        return new app::Server(app::NewHTTPServer(stop.get_token(), ":18080", "./assets", settings));
    }();
    return *server;
}

}  // namespace fuzzsupport
