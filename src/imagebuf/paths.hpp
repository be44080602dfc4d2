// Turning dropped or chosen files and folders into the sorted list of frame
// files a session is built from.
//
// Folders are walked depth first through all subfolders, following links;
// a folder already read (same device and inode) is not read again, so a
// link back to an ancestor ends the walk. Inside folders only FITS, XISF,
// camera raw and TIFF names are kept (names beginning "._" skipped); paths
// given directly are kept when they name FITS, XISF, camera raw or ordinary
// images, even when the file does not exist. The result is sorted component
// by component (bytes) and free of duplicates. Runs on the calling thread.
//
// Every walk keeps a `WalkGuard` (walk_guard.hpp): pseudo file systems are
// not entered, the entries of all walks are bounded, and cancellation ends
// them. A stopped walk answers what it had found; the guard says why it
// stopped. The form without a guard uses a fresh one with the default
// bound and no cancellation.
#pragma once

#include <string>
#include <vector>

#include "imagebuf/walk_guard.hpp"

namespace nightloom {

[[nodiscard]] std::vector<std::string> expand_paths(const std::vector<std::string>& inputs);
[[nodiscard]] std::vector<std::string> expand_paths(const std::vector<std::string>& inputs, WalkGuard& guard);

}  // namespace nightloom
