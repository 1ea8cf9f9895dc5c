#pragma once
// The Date header: the IMF-fixdate of a UTC second, "Sun, 06 Nov 1994 08:49:37 GMT".

#include <chrono>
#include <string>

namespace filemanager::http::date {

std::string http_date(std::chrono::system_clock::time_point t);
// Of the current second.
std::string http_date();

}  // namespace filemanager::http::date
