/*
 * Exercises the instance cache through Get, with a fake factory that counts its calls and fake
 * instances that record their disposal. The tests cover concurrent creation, what makes an
 * instance outdated, separation by tenant, failing factories and the timing of disposal. The
 * lifecycle metrics belong to the whole process and a manager's destruction does not reset them,
 * so tests take a reading first and compare differences. Disposal happens on another thread, so it
 * is awaited by polling with a time limit.
 */
#include "host/instance_manager.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <thread>

#include "diagnostics/metrics.h"
#include "diagnostics/testing/exposition_check.h"
#include "host/host_test_util.h"

namespace quarnix {
namespace {

using std::chrono::milliseconds;
using testing::FakeFactory;
using testing::FakeInstance;

// Replaces the five-second default where a test needs a disposal to happen soon or does not care
// about its timing.
constexpr auto kShortDelay = milliseconds(50);

// Calls with the same arguments give equal requests, so a repeated Get hits the cache unless the
// test changes a field.
RequestContext RequestFor(int64_t id, int64_t updated_ms = 1700000000000) {
  RequestContext request;
  request.orgId = 1;
  request.pluginId = "quarnix-datasource";
  InstanceSettings settings;
  settings.id = id;
  settings.uid = "uid";
  settings.name = "quarn";
  settings.jsonData = "{}";
  // Milliseconds become nanoseconds: the default 1700000000000 gives 1.7e18, which still fits in
  // 64 signed bits.
  settings.updated = TimeFromUnixNanos(updated_ms * 1000000);
  request.dataSourceInstanceSettings = settings;
  return request;
}

// The tenant is set on a derived context, not on the background one. Callers dereference the
// result inside the Get call, where the temporary pointer lives until that full expression ends.
std::shared_ptr<Context> CallWithTenant(std::string tenant) {
  std::shared_ptr<Context> ctx = Context::WithCancel(Context::Background());
  ctx->tenant_id = std::move(tenant);
  return ctx;
}

// A failure is recorded without ending the test, and the null result then shows up in the caller's
// own comparisons.
std::shared_ptr<Instance> MustGet(InstanceManager& manager, const RequestContext& request,
                                  const std::string& tenant = "") {
  Result<std::shared_ptr<Instance>> instance = manager.Get(*CallWithTenant(tenant), request);
  EXPECT_TRUE(instance.ok()) << instance.error().message();
  return instance.ok() ? *instance : nullptr;
}

// The process-wide lifecycle metrics, read through the exposition.
struct Lifecycle {
  double active = 0;
  double created = 0;
};

Lifecycle ReadLifecycle() {
  Result<std::string> text = DefaultRegistry().Gather();
  EXPECT_TRUE(text.ok());
  Result<Exposition> parsed = ParseExposition(text.ok() ? *text : "");
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  if (!parsed.ok()) return {};
  // An absent family reads as -1, which tells it apart from one that is registered and stands at
  // 0.
  return {parsed->Value("plugins_active_instances").value_or(-1),
          parsed->Value("plugins_datasource_instances_total").value_or(-1)};
}

// Waits (bounded) until the active-instance gauge has moved by `delta` since
// `before`: the disposal task lowers it right after Dispose returns.
Lifecycle AwaitActiveDelta(const Lifecycle& before, double delta) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  Lifecycle now = ReadLifecycle();
  while (now.active - before.active != delta && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(10));
    now = ReadLifecycle();
  }
  return now;
}

// Waits (bounded) until `instance` has been disposed.
bool AwaitDisposal(const FakeInstance& instance) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (instance.disposed == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  return instance.disposed > 0;
}

TEST(InstanceManager, TwoConcurrentCallsForAFreshKeyMakeOneInstance) {
  FakeFactory factory;
  factory.make = [](const InstanceSettings&) -> Result<std::shared_ptr<FakeInstance>> {
    std::this_thread::sleep_for(milliseconds(20));  // widen the window; the outcome must not depend on it
    return FakeFactory::Default();
  };
  // The manager's factory function points back at the FakeFactory, so that object is declared
  // first and destroyed last.
  InstanceManager manager(factory.Factory(), kShortDelay);
  std::barrier start(2);
  std::shared_ptr<Instance> got[2];
  std::thread calls[2];
  for (int i = 0; i < 2; ++i) {
    calls[i] = std::thread([&, i] {
      // Neither thread calls Get until both have arrived. Each then writes only its own element of
      // the array, which is read after the joins.
      start.arrive_and_wait();
      got[i] = MustGet(manager, RequestFor(7));
    });
  }
  for (std::thread& t : calls) t.join();
  // Whichever thread takes the exclusive lock first calls the factory. The other finds the stored
  // entry in one of its two lookups and returns the same pointer.
  EXPECT_EQ(factory.calls, 1);
  EXPECT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
}

TEST(InstanceManager, OnlyTheUpdateTimeAndTheHostConfigurationRefreshAnInstance) {
  struct Case {
    const char* name;
    std::function<void(RequestContext&)> change;
    bool refreshed;
  };
  // Each row changes only what its name says. The rows marked false cover fields the cache does
  // not compare: new secure values, for example, reach no new instance unless the update time
  // moves as well. An earlier time refreshes just as a later one does, because the test is for
  // inequality, not for age.
  const Case cases[] = {
      {"nothing", [](RequestContext&) {}, false},
      {"one millisecond later", [](RequestContext& r) { r.dataSourceInstanceSettings->updated += milliseconds(1); },
       true},
      {"one millisecond earlier", [](RequestContext& r) { r.dataSourceInstanceSettings->updated -= milliseconds(1); },
       true},
      {"one more host configuration entry", [](RequestContext& r) { r.grafanaConfig["GF_X"] = "1"; }, true},
      {"settings document", [](RequestContext& r) { r.dataSourceInstanceSettings->jsonData = R"({"a":1})"; }, false},
      {"secure values", [](RequestContext& r) { r.dataSourceInstanceSettings->decryptedSecureJsonData["token"] = "t"; },
       false},
      {"url, name, uid and API version",
       [](RequestContext& r) {
         r.dataSourceInstanceSettings->url = "https://other";
         r.dataSourceInstanceSettings->name = "other";
         r.dataSourceInstanceSettings->uid = "other";
         r.dataSourceInstanceSettings->apiVersion = "v2";
       },
       false},
      {"organisation, user and plugin version",
       [](RequestContext& r) {
         r.orgId = 2;
         r.user = HostUser{"ann", "Ann", "ann@example.com", "Admin"};
         r.pluginVersion = "9.9.9";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFactory factory;
    InstanceManager manager(factory.Factory(), kShortDelay);
    RequestContext first = RequestFor(7);
    // Gives the configuration one entry to start with, so the row that adds GF_X compares a map of
    // one entry with a map of two.
    first.grafanaConfig["GF_A"] = "a";
    std::shared_ptr<Instance> old_instance = MustGet(manager, first);
    std::shared_ptr<FakeInstance> old_fake = factory.last();

    RequestContext second = first;
    c.change(second);
    std::shared_ptr<Instance> now = MustGet(manager, second);
    // One call made the first instance; a second is expected only where the row counts as a
    // refresh.
    EXPECT_EQ(factory.calls, c.refreshed ? 2 : 1);
    EXPECT_EQ(now != old_instance, c.refreshed);
    if (c.refreshed) {
      EXPECT_TRUE(AwaitDisposal(*old_fake));
      EXPECT_EQ(old_fake->disposed, 1);
      // The new instance now serves the changed settings.
      EXPECT_EQ(MustGet(manager, second), now);
      EXPECT_EQ(factory.calls, 2);
    }
  }
}

TEST(InstanceManager, HostConfigurationDifferencesOfEveryKindRefresh) {
  const StringMap base = {{"a", "1"}, {"b", "2"}};
  // In order: an entry removed, a value changed, a key exchanged, and everything removed. The
  // middle two keep the size at 2, so a comparison of sizes alone would miss them.
  const StringMap changed[] = {{{"a", "1"}}, {{"a", "1"}, {"b", "3"}}, {{"a", "1"}, {"c", "2"}}, {}};
  for (const StringMap& config : changed) {
    FakeFactory factory;
    InstanceManager manager(factory.Factory(), kShortDelay);
    RequestContext request = RequestFor(7);
    request.grafanaConfig = base;
    MustGet(manager, request);
    request.grafanaConfig = config;
    MustGet(manager, request);
    EXPECT_EQ(factory.calls, 2) << config.size();
  }
}

TEST(InstanceManager, TenantsGetInstancesOfTheirOwn) {
  EXPECT_EQ(InstanceManager::InstanceKey("", 7), "7");
  EXPECT_EQ(InstanceManager::InstanceKey("a", 7), "a#7");
  // A negative ID keeps its sign after the separator.
  EXPECT_EQ(InstanceManager::InstanceKey("b", -7), "b#-7");

  FakeFactory factory;
  InstanceManager manager(factory.Factory(), kShortDelay);
  std::shared_ptr<Instance> a = MustGet(manager, RequestFor(7), "a");
  std::shared_ptr<Instance> b = MustGet(manager, RequestFor(7), "b");
  // No tenant is a key of its own, "7", next to "a#7" and "b#7", which makes three factory calls
  // for one data source ID.
  std::shared_ptr<Instance> none = MustGet(manager, RequestFor(7));
  EXPECT_EQ(factory.calls, 3);
  EXPECT_NE(a, b);
  EXPECT_NE(a, none);
  EXPECT_NE(b, none);
  EXPECT_EQ(MustGet(manager, RequestFor(7), "a"), a);
  EXPECT_EQ(MustGet(manager, RequestFor(7)), none);
  EXPECT_EQ(factory.calls, 3);
}

TEST(InstanceManager, CallsWithoutSettingsAreRefused) {
  FakeFactory factory;
  InstanceManager manager(factory.Factory(), kShortDelay);
  RequestContext request = RequestFor(7);
  request.dataSourceInstanceSettings.reset();
  Result<std::shared_ptr<Instance>> instance = manager.Get(*CallWithTenant(""), request);
  ASSERT_FALSE(instance.ok());
  EXPECT_EQ(instance.error().message(), "data source instance settings cannot be nil");
  // The refusal comes before the factory is reached, so nothing is created.
  EXPECT_EQ(factory.calls, 0);
}

TEST(InstanceManager, AFailingFactoryIsTriedAgainAndCounted) {
  FakeFactory factory;
  bool fail = true;
  // The factory reads the flag through the pointer on each call, so changing the local variable
  // switches the outcome without a new manager.
  factory.FailWhile(&fail, "error creating quarn platform client: bad url");
  InstanceManager manager(factory.Factory(), kShortDelay);
  Lifecycle before = ReadLifecycle();
  // A failed creation stores no entry, so the second call reaches the factory again instead of
  // getting a remembered error.
  for (int i = 0; i < 2; ++i) {
    Result<std::shared_ptr<Instance>> instance = manager.Get(*CallWithTenant(""), RequestFor(7));
    ASSERT_FALSE(instance.ok());
    EXPECT_EQ(instance.error().message(), "error creating quarn platform client: bad url");
  }
  fail = false;
  MustGet(manager, RequestFor(7));
  Lifecycle after = ReadLifecycle();
  EXPECT_EQ(factory.calls, 3);
  // Two failures and one success count as three creations, but only the success raises the gauge.
  EXPECT_EQ(after.created - before.created, 3);
  EXPECT_EQ(after.active - before.active, 1);
}

TEST(InstanceManager, ARetiredInstanceIsDisposedOnceAndNeverHandedOutAgain) {
  FakeFactory factory;
  bool fail = false;
  factory.FailWhile(&fail, "error loading plugin settings: boom");
  InstanceManager manager(factory.Factory(), kShortDelay);
  Lifecycle before = ReadLifecycle();
  RequestContext old_settings = RequestFor(7, 1000);
  std::shared_ptr<Instance> old_instance = MustGet(manager, old_settings);
  std::shared_ptr<FakeInstance> old_fake = factory.last();

  fail = true;
  RequestContext new_settings = RequestFor(7, 2000);
  // The first request retires the old entry. The second finds it already retired and must not
  // schedule another disposal. The third carries the very update time the entry was made with,
  // 1000, and must still be refused the old instance.
  for (const RequestContext& request : {new_settings, new_settings, old_settings}) {
    EXPECT_FALSE(manager.Get(*CallWithTenant(""), request).ok());
  }
  ASSERT_TRUE(AwaitDisposal(*old_fake));
  // The disposal counter rises inside Dispose, before the gauge falls, so the gauge needs a wait
  // of its own.
  Lifecycle failing = AwaitActiveDelta(before, 0);
  std::this_thread::sleep_for(kShortDelay * 4);  // room for a wrong second disposal
  EXPECT_EQ(old_fake->disposed, 1);
  EXPECT_EQ(failing.active - before.active, 0);
  // One successful creation and three failed ones.
  EXPECT_EQ(failing.created - before.created, 4);

  fail = false;
  // The settings equal those of the retired instance, yet a new one has to be made.
  std::shared_ptr<Instance> fresh = MustGet(manager, old_settings);
  EXPECT_NE(fresh, old_instance);
  EXPECT_EQ(ReadLifecycle().active - before.active, 1);
  EXPECT_EQ(old_fake->disposed, 1);
}

TEST(InstanceManager, AnInstanceWithoutDisposalLeavesTheGaugeAtOnce) {
  FakeFactory factory;
  factory.make = [](const InstanceSettings&) -> Result<std::shared_ptr<FakeInstance>> {
    auto instance = FakeFactory::Default();
    instance->disposable = false;
    return instance;
  };
  // With a delay of an hour, a scheduled disposal could not lower the gauge during the test, so a
  // correct reading shows that no timer was involved.
  InstanceManager manager(factory.Factory(), std::chrono::hours(1));
  Lifecycle before = ReadLifecycle();
  MustGet(manager, RequestFor(7, 1));
  MustGet(manager, RequestFor(7, 2));
  Lifecycle after = ReadLifecycle();
  // Two instances were stored and the first left at once: 2 - 1 = 1.
  EXPECT_EQ(after.active - before.active, 1);
  EXPECT_EQ(after.created - before.created, 2);
}

// The one test that waits the real five seconds.
TEST(InstanceManager, AReplacedInstanceIsDisposedFiveSecondsLaterAndNotEarlier) {
  FakeFactory factory;
  InstanceManager manager(factory.Factory());
  Lifecycle before = ReadLifecycle();
  for (int64_t id : {1, 2, 3}) MustGet(manager, RequestFor(id));
  // The IDs are requested in order, so the factory's last instance is the one for ID 3.
  std::shared_ptr<FakeInstance> third = factory.last();
  Lifecycle used = ReadLifecycle();
  EXPECT_EQ(used.active - before.active, 3);
  EXPECT_EQ(used.created - before.created, 3);

  // Taken before the call that retires the instance, so the measured span can only be longer than
  // the true delay and the check for five seconds cannot fail by a rounding of the start.
  auto retired_at = std::chrono::steady_clock::now();
  // One millisecond past the default update time is enough to replace the instance for ID 3 and
  // leaves the other two alone.
  MustGet(manager, RequestFor(3, 1700000000001));
  EXPECT_EQ(third->disposed, 0);
  ASSERT_TRUE(AwaitDisposal(*third));
  // Dispose stored the raw tick count of the steady clock, so the same clock's duration type turns
  // it back into a time point.
  auto disposed_at =
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(third->disposed_at_nanos));
  EXPECT_GE(disposed_at - retired_at, std::chrono::seconds(5));
  // Three instances plus the replacement make four creations; once the old one is disposed, 4 - 1
  // = 3 remain active.
  Lifecycle refreshed = AwaitActiveDelta(before, 3);
  EXPECT_EQ(refreshed.active - before.active, 3);
  EXPECT_EQ(refreshed.created - before.created, 4);
}

}  // namespace
}  // namespace quarnix
