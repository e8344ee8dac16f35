// The OBS routes under "/api/v1/obs": settings, connecting, OBS's version,
// overlay themes, starting OBS and the install check. Each handler is a thin
// adapter around one operation of the OBS object.
#pragma once

#include <memory>

#include "httpfw/Http.h"
#include "obs/ObsApp.h"

namespace api {

// Registers the routes on `group` (the "/obs" group inside "/api/v1").
void ObsRoutes(httpfw::Group group, std::shared_ptr<obs::ObsApp> app);

httpfw::Handler UpdateConfig(std::shared_ptr<obs::ObsApp> app);
httpfw::Handler GetConfig(std::shared_ptr<obs::ObsApp> app);
httpfw::Handler ConnectObs(std::shared_ptr<obs::ObsApp> app);
httpfw::Handler GetObsInfo(std::shared_ptr<obs::ObsApp> app);
httpfw::Handler SetTheme(std::shared_ptr<obs::ObsApp> app);
httpfw::Handler GetThemes();
httpfw::Handler IsConnected(std::shared_ptr<obs::ObsApp> app);
httpfw::Handler OpenObs();
httpfw::Handler IsObsInstalled();

}  // namespace api
