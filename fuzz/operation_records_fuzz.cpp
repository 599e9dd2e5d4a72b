// Server operation requests and results as JSON objects.
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "fuzz/fuzz_input.h"
#include "operations/records.h"

// Offers one JSON object to both the request and the result decoder. A decoded request is written
// and must decode again, while a decoded result only has to encode without crashing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::asText(data, size);
  auto value = base::json::parse(text);
  if (!value || !value->is_object()) return 0;
  if (auto request = operations::decodeServerOperationRequest(value->as_object(), text)) {
    std::string encoded;
    base::json::Writer writer(encoded);
    operations::writeServerOperationRequest(writer, *request);
    auto reparsed = base::json::parse(encoded);
    // The order matters: as_object() needs a parsed value that is an object. Equality is not
    // compared.
    if (!reparsed || !reparsed->is_object() || !operations::decodeServerOperationRequest(reparsed->as_object(), encoded)) {
      fuzz::invariantBroken("an encoded operation request does not decode");
    }
  }
  if (auto result = operations::decodeServerOperationResult(value->as_object())) {
    (void)operations::encodeOperationResultMessage(*result);
  }
  return 0;
}
