// The settings the project takes from the environment, read by one rule for
// each kind, for the host device layer and the framework alike.
//
// A switch is on for 1, true, yes or on and off for 0, false, no or off, in
// any case; a count is a whole number from 1 to 2147483647 in decimal digits
// and nothing else. White space around a value is ignored, and an unset or
// empty value leaves the setting's default. A value that reads as neither
// is ignored too, and logged once a process for each setting, as a warning
// that names the setting and the value.
#ifndef KESSRA_THREADS_SETTINGS_HPP_
#define KESSRA_THREADS_SETTINGS_HPP_

namespace kessra_threads {

// The switch `name`, or `fallback` when it is unset, empty or refused. Read
// at every call.
bool FlagSetting(const char* name, bool fallback);

// The count `name`, or 0 when it is unset, empty or refused. Read at every
// call.
int CountSetting(const char* name);

}  // namespace kessra_threads

#endif  // KESSRA_THREADS_SETTINGS_HPP_
