// One side of a live control connection as the rest of the dev Manager sees
// it: queue a message, or close. Neither call blocks.
#pragma once

#include <string>

namespace devmanager {

class messageChannel {
 public:
  virtual ~messageChannel() = default;
  // Queues one text message; dropped once the channel is closed.
  virtual void send(std::string text) = 0;
  // Closes the connection with status 1000 once queued messages are out.
  virtual void close() = 0;
};

}  // namespace devmanager
