/*
 * Get returns the cached instance for a key or has the factory build one. It looks first under the
 * key's shared lock, then again under the exclusive one, where an outdated entry is retired and
 * its successor made. The two maps have guards of their own, released before the factory runs, so
 * a slow factory holds up only its own key. Retire leaves disposal to the timer thread, which
 * lowers the gauge afterwards.
 */
#include "host/instance_manager.h"

#include "base/strings.h"
#include "host/host_metrics.h"

namespace quarnix {

InstanceManager::InstanceManager(InstanceFactory factory, std::chrono::steady_clock::duration dispose_delay)
    : factory_(std::move(factory)), dispose_delay_(dispose_delay), timer_("disposal-timer") {
  // The lifecycle families exist from the start, reading 0.
  HostMetrics::Get();
}

InstanceManager::~InstanceManager() = default;

std::string InstanceManager::InstanceKey(const std::string& tenant_id, int64_t datasource_id) {
  if (tenant_id.empty()) return StrCat(datasource_id);
  // The ID has no '#' in it, so the last '#' always ends the tenant and two different pairs cannot
  // share a key.
  return StrCat(tenant_id, "#", datasource_id);
}

SharedMutex& InstanceManager::KeyLock(const std::string& key) {
  {
    ReaderLock read(locks_guard_);
    auto it = key_locks_.find(key);
    if (it != key_locks_.end()) return *it->second;
  }
  WriterLock write(locks_guard_);
  std::unique_ptr<SharedMutex>& lock = key_locks_[key];
  // Another caller may have added the lock between the two guards, hence the null test. Holding it
  // by pointer keeps its address fixed as the map grows.
  if (lock == nullptr) lock = std::make_unique<SharedMutex>();
  return *lock;
}

std::shared_ptr<InstanceManager::Entry> InstanceManager::Lookup(const std::string& key) {
  MutexLock lock(cache_mu_);
  auto it = cache_.find(key);
  // The result shares ownership, so the entry survives being replaced in the map after cache_mu_
  // is released.
  return it == cache_.end() ? nullptr : it->second;
}

bool InstanceManager::Outdated(const Entry& entry, const RequestContext& request) {
  // Tested first because a retired entry can still match: after a failed refresh, a call with the
  // old settings has the same time and configuration.
  if (entry.retired) return true;
  // Both contexts carry settings: entries are made only from calls that do,
  // and Get refuses calls that do not.
  if (entry.context.dataSourceInstanceSettings->updated != request.dataSourceInstanceSettings->updated) {
    return true;
  }
  // Same size and every entry of the cached map present with the same value.
  return entry.context.grafanaConfig != request.grafanaConfig;
}

void InstanceManager::Retire(Entry& entry) {
  entry.retired = true;
  std::shared_ptr<Instance> instance = entry.instance;
  if (instance->AsDisposer() == nullptr) {
    HostMetrics::Get().InstanceRetired();
    return;
  }
  // The captured pointer keeps the instance alive after its cache entry is replaced.
  timer_.Schedule(TimerThread::Clock::now() + dispose_delay_, [instance] {
    instance->AsDisposer()->Dispose();
    HostMetrics::Get().InstanceRetired();
  });
}

Result<std::shared_ptr<Instance>> InstanceManager::Get(const Context& ctx, const RequestContext& request) {
  if (!request.dataSourceInstanceSettings.has_value()) {
    return Error::New("data source instance settings cannot be nil");
  }
  const InstanceSettings& settings = *request.dataSourceInstanceSettings;
  const std::string key = InstanceKey(ctx.tenant_id, settings.id);
  SharedMutex& key_lock = KeyLock(key);

  // An entry of `key` is under key_lock: its key_lock is that lock.
  {
    ReaderLock read(key_lock);
    std::shared_ptr<Entry> entry = Lookup(key);
    if (entry != nullptr) {
      entry->key_lock->AssertReaderHeld();
      if (!Outdated(*entry, request)) return entry->instance;
    }
  }

  WriterLock write(key_lock);
  // Looks again, since another caller may have stored a fitting instance before this one got the
  // exclusive lock.
  std::shared_ptr<Entry> entry = Lookup(key);
  if (entry != nullptr) {
    entry->key_lock->AssertHeld();
    if (!Outdated(*entry, request)) return entry->instance;
    if (!entry->retired) Retire(*entry);
  }

  HostMetrics::Get().InstanceCreationStarted();
  Result<std::shared_ptr<Instance>> created = factory_(ctx, settings);
  if (!created.ok()) return created.error();
  if (*created == nullptr) return Error::New("instance factory returned no instance");

  auto fresh = std::make_shared<Entry>(key_lock);
  fresh->context = request;
  fresh->instance = *created;
  {
    MutexLock lock(cache_mu_);
    cache_[key] = fresh;
  }
  HostMetrics::Get().InstanceStored();
  return fresh->instance;
}

}  // namespace quarnix
