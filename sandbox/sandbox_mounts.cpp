// The private mount namespace with its own /tmp, /dev and cpufreq directory,
// made with mount(2) alone so that nothing is recorded outside it.
#include "sandbox_mounts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {

namespace {

// Built aside in the new /tmp and moved over /dev when complete.
constexpr const char *NEW_DEV = "/tmp/.dev";

bool write_text(const char *path, const std::string &text)
{
	int fd = ::open(path, O_WRONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	bool ok = ::write(fd, text.data(), text.size()) ==
	          static_cast<ssize_t>(text.size());
	::close(fd);
	return ok;
}

std::string enter_namespaces()
{
	if (geteuid() == 0) {
		if (unshare(CLONE_NEWNS) == -1)
			return errno_text("unshare(CLONE_NEWNS)");
		return "";
	}
	uid_t uid = geteuid();
	gid_t gid = getegid();
	if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == -1)
		return errno_text("not root, and unshare(CLONE_NEWUSER|CLONE_NEWNS)");
	if (!write_text("/proc/self/setgroups", "deny") ||
	    !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
	    !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
		return errno_text("writing the user namespace's id maps");
	return "";
}

bool make_file(const std::string &path, mode_t mode)
{
	int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, mode);
	if (fd == -1)
		return false;
	::close(fd);
	return true;
}

// Binds the host's /dev/name into dir; false with errno set when it cannot.
bool bind_node(const std::string &dir, const char *name)
{
	std::string host = std::string("/dev/") + name;
	struct stat st = {};
	if (lstat(host.c_str(), &st) == -1)
		return false;
	std::string target = dir + "/" + name;
	if (S_ISDIR(st.st_mode)) {
		if (mkdir(target.c_str(), 0755) == -1)
			return false;
		return mount(host.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC,
		             nullptr) == 0;
	}
	return make_file(target, 0644) &&
	       mount(host.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

std::string make_dev(const std::string &dev)
{
	if (mkdir(dev.c_str(), 0755) == -1 ||
	    mount("tmpfs", dev.c_str(), "tmpfs", 0, "mode=0755") == -1)
		return errno_text("mounting tmpfs for /dev");
	for (const char *name : {"null", "zero", "full", "random", "urandom"})
		if (!bind_node(dev, name))
			return errno_text(std::string("binding /dev/") + name);
	// The stand-in needs /dev/fuse; where the host lacks it, it says so.
	bind_node(dev, "fuse");
	// A terminal instance of the sandbox's own for the children's output.
	if (mkdir((dev + "/pts").c_str(), 0755) == -1 ||
	    mount("devpts", (dev + "/pts").c_str(), "devpts", 0,
	          "newinstance,ptmxmode=0666,mode=0620") == -1 ||
	    symlink("pts/ptmx", (dev + "/ptmx").c_str()) == -1)
		return errno_text("mounting devpts");
	const char *const std_names[] = {"stdin", "stdout", "stderr"};
	for (int fd = 0; fd < 3; fd++) {
		std::string target = "/proc/self/fd/" + std::to_string(fd);
		if (symlink(target.c_str(), (dev + "/" + std_names[fd]).c_str()) == -1)
			return errno_text("linking /dev/std*");
	}
	if (symlink("/proc/self/fd", (dev + "/fd").c_str()) == -1)
		return errno_text("linking /dev/fd");
	if (!make_file(dev + "/packet_receiver", 0666))
		return errno_text("creating the device's placeholder");
	return "";
}

// The name under /tmp of the entry that holds path, or "" for a path
// elsewhere.
std::string tmp_entry(const std::string &path)
{
	constexpr std::string_view TMP = "/tmp/";
	if (path.compare(0, TMP.size(), TMP) != 0)
		return "";
	return path.substr(TMP.size(), path.find('/', TMP.size()) - TMP.size());
}

std::string real_path(const char *path)
{
	char *real = realpath(path, nullptr);
	if (real == nullptr)
		return "";
	std::string text(real);
	free(real);
	return text;
}

// The directories this process runs in and was started from, and the
// programs' directory, resolved while the host's /tmp is still in sight.
std::vector<std::string> host_paths()
{
	const char *bin_dir = getenv("TELEMETRY_BIN_DIR");
	return {real_path("."), real_path("/proc/self/exe"),
	        bin_dir != nullptr ? real_path(bin_dir) : ""};
}

// A checkout or build under /tmp stays in sight under the private /tmp: the
// entries of the host's /tmp (reached through host_tmp) that hold paths are
// bound into it.
std::string keep_host_entries(int host_tmp,
                              const std::vector<std::string> &paths)
{
	for (const std::string &path : paths) {
		std::string name = tmp_entry(path);
		if (name.empty())
			continue;
		std::string target = "/tmp/" + name;
		if (mkdir(target.c_str(), 0755) == -1) {
			if (errno == EEXIST)
				continue;
			return errno_text("making " + target);
		}
		std::string host =
		    "/proc/self/fd/" + std::to_string(host_tmp) + "/" + name;
		if (mount(host.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC,
		          nullptr) == -1)
			return errno_text("binding the host's " + target);
	}
	return "";
}

} // namespace

std::string errno_text(const std::string &what)
{
	return what + ": " + strerror(errno);
}

std::string enter_sandbox()
{
	std::string why = enter_namespaces();
	if (!why.empty())
		return why;
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
		return errno_text("making / private");
	const std::vector<std::string> kept = host_paths();
	int host_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (host_tmp == -1)
		return errno_text("/tmp");
	if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == -1) {
		::close(host_tmp);
		return errno_text("mounting tmpfs on /tmp");
	}
	why = keep_host_entries(host_tmp, kept);
	::close(host_tmp);
	if (!why.empty())
		return why;
	why = make_dev(NEW_DEV);
	if (!why.empty())
		return why;
	if (mount(NEW_DEV, "/dev", nullptr, MS_MOVE, nullptr) == -1)
		return errno_text("moving the new /dev into place");
	rmdir(NEW_DEV);
	// Read-only even for root: an open for writing fails with EROFS.
	if (mount(DEVICE, DEVICE, nullptr, MS_BIND, nullptr) == -1 ||
	    mount(nullptr, DEVICE, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
	          nullptr) == -1)
		return errno_text("binding the device's placeholder read-only");
	umask(022);
	return "";
}

std::string mount_cpufreq_dir()
{
	if (mount("tmpfs", CPU_DIR, "tmpfs", 0, "mode=0755") == -1)
		return errno_text(std::string("mounting tmpfs on ") + CPU_DIR);
	if (mkdir(FREQ_DIR, 0755) == -1)
		return errno_text(FREQ_DIR);
	return "";
}

std::string fuse_problem()
{
	int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
	if (fd == -1)
		return errno_text("/dev/fuse");
	::close(fd);
	return "";
}

} // namespace e2e
