#include "filemanager/route.hpp"

namespace filemanager::route {

RouteReply plain(std::uint16_t status, std::string message) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = std::move(message);
  return Reply{std::move(r)};
}

}  // namespace filemanager::route
