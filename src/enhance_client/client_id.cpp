/*
 * Derives a short, repeatable id for this computer by hashing a prefix together with a machine id.
 * client_id gets the raw id from machine_id and hands it to client_id_for, which does the hashing.
 * machine_id tries the system files through the probe, then a file in the data folder, and writes
 * that file as a last resort. Text from either source must pass id_from_text.
 */
#include "enhance_client/client_id.hpp"

#include <fstream>
#include <random>

#include <fmt/format.h>

#include "lib/outside_pages.hpp"

#ifndef NIGHTLOOM_CLIENT_ID_PREFIX
#define NIGHTLOOM_CLIENT_ID_PREFIX "lumqar-spetzile-k7q9:"
#endif

namespace nightloom::enhance_request {
namespace fs = std::filesystem;
namespace {

/// The first line of a machine-id file, trimmed; none when empty.
std::optional<std::string> id_from_text(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // A machine id is short; anything long or with odd bytes is not one.
  if (text.empty() || text.size() > 256) return std::nullopt;
  for (unsigned char c : text)
    if (c < 33 || c > 126) return std::nullopt;
  return std::string(text);
}

std::string random_id() {
  std::random_device device;
  std::string id;
  // Four 32-bit words at eight zero-padded digits each give 32 characters; without the padding a
  // small word would shorten the id.
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
  return id;
}

}  // namespace

std::string_view client_id_prefix() { return NIGHTLOOM_CLIENT_ID_PREFIX; }

std::string client_id_for(std::string_view machine) {
  std::string input(client_id_prefix());
  input.append(machine);
  return sha256_hex(input).substr(0, 24);
}

std::string machine_id(const MachineProbe& probe, const std::optional<fs::path>& data_dir) {
  if (probe.read_file) {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      if (auto text = probe.read_file(path)) {
        // A file that is present but fails the checks does not end the search: the next path is
        // tried.
        if (auto id = id_from_text(*text)) return *id;
      }
    }
  }
  if (!data_dir) return random_id();
  const fs::path file = *data_dir / kMachineIdFile;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      // One byte more than the 256 allowed, so an over-long line is refused as too long instead of
      // being cut to a length that passes.
      std::string text(257, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<std::size_t>(in.gcount()));
      if (auto id = id_from_text(text)) return *id;
    }
  }
  std::string id = random_id();
  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << id;
  return id;
}

std::string client_id(const MachineProbe& probe, const std::optional<fs::path>& data_dir) {
  return client_id_for(machine_id(probe, data_dir));
}

}  // namespace nightloom::enhance_request
