// The dashboard page (web/dashboard.html) as built into the program. The
// status thread serves it with --peer-detail, so that a browser can open it
// from the node's own origin, whose /peers and /departed it may then read.
// A constant: any thread, no lock.
#pragma once

#include <string_view>

std::string_view dashboard_page();
