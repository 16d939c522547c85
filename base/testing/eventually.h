// Eventually: for tests that wait for what another thread or process does.
// Every wait in a test must end, and none may depend on the machine being
// fast: the condition is polled until it holds or a generous limit passes.
#ifndef QUARNIX_BASE_TESTING_EVENTUALLY_H_
#define QUARNIX_BASE_TESTING_EVENTUALLY_H_

#include <chrono>
#include <thread>

namespace quarnix::testing {

// Polls `done` every `every` until it holds (true) or `limit` has passed
// (false).
template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace quarnix::testing

#endif  // QUARNIX_BASE_TESTING_EVENTUALLY_H_
