/*
 * Turns HTTP requests about OBS into calls on one shared ObsApp, or on free functions of the obs
 * namespace, and each outcome into an answer. ObsRoutes binds paths to handlers made by the
 * factory functions; a handler that needs the app holds its own shared_ptr, so the app outlives
 * it. Unusable input is answered with 400 and a failed OBS action with 500. The connection check
 * takes two steps: a predicate notes in the request's locals whether a client exists, and the
 * handler reads that note before asking the app.
 */
#include "api/ObsRoutes.h"

#include <any>
#include <charconv>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "api/Answers.h"

namespace api {

namespace {

using httpfw::Blocking;
using httpfw::Ctx;

core::Status Settings(Ctx& c, const obs::ObsConfig& cfg) {
    return c.Status(200).JSON(std::map<std::string, std::string>{{"password", cfg.Password}, {"url", cfg.Url}});
}

// {"status": true|false}
struct BoolStatus {
    bool Status = false;
};
constexpr auto JsonFields(core::json::Tag<BoolStatus>) { return std::tuple{core::json::Field{"status", &BoolStatus::Status}}; }

core::Status StatusBool(Ctx& c, bool v) { return c.Status(200).JSON(BoolStatus{v}); }

// A base-10 integer with an optional sign that fits in 64 bits.
core::Result<std::int64_t> ParseId(const std::string& text) {
    std::string_view s = text;
    // std::from_chars accepts a leading minus but no plus, so the plus is stripped by hand: "+5"
    // gives 5.
    bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed, so "12x" fails. Without the plus check, "+-5" would pass as
    // -5 once its plus is gone.
    bool whole = !s.empty() && !(plus && s.front() == '-') && end == s.data() + s.size();
    // On overflow from_chars still moves past all the digits, so "9223372036854775808" counts as
    // whole and gets the range error, while the same digits followed by "x" are a syntax error.
    if (whole && ec == std::errc::result_out_of_range)
        return core::Error("parsing \"" + text + "\": value out of range");
    if (!whole || ec != std::errc()) return core::Error("parsing \"" + text + "\": invalid syntax");
    return v;
}

}  // namespace

httpfw::Handler UpdateConfig(std::shared_ptr<obs::ObsApp> app) {
    return [app = std::move(app)](Ctx& c) -> core::Status {
        auto cfg = c.BodyParser<obs::ObsConfig>();
        if (!cfg) return ErrorResponse(c, 400, cfg.error().text);
        if (auto st = app->UpdateConfig(*cfg); !st) return ErrorResponse(c, 400, st.error().text);
        // Echoes the parsed body, not a fresh read from the app.
        return Settings(c, *cfg);
    };
}

httpfw::Handler GetConfig(std::shared_ptr<obs::ObsApp> app) {
    return [app = std::move(app)](Ctx& c) -> core::Status {
        auto cfg = app->GetCurrentConfig();
        if (!cfg) {
            c.Status(204);
            return core::Ok();
        }
        return Settings(c, *cfg);
    };
}

httpfw::Handler ConnectObs(std::shared_ptr<obs::ObsApp> app) {
    return [app = std::move(app)](Ctx& c) -> core::Status {
        if (auto st = app->Start(); !st) return ErrorResponse(c, 500, st.error().text);
        return StatusOk(c);
    };
}

httpfw::Handler GetObsInfo(std::shared_ptr<obs::ObsApp> app) {
    return [app = std::move(app)](Ctx& c) -> core::Status {
        auto info = app->GetObsInfo();
        if (!info) return ErrorResponse(c, 500, info.error().text);
        return c.Status(200).JSON(*info);
    };
}

httpfw::Handler SetTheme(std::shared_ptr<obs::ObsApp> app) {
    return [app = std::move(app)](Ctx& c) -> core::Status {
        // A missing id becomes empty text, which ParseId rejects, so it also ends in 400.
        auto id = ParseId(c.Query("id").value_or(""));
        if (!id) return ErrorResponse(c, 400, id.error().text);
        const obs::Theme* theme = obs::FindTheme(*id);
        if (!theme) return ErrorResponse(c, 400, "no theme with id " + std::to_string(*id));
        if (auto st = app->SwitchTheme(*theme); !st) return ErrorResponse(c, 500, st.error().text);
        return StatusOk(c);
    };
}

httpfw::Handler GetThemes() {
    return [](Ctx& c) -> core::Status { return c.Status(200).JSON(obs::AvailableThemes()); };
}

namespace {
// Shared key between the predicate in ObsRoutes and IsConnected; the value under it must be a
// bool, or the any_cast throws.
const std::string kHasClient = "obs.hasClient";
}

httpfw::Handler IsConnected(std::shared_ptr<obs::ObsApp> app) {
    return [app = std::move(app)](Ctx& c) -> core::Status {
        // Dispatched inline because no connection existed then: that is the answer.
        if (const std::any* has = c.Local(kHasClient); has && !std::any_cast<bool>(*has)) {
            return StatusBool(c, false);
        }
        return StatusBool(c, app->IsConnected());
    };
}

httpfw::Handler OpenObs() {
    return [](Ctx& c) -> core::Status {
        if (auto st = obs::OpenOBSApp(); !st) return ErrorResponse(c, 500, st.error().text);
        return StatusOk(c);
    };
}

httpfw::Handler IsObsInstalled() {
    return [](Ctx& c) -> core::Status { return StatusBool(c, obs::CheckObsInstalled()); };
}

void ObsRoutes(httpfw::Group group, std::shared_ptr<obs::ObsApp> app) {
    group.Put("/config", UpdateConfig(app));
    group.Get("/config", GetConfig(app));
    group.Post("/connect", ConnectObs(app));
    group.Get("/obs-info", GetObsInfo(app));
    group.Put("/theme", SetTheme(app));
    group.Get("/themes", GetThemes(), Blocking::Never);
    // Waits for OBS's answer (on the blocking pool) only when a connection exists.
    group.Get("/connection-status", IsConnected(app), [app](Ctx& c) {
        // One reading serves both the dispatch choice and the handler, so a client that appears in
        // between cannot make an inline handler wait for OBS.
        bool has = app->HasClient();
        c.SetLocal(kHasClient, has);
        return has;
    });
    group.Post("/open", OpenObs());
    group.Get("/open/install-status", IsObsInstalled(), Blocking::Never);
}

}  // namespace api
