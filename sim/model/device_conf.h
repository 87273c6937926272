// Settings of the devices of a card view: "<view>/devices.conf", one "<device>.<key> <value>" per
// line, written from the scenario's "<device>.<key>=<value>" card words when the chassis is made.
// Device models read them when a process first maps the card.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace swd_sim {

constexpr const char *kDeviceConfFile = "devices.conf";

// The settings of one device ("bootflash" gives every "bootflash.*" key, without the prefix).
// An absent file is no settings; false with err for a malformed line.
bool device_conf(const std::string &view, const std::string &device, std::map<std::string, std::string> &out,
                 std::string &err);
// Applies each of the device's settings with apply(key, value, err). False, with the reason on
// stderr naming the view, for a malformed file or a setting apply refuses: a card described
// wrongly must not run as if it had no such device. present says whether the device has settings.
bool device_conf_apply(const std::string &view, const std::string &device,
                       const std::function<bool(const std::string &, const std::string &, std::string &)> &apply,
                       bool &present);
// A setting's number in C notation (decimal, 0x hex, 0 octal), at most max.
bool conf_number(const std::string &s, uint32_t max, uint32_t &out);
// Appends one setting to the view's file (key and value: letters, digits, '_', '-', '.', ':').
bool device_conf_add(const std::string &view, const std::string &key, const std::string &value, std::string &err);

} // namespace swd_sim
