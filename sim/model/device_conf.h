// Settings of the devices of a card view: "<view>/devices.conf", one "<device>.<key> <value>" per
// line, written from the scenario's "<device>.<key>=<value>" card words when the chassis is made.
// Device models read them when a process first maps the card.
#pragma once

#include <map>
#include <string>

namespace swd_sim {

constexpr const char *kDeviceConfFile = "devices.conf";

// The settings of one device ("bootflash" gives every "bootflash.*" key, without the prefix).
// An absent file is no settings; false with err for a malformed line.
bool device_conf(const std::string &view, const std::string &device, std::map<std::string, std::string> &out,
                 std::string &err);
// Appends one setting to the view's file (key and value: letters, digits, '_', '-', '.', ':').
bool device_conf_add(const std::string &view, const std::string &key, const std::string &value, std::string &err);

} // namespace swd_sim
