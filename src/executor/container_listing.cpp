/*
 * Turns the text of one `docker ps` run into two counts and a list of managed containers.
 * decodeContainerListing takes the output line by line and parses each as JSON: a string gives
 * just a state word, while an array of five strings goes through decodeManaged and is kept. A line
 * that fails to decode is counted and passed over, so one damaged line does not cost the rest.
 * parsePlacementEpoch is shared with the inspect path, which keeps both readings of the epoch
 * label the same.
 */
#include "executor/container_listing.h"

#include <algorithm>
#include <charconv>

#include "base/json.h"
#include "base/strings.h"
#include "domain/docker_cli.h"

namespace executor {
namespace {

constexpr size_t kListedFields = 5;

// Without truncation Docker also prints the names other containers link
// this one by ("web,app/db"); the container's own is the one without "/",
// as a truncated listing shows it.
std::string primaryName(std::string_view names) {
  std::vector<std::string_view> own;
  std::string_view rest = names;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    // From "web,app/db,other/db2" just "web" is kept, since the linked names carry a slash.
    if (name.find('/') == std::string_view::npos) own.push_back(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // With no single candidate, as for "two,names", the text is returned whole rather than guessed
  // at.
  if (own.size() == 1) return std::string(own.front());
  return std::string(names);
}

std::optional<listedContainer> decodeManaged(const boost::json::value& value) {
  if (!value.is_array() || value.get_array().size() != kListedFields) return std::nullopt;
  std::vector<std::string> fields;
  for (const auto& field : value.get_array()) {
    if (!field.is_string()) return std::nullopt;
    fields.emplace_back(field.get_string());
  }
  listedContainer container;
  container.name = primaryName(fields[0]);
  container.id = std::move(fields[1]);
  container.state = std::move(fields[2]);
  if (!base::isBlank(fields[3])) container.owner = std::move(fields[3]);
  if (!base::isBlank(fields[4])) container.epoch = parsePlacementEpoch(fields[4]);
  return container;
}

}  // namespace

const listedContainer* containerListing::find(std::string_view name) const {
  auto found = std::find_if(containers.begin(), containers.end(), [&](const auto& c) { return c.name == name; });
  // The pointer aims into `containers`, so changing that vector can invalidate it. With duplicate
  // names the first one wins.
  return found == containers.end() ? nullptr : &*found;
}

containerListing decodeContainerListing(std::string_view output) {
  containerListing listing;
  for (std::string_view line : base::splitLines(output)) {
    if (base::isBlank(line)) continue;
    // Counted before parsing, so a line that does not decode still adds to the total.
    ++listing.total;
    auto value = base::json::parse(base::trimSpace(line));
    if (!value) continue;
    std::string_view state;
    if (value->is_string()) {
      state = value->get_string();
    } else if (auto container = decodeManaged(*value)) {
      listing.containers.push_back(std::move(*container));
      // The decoded container has been moved from, so the state is read from the stored copy. The
      // view is used before the next push_back could move that storage.
      state = listing.containers.back().state;
    }
    if (base::equalFoldASCII(state, domain::docker::kRunningState)) ++listing.running;
  }
  return listing;
}

std::optional<int64_t> parsePlacementEpoch(std::string_view text) {
  int64_t epoch = 0;
  // from_chars takes a minus but no plus, so "+7" loses its sign and reads as 7. "+-2" keeps its
  // plus and is refused.
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), epoch);
  // The whole text has to be consumed: " 5", "5x", an empty text and a value beyond int64 all give
  // none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return epoch;
}

}  // namespace executor
