#pragma once

#include <string_view>

namespace tazmer::api {

// dashboard.html, embedded by the build.
std::string_view dashboard_page();

}  // namespace tazmer::api
