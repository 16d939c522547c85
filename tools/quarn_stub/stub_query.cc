/*
 * Turns the text of a query into a StubQuery of column indexes and typed conditions, and compares
 * cell values for those conditions. ParseStubQuery cuts the whole text into tokens first, then a
 * Parser walks them once, clause by clause, without going back. The table name is resolved before
 * any column, because it decides which column list the later names are looked up in. The first
 * failure ends the parse and travels back as an Error. The Compare functions at the end serve the
 * Matches template.
 */
#include "tools/quarn_stub/stub_query.h"

#include <cctype>
#include <charconv>

#include "base/strings.h"

namespace quarnix::stub {

namespace {

enum class TokenKind { kWord, kNumber, kText, kSymbol, kEnd };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;  // the word, the number's spelling, the unquoted text, the symbol
  size_t position = 0;
};

// The cast to unsigned char matters: isalpha and isalnum are undefined for negative values, which
// a plain char may hold for bytes above 127. Dots and dashes may continue a word, so
// siem.tollmark.web.activity is one token.
bool IsWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsWordPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; }

// Runs over the whole text before any parsing, so an unreadable character late in the query is
// reported even when an earlier clause is also wrong. Positions are zero-based byte offsets.
Result<std::vector<Token>> Tokenize(std::string_view s) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    Token token;
    token.position = i;
    if (IsWordStart(c)) {
      size_t start = i;
      while (i < s.size() && IsWordPart(s[i])) ++i;
      token.kind = TokenKind::kWord;
      token.text = s.substr(start, i - start);
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '-' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      // Steps over the first character unseen, since it may be the minus sign. Dots are taken
      // freely, so 1.2.3 becomes one number token and is refused later, when its value is read.
      size_t start = i++;
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      token.kind = TokenKind::kNumber;
      token.text = s.substr(start, i - start);
    } else if (c == '"' || c == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        // Tested before the closing quote, so that \" inside "..." does not end the text. The
        // doubled quote must likewise be tested before the single one: '''' opens, yields one
        // quote from the middle pair, then closes.
        if (c == '"' && s[i] == '\\' && i + 1 < s.size()) {
          token.text.push_back(s[i + 1]);
          i += 2;
        } else if (s[i] == c && i + 1 < s.size() && s[i + 1] == c) {
          token.text.push_back(c);  // a doubled quote stands for itself
          i += 2;
        } else if (s[i] == c) {
          ++i;
          closed = true;
          break;
        } else {
          token.text.push_back(s[i++]);
        }
      }
      if (!closed) return Error::New(StrCat("unterminated text starting at position ", token.position));
      token.kind = TokenKind::kText;
    } else {
      static constexpr std::string_view kTwoChar[] = {"!=", "<>", "<=", ">="};
      token.kind = TokenKind::kSymbol;
      for (std::string_view op : kTwoChar) {
        // Two-character operators are tried first, so <= does not split into < and =. If none
        // fits, the text stays empty and the single-character case below takes over; a lone ! is
        // refused there.
        if (s.substr(i, 2) == op) token.text = op;
      }
      if (token.text.empty()) {
        if (std::string_view(",*=<>()").find(c) == std::string_view::npos) {
          return Error::New(StrCat("unexpected character ", GoQuote(std::string_view(&c, 1)), " at position ", i));
        }
        token.text = std::string(1, c);
      }
      i += token.text.size();
    }
    tokens.push_back(std::move(token));
  }
  Token end;
  // Placing the end token at the text's length lets errors point just past the last character:
  // "from t select host," reports position 19.
  end.position = s.size();
  tokens.push_back(end);
  return tokens;
}

// Recursive descent over the tokens, good for one Parse call because pos_ only moves forward. The
// parser does not own the table list or the column vectors it points to, so both must outlive it.
class Parser {
 public:
  // Empty `tables`: every table has the web-activity columns.
  Parser(std::vector<Token> tokens, std::span<const TableSchema> tables)
      : tokens_(std::move(tokens)), tables_(tables) {}

  Result<StubQuery> Parse() {
    StubQuery query;
    SkipPragmas();
    if (!TakeKeyword("from")) return Expected("\"from\"");
    if (Peek().kind != TokenKind::kWord) return Expected("a table name");
    query.table = Next().text;
    // Has to come before the select and where clauses, since it sets columns_, against which their
    // names are resolved. An Error tests true when it holds a failure; a default Error() means
    // success.
    if (Error err = FindTable(query)) return err;
    SkipPragmas();
    if (TakeKeyword("select")) {
      if (Error err = ParseColumns(query)) return err;
    } else {
      for (size_t i = 0; i < columns_->size(); ++i) query.columns.push_back(i);
    }
    SkipPragmas();
    if (TakeKeyword("where")) {
      do {
        Condition condition;
        if (Error err = ParseCondition(condition)) return err;
        query.conditions.push_back(std::move(condition));
      } while (TakeKeyword("and"));
    }
    SkipPragmas();
    if (TakeKeyword("limit")) {
      long long limit = 0;
      // The token is checked before it is consumed, so that Expected reports the offending number
      // itself. Both -1 and 2.5 arrive as number tokens and are refused here.
      if (Peek().kind != TokenKind::kNumber || !ParseInt64(Peek().text, limit) || limit < 0) {
        return Expected("a non-negative whole number after \"limit\"");
      }
      Next();
      query.limit = limit;
    }
    SkipPragmas();
    if (Peek().kind != TokenKind::kEnd) return Expected("the end of the query");
    return query;
  }

 private:
  const Token& Peek() const { return tokens_[pos_]; }
  // Stays on the last token instead of moving beyond it, so Peek always has a token to return.
  const Token& Next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }

  bool IsKeyword(const Token& t, std::string_view word) const {
    return t.kind == TokenKind::kWord && EqualsIgnoreCase(t.text, word);
  }
  bool TakeKeyword(std::string_view word) {
    if (!IsKeyword(Peek(), word)) return false;
    Next();
    return true;
  }
  bool TakeSymbol(std::string_view symbol) {
    if (Peek().kind != TokenKind::kSymbol || Peek().text != symbol) return false;
    Next();
    return true;
  }

  // Describes the current token, so callers must use it before taking the token they object to.
  Error Expected(std::string_view what) const {
    const Token& t = Peek();
    std::string found = t.kind == TokenKind::kEnd ? "the end of the query" : GoQuote(t.text);
    return Error::New(StrCat("expected ", what, " at position ", t.position, ", found ", found));
  }

  // pragma <name> = <value>: the value is a quoted text, a word or a number.
  void SkipPragmas() {
    while (IsKeyword(Peek(), "pragma") && tokens_[pos_ + 1].kind == TokenKind::kWord &&
           tokens_[pos_ + 2].kind == TokenKind::kSymbol && tokens_[pos_ + 2].text == "=" &&
           tokens_[pos_ + 3].kind != TokenKind::kEnd && tokens_[pos_ + 3].kind != TokenKind::kSymbol) {
      pos_ += 4;
    }
  }

  Error FindTable(StubQuery& query) {
    if (tables_.empty()) return Error();
    std::string names;
    // Collects the names while searching, so the list is complete exactly when nothing matched.
    // Three tables a, b and c read "a, b and c".
    for (size_t i = 0; i < tables_.size(); ++i) {
      if (EqualsIgnoreCase(tables_[i].name, query.table)) {
        query.table_index = i;
        columns_ = tables_[i].columns;
        return Error();
      }
      StrAppend(names, i == 0 ? "" : i + 1 == tables_.size() ? " and " : ", ", tables_[i].name);
    }
    return Error::New(StrCat("unknown table ", GoQuote(query.table), "; this service has ", names));
  }

  Result<size_t> ParseColumnName() {
    if (Peek().kind != TokenKind::kWord) return Expected("a column name");
    // The reference stays valid after the step forward because tokens_ is not changed during
    // parsing. The error below needs it, as Expected would describe the following token.
    const Token& t = Next();
    const std::vector<Column>& columns = *columns_;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (EqualsIgnoreCase(columns[i].name, t.text)) return i;
    }
    return Error::New(StrCat("unknown column ", GoQuote(t.text), " at position ", t.position));
  }

  Error ParseColumns(StubQuery& query) {
    if (TakeSymbol("*")) {
      for (size_t i = 0; i < columns_->size(); ++i) query.columns.push_back(i);
      return Error();
    }
    do {
      Result<size_t> column = ParseColumnName();
      if (!column.ok()) return column.error();
      query.columns.push_back(*column);
    } while (TakeSymbol(","));
    return Error();
  }

  Error ParseCondition(Condition& condition) {
    Result<size_t> column = ParseColumnName();
    if (!column.ok()) return column.error();
    condition.column = *column;
    // The order of the entries does not matter: TakeSymbol compares the whole token, so < cannot
    // match the start of <=.
    static constexpr std::pair<std::string_view, CompareOp> kOps[] = {
        {"=", CompareOp::kEqual},        {"!=", CompareOp::kNotEqual},  {"<>", CompareOp::kNotEqual},
        {"<", CompareOp::kLess},         {"<=", CompareOp::kLessEqual}, {">", CompareOp::kGreater},
        {">=", CompareOp::kGreaterEqual}};
    bool found = false;
    for (const auto& [symbol, op] : kOps) {
      if (TakeSymbol(symbol)) {
        condition.op = op;
        found = true;
        break;
      }
    }
    if (!found) return Expected("a comparison operator");
    const Column& named = (*columns_)[condition.column];
    condition.kind = named.kind;
    const Token& value = Peek();
    // A number or truth value may come quoted, as filters on a text form of
    // the value write it.
    const bool quoted = value.kind == TokenKind::kText;
    switch (named.kind) {
      case ColumnKind::kText:
        if (!quoted) return Expected(StrCat("a quoted text to compare with ", named.name));
        condition.text = value.text;
        break;
      case ColumnKind::kBool:
        if ((value.kind == TokenKind::kWord || quoted) &&
            (EqualsIgnoreCase(value.text, "true") || EqualsIgnoreCase(value.text, "false"))) {
          condition.number = EqualsIgnoreCase(value.text, "true") ? 1 : 0;
          break;
        }
        return Expected(StrCat("true or false to compare with ", named.name));
      default: {
        const char* begin = value.text.data();
        const char* end = begin + value.text.size();
        // The number must fill the whole token: '12.5x' stops before the x and fails on ptr !=
        // end, and an empty quoted text fails on ec.
        auto [ptr, ec] = std::from_chars(begin, end, condition.number);
        if ((value.kind != TokenKind::kNumber && !quoted) || ec != std::errc() || ptr != end) {
          return Expected(StrCat("a number to compare with ", named.name));
        }
        break;
      }
    }
    // Reached only with an accepted literal; the refusals above return while it is still the
    // current token.
    Next();
    return Error();
  }

  std::vector<Token> tokens_;  // always ends with a kEnd token
  size_t pos_ = 0;
  std::span<const TableSchema> tables_;
  const std::vector<Column>* columns_ = &WebActivityColumns();  // the named table's
};

// Numbers compare as doubles, exactly and without tolerance; whole numbers up to 2^53 keep their
// value, which covers epoch milliseconds. Texts compare byte by byte, so case counts, unlike in
// column names.
template <typename T>
bool CompareValues(const T& a, CompareOp op, const T& b) {
  switch (op) {
    case CompareOp::kEqual: return a == b;
    case CompareOp::kNotEqual: return a != b;
    case CompareOp::kLess: return a < b;
    case CompareOp::kLessEqual: return a <= b;
    case CompareOp::kGreater: return a > b;
    case CompareOp::kGreaterEqual: return a >= b;
  }
  return false;
}

}  // namespace

Result<StubQuery> ParseStubQuery(std::string_view text, std::span<const TableSchema> tables) {
  Result<std::vector<Token>> tokens = Tokenize(text);
  if (!tokens.ok()) return tokens.error();
  // SkipPragmas looks up to three tokens ahead; pad so it never reads past the end.
  std::vector<Token> padded = std::move(tokens).value();
  for (int i = 0; i < 3; ++i) padded.push_back(padded.back());
  return Parser(std::move(padded), tables).Parse();
}

// With no tables given, FindTable accepts any name, leaves table_index at 0 and keeps the
// web-activity columns.
Result<StubQuery> ParseStubQuery(std::string_view text) { return ParseStubQuery(text, {}); }

namespace internal {

bool Compare(double a, CompareOp op, double b) { return CompareValues(a, op, b); }
bool Compare(std::string_view a, CompareOp op, std::string_view b) { return CompareValues(a, op, b); }

}  // namespace internal

}  // namespace quarnix::stub
