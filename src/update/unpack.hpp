// Unpacking a release archive (a gzip-compressed tar held in memory) into an
// empty folder, with our own writes: libarchive only reads.
//
// Paths:     each entry's first component (the package's top folder, or the
//            root of an absolute path) is dropped; "." and empty components
//            are skipped; ".." anywhere after the first fails with
//            `unsafe_path` naming the entry as stored.
// Entries:   folders, regular files (permission bits: the lower nine) and
//            symbolic links whose target stays inside (relative; its ".."
//            only at the front and no more of them than the link's depth).
//            Hard links, devices, fifos and sockets fail with `unsafe_path`.
// Writes:    every folder on the way is opened relative to its parent with
//            O_NOFOLLOW, so nothing is ever written through a link, ours or
//            not; files are created with O_EXCL. Folder permissions are set
//            once everything is written.
// Limits:    at most `max_bytes` of file content and `max_entries` entries
//            (a gzip bomb stops at the limit); a damaged stream fails with
//            `io` at the entry where it shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "update/errors.hpp"

namespace nightloom::update {

struct UnpackLimits {
  std::uint64_t max_bytes = std::uint64_t{2} << 30;
  std::size_t max_entries = 100000;
};

/// Unpacks `archive` into the folder open at `dest_fd` (which should be empty).
[[nodiscard]] std::expected<void, UpdateError> unpack_archive(std::string_view archive, int dest_fd,
                                                             const UnpackLimits& limits = {});

}  // namespace nightloom::update
