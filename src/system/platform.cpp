// The decisions that differ between systems (see platform.h), as tables of names.
#include "system/platform.h"

#include <cstring>

namespace lodrin {
namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

bool ends_with(const std::string& text, const char* suffix) {
  const std::size_t length = std::strlen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// A prefix followed by at least one more character: "ttyUSB" alone is no port.
bool has_prefix_and_more(const std::string& name, const char* const* prefixes, std::size_t count) {
  for (std::size_t index = 0; index < count; ++index) {
    if (starts_with(name, prefixes[index]) && name.size() > std::strlen(prefixes[index])) return true;
  }
  return false;
}

// The directory part of `path`, with its slash, and the name after it.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

bool is_port_name(const std::string& name, Platform platform) {
  static const char* const linux_prefixes[] = {"ttyUSB", "ttyACM", "ttyS",   "ttyAMA", "ttymxc",
                                               "ttyO",   "ttyTHS", "ttySAC", "rfcomm"};
  static const char* const macos_prefixes[] = {"cu.", "tty."};
  static const char* const freebsd_prefixes[] = {"cuaU", "cuau", "ttyU", "ttyu"};
  switch (platform) {
    case Platform::Linux:
      return has_prefix_and_more(name, linux_prefixes, sizeof linux_prefixes / sizeof *linux_prefixes);
    case Platform::MacOS:
      return has_prefix_and_more(name, macos_prefixes, sizeof macos_prefixes / sizeof *macos_prefixes);
    case Platform::FreeBSD:
      return has_prefix_and_more(name, freebsd_prefixes, sizeof freebsd_prefixes / sizeof *freebsd_prefixes);
    case Platform::OtherUnix:
      return has_prefix_and_more(name, linux_prefixes, sizeof linux_prefixes / sizeof *linux_prefixes) ||
             has_prefix_and_more(name, freebsd_prefixes, sizeof freebsd_prefixes / sizeof *freebsd_prefixes);
    case Platform::Windows:
      return false;
  }
  return false;
}

bool left_out_of_port_list(const std::string& name, Platform platform) {
  if (platform == Platform::MacOS) {
    // Every tty.X is the twin of a cu.X; of the cu.X, these are the Mac's own.
    static const char* const built_in[] = {"cu.Bluetooth-Incoming-Port", "cu.debug-console", "cu.wlan-debug"};
    for (const char* port : built_in) {
      if (name == port) return true;
    }
    return starts_with(name, "tty.");
  }
  if (platform == Platform::FreeBSD) return ends_with(name, ".init") || ends_with(name, ".lock") || starts_with(name, "tty");
  return false;
}

std::optional<std::string> callout_twin(const std::string& path, Platform platform) {
  const auto [directory, name] = split_path(path);
  if (platform == Platform::MacOS && starts_with(name, "tty.") && name.size() > 4) return directory + "cu." + name.substr(4);
  if (platform == Platform::FreeBSD && (starts_with(name, "ttyU") || starts_with(name, "ttyu")) && name.size() > 4 &&
      name.find('.') == std::string::npos)
    return directory + "cua" + name.substr(3);
  return std::nullopt;
}

std::optional<std::string> port_of_settings_node(const std::string& path, Platform platform) {
  if (platform != Platform::FreeBSD) return std::nullopt;
  for (const char* suffix : {".init", ".lock"}) {
    if (ends_with(path, suffix) && path.size() > std::strlen(suffix)) return path.substr(0, path.size() - std::strlen(suffix));
  }
  return std::nullopt;
}

std::uint64_t port_lock_number(std::uint64_t device_number, Platform platform) {
  return platform == Platform::MacOS ? device_number & ~std::uint64_t{1} : device_number;
}

bool driver_sends_fill_characters(Platform platform) {
  return platform != Platform::Linux && platform != Platform::MacOS && platform != Platform::Windows;
}

bool queue_count_leaves_out_driver(Platform platform) { return platform == Platform::MacOS; }

std::string stty_device_option(Platform platform) { return platform == Platform::Linux ? "-F" : "-f"; }

std::string join_group_command(const std::string& group, Platform platform) {
  switch (platform) {
    case Platform::MacOS:
      return "sudo dseditgroup -o edit -a \"$USER\" -t user " + group;
    case Platform::FreeBSD:
      return "sudo pw groupmod " + group + " -m \"$USER\"";
    default:
      return "sudo usermod -aG " + group + " \"$USER\"";
  }
}

std::string who_holds_command(const std::string& shown_path, Platform platform) {
  switch (platform) {
    case Platform::MacOS:
      return "lsof " + shown_path;
    case Platform::FreeBSD:
      return "fstat " + shown_path;
    case Platform::OtherUnix:
      return "fuser " + shown_path;
    default:
      return "";
  }
}

}  // namespace lodrin
