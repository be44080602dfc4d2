/*
 * Checks how a machine is turned into a stable client id. machine_id reads the system files
 * through a MachineProbe, here backed by a map, and falls back to a random id kept in the data
 * folder. client_id gives the same result as client_id_for on that machine id, which hashes it
 * behind a fixed prefix and keeps 24 hex digits.
 */
#include "enhance_client/client_id.hpp"

#include <gtest/gtest.h>

#include <map>

#include "lib/outside_pages.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::enhance_request {
namespace {

MachineProbe probe_with(std::map<std::string, std::string> files) {
  MachineProbe probe;
  // A path missing from the map reads as nullopt, which stands for a missing file. The lambda owns
  // the map, so the probe can outlive the argument.
  probe.read_file = [files = std::move(files)](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  return probe;
}

bool is_client_id(const std::string& id) {
  return id.size() == 24 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ClientId, MachineIdSources) {
  testsupport::TempDir dir;
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"system id", {{"/etc/machine-id", "abc123\n"}, {"/var/lib/dbus/machine-id", "dbus1"}}, "abc123"},
      {"blank system id falls to dbus", {{"/etc/machine-id", " \n"}, {"/var/lib/dbus/machine-id", " dbus1 \n"}}, "dbus1"},
      {"dbus only", {{"/var/lib/dbus/machine-id", "dbus2"}}, "dbus2"},
  };
  for (const auto& c : cases) EXPECT_EQ(machine_id(probe_with(c.files), dir.path()), c.expected) << c.name;
  // An id found on the system must leave nothing behind in the data folder.
  EXPECT_FALSE(std::filesystem::exists(dir.file(kMachineIdFile)));
}

TEST(ClientId, RandomIdKeptInTheDataFolder) {
  testsupport::TempDir dir;
  const auto probe = probe_with({});
  // The app folder is not created here, so machine_id has to make it before it can keep the id.
  const auto first = machine_id(probe, dir.path() / "app");
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(machine_id(probe, dir.path() / "app"), first);  // read back, not made anew
  EXPECT_EQ(client_id(probe, dir.path() / "app"), client_id(probe, dir.path() / "app"));
  EXPECT_TRUE(is_client_id(client_id(probe, dir.path() / "app")));
  // The raw machine id never is the client id, nor part of it.
  EXPECT_EQ(client_id(probe, dir.path() / "app").find(first.substr(0, 8)), std::string::npos);
}

TEST(ClientId, DigestOfPrefixAndMachineId) {
  EXPECT_EQ(client_id_for("m1"), sha256_hex(std::string(client_id_prefix()) + "m1").substr(0, 24));
  EXPECT_NE(client_id_for("m1"), client_id_for("m2"));
  EXPECT_TRUE(is_client_id(client_id_for("")));
  // No data folder is needed when a system id is found.
  EXPECT_EQ(client_id(probe_with({{"/etc/machine-id", "m1\n"}}), std::nullopt), client_id_for("m1"));
}

}  // namespace
}  // namespace nightloom::enhance_request
