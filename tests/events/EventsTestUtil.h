// Helpers shared by the events tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace eventstest {

// The text of tests/events/fixtures/<name>.
inline std::string Fixture(const std::string& name) {
    std::ifstream in(std::string(EVENTS_FIXTURES_DIR) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One event of a batch as the Events API sends it.
inline std::string EventJson(const std::string& method, const std::string& object, const std::string& id = "1-0") {
    std::string s = "{\"method\":\"" + method + "\",\"id\":\"" + id + "\"";
    if (!object.empty()) s += ",\"object\":" + object;
    return s + "}";
}

}  // namespace eventstest
