/*
 * Serves the control routes: a status report, saving the tip rules, sending a test reaction, and
 * reading or changing the account service address. The handlers capture shared pointers from
 * ControlSources and ask the live objects anew at each request. Where it matters whether a key is
 * absent, null or of the wrong kind, the body is taken as raw JSON and its nodes are inspected,
 * because a decoded struct no longer shows the difference.
 */
#include "api/ControlRoutes.h"

#include <limits>
#include <utility>

#include "account/TimeText.h"
#include "api/Answers.h"
#include "core/Log.h"
#include "events/EventsRecords.h"

namespace api {

namespace {

using httpfw::Ctx;

// The nine pairs' keys in level order, amount before reaction time.
constexpr const char* kPairKeys[] = {
    "mode1Token", "mode1Duration", "mode2Token", "mode2Duration", "mode3Token", "mode3Duration",
    "mode4Token", "mode4Duration", "mode5Token", "mode5Duration", "mode6Token", "mode6Duration",
    "mode7Token", "mode7Duration", "mode8Token", "mode8Duration", "mode9Token", "mode9Duration",
};

// An absent key and an explicit null count alike. A value such as 0 is present, so SaveTipRules
// keeps it and does not fill it in.
bool Present(core::json::Node obj, const char* key) {
    core::json::Node m = obj.Find(key);
    return m.Valid() && !m.IsNull();
}

core::Status AccountServiceAnswer(Ctx& c, const account::ServiceAddress::InForce& inForce) {
    return c.Status(200).JSON(AccountServiceResponse{inForce.url, std::string(account::AddressSourceName(inForce.source))});
}

}  // namespace

// Stops at the first bad key in the order of kPairKeys, so the error names one key at a time: with
// mode1Token and mode3Duration both missing, only mode1Token is reported.
core::Status CheckTipRulePairs(core::json::Node rules) {
    using core::json::Kind;
    if (!rules.Valid() || rules.GetKind() != Kind::Object) return core::Error("tip rules must be a JSON object");
    for (const char* key : kPairKeys) {
        core::json::Node m = rules.Find(key);
        if (!m.Valid() || m.IsNull()) return core::Error(std::string(key) + " is missing");
        // A whole number can arrive as either kind. An unsigned one is accepted only if it fits
        // the signed 64-bit range: 9223372036854775807 passes, one more does not.
        const bool whole = m.GetKind() == Kind::Int ||
                           (m.GetKind() == Kind::Uint &&
                            m.AsUint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
        // 2.5 and "5" fail because of their kind, -3 because of its value.
        if (!whole || (m.GetKind() == Kind::Int && m.AsInt() < 1))
            return core::Error(std::string(key) + " must be a whole number of at least 1, not " + m.Text());
    }
    return core::Ok();
}

// The sources are asked one after another with no common lock, so parts of the answer can be a
// moment apart. The worker, quorvel, obs and hub pointers must be set, as they are used without a
// test; accountAddress and recentTips may be null.
httpfw::Handler GetStatus(ControlSources s) {
    return [s = std::move(s)](Ctx& c) -> core::Status {
        StatusResponse out;
        out.Version = s.version;

        // Kept in a local so that all the event fields come from one call; asking again for each
        // could mix two states of the worker.
        const events::PollStatus poll = s.worker->Status();
        out.Events.State = events::StateName(poll.state);
        out.Events.Username = poll.username;
        out.Events.LastError = poll.lastError;
        if (poll.lastAnswerAt) out.Events.LastAnswerAt = account::FormatRfc3339Local(*poll.lastAnswerAt);

        // Only success or failure is reported here; the error's text is dropped, and the status
        // request itself still succeeds.
        out.TipRules.Loaded = s.quorvel->GetTipRules().has_value();
        out.Account.Configured = s.accountAddress && s.accountAddress->Current().url.has_value();
        out.Account.LoggedIn = s.quorvel->HasLogin();
        out.Obs.Configured = s.obs->GetCurrentConfig().has_value();
        out.Obs.Connected = s.obs->HasOpenConnection();
        const obs::SetupStatus setup = s.obs->GetSetupStatus();
        out.Obs.Overlay = obs::OverlayStateName(setup.overlay);
        out.Obs.LastSetupError = setup.lastSetupError;
        out.Obs.ObsVersion = setup.obsVersion;
        const auto counts = s.hub->RegisteredCounts();
        out.Clients.Events = static_cast<std::int64_t>(counts.events);
        out.Clients.Other = static_cast<std::int64_t>(counts.other);
        if (s.recentTips) out.RecentTips = s.recentTips->List();
        return c.Status(200).JSON(out);
    };
}

httpfw::Handler SaveTipRules(std::shared_ptr<account::QuorvelApp> quorvel) {
    return [quorvel = std::move(quorvel)](Ctx& c) -> core::Status {
        auto raw = c.BodyParser<core::json::RawJson>();
        if (!raw) return ErrorResponse(c, 400, raw.error().text);
        auto doc = core::json::Document::Parse(raw->text);
        if (!doc) return ErrorResponse(c, 400, doc.error().text);
        // Has to come before decoding, so that a missing or wrong pair is reported by its key and
        // never reaches the rule set.
        if (auto st = CheckTipRulePairs(doc->Root()); !st) return ErrorResponse(c, 400, st.error().text);
        account::TipsRules rules;
        if (auto st = core::json::DecodeNode(doc->Root(), rules); !st) return ErrorResponse(c, 400, st.error().text);

        // The identifiers the app does not edit come from the set in force.
        const core::json::Node body = doc->Root();
        // Each identifier is decided on its own: a body with "productId" but no "id" keeps its
        // product and takes over the id in force. If no set can be had, this is skipped without an
        // error, and the identifiers stay as decoding left them.
        if (auto inForce = quorvel->GetTipRules()) {
            if (!Present(body, "productId")) rules.ProductId = inForce->ProductId;
            if (!Present(body, "platformId")) rules.PlatformId = inForce->PlatformId;
            if (!Present(body, "id")) rules.Id = inForce->Id;
            if (!Present(body, "userId")) rules.UserId = inForce->UserId;
        }
        if (auto st = quorvel->SetTipRules(rules); !st) return ErrorResponse(c, 500, st.error().text);
        // Answers with the merged set, so the caller also sees the identifiers that were filled
        // in.
        return c.Status(200).JSON(rules);
    };
}

httpfw::Handler SendTestReaction(std::shared_ptr<account::QuorvelApp> quorvel, std::shared_ptr<relay::WsApp> hub,
                                 std::shared_ptr<relay::RecentTips> recentTips) {
    return [quorvel = std::move(quorvel), hub = std::move(hub),
            recentTips = std::move(recentTips)](Ctx& c) -> core::Status {
        auto body = c.BodyParser<TestReactionDTO>();
        if (!body) return ErrorResponse(c, 400, body.error().text);
        // The amount is optional in the decoded body, which tells a missing one from 0; a 0 goes
        // on to the rules like any other number.
        if (!body->Amount) return ErrorResponse(c, 400, "amount is missing");
        // A rule set that cannot be had is the server's failure, a tip
        // amount that no rule names the caller's.
        if (auto rules = quorvel->GetTipRules(); !rules) return ErrorResponse(c, 500, rules.error().text);
        events::TipObject tip;
        tip.Tip.Tokens = *body->Amount;
        tip.Tip.Message = body->Message;
        // The test tip is mapped by the hub from a tip object holding only amount and message, and
        // the resulting reaction is what gets logged, recorded, sent and answered.
        auto reaction = hub->MapTipByRules(tip);
        if (!reaction) return ErrorResponse(c, 400, reaction.error().text);
        core::Log("Send test reaction: ", *reaction);
        // Recorded before sending and whatever the number of connections: with none registered for
        // events, the request still succeeds and SentTo is 0.
        if (recentTips) recentTips->AddTest(*reaction);
        TestReactionResponse out;
        // The response type extends relay::TipData. Assigning through the base reference fills
        // just the inherited fields, and SentTo is set separately.
        static_cast<relay::TipData&>(out) = *reaction;
        // The connections registered for events as the reaction goes out.
        out.SentTo = static_cast<std::int64_t>(hub->RegisteredCounts().events);
        hub->SendReaction(*reaction);
        return c.Status(200).JSON(out);
    };
}

httpfw::Handler GetAccountService(std::shared_ptr<account::ServiceAddress> address) {
    return [address = std::move(address)](Ctx& c) -> core::Status { return AccountServiceAnswer(c, address->Current()); };
}

httpfw::Handler SaveAccountService(std::shared_ptr<account::ServiceAddress> address) {
    return [address = std::move(address)](Ctx& c) -> core::Status {
        auto raw = c.BodyParser<core::json::RawJson>();
        if (!raw) return ErrorResponse(c, 400, raw.error().text);
        auto doc = core::json::Document::Parse(raw->text);
        if (!doc) return ErrorResponse(c, 400, doc.error().text);
        const core::json::Node body = doc->Root();
        if (body.GetKind() != core::json::Kind::Object) return ErrorResponse(c, 400, "the body must be a JSON object");
        const core::json::Node url = body.Find("url");
        // A missing key is an error, but null is a request: {} gives 400, while {"url": null}
        // leaves `wanted` unset and removes the saved address. An empty text passes through here
        // and has the same effect in Save.
        if (!url.Valid()) return ErrorResponse(c, 400, "url is missing");
        std::optional<std::string> wanted;
        if (!url.IsNull()) {
            if (url.GetKind() != core::json::Kind::String) return ErrorResponse(c, 400, "url must be a text");
            wanted = std::string(url.AsString());
        }
        auto saved = address->Save(std::move(wanted));
        // The status comes from Save's error: 409 while the deployment setting is set, 400 for a
        // bad address, 500 when storing fails.
        if (!saved) return ErrorResponse(c, saved.error());
        // Uses what Save returned, so the answer names the address in force and its source after
        // the change, in the same shape as the GET route.
        return AccountServiceAnswer(c, *saved);
    };
}

void AddControlRoutes(httpfw::Group group, const ControlSources& sources) {
    // GetStatus receives a copy of the whole struct, so later changes to the caller's `sources` do
    // not reach it.
    group.Get("/status", GetStatus(sources));
    group.Put("/tip-rules", SaveTipRules(sources.quorvel));
    group.Post("/test-reaction", SendTestReaction(sources.quorvel, sources.hub, sources.recentTips));
    // Without an address object the two routes are not registered at all, since their handlers use
    // the pointer without a test.
    if (sources.accountAddress) {
        group.Get("/account-service", GetAccountService(sources.accountAddress));
        group.Put("/account-service", SaveAccountService(sources.accountAddress));
    }
}

}  // namespace api
