// The production stage bodies of the finishing chain. Each stage Part fills
// its own row as it is built; an empty row leaves its stage out.
#include "pipeline/finish_style.hpp"

namespace nightloom::pipeline {

const FinishingStages& finishing_stages() {
  static const FinishingStages table = [] {
    FinishingStages s;
    return s;
  }();
  return table;
}

}  // namespace nightloom::pipeline
