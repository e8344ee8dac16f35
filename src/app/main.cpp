// brimlet-server: parses the flags, moves into the settings folder, starts the
// server task and hands the main thread to the tray loop.
#include <unistd.h>

#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/Assembly.h"
#include "app/CommandLine.h"
#include "app/Install.h"
#include "app/Shell.h"
#include "core/Log.h"
#include "platform/Command.h"
#include "platform/FileLimit.h"
#include "platform/Tray.h"

int main(int argc, char** argv) {
    platform::RaiseOpenFileLimit();
    platform::SetOwnEnvironment();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const app::Layout layout = app::CurrentLayout();
    app::Flags defaults;
    defaults.assets = layout.assets;
    defaults.data = layout.data;
    app::CommandLine cl = app::ParseCommandLine(argc > 0 ? argv[0] : "brimlet-server", args, defaults);
    if (cl.exitStatus) {
        if (cl.help) cl.message += app::SettingsHelp(cl.flags.data);
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, cl.message.data(), cl.message.size());
        n = ::write(STDOUT_FILENO, cl.output.data(), cl.output.size());
        return *cl.exitStatus;
    }
    // The port is taken first: a browser or an overlay that connects while the
    // rest starts up waits for its answer instead of being refused. A failure
    // is reported where the server would start serving, as before.
    auto socket = app::OpenListener(":" + std::to_string(cl.flags.port));
    if (auto st = app::EnterDataFolder(cl.flags.assets, cl.flags.data); !st) {
        core::Log(st.error().text);
        return 1;
    }

    const app::Settings settings = app::LoadSettings();
    const app::ProcessHooks hooks = app::DefaultHooks(settings);

    // The root cancellation: cancelled only when the tray loop returns by itself.
    std::stop_source root;
    app::SetupServer(root.get_token(), cl.flags.port, cl.flags.assets, settings, hooks, std::move(socket));
    app::SetupTray(platform::NewTray(), cl.flags.port, hooks);

    root.request_stop();
    hooks.exit(0);
    return 0;
}
