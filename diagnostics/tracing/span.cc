/*
 * Collects a span's attributes, events and status while it runs and hands them to the processor
 * when it ends. The methods that write take recording_->mu and apply the limits; End moves the
 * data out under the same mutex. A null recording_ marks a span that records nothing, a null data
 * inside it one that has ended, and calls on either do nothing.
 */
#include "diagnostics/tracing/span.h"

#include <algorithm>

namespace quarnix::tracing {

namespace {

// Cuts a text value to the limit; other kinds are kept.
void Limit(AttributeValue& value, const std::optional<size_t>& length) {
  if (!length) return;
  // The length is counted in bytes.
  if (auto* text = std::get_if<std::string>(&value); text != nullptr && text->size() > *length) {
    text->resize(*length);
  }
}

// Sets `key` in `attributes` under the limits; returns false when it is
// dropped.
bool Put(std::vector<Attribute>& attributes, std::string_view key, AttributeValue value, size_t count,
         const std::optional<size_t>& length) {
  // Done before the search, so a value that replaces an older one is cut too.
  Limit(value, length);
  // Replacing comes before the count check: a key already present can still change when the list
  // is full.
  for (Attribute& attribute : attributes) {
    if (attribute.key == key) {
      attribute.value = std::move(value);
      return true;
    }
  }
  if (attributes.size() >= count) return false;
  attributes.push_back({std::string(key), std::move(value)});
  return true;
}

bool HasRepeatedKey(const std::vector<Attribute>& attributes) {
  for (size_t i = 1; i < attributes.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (attributes[i].key == attributes[j].key) return true;
    }
  }
  return false;
}

}  // namespace

// Reads data->context before `data` is moved from, so context_ must be declared ahead of
// recording_. The limits and the processor are kept as plain pointers and must outlive the span.
Span::Span(std::unique_ptr<SpanData> data, const SpanLimits* limits, SpanProcessor* processor)
    : context_(data->context), recording_(new Recording{{}, std::move(data), limits, processor}) {}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // The span being overwritten is ended first, so its data reaches the processor. The self-check
    // above keeps a span from ending itself.
    End();
    context_ = std::move(other.context_);
    recording_ = std::move(other.recording_);
  }
  return *this;
}

void Span::Set(std::string_view key, AttributeValue value) {
  if (!recording_) return;
  MutexLock lock(recording_->mu);
  SpanData* data = recording_->data.get();
  if (data == nullptr) return;
  const SpanLimits& limits = *recording_->limits;
  if (data->attributes.empty()) data->attributes.reserve(std::min<size_t>(limits.attribute_count, 8));
  if (!Put(data->attributes, key, std::move(value), limits.attribute_count, limits.attribute_value_length)) {
    ++data->dropped_attributes;
  }
}

void Span::SetAttribute(std::string_view key, std::string_view value) {
  // Checked here as well, to spare a span that does not record the copy of the text.
  if (recording_) Set(key, std::string(value));
}
void Span::SetAttribute(std::string_view key, int64_t value) { Set(key, value); }
void Span::SetAttribute(std::string_view key, bool value) { Set(key, value); }
void Span::SetAttribute(std::string_view key, double value) { Set(key, value); }

void Span::AddEvent(std::string_view name, std::vector<Attribute> attributes, TimePoint time) {
  if (!recording_) return;
  MutexLock lock(recording_->mu);
  SpanData* data = recording_->data.get();
  if (data == nullptr) return;
  const SpanLimits& limits = *recording_->limits;
  // The earliest events are kept; later ones are only counted.
  if (data->events.size() >= limits.event_count) {
    ++data->dropped_events;
    return;
  }
  // Most spans have a handful of events: room for them at once, not by
  // doubling.
  if (data->events.empty()) data->events.reserve(std::min<size_t>(limits.event_count, 16));
  SpanEvent& event = data->events.emplace_back(SpanEvent{time, std::string(name), {}, 0});
  if (attributes.size() <= limits.event_attribute_count && !HasRepeatedKey(attributes)) {
    // Within the limits as they are: kept as given, texts cut.
    for (Attribute& attribute : attributes) Limit(attribute.value, limits.attribute_value_length);
    event.attributes = std::move(attributes);
    return;
  }
  event.attributes.reserve(std::min(attributes.size(), limits.event_attribute_count));
  // A repeated key keeps its first place and takes its last value. With a limit of 2, keys a, b,
  // a, c leave a (second value) and b, and c counts as dropped.
  for (Attribute& attribute : attributes) {
    if (!Put(event.attributes, attribute.key, std::move(attribute.value), limits.event_attribute_count,
             limits.attribute_value_length)) {
      ++event.dropped_attributes;
    }
  }
}

void Span::RecordError(std::string_view message, TimePoint time) {
  if (!recording_) return;
  AddEvent("exception", {{"exception.message", std::string(message)}}, time);
}

void Span::SetStatus(SpanStatus status, std::string_view message) {
  if (!recording_ || status == SpanStatus::kUnset) return;
  MutexLock lock(recording_->mu);
  SpanData* data = recording_->data.get();
  // kOk is final, while kError may still be replaced by kOk or by a later error.
  if (data == nullptr || data->status == SpanStatus::kOk) return;
  data->status = status;
  data->status_message = status == SpanStatus::kError ? std::string(message) : std::string();
}

void Span::End(TimePoint end) {
  if (!recording_) return;
  std::unique_ptr<SpanData> data;
  {
    MutexLock lock(recording_->mu);
    // Only the first of several End calls gets the data; the others find null and return.
    data = std::move(recording_->data);
  }
  if (data == nullptr) return;
  data->end = end;
  // Called after the lock is released, so the processor's work does not hold up other threads
  // using this span.
  recording_->processor->OnEnd(std::move(data));
}

}  // namespace quarnix::tracing
