// Ready-made layers for an application: the request logger, the loopback
// guard and static files. Register the logger and the guard first, e.g.
//
//   app.UseForAll(httpfw::RequestLogger());  // refused requests are logged too
//   app.Use("", httpfw::LocalGuard([&app] { return app.BoundPort(); }));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "httpfw/Http.h"

namespace httpfw {

struct LoggerOptions {
    // Colours on or off; absent: on only when standard output is a terminal,
    // TERM is not "dumb" and NO_COLOR is not "1".
    std::optional<bool> colors;
};

// Writes one line per request to standard output after the rest of the chain:
// "HH:MM:SS | status | latency | ip | method | path | error". A returned error
// is first answered through the application's error handler, so the line shows
// the status the client receives.
Handler RequestLogger(LoggerOptions opt = {});

// A duration as Go prints it: "0s", "850ns", "1.234567ms", "2.5s", "1m30s", "1h0m5s".
std::string DurationText(std::chrono::nanoseconds d);

// Refuses requests that do not come from a page of this server: a Host header
// that is not localhost, 127.0.0.1 or [::1] (any port), or, for POST, PUT,
// PATCH, DELETE and WebSocket upgrades, an Origin header other than
// http://localhost:PORT or http://127.0.0.1:PORT. Answer: 403 "Forbidden".
Handler LocalGuard(std::function<std::uint16_t()> port);
Handler LocalGuard(std::uint16_t port);

// Adds the headers every answer carries: X-Content-Type-Options: nosniff, and
// for HTML answers Content-Security-Policy: frame-ancestors 'self' and
// X-Frame-Options: SAMEORIGIN (only pages of this origin may frame them).
// Register it with UseForAll before the request logger; an error is answered
// through the application's error handler first, so error answers carry them too.
Handler AnswerHeaders();

// The handler behind App::Static, for mounting by hand.
Handler StaticFiles(std::string prefix, std::string root, StaticOptions opt = {});

}  // namespace httpfw
