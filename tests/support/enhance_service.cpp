/*
 * Plays the service from inside the test process: the loopback server records each request and
 * hands it to one handler, which picks a reply from the options fixed at construction. The
 * counting methods keep no state of their own and read the server's record anew on each call.
 */
#include "support/enhance_service.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>

#include "engine/export/png_data_url.hpp"
#include "enhance/answer_picture.hpp"
#include "support/png_data_url.hpp"

namespace nightloom::testsupport {

// Runs the program's own encoder, then strips the data URL prefix and undoes the base64 to get
// plain PNG bytes. Either step failing throws.
std::string png_bytes(const ImageBuf& picture) {
  const std::uint32_t edge = static_cast<std::uint32_t>(std::max(picture.width, picture.height));
  auto url = exporting::encode_png_data_url(picture, edge);
  if (!url) throw std::runtime_error(url.error().message);
  const std::string_view prefix = "data:image/png;base64,";
  auto bytes = decode_base64(std::string_view(*url).substr(prefix.size()));
  if (!bytes) throw std::runtime_error("bad base64");
  return std::string(bytes->begin(), bytes->end());
}

// The handler captures this, so the object must stay at its address. server_ is declared last:
// change_ and reply_ exist before it starts and outlive it on destruction.
FakeEnhanceService::FakeEnhanceService(std::size_t max_requests, CanvasChange change, FakeReply reply)
    : change_(std::move(change)),
      reply_(std::move(reply)),
      server_(max_requests, [this](const RecordedRequest& request, httplib::Response& res) {
        if (request.path == "/api/enhance/verdict") {
          res.status = 204;
          return;
        }
        // These two headers go out with declines and 400 answers as well; class, free and correct
        // are set only past the decline.
        if (reply_.limits) res.set_header("x-enhance-check", *reply_.limits);
        if (reply_.call) res.set_header("x-enhance-call", *reply_.call);
        if (reply_.decline) {
          res.status = 422;
          res.set_content(Json{{"reason", *reply_.decline}}.dump(), "application/json");
          return;
        }
        if (reply_.cls) res.set_header("x-enhance-class", *reply_.cls);
        if (reply_.free) res.set_header("x-enhance-free", "1");
        if (reply_.correct) res.set_header("x-enhance-correct", *reply_.correct);
        // A raw body is sent before the form is looked at, so it works even without an image part.
        if (reply_.raw_body) {
          res.set_content(*reply_.raw_body, "image/png");
          return;
        }
        const RecordedPart* image = nullptr;
        for (const auto& part : request.parts) {
          // With several parts of this name the last one wins.
          if (part.name == "image") image = &part;
        }
        if (image == nullptr) {
          res.status = 400;
          return;
        }
        const auto* data = reinterpret_cast<const std::uint8_t*>(image->body.data());
        auto canvas = enhance::decode_answer(std::span<const std::uint8_t>(data, image->body.size()));
        if (!canvas) {
          res.status = 400;
          return;
        }
        // An empty change sends the decoded canvas back unaltered, though encoded afresh.
        res.set_content(png_bytes(change_ ? change_(*canvas) : *canvas), "image/png");
      }) {}

std::vector<Json> FakeEnhanceService::verdicts() const {
  std::vector<Json> out;
  for (const auto& r : server_.requests()) {
    if (r.path == "/api/enhance/verdict") out.push_back(Json::parse(r.body));
  }
  return out;
}

std::size_t FakeEnhanceService::enhance_requests() const {
  std::size_t n = 0;
  // The comparison adds 1 or 0. Declined and rejected requests count too, since only the path is
  // checked.
  for (const auto& r : server_.requests()) n += r.path == "/api/enhance";
  return n;
}

}  // namespace nightloom::testsupport
