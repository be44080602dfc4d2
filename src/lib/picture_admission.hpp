// A thread's own answer to the pictures its readers take on.
//
// Every reader weighs a picture with `check_picture_budget` before it
// allocates for the pixels (memory_budget.hpp); on a job's thread the
// picture's whole road is then reserved for the job. A caller that weighs
// its reads itself installs a `PictureAdmission` around them: a picture
// larger than the limit is still refused, and the admission answers the
// rest in place of the job's account (and may wait before it answers).
#pragma once

#include <expected>
#include <string>

#include "lib/memory_budget.hpp"

namespace nightloom {

/// Answers for the pictures the readers take on on one thread in place of
/// the job's account: a caller that weighs its reads itself (the session
/// analysis counts what each of its reads in flight holds, not a picture's
/// whole road) installs one around a read with `PictureAdmissionScope`.
/// A picture larger than the limit is still refused before it is asked.
class PictureAdmission {
 public:
  virtual ~PictureAdmission() = default;
  /// Nothing when the picture may be read now (it may wait for that);
  /// otherwise the sentence that refuses it.
  [[nodiscard]] virtual std::expected<void, std::string> admit(const PictureShape& shape) = 0;
};

/// Installs `admission` for the pictures read on this thread while it
/// lives; scopes nest.
class PictureAdmissionScope {
 public:
  explicit PictureAdmissionScope(PictureAdmission& admission) noexcept;
  ~PictureAdmissionScope();
  PictureAdmissionScope(const PictureAdmissionScope&) = delete;
  PictureAdmissionScope& operator=(const PictureAdmissionScope&) = delete;

 private:
  PictureAdmission* previous_;
};

/// The admission installed on this thread, or none.
[[nodiscard]] PictureAdmission* current_picture_admission() noexcept;

}  // namespace nightloom
