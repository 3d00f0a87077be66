// The command groups hung under `cli`, in the order they are registered.
// Each group module defines its registration function; main.cpp creates the groups
// and calls these in order: device, fido, u2f, otp, ndef, piv, monitor, qr, batch.
#pragma once

namespace qorvan::cli {
class Group;
}

namespace qorvan {
void register_device_commands(cli::Group& group);   ///< qorvan/device/device.cpp
void register_fido_commands(cli::Group& group);     ///< qorvan/fido/fido.cpp
void register_u2f_commands(cli::Group& group);      ///< qorvan/device/u2f.cpp
void register_otp_commands(cli::Group& group);      ///< qorvan/otp/otp.cpp
void register_ndef_commands(cli::Group& group);     ///< qorvan/device/ndef.cpp
void register_piv_commands(cli::Group& group);      ///< qorvan/piv/piv.cpp
void register_monitor_commands(cli::Group& group);  ///< qorvan/device/monitor.cpp
void register_qr_commands(cli::Group& group);       ///< qorvan/otp/qr_code.cpp
void register_batch_commands(cli::Group& group);    ///< qorvan/otp/batch.cpp
}  // namespace qorvan
