// One answer body of the Events API, decoded as a poll decodes it, and each
// of its events handed to the real handlers: the broadcast statistics and the
// tip relay, as the composition root wires them (no OBS, no account login).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "FuzzSupport.h"
#include "account/QuorvelApp.h"
#include "events/ChatrubateWorker.h"
#include "events/CredsProvider.h"
#include "net/HttpClient.h"
#include "obs/ObsApp.h"
#include "relay/WsApp.h"
#include "storage/JsonStorage.h"

namespace {

struct Wired {
    std::shared_ptr<events::ChatrubateWorker> worker;
    std::shared_ptr<relay::WsApp> hub;
};

Wired& Wiring() {
    static Wired* w = [] {
        fuzzsupport::Prepare({{"tip-rules.json", std::string(fuzzsupport::kTipRules)},
                              {"chatturbate.json", R"({"token":"t","username":"u"})"}});
        auto obsApp = obs::NewApp(storage::NewJsonStorage<obs::ObsConfig>("./obs-config.json"), "http://localhost:1");
        auto http = net::NewHttpClient();
        auto quorvel = account::NewQuorvelApp(storage::NewJsonStorage<account::TipsRules>("./tip-rules.json"),
                                              [obsApp] { return obsApp->ReloadSource(); }, nullptr);
        auto creds = events::NewTokenProvider(storage::NewJsonStorage<events::Creds>("./chatturbate.json"));
        events::WorkerOptions wo;
        wo.eventsApiUrl = "http://127.0.0.1:1";
        wo.hardwareProfile = [] { return core::Result<std::string>(std::string("Model Name: Fuzz\n")); };
        auto worker = events::NewChatrubateWorker(creds, quorvel, http, wo);
        auto hub = relay::NewWebsocketApp(worker, obsApp, quorvel);
        hub->Setup();
        return new Wired{worker, hub};
    }();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Wired& w = Wiring();
    auto batch = events::ChatrubateWorker::DecodeBatch(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!batch) return 0;
    for (const auto& e : batch->Events) w.worker->HandleEvent(e);
    return 0;
}
