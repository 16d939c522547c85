/*
 * Reads and writes trace contexts and baggage as header values, in the W3C and Jaeger formats. The
 * parsers turn header text into a value or refuse it, and a refused traceparent, baggage or
 * uber-trace-id leaves the caller's context as it was. Writing goes the other way, from context
 * fields straight to header strings. NewPropagator picks the classes for a list and chains them
 * when there are several. They share nothing but the context and carrier handed to them, so the
 * list order alone decides which format's span remains.
 */
#include "diagnostics/tracing/propagation.h"

#include <optional>
#include <set>
#include <utility>

#include "base/strings.h"

namespace quarnix::tracing {

namespace {

constexpr std::string_view kTraceParent = "traceparent";
constexpr std::string_view kTraceState = "tracestate";
constexpr std::string_view kBaggage = "baggage";
constexpr std::string_view kUberTraceId = "uber-trace-id";

// Limits of the W3C formats.
constexpr size_t kMaxTraceStateMembers = 32;
constexpr size_t kMaxBaggageMembers = 180;
constexpr size_t kMaxBaggageBytes = 8192;

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Optional white space (blanks and tabs) trimmed.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns views into `s`, so the text must outlive the parts. There is one part more than there
// are separators: "a,,b" gives "a", "" and "b", and empty input gives one empty part. The list
// parsers therefore skip empty entries themselves.
std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// --- W3C Trace Context ---

bool TraceStateKeyChar(char c) { return IsLowerAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/'; }

// Accepts a simple key or a tenant@system key. The two parts' limits and the '@' add up to the
// simple key's limit: 241 + 1 + 14 = 256. Only a tenant may start with a digit. A second '@' lands
// in `system`, where the character check refuses it. The emptiness tests come first because the
// first character is read right after them.
bool ValidTraceStateKey(std::string_view key) {
  const size_t at = key.find('@');
  if (at == std::string_view::npos) {
    if (key.empty() || key.size() > 256 || !IsLowerAlpha(key[0])) return false;
    for (char c : key) {
      if (!TraceStateKeyChar(c)) return false;
    }
    return true;
  }
  const std::string_view tenant = key.substr(0, at);
  const std::string_view system = key.substr(at + 1);
  if (tenant.empty() || tenant.size() > 241 || !(IsLowerAlpha(tenant[0]) || IsDigit(tenant[0]))) return false;
  if (system.empty() || system.size() > 14 || !IsLowerAlpha(system[0])) return false;
  for (char c : tenant) {
    if (!TraceStateKeyChar(c)) return false;
  }
  for (char c : system) {
    if (!TraceStateKeyChar(c)) return false;
  }
  return true;
}

bool ValidTraceStateValue(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  for (char c : value) {
    // A byte above 0x7f fails whether char is signed (negative, so below 0x20) or unsigned (above
    // 0x7e). Refusing '=' here means "a=b=c", split at its first '=', is invalid.
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

// The members of a tracestate header joined again; empty when any member is
// invalid, a key repeats or there are too many.
std::string ParseTraceState(std::string_view header) {
  std::string out;
  // Holds views into `header`, which outlives the set.
  std::set<std::string_view> keys;
  for (std::string_view member : Split(header, ',')) {
    member = TrimOws(member);
    if (member.empty()) continue;
    const size_t eq = member.find('=');
    if (eq == std::string_view::npos) return "";
    const std::string_view key = member.substr(0, eq);
    // The key goes into the set only after key and value have passed, and the size is read after
    // the insertion, so the 33rd distinct key is the first one too many. The key is not trimmed on
    // its own: in "a =1" the blank before '=' makes it invalid.
    if (!ValidTraceStateKey(key) || !ValidTraceStateValue(member.substr(eq + 1)) || !keys.insert(key).second ||
        keys.size() > kMaxTraceStateMembers) {
      return "";
    }
    if (!out.empty()) out.push_back(',');
    out.append(member);
  }
  return out;
}

std::optional<SpanContext> ParseTraceParent(std::string_view value) {
  value = TrimOws(value);
  // The fixed layout is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, with dashes at 2, 35 and 52.
  // The length test must come first, since it makes these indexes and the substrings below valid.
  if (value.size() < 55 || value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  const std::string_view version = value.substr(0, 2);
  if (!IsLowerHex(version) || version == "ff") return std::nullopt;
  // Version 00 is exactly this long; later versions may add fields after a dash.
  if (version == "00" ? value.size() != 55 : (value.size() > 55 && value[55] != '-')) return std::nullopt;
  const std::string_view trace = value.substr(3, 32);
  const std::string_view span = value.substr(36, 16);
  const std::string_view flags = value.substr(53, 2);
  if (!IsLowerHex(trace) || !IsLowerHex(span) || !IsLowerHex(flags)) return std::nullopt;
  SpanContext context;
  // FromHex's results are dereferenced unchecked; the lengths cut above and the IsLowerHex tests
  // have to stay ahead of this.
  context.trace_id = *TraceId::FromHex(trace);
  context.span_id = *SpanId::FromHex(span);
  // Only the sampled bit is kept, so flags "03" are stored the same as "01".
  context.flags = static_cast<uint8_t>((HexDigitValue(flags[0]) << 4 | HexDigitValue(flags[1])) & kSampledFlag);
  context.remote = true;
  // All-zero IDs are proper hexadecimal and get this far; this is where they are refused.
  if (!context.IsValid()) return std::nullopt;
  return context;
}

class W3cTraceContext final : public Propagator {
 public:
  void Extract(const HeaderCarrier& carrier, PropagatedContext& context) const override {
    std::optional<SpanContext> span = ParseTraceParent(carrier.Get(kTraceParent));
    // Without a usable traceparent the tracestate is not even read. The reverse does not hold: a
    // bad tracestate only leaves `trace_state` empty and the span is still taken.
    if (!span) return;
    span->trace_state = ParseTraceState(carrier.Get(kTraceState));
    context.span = std::move(*span);
  }

  void Inject(const PropagatedContext& context, HeaderCarrier& carrier) const override {
    const SpanContext& span = context.span;
    if (!span.IsValid()) return;
    carrier.Set(kTraceParent,
                StrCat("00-", span.trace_id.Hex(), "-", span.span_id.Hex(), "-", span.sampled() ? "01" : "00"));
    if (!span.trace_state.empty()) carrier.Set(kTraceState, span.trace_state);
  }
};

// --- W3C Baggage ---

bool IsTokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// The gaps in the ranges are the double quote (0x22), comma (0x2c), semicolon (0x3b) and backslash
// (0x5c); blanks, control characters and bytes above 0x7e fail too. The percent sign (0x25) is
// allowed, as encoded values contain it.
bool IsBaggageOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) || (c >= 0x3c && c <= 0x5b) ||
         (c >= 0x5d && c <= 0x7e);
}

std::optional<std::vector<BaggageMember>> ParseBaggage(std::string_view header) {
  if (header.size() > kMaxBaggageBytes) return std::nullopt;
  std::vector<BaggageMember> members;
  for (std::string_view item : Split(header, ',')) {
    item = TrimOws(item);
    if (item.empty()) continue;
    const size_t semicolon = item.find(';');
    // Without a semicolon the position is npos and substr takes the whole item. For "serverNode =
    // DF%2028 ;prop=1" the pair is "serverNode = DF%2028", which gives key "serverNode" and raw
    // value "DF%2028".
    const std::string_view pair = TrimOws(item.substr(0, semicolon));
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = TrimOws(pair.substr(0, eq));
    const std::string_view raw = TrimOws(pair.substr(eq + 1));
    if (key.empty()) return std::nullopt;
    for (char c : key) {
      if (!IsTokenChar(c)) return std::nullopt;
    }
    for (unsigned char c : raw) {
      if (!IsBaggageOctet(c)) return std::nullopt;
    }
    // Decoding follows the octet check, so a decoded value may hold characters that are refused in
    // raw form, such as a blank from %20.
    std::optional<std::string> value = PercentDecode(raw);
    if (!value) return std::nullopt;
    BaggageMember member{std::string(key), std::move(*value), ""};
    if (semicolon != std::string_view::npos) member.properties = std::string(TrimOws(item.substr(semicolon + 1)));
    members.push_back(std::move(member));
    // One bad member or one too many gives up the whole header, not just the rest of it. Repeated
    // keys are kept as separate members.
    if (members.size() > kMaxBaggageMembers) return std::nullopt;
  }
  return members;
}

std::string PercentEncodeBaggageValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    // The percent sign is a valid octet but must be escaped, or a value of "%41" would be read
    // back as "A". It is written as "%2541".
    if (IsBaggageOctet(c) && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

class W3cBaggage final : public Propagator {
 public:
  void Extract(const HeaderCarrier& carrier, PropagatedContext& context) const override {
    const std::string_view header = carrier.Get(kBaggage);
    if (header.empty()) return;
    // Received members replace the context's list; they are not merged into it.
    if (std::optional<std::vector<BaggageMember>> members = ParseBaggage(header)) context.baggage = std::move(*members);
  }

  void Inject(const PropagatedContext& context, HeaderCarrier& carrier) const override {
    if (context.baggage.empty()) return;
    std::string header;
    for (const BaggageMember& member : context.baggage) {
      if (!header.empty()) header.push_back(',');
      StrAppend(header, member.key, "=", PercentEncodeBaggageValue(member.value));
      // Properties were stored without decoding, so they are written back as they are, not encoded
      // a second time.
      if (!member.properties.empty()) StrAppend(header, ";", member.properties);
    }
    carrier.Set(kBaggage, std::move(header));
  }
};

// --- Jaeger ---

// A hexadecimal ID of up to 2N digits, zeros added in front.
template <size_t N>
std::optional<Id<N>> ShortHexId(std::string_view hex) {
  // The length test also keeps the subtraction below from wrapping around. For N = 8, "def" gets
  // 16 - 3 = 13 zeros in front.
  if (hex.empty() || hex.size() > 2 * N) return std::nullopt;
  return Id<N>::FromHex(std::string(2 * N - hex.size(), '0') + std::string(hex));
}

std::optional<SpanContext> ParseUberTraceId(std::string_view header) {
  // The whole value is decoded before it is split, because the colons themselves may arrive as
  // %3A. `parts` and `flags` point into `value`, which has to live until the end of the function.
  std::optional<std::string> value = PercentDecode(TrimOws(header));
  if (!value) return std::nullopt;
  const std::vector<std::string_view> parts = Split(*value, ':');
  if (parts.size() != 4) return std::nullopt;
  std::optional<TraceId> trace = ShortHexId<16>(parts[0]);
  std::optional<SpanId> span = ShortHexId<8>(parts[1]);
  const std::string_view flags = parts[3];
  uint64_t bits = 0;
  if (!trace || !span || flags.size() > 2 || !ParseHexUint64(flags, bits)) return std::nullopt;
  SpanContext context;
  context.trace_id = *trace;
  context.span_id = *span;
  // Bit 1 is "sampled", bit 2 "debug", which implies sampled.
  context.flags = (bits & 0x03) != 0 ? kSampledFlag : 0;
  context.remote = true;
  // Padding turns a short "0" into an all-zero ID, which is refused here.
  if (!context.IsValid()) return std::nullopt;
  return context;
}

class Jaeger final : public Propagator {
 public:
  void Extract(const HeaderCarrier& carrier, PropagatedContext& context) const override {
    // Replaces the whole span context, so a `trace_state` read earlier by the W3C format goes with
    // it.
    if (std::optional<SpanContext> span = ParseUberTraceId(carrier.Get(kUberTraceId))) context.span = std::move(*span);
  }

  void Inject(const PropagatedContext& context, HeaderCarrier& carrier) const override {
    const SpanContext& span = context.span;
    if (!span.IsValid()) return;
    carrier.Set(kUberTraceId, StrCat(span.trace_id.Hex(), ":", span.span_id.Hex(), ":0:", span.sampled() ? "1" : "0"));
  }
};

// Owns its parts and runs them in the order given. On extraction they write to the same context,
// so a later success overwrites an earlier span; on injection their header names differ, so all of
// them appear.
class Composite final : public Propagator {
 public:
  explicit Composite(std::vector<std::unique_ptr<Propagator>> parts) : parts_(std::move(parts)) {}

  void Extract(const HeaderCarrier& carrier, PropagatedContext& context) const override {
    for (const auto& part : parts_) part->Extract(carrier, context);
  }
  void Inject(const PropagatedContext& context, HeaderCarrier& carrier) const override {
    for (const auto& part : parts_) part->Inject(context, carrier);
  }

 private:
  std::vector<std::unique_ptr<Propagator>> parts_;
};

}  // namespace

std::unique_ptr<Propagator> W3cTraceContextPropagator() { return std::make_unique<W3cTraceContext>(); }
std::unique_ptr<Propagator> W3cBaggagePropagator() { return std::make_unique<W3cBaggage>(); }
std::unique_ptr<Propagator> JaegerPropagator() { return std::make_unique<Jaeger>(); }

Result<std::unique_ptr<Propagator>> NewPropagator(std::string_view list) {
  std::vector<std::unique_ptr<Propagator>> parts;
  for (std::string_view entry : Split(list, ',')) {
    if (entry.empty()) continue;
    if (entry == "w3c") {
      parts.push_back(W3cTraceContextPropagator());
    } else if (entry == "jaeger") {
      parts.push_back(JaegerPropagator());
    } else {
      return Error::New(StrCat("unsupported OpenTelemetry propagator: ", GoQuote(entry)));
    }
  }
  // Reached for an empty list as well as for one of commas only. Baggage is carried in this
  // default alone; an explicit "w3c" handles just traceparent and tracestate.
  if (parts.empty()) {
    parts.push_back(W3cTraceContextPropagator());
    parts.push_back(W3cBaggagePropagator());
  }
  if (parts.size() == 1) return std::move(parts.front());
  return std::unique_ptr<Propagator>(std::make_unique<Composite>(std::move(parts)));
}

}  // namespace quarnix::tracing
