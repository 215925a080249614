// pylo-adopt-config PATH GROUP: the package's postinst runs it once, on the
// first install over a configuration that another install wrote
// (scripts/run.sh writes one without "/localApi/group", as the daemon's own
// default has no group). The package's unit runs the service with the
// supplementary group GROUP, and its own default configuration gives the
// local API socket to that group; a kept configuration without a group
// would lock the group's members out of pylo-cli. So the group is added,
// unless the configuration already names one: that is the administrator's
// choice and is kept.
//
// Prints one line on what it did, for dpkg's output. Exit status 0 when the
// file names a group (the one it had, or GROUP now), 1 when it is not a
// configuration this can edit (the file is then left as it was: the
// service's start names the fault), 2 for a wrong command line.
//
// Written as a tool of the package because the target has only the
// service's runtime dependencies: no jq, no python.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Beside the file and renamed over it, with the file's owner and mode:
// a reader never sees half a file, and a crash leaves the old one.
bool Replace(const std::string& path, const std::string& text, const struct stat& was) {
  const std::string fresh = path + ".dpkg-new-group";
  {
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::remove(fresh.c_str());
      return false;
    }
  }
  if (::chown(fresh.c_str(), was.st_uid, was.st_gid) != 0 ||
      ::chmod(fresh.c_str(), was.st_mode & 07777) != 0 ||
      ::rename(fresh.c_str(), path.c_str()) != 0) {
    std::remove(fresh.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || argv[2][0] == '\0') {
    std::fputs("usage: pylo-adopt-config PATH GROUP\n", stderr);
    return 2;
  }
  const std::string path = argv[1];
  const std::string group = argv[2];
  struct stat was {};
  std::ifstream in(path, std::ios::binary);
  if (!in || ::stat(path.c_str(), &was) != 0) {
    std::printf("pylo: %s cannot be read: the local API socket's group is not set.\n",
                path.c_str());
    return 1;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Key order kept: the file stays the administrator's to read and compare.
  nlohmann::ordered_json config =
      nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!config.is_object() || (config.contains("localApi") && !config["localApi"].is_object())) {
    std::printf(
        "pylo: %s is not a configuration object: the local API socket's group is not "
        "set.\n",
        path.c_str());
    return 1;
  }
  auto& local = config["localApi"];
  // "" names no group (the daemon's default): nlohmann's empty() is false
  // for every string, so the text itself is asked.
  const auto& named = local.contains("group") ? local["group"] : nlohmann::ordered_json();
  if (!named.is_null() && !(named.is_string() && named.get_ref<const std::string&>().empty())) {
    std::printf("pylo: %s names the local API socket's group (\"/localApi/group\": %s): kept.\n",
                path.c_str(), named.dump().c_str());
    return 0;
  }
  local["group"] = group;
  if (!Replace(path, config.dump(2) + "\n", was)) {
    std::printf("pylo: %s cannot be written: the local API socket's group is not set.\n",
                path.c_str());
    return 1;
  }
  std::printf(
      "pylo: %s kept; \"/localApi/group\" set to \"%s\", so that members of %s reach "
      "the local API socket (pylo-cli) as under the package's own configuration.\n",
      path.c_str(), group.c_str(), group.c_str());
  return 0;
}
