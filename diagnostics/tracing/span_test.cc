/*
 * Exercises ID generation, the tracer, span limits and status rules, and each thread's record of
 * its active span. The tracer and span tests share one path: a fixture wires a sampler and limits
 * into a provider, the tracer starts spans, and a recording span that ends lands in an in-memory
 * processor, where the test reads it back. Spans are kept in the order they end, so the order of
 * the End calls decides the indexes used in the checks. The checks read that list without its
 * lock, which works because the spans end on the test's own thread.
 */
#include "diagnostics/tracing/span.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "diagnostics/tracing/active_span.h"
#include "diagnostics/tracing/tracer.h"

namespace quarnix::tracing {
namespace {

// Keeps the spans that end.
class KeptSpans final : public SpanProcessor {
 public:
  void OnEnd(std::unique_ptr<SpanData> span) override {
    MutexLock lock(mu);
    spans.push_back(std::move(span));
  }
  Mutex mu;
  std::vector<std::unique_ptr<SpanData>> spans;
};

// Members are initialised in declaration order: the provider needs `kept`, and the tracer comes
// from the provider. Spans are declared after the fixture in a test and so are destroyed before
// it, while the processor and scope they point to still exist.
struct Fixture {
  explicit Fixture(std::shared_ptr<Sampler> sampler = AlwaysOnSampler(), SpanLimits limits = {})
      : kept(std::make_shared<KeptSpans>()),
        provider(ParentBasedSampler(std::move(sampler)), limits, kept),
        tracer(provider.GetTracer("scope", "1.2.3")) {}

  std::shared_ptr<KeptSpans> kept;
  TracerProvider provider;
  Tracer tracer;
};

// Gives "" for an absent key as well as for an empty text; a value of another type makes std::get
// throw.
std::string Text(const SpanData& span, std::string_view key) {
  for (const Attribute& a : span.attributes) {
    if (a.key == key) return std::get<std::string>(a.value);
  }
  return "";
}

// IDs come from a per-thread block of random bytes: a forked child must not
// hand out the same IDs as its parent, and threads never share one.
TEST(SpanIds, AreFreshAcrossThreadsAndAForkedChild) {
  (void)NewSpanId();  // this thread's block is drawn
  // If the ID above is this thread's first, it used bytes 0 to 7 of a 512-byte block, and the
  // child inherits a copy of that block at the same position. Without the generation check both
  // processes would hand out bytes 8 to 15 next, and the two IDs compared below would be equal.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves through _exit, so it never returns into the test runner to carry on with
    // the parent's tests.
    const SpanId id = NewSpanId();
    const ssize_t written = write(pipe_fds[1], id.bytes.data(), id.bytes.size());
    _exit(written == static_cast<ssize_t>(id.bytes.size()) ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies without writing makes the read below
  // return 0 instead of blocking for good.
  close(pipe_fds[1]);
  SpanId in_child;
  ASSERT_EQ(read(pipe_fds[0], in_child.bytes.data(), in_child.bytes.size()),
            static_cast<ssize_t>(in_child.bytes.size()));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const SpanId in_parent = NewSpanId();
  EXPECT_NE(in_child, in_parent);

  std::set<std::string> seen;
  // At 8 bytes each, 64 IDs use up a block, so 1000 of them take a thread through about fifteen
  // refills. The second thread is joined at once, so the set needs no lock.
  for (int i = 0; i < 1000; ++i) seen.insert(NewSpanId().Hex());
  std::thread([&] {
    for (int i = 0; i < 1000; ++i) seen.insert(NewSpanId().Hex());
  }).join();
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Tracer, ChildrenJoinTheirParentsTraceAndLocalRootsCarryTheProfileId) {
  Fixture f;
  Span root = f.tracer.StartSpan("root", {SpanKind::kServer});
  Tracer::StartOptions child_options;
  // The options point at the context inside `root`, so `root` must stay alive and in place until
  // the child has started.
  child_options.parent = &root.context();
  Span child = f.tracer.StartSpan("child", child_options);
  SpanContext remote;
  remote.trace_id = NewTraceId();
  remote.span_id = NewSpanId();
  remote.flags = kSampledFlag;
  remote.trace_state = "a=1";
  remote.remote = true;
  Tracer::StartOptions remote_options;
  remote_options.parent = &remote;
  Span continued = f.tracer.StartSpan("continued", remote_options);
  child.End();
  root.End();
  continued.End();

  ASSERT_EQ(f.kept->spans.size(), 3u);
  const SpanData& c = *f.kept->spans[0];
  const SpanData& r = *f.kept->spans[1];
  const SpanData& x = *f.kept->spans[2];
  EXPECT_EQ(r.scope->name, "scope");
  EXPECT_EQ(r.scope->version, "1.2.3");
  EXPECT_EQ(r.kind, SpanKind::kServer);
  EXPECT_FALSE(r.parent_span_id.IsValid());
  EXPECT_EQ(c.context.trace_id, r.context.trace_id);
  EXPECT_EQ(c.parent_span_id, r.context.span_id);
  EXPECT_NE(c.context.span_id, r.context.span_id);
  EXPECT_EQ(x.context.trace_id, remote.trace_id);
  EXPECT_EQ(x.parent_span_id, remote.span_id);
  EXPECT_TRUE(x.parent_remote);
  EXPECT_EQ(x.context.trace_state, "a=1");
  // Local roots: the new trace's root and the span continuing a remote one.
  EXPECT_EQ(Text(r, kProfileIdAttribute), r.context.span_id.Hex());
  EXPECT_EQ(Text(x, kProfileIdAttribute), x.context.span_id.Hex());
  EXPECT_EQ(Text(c, kProfileIdAttribute), "");
  EXPECT_LE(r.start, r.end);
}

TEST(Tracer, AnUnsampledSpanCarriesItsContextAndRecordsNothing) {
  Fixture f(AlwaysOffSampler());
  // Without a parent the fixture's sampler decides, here against sampling. The context still gets
  // valid IDs, so it can travel on with the sampled flag clear.
  Span span = f.tracer.StartSpan("dropped");
  EXPECT_FALSE(span.IsRecording());
  EXPECT_TRUE(span.context().IsValid());
  EXPECT_FALSE(span.context().sampled());
  span.SetAttribute("k", "v");
  span.AddEvent("e");
  span.End();
  EXPECT_TRUE(f.kept->spans.empty());
}

TEST(Span, LimitsAreHonouredAndCounted) {
  SpanLimits limits;
  // Two slots are just enough for "a" and "b"; the profile ID attribute of a local root would take
  // one of them and shift the indexes checked below.
  limits.attribute_count = 2;
  limits.attribute_value_length = 3;
  limits.event_count = 1;
  limits.event_attribute_count = 1;
  Fixture f(AlwaysOnSampler(), limits);
  Tracer::StartOptions options;
  SpanContext parent;  // a local parent: no profile attribute
  parent.trace_id = NewTraceId();
  parent.span_id = NewSpanId();
  parent.flags = kSampledFlag;
  options.parent = &parent;
  Span span = f.tracer.StartSpan("limited", options);
  // "abcdef" is cut to "abc" in slot 0, "b" takes slot 1, and "c" is dropped and counted. Setting
  // "a" again overwrites slot 0 with "xy", although the span is full.
  span.SetAttribute("a", "abcdef");
  span.SetAttribute("b", int64_t{1});
  span.SetAttribute("c", true);  // over the count
  span.SetAttribute("a", "xy");  // replacing costs nothing
  span.AddEvent("first", {{"x", int64_t{1}}, {"y", int64_t{2}}});
  span.AddEvent("second");
  span.End();
  // The span's data has already gone to the processor. Its attribute list is full, so a late write
  // that still reached it would raise the dropped count from 1 to 2.
  span.SetAttribute("late", "ignored");
  ASSERT_EQ(f.kept->spans.size(), 1u);
  const SpanData& data = *f.kept->spans[0];
  ASSERT_EQ(data.attributes.size(), 2u);
  EXPECT_EQ(std::get<std::string>(data.attributes[0].value), "xy");
  EXPECT_EQ(data.dropped_attributes, 1u);
  ASSERT_EQ(data.events.size(), 1u);
  EXPECT_EQ(data.events[0].attributes.size(), 1u);
  EXPECT_EQ(data.events[0].dropped_attributes, 1u);
  EXPECT_EQ(data.dropped_events, 1u);

  Span cut = f.tracer.StartSpan("cut", options);
  cut.SetAttribute("long", "abcdef");
  cut.AddEvent("event", {{"long", std::string("abcdef")}});
  cut.End();
  EXPECT_EQ(std::get<std::string>(f.kept->spans[1]->attributes[0].value), "abc");
  EXPECT_EQ(std::get<std::string>(f.kept->spans[1]->events[0].attributes[0].value), "abc");

  // A key given twice in one event counts once, with its last value.
  limits.event_attribute_count = 8;
  // The fixture takes the limits by value, so the new count reaches only `g`. With room for 8
  // attributes, a drop could only come from miscounting the repeated key: "k" stays at index 0 and
  // goes from 1 to 3, and "j" follows it.
  Fixture g(AlwaysOnSampler(), limits);
  Span twice = g.tracer.StartSpan("twice", options);
  twice.AddEvent("event", {{"k", int64_t{1}}, {"j", int64_t{2}}, {"k", int64_t{3}}});
  twice.End();
  const SpanEvent& event = g.kept->spans[0]->events[0];
  ASSERT_EQ(event.attributes.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(event.attributes[0].value), 3);
  EXPECT_EQ(event.dropped_attributes, 0u);
}

TEST(Span, StatusFollowsTheOpenTelemetryRules) {
  struct Case {
    std::vector<std::pair<SpanStatus, std::string>> sets;
    SpanStatus status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{SpanStatus::kError, "boom"}}, SpanStatus::kError, "boom"},
      {{{SpanStatus::kError, "boom"}, {SpanStatus::kUnset, ""}}, SpanStatus::kError, "boom"},
      {{{SpanStatus::kOk, "ignored"}}, SpanStatus::kOk, ""},
      {{{SpanStatus::kOk, ""}, {SpanStatus::kError, "late"}}, SpanStatus::kOk, ""},
      {{{SpanStatus::kError, "a"}, {SpanStatus::kError, "b"}}, SpanStatus::kError, "b"},
  };
  Fixture f;
  for (const Case& c : cases) {
    Span span = f.tracer.StartSpan("s");
    for (const auto& [status, message] : c.sets) span.SetStatus(status, message);
    // Comes after the status calls to show that an error event changes neither status nor message:
    // "boom" must not become "failed", and Ok must stay Ok.
    span.RecordError("failed");
    span.End();
    const SpanData& data = *f.kept->spans.back();
    EXPECT_EQ(data.status, c.status);
    EXPECT_EQ(data.status_message, c.message);
    ASSERT_EQ(data.events.size(), 1u);
    EXPECT_EQ(data.events[0].name, "exception");
    EXPECT_EQ(std::get<std::string>(data.events[0].attributes[0].value), "failed");
  }
}

TEST(ActiveSpan, TheThreadKnowsItsSpanAndItsSampledLocalRoot) {
  EXPECT_EQ(ActiveSpanContext(), nullptr);
  EXPECT_EQ(ActiveLocalRoot(), nullptr);
  SpanContext root;
  root.trace_id = NewTraceId();
  root.span_id = NewSpanId();
  root.flags = kSampledFlag;
  SpanContext child = root;
  child.span_id = NewSpanId();
  {
    ActiveSpanScope outer(root, "pluginv2.Data/QueryData", /*local_root=*/true);
    // Compares addresses: the scope exposes the caller's own context, not a copy, so that context
    // must outlive the scope.
    EXPECT_EQ(ActiveSpanContext(), &root);
    ASSERT_NE(ActiveLocalRoot(), nullptr);
    EXPECT_EQ(ActiveLocalRoot()->span_id, root.span_id);
    EXPECT_EQ(ActiveLocalRoot()->name, "pluginv2.Data/QueryData");
    {
      ActiveSpanScope inner(child, "sdk.queryData", /*local_root=*/false);
      EXPECT_EQ(ActiveSpanContext(), &child);
      EXPECT_EQ(ActiveLocalRoot()->span_id, root.span_id);
      // A new thread has entered no scope, so the local root active on this thread must not show
      // there.
      std::thread([] { EXPECT_EQ(ActiveLocalRoot(), nullptr); }).join();
    }
    EXPECT_EQ(ActiveSpanContext(), &root);
    // A search's span, a local root of its own, on the call's thread: a
    // sampled one takes the root's place while it is active, an unsampled
    // one leaves it.
    SpanContext search;
    search.trace_id = NewTraceId();
    search.span_id = NewSpanId();
    search.flags = kSampledFlag;
    {
      ActiveSpanScope sampled(search, "HTTP Outgoing Request", /*local_root=*/true);
      EXPECT_EQ(ActiveLocalRoot()->span_id, search.span_id);
      EXPECT_EQ(ActiveLocalRoot()->name, "HTTP Outgoing Request");
    }
    EXPECT_EQ(ActiveLocalRoot()->span_id, root.span_id);
    search.flags = 0;
    {
      ActiveSpanScope unsampled(search, "HTTP Outgoing Request", /*local_root=*/true);
      EXPECT_EQ(ActiveSpanContext(), &search);
      EXPECT_EQ(ActiveLocalRoot()->span_id, root.span_id);
    }
    EXPECT_EQ(ActiveLocalRoot()->name, "pluginv2.Data/QueryData");
  }
  EXPECT_EQ(ActiveSpanContext(), nullptr);
  EXPECT_EQ(ActiveLocalRoot(), nullptr);
  SpanContext unsampled = root;
  unsampled.flags = 0;
  ActiveSpanScope scope(unsampled, "x", /*local_root=*/true);
  EXPECT_EQ(ActiveLocalRoot(), nullptr);
}

}  // namespace
}  // namespace quarnix::tracing
