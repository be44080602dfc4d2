// The anonymous client id that enhancement requests and verdicts carry.
//
// Client id:   the first 24 lowercase hexadecimal digits of
//              SHA-256(prefix ‖ machine id); the prefix is a build setting
//              (NIGHTLOOM_CLIENT_ID_PREFIX). Recomputed on every use.
// Machine id:  /etc/machine-id, else /var/lib/dbus/machine-id (first line,
//              white space trimmed, non-empty), read through the machine
//              probe; else a random 32-digit id kept in `machine-id` in the
//              application-data folder (made when missing or unreadable).
//              The machine id itself never leaves the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/machine.hpp"

namespace nightloom::enhance_request {

inline constexpr std::string_view kMachineIdFile = "machine-id";

/// The build's client id prefix.
[[nodiscard]] std::string_view client_id_prefix();

/// 24 hex digits for this machine id.
[[nodiscard]] std::string client_id_for(std::string_view machine_id);

/// The stable machine id (see above). Without a system id and without a
/// writable data folder, a fresh random id (stable for this call only).
[[nodiscard]] std::string machine_id(const MachineProbe& probe,
                                     const std::optional<std::filesystem::path>& data_dir);

/// `client_id_for(machine_id(probe, data_dir))`.
[[nodiscard]] std::string client_id(const MachineProbe& probe,
                                    const std::optional<std::filesystem::path>& data_dir);

}  // namespace nightloom::enhance_request
