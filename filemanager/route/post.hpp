#pragma once
// POST: the creation form. One empty file, or one folder with its missing parents, below the
// served folder; nothing else is ever written.

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "filemanager/route.hpp"
#include "filemanager/state.hpp"

namespace filemanager::route::post {

inline constexpr std::string_view kBadForm = "Bad Request: Missing or invalid form data.";

// Validates the form, checks the path and creates the item; 302 to the decoded target.
asio::awaitable<RouteReply> create_item(std::shared_ptr<const FilemanagerState> state, std::string target,
                                        std::string body);

}  // namespace filemanager::route::post
