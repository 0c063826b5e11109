#include "telemetry/telemetry.h"

namespace talvira {

void report_event(App&, const std::string&, json) {}

}  // namespace talvira
