// The tip relay: each tip becomes a reaction by the tip rules and is sent to
// every client registered for events.
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "account/QuorvelApp.h"
#include "core/Log.h"
#include "events/ChatrubateWorker.h"
#include "relay/RecentTips.h"
#include "relay/WsApp.h"

namespace relay {

core::Result<TipData> WsApp::MapTipByRules(const events::TipObject& tip) {
    auto rules = quorvel_->GetTipRules();
    if (!rules) return rules.error();
    // A tip that gave nothing (a null object carries 0 tokens) is no
    // reaction, even where an unset level holds 0.
    if (tip.Tip.Tokens <= 0) return core::Error("unknown tokens amount");
    const auto modes = account::Modes(*rules);
    for (std::size_t i = 0; i < modes.size(); ++i) {
        if (modes[i].Token != tip.Tip.Tokens) continue;
        TipData d;
        d.MoveType = std::string(1, static_cast<char>('1' + i));
        d.Duration = modes[i].Duration;
        d.Amount = tip.Tip.Tokens;
        d.Message = tip.Tip.Message;
        return d;
    }
    return core::Error("unknown tokens amount");
}

void WsApp::RelayTip(const events::TipObject& tip) {
    auto data = MapTipByRules(tip);
    // The reaction goes out first; the list of recent tips and its line
    // are written while it travels.
    if (data) SendReaction(*data);
    if (options_.recentTips) options_.recentTips->AddTip(tip, data);
    if (!data) {
        core::Log(data.error().text);
        return;
    }
    core::Log("Got tip and send event: ", *data);
}

// The relaying thread writes to this many connections itself, with no thread
// to wake on the way. The message to any further connections is queued first
// and written by each one's I/O thread, so those threads wake and write side by
// side while this one writes to the first.
constexpr std::size_t kWriteHere = 16;

void WsApp::SendReaction(const TipData& reaction) {
    // Encoded once; every connection queues the same bytes.
    auto wire = std::make_shared<const std::string>(WireMessage(reaction));
    std::shared_lock lk(clientMutex_);
    std::size_t n = 0;
    for (const auto& [key, client] : clients_) {
        if (client.wantsEvents && n++ >= kWriteHere) client.ws->SendOnItsThread(wire);
    }
    n = 0;
    for (const auto& [key, client] : clients_) {
        if (!client.wantsEvents) continue;
        if (n++ == kWriteHere) break;
        client.ws->Send(wire);
    }
}

void WsApp::Setup() {
    std::weak_ptr<WsApp> weak = weak_from_this();
    cr_->OnTip([weak](events::TipObject tip, events::ChatrubateWorker& /*worker*/) {
        if (auto self = weak.lock()) self->RelayTip(tip);
    });
}

}  // namespace relay
