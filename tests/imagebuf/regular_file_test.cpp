/*
 * Checks that opening a path for reading succeeds for a regular file and fails at once, with a
 * fitting error, for a pipe, device, socket, folder or missing file. The test creates one of each
 * kind it can, tries the refusals, then reads the plain file.
 */
#include "imagebuf/regular_file.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

TEST(RegularFile, OnlyRegularFilesOpenAndNothingWaits) {
  testsupport::TempDir dir;
  const std::string plain = dir.file("frame.fits").string();
  std::ofstream(plain, std::ios::binary) << "0123456789";
  const std::string fifo = dir.file("frame.png").string();
  // A blocking open of a FIFO for reading waits until a writer appears. None ever does here, so
  // such an open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = dir.file("sock").string();
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less leaves room for the terminating null that strcpy adds.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::string path;
    int system_error;
    std::string sentence;
  };
  const Case cases[] = {
      {fifo, 0, "frame.png is a named pipe (FIFO), not a regular file; only regular files can be read"},
      {"/dev/zero", 0, "zero is a character device, not a regular file; only regular files can be read"},
      {socket_path, 0, "sock is a socket, not a regular file; only regular files can be read"},
      // A folder keeps the system's own refusal, as every reader gave it.
      {dir.path().string(), EISDIR, ""},
      {dir.file("missing.fits").string(), ENOENT, ""},
  };
  // An error carries either a sentence with system_error 0, or an errno value with an empty
  // sentence; text() then falls back to strerror.
  for (const Case& c : cases) {
    const auto opened = open_regular_file(c.path);
    ASSERT_FALSE(opened.has_value()) << c.path;
    EXPECT_EQ(opened.error().system_error, c.system_error) << c.path;
    EXPECT_EQ(opened.error().sentence, c.sentence) << c.path;
    EXPECT_EQ(opened.error().text(), c.sentence.empty() ? std::strerror(c.system_error) : c.sentence);
  }
  ::close(sock);

  auto opened = open_regular_file(plain);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->size(), 10u);
  std::uint8_t bytes[4] = {};
  // Offset 8 of a 10-byte file leaves 2 bytes, so the read comes back short of the 4 asked for.
  EXPECT_EQ(opened->read_some(8, bytes), 2u);
  EXPECT_EQ(bytes[0], '8');
  EXPECT_EQ(read_regular_file_prefix(plain, 4), "0123");
  EXPECT_EQ(read_regular_file_prefix(fifo, 4), "");
}

}  // namespace
}  // namespace nightloom
