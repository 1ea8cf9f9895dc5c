/*
 * Writes the HostInfo record and reads it back: parse_record turns stored bytes into a Value, from
 * which protocol_of picks the protocol. The "tagged" mark that record_text adds beside "both" is
 * what protocol_of asks for before it answers TcpUdp.
 */
#include "dht/host_info.hpp"

#include "jsval/json_parse.hpp"
#include "jsval/utf8.hpp"

namespace dht::host_info {

using jsval::Value;

std::string record_text(const Value& host, const std::optional<Value>& udp, const Value& port) {
  Value record = Value::object();
  record.set("host", jsval::clone_value(host));
  if (udp) record.set("udp", jsval::clone_value(*udp));
  record.set("port", jsval::clone_value(port));
  const std::string* udp_text = udp ? udp->if_string() : nullptr;
  if (udp_text && *udp_text == "both") record.set("tagged", true);
  return jsval::value::to_json_string(record);
}

std::expected<Value, jsval::JsError> parse_record(std::span<const std::uint8_t> bytes) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return jsval::json_parse::parse(jsval::utf8::to_valid(raw));
}

Protocol protocol_of(const Value& record) {
  const Value* udp = record.find("udp");
  const Value* tagged = record.find("tagged");
  const std::string* udp_text = udp ? udp->if_string() : nullptr;
  // This test has to come first, because "both" is truthy too and would read as UDP. Without
  // "tagged": true, "both" does fall through to UDP.
  if (udp_text && *udp_text == "both" && tagged && tagged->if_bool() == true) return Protocol::TcpUdp;
  if (jsval::value::is_truthy(udp)) return Protocol::Udp;
  return Protocol::Tcp;
}

}  // namespace dht::host_info
