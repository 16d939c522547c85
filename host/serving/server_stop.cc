/*
 * Shuts a server down on a thread that owns the promise, so a stop detached by the destructor uses
 * the server but nothing of the owner's object.
 */
#include "host/serving/server_stop.h"

#include <chrono>
#include <utility>

namespace quarnix {

ServerStop::ServerStop(grpc::Server& server) {
  std::promise<void> done;
  ended_ = done.get_future().share();
  thread_ = std::thread([&server, done = std::move(done)]() mutable {
    server.Shutdown(std::chrono::system_clock::now());
    server.Wait();
    done.set_value();
  });
}

ServerStop::~ServerStop() {
  if (ended_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

}  // namespace quarnix
