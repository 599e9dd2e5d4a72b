#include "storage/internal/input_buffer.h"

#include <algorithm>
#include <cstring>

namespace storage::internal {

inputBuffer::inputBuffer(size_t initial, size_t max, std::string_view adopted)
    : capacity_(std::max(initial, adopted.size())), initial_(initial), max_(max) {
  data_ = std::make_unique_for_overwrite<char[]>(capacity_);
  std::memcpy(data_.get(), adopted.data(), adopted.size());
  end_ = adopted.size();
}

void inputBuffer::reallocate(size_t capacity) {
  auto fresh = std::make_unique_for_overwrite<char[]>(capacity);
  std::memcpy(fresh.get(), data_.get() + begin_, end_ - begin_);
  data_ = std::move(fresh);
  capacity_ = capacity;
  parsed_ -= begin_;
  end_ -= begin_;
  begin_ = 0;
}

std::span<char> inputBuffer::space() {
  if (begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    parsed_ -= begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  // Grow before the room shrinks to a sliver, so a long header arrives in
  // a few reads rather than many.
  const size_t room = capacity_ - end_;
  if (room < capacity_ / 4 && capacity_ < max_) reallocate(std::min(capacity_ * 2, max_));
  return {data_.get() + end_, capacity_ - end_};
}

void inputBuffer::finishRequest() {
  begin_ = parsed_;
  if (begin_ < end_) return;
  begin_ = parsed_ = end_ = 0;
  // Adopted bytes may have made the buffer larger than reads ever need.
  if (capacity_ > max_) {
    data_ = std::make_unique_for_overwrite<char[]>(initial_);
    capacity_ = initial_;
  }
}

}  // namespace storage::internal
