/*
 * Starts a private message bus and an avahi-daemon for a test, and reads back the services that
 * the daemon resolves. The constructor looks for the tools, writes the configuration and account
 * files, starts the bus, waits for its address and then starts the daemon on it; a step that fails
 * leaves its reason in error_ and ends the construction. Queries run avahi-browse through
 * client(), which points it at the same bus socket, and resolved_one repeats such a query until a
 * service fits or time runs out.
 */
#include "test_support/avahi.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace zelto::test_support {

namespace {

// Everyone may own and call every name: nobody else is on this bus.
constexpr std::string_view kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@BUS@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

std::string replaced(std::string_view text, std::string_view from, const std::string& to) {
  std::string out(text);
  // The search goes on behind the inserted text, so a replacement that itself contains the
  // searched text is not replaced again.
  for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
    out.replace(at, from.size(), to);
  }
  return out;
}

// The system's file with the entry of `name` owned by root.
bool write_as_root(const std::filesystem::path& from, const std::filesystem::path& to, std::string_view name,
                   int id_fields) {
  std::ifstream in(from);
  if (!in) return false;
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole name match: "avahi" does not take the line of "avahi-autoipd".
    // Searching backwards from position 0 tests the start of the line only.
    if (line.rfind(std::string(name) + ":", 0) == 0) {
      // name:x:uid:gid:... (passwd) or name:x:gid:members (group)
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
        fields.push_back(line.substr(start, colon - start));
      }
      fields.push_back(line.substr(start));
      // The ids begin at the third field. With two id fields "avahi:x:108:112:..." becomes
      // "avahi:x:0:0:..."; with one, as for the group file, the member list behind the id stays as
      // it was.
      for (int i = 2; i < 2 + id_fields && i < static_cast<int>(fields.size()); ++i) fields[i] = "0";
      line.clear();
      for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? ":" : "") + fields[i];
    }
    out << line << '\n';
  }
  write_file(to, out.str());
  return true;
}

// `\DDD` (decimal) is how avahi-browse writes a byte of a name that is not plain.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs three digits after the backslash, so "a\032b" becomes "a b" (byte 32 is the space);
    // any other backslash is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 2])) && std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 3))));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Keeps empty pieces, so that fields can be found by position: "a;;b" gives "a", "" and "b", and
// an empty line gives one empty piece.
std::vector<std::string> split(std::string_view line, char separator) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t at; (at = line.find(separator, from)) != std::string_view::npos; from = at + 1) {
    out.emplace_back(line.substr(from, at - from));
  }
  out.emplace_back(line.substr(from));
  return out;
}

}  // namespace

std::vector<AvahiDaemon::Resolved> AvahiDaemon::resolved(std::string_view type) const {
  std::vector<Resolved> out;
  // -t: the list as the cache holds it, then the end; bounded all the same.
  const std::string listed = run_checked(client("timeout 10 avahi-browse -rpt " + shell_quote(type)));
  for (const std::string& line : split(listed, '\n')) {
    // =;interface;protocol;name;type;domain;host;address;port;txt
    const auto f = split(line, ';');
    // Fields up to index 8 are read, hence at least nine; the txt field is not used. The empty
    // piece after the last newline drops out here too. Names are unescaped only after the split,
    // so a semicolon written as \059 stays inside its field.
    if (f.size() < 9 || f[0] != "=") continue;
    out.push_back(Resolved{f[1], f[2], unescaped(f[3]), f[4], f[5], unescaped(f[6]), f[7], f[8]});
  }
  return out;
}

std::optional<AvahiDaemon::Resolved> AvahiDaemon::resolved_one(std::string_view type,
                                                               const std::function<bool(const Resolved&)>& wanted,
                                                               std::chrono::milliseconds limit) const {
  constexpr std::chrono::milliseconds kPause{250};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Bounded in count as well as in time: one try per pause the limit holds, and a last one.
  for (auto tries = limit / kPause + 1; tries > 0; --tries) {
    for (const Resolved& r : resolved(type)) {
      if (wanted(r)) return r;
    }
    // Tested after the query, so a service found by a query that ran past the deadline is still
    // returned.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPause);
  }
  return std::nullopt;
}

AvahiDaemon::AvahiDaemon(const VethLink& link, std::string_view interface, std::string_view host_name,
                         std::chrono::milliseconds limit)
    : link_(link) {
  for (const char* tool : {"avahi-daemon", "avahi-browse", "dbus-daemon"}) {
    if (!tool_available(tool)) {
      error_ = std::string(tool) + " is missing";
      return;
    }
  }
  const std::string bus = (dir_ / "bus").string();
  write_file(dir_ / "bus.conf", replaced(kBusConfig, "@BUS@", bus));
  write_file(dir_ / "avahi.conf", "[server]\nhost-name=" + std::string(host_name) +
                                      "\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=" + std::string(interface) +
                                      "\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
                                      "publish-workstation=no\n");
  if (!write_as_root("/etc/passwd", dir_ / "passwd", "avahi", 2) ||
      !write_as_root("/etc/group", dir_ / "group", "avahi", 1)) {
    error_ = "cannot read the password or group file";
    return;
  }
  // The bus prints its address on standard output, which is the sign waited for below that it has
  // come up; the daemon needs a bus to connect to. Standard error is merged in so that a failure
  // message ends up in error_.
  bus_.emplace("dbus-daemon --nofork --print-address=1 --config-file=" + shell_quote((dir_ / "bus.conf").string()) +
               " 2>&1");
  if (!bus_->wait_output("unix:path=", limit)) {
    error_ = "the message bus did not start: " + bus_->output();
    return;
  }
  const std::string d = dir_.path().string();
  // Runs inside the new mount namespace. The steps are chained with &&, so the daemon starts only
  // when both account files and the empty /run are in place, and exec lets it take the shell's
  // place.
  const std::string inner = "mount --bind " + shell_quote(d + "/passwd") + " /etc/passwd && mount --bind " +
                            shell_quote(d + "/group") + " /etc/group && mount -t tmpfs none /run && " +
                            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + shell_quote(bus) +
                            " exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f " +
                            shell_quote(d + "/avahi.conf");
  // Private propagation keeps the mounts from spreading back to the namespace they were started
  // from, whose /etc/passwd and /run stay as they are. The inner command holds quoted paths
  // already and is quoted once more as a single argument of sh -c.
  daemon_.emplace(link.there("exec unshare -m --propagation private sh -c " + shell_quote(inner) + " 2>&1"));
  if (!daemon_->wait_output("Server startup complete", limit)) {
    error_ = "avahi-daemon did not start: " + daemon_->output();
  }
}

AvahiDaemon::~AvahiDaemon() {
  // The daemon is a client of the bus, so it goes first. Either may be absent when the constructor
  // gave up early.
  if (daemon_) daemon_->stop();
  if (bus_) bus_->stop();
}

std::string AvahiDaemon::client(std::string_view command) const {
  // The variable is set in front of the command, so it reaches the first program in the text and
  // what that program starts, such as avahi-browse under timeout.
  return link_.there("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + shell_quote((dir_ / "bus").string()) + " " +
                     std::string(command));
}

}  // namespace zelto::test_support
