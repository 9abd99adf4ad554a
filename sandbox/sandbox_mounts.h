// The private mounts that the end-to-end tests and the demo run in: a mount
// namespace with its own /tmp, a /dev holding the device's placeholder, and
// where asked a tmpfs for a simulated cpufreq file.
#pragma once

#include <string>

namespace e2e {

inline constexpr const char *DEVICE = "/dev/packet_receiver";
inline constexpr const char *CPU_DIR = "/sys/devices/system/cpu/cpu0";
inline constexpr const char *FREQ_DIR = "/sys/devices/system/cpu/cpu0/cpufreq";
inline constexpr const char *FREQ_FILE =
    "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq";

// Enters a fresh private mount namespace (through a user namespace when not
// root) with tmpfs on /tmp, where of the host's /tmp only a checkout or build
// that lies in it stays in sight, and a /dev of the few nodes programs need.
// DEVICE is an empty file there, bound read-only onto itself, so that it
// takes no writes until the device stand-in mounts over it.  Returns an empty
// string, or why it could not.
std::string enter_sandbox();

// Mounts a tmpfs over CPU_DIR holding an empty FREQ_DIR, where a simulated
// cpufreq file can be written.  Returns an empty string, or why it could not.
std::string mount_cpufreq_dir();

// Empty when /dev/fuse can be opened here, else why not.
std::string fuse_problem();

// What to do when enter_sandbox or fuse_problem says why not, for the line
// that reports it.
inline constexpr const char *SANDBOX_REMEDY =
    "run it as root, or allow user namespaces "
    "(sysctl kernel.unprivileged_userns_clone=1)";
inline constexpr const char *FUSE_REMEDY =
    "without /dev/fuse, load the fuse module (modprobe fuse) or give the "
    "container the device; else run it as root, or make /dev/fuse readable "
    "and writable for this user";

// what, a colon and the text of the current errno.
std::string errno_text(const std::string &what);

} // namespace e2e
