// InstanceManager is the process's cache of data-source instances: it hands
// every call the instance of the data source the call names, creating it with
// the instance factory when there is none, or when the data source's update
// time or the host configuration changed since it was created.
//
// Instances are keyed by the data source's numeric ID, or by "<tenant>#<ID>"
// when the call carries a tenant ID. Creation is serialised per key by a
// reader/writer lock (shared for the lookup, exclusive around the second
// lookup, the retirement and the factory call), so two calls that both find
// no entry produce one instance; calls for different keys never wait for
// each other beyond a brief guard lock on the map of key locks. No lock is
// held while an instance serves a call.
//
// A replaced instance is retired: its Dispose() runs on the cache's timer
// thread a few seconds later (5 s), possibly while calls that obtained it earlier are
// still running on it. Entries and key locks are never removed.
//
// A retired instance is never handed out again, and it is retired only once:
// when the factory keeps failing for a key, the retired entry stays as the
// reference for the outdated test, each call tries the factory again, and the
// old instance is neither disposed nor counted a second time.
//
// Metrics: "plugins_datasource_instances_total" rises before every factory
// call; "plugins_active_instances" rises when an instance is stored and falls
// when a retired one has been disposed (at once when it offers no disposal).
//
// Thread-safe: any number of calls may use Get concurrently.
#ifndef QUARNIX_HOST_INSTANCE_MANAGER_H_
#define QUARNIX_HOST_INSTANCE_MANAGER_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/timer_thread.h"
#include "host/instance.h"
#include "host/records.h"

namespace quarnix {

class InstanceManager {
 public:
  // How long a retired instance stays usable before its Dispose() runs.
  static constexpr std::chrono::seconds kDisposeDelay{5};

  explicit InstanceManager(InstanceFactory factory, std::chrono::steady_clock::duration dispose_delay = kDisposeDelay);
  ~InstanceManager();

  InstanceManager(const InstanceManager&) = delete;
  InstanceManager& operator=(const InstanceManager&) = delete;

  // The instance for the data source that `request` names; fails with
  // "data source instance settings cannot be nil" when it names none, or
  // with the factory's error unchanged.
  Result<std::shared_ptr<Instance>> Get(const Context& ctx, const RequestContext& request);

  // The cache key of a call: the data source ID, or "<tenant>#<ID>".
  static std::string InstanceKey(const std::string& tenant_id, int64_t datasource_id);

 private:
  struct Entry {
    explicit Entry(SharedMutex& lock) : key_lock(&lock) {}
    SharedMutex* const key_lock;  // its key's lock
    RequestContext context;       // of the call that created the instance
    std::shared_ptr<Instance> instance;
    bool retired GUARDED_BY(key_lock) = false;
  };

  SharedMutex& KeyLock(const std::string& key);
  std::shared_ptr<Entry> Lookup(const std::string& key);
  // True when `entry` must not serve a call made with `request`.
  static bool Outdated(const Entry& entry, const RequestContext& request) REQUIRES_SHARED(entry.key_lock);
  // Schedules the disposal of a replaced instance; called once per entry.
  void Retire(Entry& entry) REQUIRES(entry.key_lock);

  InstanceFactory factory_;
  std::chrono::steady_clock::duration dispose_delay_;

  SharedMutex locks_guard_;
  std::map<std::string, std::unique_ptr<SharedMutex>> key_locks_ GUARDED_BY(locks_guard_);

  Mutex cache_mu_;
  std::map<std::string, std::shared_ptr<Entry>> cache_ GUARDED_BY(cache_mu_);

  TimerThread timer_;  // runs the disposals; destroyed first: none runs after the state above
};

}  // namespace quarnix

#endif  // QUARNIX_HOST_INSTANCE_MANAGER_H_
