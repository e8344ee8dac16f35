// A stand-in server for measuring the HTTP layer alone: the request logger,
// the loopback guard, the two static mounts under /client and one small JSON
// route, with the real server's flags (-port N -assets DIR).
#include <cstdio>
#include <cstring>
#include <string>

#include "httpfw/Http.h"
#include "httpfw/Middleware.h"

int main(int argc, char** argv) {
    std::string port = "18080", assets = "./assets";
    for (int i = 1; i + 1 < argc; ++i) {
        std::string flag = argv[i];
        while (!flag.empty() && flag[0] == '-') flag.erase(0, 1);
        if (flag == "port") port = argv[++i];
        else if (flag == "assets") assets = argv[++i];
    }
    httpfw::App app;
    app.Use("", httpfw::RequestLogger());
    app.Use("", httpfw::LocalGuard([&app] { return app.BoundPort(); }));
    httpfw::StaticOptions files;
    files.passOnMiss = true;
    app.Static("/client", assets, files);
    httpfw::StaticOptions fallback;
    fallback.singleFile = "index.html";
    app.Static("/client", assets, fallback);
    app.Sub("/api/v1/obs").Get("/connection-status",
                                [](httpfw::Ctx& c) { return c.SendJsonText(R"({"status":false})"); });
    auto st = app.Listen("127.0.0.1:" + port);
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().text.c_str());
        return 1;
    }
    return 0;
}
