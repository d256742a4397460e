// The steps lodrin and lodrin-flash share around a transfer: failures reported with their
// hints, the checks between opening the device and sending, the sender lock, and the report
// of how a transfer ended.
#pragma once

#include <optional>
#include <string>

#include "hints.h"
#include "system_lock.h"
#include "system_open.h"
#include "transfer.h"

namespace lodrin {

// The exit status of a run that failed.
constexpr int exit_failed = 2;

// Writes "<program>: <path>: <reason>" and the hint, if any; returns exit_failed.
int report_failure(const std::string& path, const std::string& reason, const std::string& hint = "");

// What is known of an open device, for a failure while writing or closing.
DeviceKind kind_of_open_device(const FileIdentity& identity);

// What is known of a device that would not open.
DeviceKind kind_of_unopened_device(const char* device_path, const Opened& device);

// Reports a failure of the device, with the hint its facts call for; returns exit_failed.
int report_device_failure(const char* device_path, Error error, DeviceKind device);

// Two senders on one device would interleave their frames, so the second waits for the
// first, and says whom it waits for, again if that changes.
SenderLock take_sender_lock(const char* device_path, const Descriptor& device);

// The checks between opening the device and sending: not the input itself, and warnings
// about names and line settings that would hold back or change bytes. Returns an exit
// status when the run must stop.
std::optional<int> check_device(const char* device_path, const Opened& input, const Opened& device);

// How a transfer ended, reported: 0 for a sent frame, else exit_failed after the message.
int report_transfer(const TransferResult& result, const char* input_path, const char* device_path,
                    const DeviceKind& device_kind);

}  // namespace lodrin
