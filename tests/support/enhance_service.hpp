// A fake enhancement service for tests of the enhancement commands, built
// on the loopback server. "/api/enhance" answers with the canvas it
// received (the form's "image" part), altered by the test's change, as an
// 8-bit PNG; "/api/enhance/verdict" answers 204 and keeps the notice. The
// reply's headers (call id, limits, class, free, correct) or a decline are
// the test's choice.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "support/loopback_server.hpp"
#include "util/json.hpp"

namespace nightloom::testsupport {

struct FakeReply {
  std::optional<std::string> call = std::string("call-1");  ///< x-enhance-call
  std::optional<std::string> limits;                         ///< x-enhance-check
  std::optional<std::string> cls;                            ///< x-enhance-class
  bool free = false;                                         ///< x-enhance-free: 1
  std::optional<std::string> correct;                        ///< x-enhance-correct
  std::optional<std::string> raw_body;  ///< sent as the image/png body instead of the changed canvas
  std::optional<std::string> decline;  ///< a JSON {"reason": decline} with status 422 instead of a picture
};

/// The change applied to the canvas received (three planes, 0..1).
using CanvasChange = std::function<ImageBuf(const ImageBuf& canvas)>;

class FakeEnhanceService {
 public:
  FakeEnhanceService(std::size_t max_requests, CanvasChange change, FakeReply reply = {});

  [[nodiscard]] std::string base_url() const { return server_.base_url(); }
  [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }
  /// Every verdict notice received, parsed, in arrival order.
  [[nodiscard]] std::vector<Json> verdicts() const;
  /// The enhancement requests received.
  [[nodiscard]] std::size_t enhance_requests() const;

 private:
  CanvasChange change_;
  FakeReply reply_;
  LoopbackServer server_;
};

/// A three-plane picture as the bytes of an 8-bit RGB PNG.
[[nodiscard]] std::string png_bytes(const ImageBuf& picture);

}  // namespace nightloom::testsupport
