/*
 * Parses a metrics exposition line by line into families of samples and stops at the first broken
 * rule. ParseExposition runs a LineReader over each line: header lines open or complete the
 * current family, which is the last one in the result, and sample lines are appended to it. Rules
 * that need a whole family, such as cumulative buckets, are checked once the next family begins or
 * the text ends. Value lookups scan the result linearly and compare label sets in sorted order.
 */
#include "diagnostics/testing/exposition_check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "base/strings.h"
#include "base/utf8.h"

namespace quarnix {

namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one line's tokens left to right.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : s_(line) {}

  bool AtEnd() const { return i_ == s_.size(); }
  // Moves past `word` only on a full match; otherwise the position is unchanged, so callers can
  // try alternatives in turn.
  bool Consume(std::string_view word) {
    if (s_.substr(i_).starts_with(word)) {
      i_ += word.size();
      return true;
    }
    return false;
  }
  std::string_view Rest() const { return s_.substr(i_); }

  // A metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or, when `label`, a label name
  // ([a-zA-Z_][a-zA-Z0-9_]*).
  std::optional<std::string> Name(bool label) {
    const size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // A digit counts only after the first character, so "p99" is read whole while "9p" gives
      // nullopt.
      const bool ok = IsNameStart(c) || (!label && c == ':') || (i_ > start && IsDigit(c));
      if (!ok) break;
      ++i_;
    }
    if (i_ == start) return std::nullopt;
    return std::string(s_.substr(start, i_ - start));
  }

  // A token up to the next blank or the end of the line.
  std::string_view Token() {
    // The token is empty when a blank or the end comes first; ParseValue then refuses it for lack
    // of digits.
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != ' ') ++i_;
    return s_.substr(start, i_ - start);
  }

  // A quoted label value with the escapes \\ \" \n; unescaped into `out`.
  bool QuotedValue(std::string& out) {
    if (!Consume("\"")) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        const char e = s_[i_ + 1];
        if (e == '\\' || e == '"') {
          out.push_back(e);
        } else if (e == 'n') {
          out.push_back('\n');
        } else {
          return false;
        }
        i_ += 2;
        continue;
      }
      // Copies a whole UTF-8 sequence at a time. Quote and backslash bytes never occur inside a
      // multibyte sequence, so the checks above cannot split one.
      const size_t n = ValidUtf8SequenceLength(s_.substr(i_));
      if (n == 0) return false;
      out.append(s_.substr(i_, n));
      i_ += n;
    }
    return false;
  }

 private:
  std::string_view s_;
  // Offset of the next unread character. It must stay at or below s_.size(), as substr throws
  // beyond it.
  size_t i_ = 0;
};

// Checks the grammar by hand before converting, because strtod alone would also take hexadecimal
// numbers, leading blanks and other spellings of infinity, and would ignore trailing text.
std::optional<double> ParseValue(std::string_view t) {
  if (t == "+Inf") return std::numeric_limits<double>::infinity();
  if (t == "-Inf") return -std::numeric_limits<double>::infinity();
  if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // Counts digits on both sides of the point together, so "5." and ".5" pass but "." and "+" do
  // not.
  size_t digits = 0;
  while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const size_t start = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    // An exponent needs at least one digit: "1e" and "1e+" are refused.
    if (i == start) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise, hence the copy.
  return std::strtod(std::string(t).c_str(), nullptr);
}

// Unescapes first, then checks the result as UTF-8. On failure `out` may hold partial text, which
// the caller drops.
bool ValidHelp(std::string_view help, std::string& out) {
  for (size_t i = 0; i < help.size(); ++i) {
    if (help[i] != '\\') {
      out.push_back(help[i]);
      continue;
    }
    if (i + 1 >= help.size()) return false;
    if (help[i + 1] == '\\') {
      out.push_back('\\');
    } else if (help[i + 1] == 'n') {
      out.push_back('\n');
    } else {
      return false;
    }
    // Together with the loop's own increment, this passes both characters of the escape.
    ++i;
  }
  for (size_t i = 0; i < out.size();) {
    const size_t n = ValidUtf8SequenceLength(std::string_view(out).substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

using Labels = std::vector<std::pair<std::string, std::string>>;

// Gives a label set one fixed order, so that sets written in different orders compare equal.
Labels Sorted(Labels labels) {
  std::sort(labels.begin(), labels.end());
  return labels;
}

// The family a sample name belongs to, given the family's type.
bool BelongsTo(const ExpositionFamily& f, std::string_view sample) {
  // A histogram has no sample under its bare name, while a summary does, for its quantiles.
  if (sample == f.name) return f.type != "histogram";
  if (!sample.starts_with(f.name)) return false;
  const std::string_view suffix = sample.substr(f.name.size());
  if (f.type == "histogram") return suffix == "_bucket" || suffix == "_sum" || suffix == "_count";
  if (f.type == "summary") return suffix == "_sum" || suffix == "_count";
  return false;
}

// Checks the histogram rules for every series of `f`.
Error CheckHistogram(const ExpositionFamily& f) {
  // What one label set, leaving out le, has gathered; an empty optional means that its line was
  // not seen.
  struct Series {
    std::vector<std::pair<double, double>> buckets;  // le, count
    std::optional<double> sum;
    std::optional<double> count;
  };
  // Keyed by the sorted labels without le, so a series' buckets, _sum and _count meet in one
  // entry.
  std::map<Labels, Series> series;
  for (const ExpositionSample& s : f.samples) {
    Labels rest;
    std::optional<double> le;
    for (const auto& [k, v] : s.labels) {
      if (k == "le") {
        // Bounds are compared as numbers, so "1" and "1.0" are equal and fail the increasing check
        // below.
        le = ParseValue(v);
        if (!le.has_value()) return Error::New(StrCat("histogram ", f.name, ": bad le value ", GoQuote(v)));
      } else {
        rest.emplace_back(k, v);
      }
    }
    Series& entry = series[Sorted(rest)];
    // BelongsTo has already made sure that the name is the family name plus one of the three
    // suffixes, so the last branch can only be _count.
    const std::string_view suffix = std::string_view(s.name).substr(f.name.size());
    if (suffix == "_bucket") {
      if (!le.has_value()) return Error::New(StrCat("histogram ", f.name, ": bucket without le"));
      entry.buckets.emplace_back(*le, s.value);
    } else if (le.has_value()) {
      return Error::New(StrCat("histogram ", f.name, ": le label on ", s.name));
    } else if (suffix == "_sum") {
      entry.sum = s.value;
    } else {
      entry.count = s.value;
    }
  }
  for (const auto& [labels, s] : series) {
    // This also refuses a series with only _sum or _count. Buckets are kept in the order written,
    // so +Inf must come last in the text too.
    if (s.buckets.empty() || !std::isinf(s.buckets.back().first) || s.buckets.back().first < 0) {
      return Error::New(StrCat("histogram ", f.name, ": series does not end with the +Inf bucket"));
    }
    for (size_t i = 1; i < s.buckets.size(); ++i) {
      // The negated comparison makes a NaN bound fail as well; testing with <= would let it
      // through.
      if (!(s.buckets[i].first > s.buckets[i - 1].first)) {
        return Error::New(StrCat("histogram ", f.name, ": le bounds not increasing"));
      }
      // Counts 2, 5, 5 pass; 2, 5, 4 fail, since each bucket includes the ones below it.
      if (s.buckets[i].second < s.buckets[i - 1].second) {
        return Error::New(StrCat("histogram ", f.name, ": bucket counts not cumulative"));
      }
    }
    if (!s.sum.has_value() || !s.count.has_value()) {
      return Error::New(StrCat("histogram ", f.name, ": series without _sum or _count"));
    }
    if (*s.count != s.buckets.back().second) {
      return Error::New(StrCat("histogram ", f.name, ": _count differs from the +Inf bucket"));
    }
  }
  return Error();
}

Error CheckFamily(const ExpositionFamily& f) {
  // A family without a type cannot have samples, because ParseExposition refuses samples before
  // both header lines.
  if (f.help.empty() && f.type.empty()) return Error();
  if (f.type == "histogram") return CheckHistogram(f);
  if (f.type == "counter") {
    for (const ExpositionSample& s : f.samples) {
      if (s.value < 0) return Error::New(StrCat("counter ", f.name, " is negative"));
    }
  }
  return Error();
}

}  // namespace

Result<Exposition> ParseExposition(std::string_view text) {
  Exposition out;
  if (text.empty()) return out;
  // With a final line feed guaranteed, each find in the loop below succeeds and `end` is never
  // npos.
  if (text.back() != '\n') return Error::New("exposition does not end with a line feed");
  std::set<std::string, std::less<>> seen_families;
  // Covers the whole text and holds labels sorted, so reordering a sample's labels does not hide a
  // repeat.
  std::set<std::pair<std::string, Labels>> seen_samples;
  // These describe the current family only and are reset when a new one opens.
  bool help_seen = false, type_seen = false;
  size_t line_number = 0;
  size_t start = 0;
  auto fail = [&](std::string_view what) { return Error::New(StrCat("line ", line_number, ": ", what)); };
  auto current = [&]() -> ExpositionFamily* { return out.families.empty() ? nullptr : &out.families.back(); };

  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    if (line.empty()) return fail("blank line");
    LineReader r(line);

    if (r.Consume("#")) {
      const bool is_help = r.Consume(" HELP ");
      const bool is_type = !is_help && r.Consume(" TYPE ");
      if (!is_help && !is_type) return fail("comment other than HELP or TYPE");
      auto name = r.Name(false);
      if (!name.has_value()) return fail("bad metric name");
      ExpositionFamily* f = current();
      // A new name closes the current family. The second of HELP and TYPE, which may come in
      // either order, has the same name and skips this block.
      if (f == nullptr || f->name != *name) {
        if (seen_families.count(*name) != 0) return fail(StrCat("family ", *name, " is not contiguous"));
        if (f != nullptr) {
          // Reported under the number of the line that opens the next family, since only then is
          // this one known to be complete.
          if (Error e = CheckFamily(*f)) return fail(e.message());
        }
        seen_families.insert(*name);
        out.families.push_back(ExpositionFamily{*name, "", "", {}});
        // push_back may move the families, so the earlier pointer cannot be used any more.
        f = current();
        help_seen = type_seen = false;
      }
      if (!f->samples.empty()) return fail("HELP or TYPE after samples");
      if (is_help) {
        if (help_seen) return fail("second HELP line");
        help_seen = true;
        // The help text may be missing altogether. Name stops at the first character it cannot
        // use, so a name like "a-b" is caught here.
        if (!r.AtEnd() && !r.Consume(" ")) return fail("bad HELP line");
        std::string help;
        if (!ValidHelp(r.Rest(), help)) return fail("bad escape in help text");
        f->help = std::move(help);
      } else {
        if (type_seen) return fail("second TYPE line");
        type_seen = true;
        if (!r.Consume(" ")) return fail("bad TYPE line");
        const std::string_view type = r.Rest();
        if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" && type != "untyped") {
          return fail(StrCat("unknown type ", GoQuote(type)));
        }
        f->type = std::string(type);
      }
      continue;
    }

    ExpositionSample sample;
    auto name = r.Name(false);
    if (!name.has_value()) return fail("bad metric name");
    sample.name = std::move(*name);
    ExpositionFamily* f = current();
    if (f == nullptr || !help_seen || !type_seen) return fail("sample before its family's HELP and TYPE");
    if (!BelongsTo(*f, sample.name)) return fail(StrCat("sample ", sample.name, " outside its family"));
    if (r.Consume("{")) {
      // Testing for the brace at the top accepts both "{}" and a comma after the last label.
      while (!r.Consume("}")) {
        auto label = r.Name(true);
        if (!label.has_value() || label->starts_with("__")) return fail("bad label name");
        std::string value;
        if (!r.Consume("=") || !r.QuotedValue(value)) return fail("bad label value");
        for (const auto& [k, v] : sample.labels) {
          if (k == *label) return fail(StrCat("label ", *label, " given twice"));
        }
        sample.labels.emplace_back(std::move(*label), std::move(value));
        if (!r.Consume(",")) {
          if (!r.Consume("}")) return fail("expected ',' or '}'");
          break;
        }
      }
    }
    if (!r.Consume(" ")) return fail("expected a blank before the value");
    auto value = ParseValue(r.Token());
    if (!value.has_value()) return fail("bad sample value");
    sample.value = *value;
    if (!r.AtEnd()) {
      // The timestamp is checked but not kept.
      long long ts;
      if (!r.Consume(" ") || !ParseInt64(r.Rest(), ts)) return fail("bad timestamp");
    }
    // Only name and labels count, so the same series with another value or timestamp is still a
    // repeat.
    if (!seen_samples.emplace(sample.name, Sorted(sample.labels)).second) return fail("repeated sample");
    f->samples.push_back(std::move(sample));
  }
  // The last family has no successor to trigger its check; the error names the family instead of a
  // line.
  if (!out.families.empty()) {
    if (Error e = CheckFamily(out.families.back())) {
      return Error::New(StrCat("family ", out.families.back().name, ": ", e.message()));
    }
  }
  return out;
}

// The pointer refers into `families` and is valid only while that vector is left unchanged.
const ExpositionFamily* Exposition::Find(std::string_view family_name) const {
  for (const ExpositionFamily& f : families) {
    if (f.name == family_name) return &f;
  }
  return nullptr;
}

// Looks through all families, as a sample name may carry a suffix that its family name lacks.
// Empty `labels` match only a sample without labels.
std::optional<double> Exposition::Value(
    std::string_view sample_name, std::initializer_list<std::pair<std::string_view, std::string_view>> labels) const {
  Labels wanted;
  for (const auto& [k, v] : labels) wanted.emplace_back(std::string(k), std::string(v));
  wanted = Sorted(std::move(wanted));
  for (const ExpositionFamily& f : families) {
    for (const ExpositionSample& s : f.samples) {
      if (s.name == sample_name && Sorted(s.labels) == wanted) return s.value;
    }
  }
  return std::nullopt;
}

}  // namespace quarnix
