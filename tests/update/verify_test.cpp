/*
 * Checks the verdicts that update signature verification returns for a small package built in
 * memory. Package bytes, signature, public key text and expected version go into one call, which
 * tells a bad signature, an unusable key and a validly signed but different release apart.
 * Signatures are made on the spot with the build's test key, or with a second key where a mismatch
 * is wanted.
 */
#include <gtest/gtest.h>

#include "update/update_fixture.hpp"
#include "update/verify.hpp"

namespace nightloom::update {
namespace {

using namespace testsupport;

class VerifyTest : public ::testing::Test {
 protected:
  // A new fixture is made for each test, so signature files written here do not carry over; the
  // folder is removed with the fixture.
  TempFolder t;
  SigningKey key = build_key();
  std::string bytes = make_tar_gz(package_entries("9.1.0", "#!/bin/sh\n"));
};

TEST_F(VerifyTest, MinisignSignaturesOfBothKindsVerify) {
  for (const bool legacy : {false, true}) {
    const auto sig = minisign(key, bytes, release_comment("9.1.0"), legacy, t.path());
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(verify_update_signature(bytes, sig, key.key_text(), "9.1.0"), Verdict::good) << legacy;
    // The key line alone, as minisign prints it, is the same key.
    const auto lines = read_file_bytes(key.public_file);
    // The text after the first newline is the base64 of 42 bytes (2 algorithm, 8 key id, 32 key),
    // and 42 / 3 * 4 = 56 characters.
    const auto key_line = lines.substr(lines.find('\n') + 1, 56);
    EXPECT_EQ(verify_update_signature(bytes, sig, key_line, "9.1.0"), Verdict::good) << legacy;
  }
}

TEST_F(VerifyTest, EveryAlterationFails) {
  const auto other = make_signing_key(t.path() / "other");
  // An empty key would give bad_key instead of the bad_signature expected below.
  ASSERT_FALSE(other.key_text().empty());
  for (const bool legacy : {false, true}) {
    const auto sig = minisign(key, bytes, release_comment("9.1.0"), legacy, t.path());
    std::string flipped = bytes;
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_EQ(verify_update_signature(flipped, sig, key.key_text(), "9.1.0"), Verdict::bad_signature);
    EXPECT_EQ(verify_update_signature(bytes, sig, other.key_text(), "9.1.0"), Verdict::bad_signature);
    const auto by_other = minisign(other, bytes, release_comment("9.1.0"), legacy, t.path());
    EXPECT_EQ(verify_update_signature(bytes, by_other, key.key_text(), "9.1.0"), Verdict::bad_signature);
    // Correctly signed, but for another release: an old package cannot
    // pass for a new one, nor another machine's for ours.
    EXPECT_EQ(verify_update_signature(bytes, sig, key.key_text(), "9.2.0"), Verdict::wrong_release);
    const auto other_arch = minisign(key, bytes, "nightloom 9.1.0 linux-riscv64", legacy, t.path());
    EXPECT_EQ(verify_update_signature(bytes, other_arch, key.key_text(), "9.1.0"), Verdict::wrong_release);
    EXPECT_EQ(verify_update_signature(bytes, "not base64!", key.key_text(), "9.1.0"), Verdict::bad_signature);
    EXPECT_EQ(verify_update_signature(bytes, sig, "", "9.1.0"), Verdict::bad_key);
  }
}

TEST_F(VerifyTest, AnEditedTrustedCommentBreaksTheGlobalSignature) {
  const auto sig = minisign(key, bytes, release_comment("9.1.0"), false, t.path());
  // Signing leaves this file in the folder it was given, so it can be read only after the call
  // above.
  const auto file = read_file_bytes(t.path() / "package.tar.gz.minisig");
  std::string edited = file;
  const auto at = edited.find("9.1.0");
  ASSERT_NE(at, std::string::npos);
  // The expected version is changed to match the edit, so a bad_signature verdict cannot come from
  // a mere release mismatch.
  edited.replace(at, 5, "9.2.0");
  EXPECT_EQ(verify_update_signature(bytes, base64_of(edited), key.key_text(), "9.2.0"), Verdict::bad_signature);
}

}  // namespace
}  // namespace nightloom::update
