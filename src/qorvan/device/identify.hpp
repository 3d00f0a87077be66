// Key identification (`monitor deviceinfo`) and the probes behind `device list`: one
// place that asks the attached key what it is and what it offers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorvan/front/record.hpp"
#include "utils/transport/monitor_win.hpp"

namespace qorvan {

/// Identifies the attached key into the fields of `m` (what earlier calls read is
/// reused for the same key); the record to print, or nothing (no model matched, no
/// interface or application found, or a failure on the way).
std::optional<Record> identify_key(monitor_win_thread& m);

/// What `device list` reports: interface and application names found.
struct KeyListing {
    std::vector<std::string> transports;    ///< "CCID", "FIDO", "OTP"
    std::vector<std::string> applications;  ///< "OTP", "U2F", "FIDO2", "FIDO2U2F", "PIV", ...
};

/// Probes both transports as `device list` does (errors escape to the caller).
KeyListing list_key();

}  // namespace qorvan
