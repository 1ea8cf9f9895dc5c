/*
 * Turns the text of the two variables into one set of values and collects the confirmations that
 * belong to them, without emitting any.
 */
#include "driftsock/native/stream/switches.hpp"

#include "driftsock/native/stream/fix.hpp"

namespace driftsock::native::stream::fix {

namespace {

template <class T>
T take(const Parsed<T>& p, std::vector<SwitchNotice>& notices) {
  if (p.notice) notices.push_back({p.debug, *p.notice});
  return p.value;
}

}  // namespace

SwitchReading read_switches(std::string_view drift_fix_value, std::string_view drift_diag_value) {
  const std::string drift_fix = switch_text(drift_fix_value);
  const std::string drift_diag = switch_text(drift_diag_value);
  SwitchReading r;
  TransportSwitches& v = r.values;
  // The call order fixes the notice order, so these lines cannot be rearranged freely.
  v.pacer_debt = take(parse_nodebt(drift_fix), r.notices);
  v.auto_window = take(parse_rwa(drift_fix), r.notices);
  v.pressure_growth = take(parse_rwp(drift_fix), r.notices);
  v.rwc_kib = take(parse_rwc(drift_fix), r.notices);
  v.rwt_kib = take(parse_rwt(drift_fix), r.notices);
  v.rwg_s = take(parse_rwg(drift_fix), r.notices);
  // Diagnostic flags add no notices. `from_environment` stays false, so these values do not pass
  // for the process's own.
  const DiagFlags d = parse_drift_diag(drift_diag);
  v.send_diag = d.z;
  v.recv_diag = d.r;
  return r;
}

}  // namespace driftsock::native::stream::fix
