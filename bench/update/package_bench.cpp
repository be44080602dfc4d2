// The updater on a 200 MB release package, in a fresh process: signature
// check throughput, unpacking time against the system's `tar -xzf` on the
// same file, and the peak memory that verifying and unpacking add on top of
// the package held in memory.
//
// Targets: verify >= 400 MB/s; unpack <= 1.5 x tar -xzf; peak <= package + 64 MiB.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/process_memory.hpp"
#include "update/archive_maker.hpp"
#include "update/install.hpp"
#include "update/unpack.hpp"
#include "update/verify.hpp"

namespace {

using namespace nightloom;
using Clock = std::chrono::steady_clock;

// Builds a package in memory, signs it with a key made for this run, then times verification,
// unpacking and the system's tar. The order matters: the entries are freed and the package is
// written to disk before the peak-memory counter is reset, and the peak is read before tar starts,
// so the difference covers verifying and unpacking. Those two steps work on the bytes in memory,
// while tar reads the copy on disk. A failed verification, unpacking or tar run gives exit code 1;
// the targets are printed beside the figures but not enforced.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

/// Content that gzip can barely shrink, like a program's machine code mixed
/// with data: random bytes with runs of zeros.
std::string payload(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed;
  // Whole 8-byte words are filled, so a tail of up to 7 bytes stays zero when n is not a multiple
  // of 8.
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    // A zero state would stay zero under these shifts and XORs, so the seed must not be 0; main
    // passes 1 and 10 upwards.
    x ^= x << 13; x ^= x >> 7; x ^= x << 17;
    // The first 4 KiB of every 32 KiB stays zero: at i = 32768, i / 4096 is 8 and 8 % 8 is 0, so
    // the word is not written, though the generator still advances.
    if ((i / 4096) % 8 != 0) std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

/// A minisign key and a prehashed ("ED") signature made with libsodium.
std::pair<std::string, std::string> sign(const std::string& bytes, const std::string& comment) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  const std::string id = "01234567";
  // The key holds two letters, the 8-byte id and the 32-byte public key, 42 bytes before base64.
  // The signature below must carry the same id.
  const std::string key_line = testsupport::base64_of("Ed" + id + std::string(reinterpret_cast<char*>(pk), sizeof pk));
  unsigned char digest[64];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
  const std::string sig_bytes(reinterpret_cast<char*>(sig), sizeof sig);
  // The second signature covers the 64 raw bytes of the first one followed by the comment text,
  // without the "trusted comment: " prefix or the newline. This ties the comment to this one
  // signature.
  const std::string global_message = sig_bytes + comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), sk);
  const std::string file = "untrusted comment: bench\n" + testsupport::base64_of("ED" + id + sig_bytes) +
                           "\ntrusted comment: " + comment + "\n" +
                           testsupport::base64_of(std::string(reinterpret_cast<char*>(global), sizeof global)) + "\n";
  return {key_line, testsupport::base64_of(file)};
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  const auto scratch = std::filesystem::temp_directory_path() / fmt::format("nl-update-bench-{}", ::getpid());
  std::filesystem::create_directories(scratch);

  std::vector<testsupport::TarEntry> entries{testsupport::folder_entry("nightloom/"),
                                             testsupport::file_entry("nightloom/nightloom-install", update::marker_text("9.0.0")),
                                             testsupport::file_entry("nightloom/bin/nightloom", payload(40u << 20, 1), 0755)};
  // With the 40 MiB program, 44 parts of 4 MiB make 216 MiB of content. An eighth of it is zeros,
  // so about 189 MiB, or 198 MB, is left after gzip.
  for (int i = 0; i < 44; ++i)
    entries.push_back(testsupport::file_entry(fmt::format("nightloom/lib/part{:02}.so", i), payload(4u << 20, 10 + i)));
  std::string package = testsupport::make_tar_gz(entries);
  entries.clear();
  entries.shrink_to_fit();
  const auto [key, signature] = sign(package, update::release_comment("9.0.0"));
  const double mb = static_cast<double>(package.size()) / 1e6;
  testsupport::write_file_bytes(scratch / "package.tar.gz", package);

  testsupport::reset_peak_rss();
  const double base_mb = testsupport::peak_rss_mb();

  auto t0 = Clock::now();
  const auto verdict = update::verify_update_signature(package, signature, key, "9.0.0");
  const double verify_s = seconds_since(t0);
  if (verdict != update::Verdict::good) {
    std::fprintf(stderr, "the signature did not verify\n");
    return 1;
  }

  std::filesystem::create_directories(scratch / "ours");
  const int fd = ::open((scratch / "ours").c_str(), O_RDONLY | O_DIRECTORY);
  t0 = Clock::now();
  const auto unpacked = update::unpack_archive(package, fd);
  const double unpack_s = seconds_since(t0);
  ::close(fd);
  if (!unpacked) {
    std::fprintf(stderr, "unpacking failed: %s\n", unpacked.error().message().c_str());
    return 1;
  }
  const double peak_mb = testsupport::peak_rss_mb();

  std::filesystem::create_directories(scratch / "tar");
  t0 = Clock::now();
  const int tar_rc = std::system(fmt::format("tar -xzf '{}' -C '{}'", (scratch / "package.tar.gz").string(),
                                             (scratch / "tar").string()).c_str());
  const double tar_s = seconds_since(t0);
  // The scratch folder is removed before tar's exit status is examined, so a failed tar run is
  // cleaned up too.
  update::remove_tree(scratch);
  if (tar_rc != 0) return 1;

  const double added_mb = peak_mb - base_mb;
  // Memory is given in MiB (2^20 bytes) while throughput uses MB (10^6 bytes), so a 198 MB package
  // appears as about 189 MiB held.
  const double package_mib = static_cast<double>(package.size()) / (1 << 20);
  fmt::print("package            {:.1f} MB\n", mb);
  fmt::print("verify             {:.0f} MB/s   (target >= 400)\n", mb / verify_s);
  fmt::print("unpack             {:.2f} s; tar -xzf {:.2f} s; ratio {:.2f}   (target <= 1.5)\n", unpack_s, tar_s,
             unpack_s / tar_s);
  fmt::print("peak resident      {:.0f} MiB with the package's {:.0f} MiB held; added {:.0f} MiB   (target <= 64)\n",
             peak_mb, package_mib, added_mb);
  return 0;
}
