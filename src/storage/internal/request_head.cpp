#include "storage/internal/request_head.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>

namespace storage::internal {

namespace http = boost::beast::http;
using boost::beast::error_code;

// Beast hands over the request line and each field once, as views that do
// not outlive the call (folded values live in a scratch buffer), so what
// the gateway needs is copied out. The strings keep their capacity from one
// request to the next.
class requestHeadReader::parser final : public http::basic_parser<true> {
 public:
  explicit parser(requestHead& head) : head_(head) {}

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       error_code&) override {
    head_.method.assign(method.data(), method.size());
    head_.target.assign(target.data(), target.size());
    head_.version = static_cast<unsigned>(version);
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}

  void on_field_impl(http::field name, boost::beast::string_view nameText, boost::beast::string_view value,
                     error_code&) override {
    if (name == http::field::host) {
      head_.hasHost = true;
    } else if (!seenKey_ && boost::beast::iequals(nameText, "X-Ondrel-Storage-Key")) {
      seenKey_ = true;
      head_.keyHeader.assign(value.data(), value.size());
    } else if (!seenToken_ && boost::beast::iequals(nameText, "X-Ondrel-Storage-Token")) {
      seenToken_ = true;
      head_.tokenHeader.assign(value.data(), value.size());
    }
  }

  void on_header_impl(error_code&) override {}
  // The body is never fed to this parser: requests with one leave the loop.
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(boost::beast::string_view, error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view, error_code&) override { return 0; }
  void on_finish_impl(error_code&) override {}

  requestHead& head_;
  bool seenKey_ = false;
  bool seenToken_ = false;
};

struct requestHeadReader::parserSlot {
  std::optional<parser> current;
};

requestHeadReader::requestHeadReader(uint32_t headerLimit)
    : headerLimit_(headerLimit), slot_(std::make_unique<parserSlot>()) {
  reset();
}

requestHeadReader::~requestHeadReader() = default;

void requestHeadReader::reset() {
  head_.method.clear();
  head_.target.clear();
  head_.keyHeader.clear();
  head_.tokenHeader.clear();
  head_.version = 11;
  head_.hasHost = false;
  head_.keepAlive = false;
  head_.hasBody = false;
  parser& fresh = slot_->current.emplace(head_);
  fresh.header_limit(headerLimit_);
  fresh.body_limit(boost::none);
  consumed_ = 0;
}

requestHeadReader::progress requestHeadReader::feed(std::string_view data, size_t& used) {
  used = 0;
  parser& current = *slot_->current;
  if (current.is_header_done()) return progress::complete;
  error_code ec;
  used = current.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  consumed_ += used;
  // Beast bounds only the part it has not consumed yet; the limit here
  // covers the whole header, however it arrived.
  if (ec == http::error::need_more) {
    return consumed_ + (data.size() - used) >= headerLimit_ ? progress::tooLarge : progress::needMore;
  }
  if (ec == http::error::header_limit || (!ec && consumed_ > headerLimit_)) return progress::tooLarge;
  if (ec) return progress::malformed;
  head_.keepAlive = current.keep_alive();
  head_.hasBody = !current.is_done();
  return progress::complete;
}

}  // namespace storage::internal
