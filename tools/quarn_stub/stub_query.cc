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

bool IsWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsWordPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; }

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
      size_t start = i++;
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      token.kind = TokenKind::kNumber;
      token.text = s.substr(start, i - start);
    } else if (c == '"' || c == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          token.text.push_back(s[i + 1]);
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
  end.position = s.size();
  tokens.push_back(end);
  return tokens;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result<StubQuery> Parse() {
    StubQuery query;
    SkipPragmas();
    if (!TakeKeyword("from")) return Expected("\"from\"");
    if (Peek().kind != TokenKind::kWord) return Expected("a table name");
    query.table = Next().text;
    SkipPragmas();
    if (TakeKeyword("select")) {
      if (Error err = ParseColumns(query)) return err;
    } else {
      for (size_t i = 0; i < WebActivityColumns().size(); ++i) query.columns.push_back(i);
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

  Result<size_t> ParseColumnName() {
    if (Peek().kind != TokenKind::kWord) return Expected("a column name");
    const Token& t = Next();
    const std::vector<Column>& columns = WebActivityColumns();
    for (size_t i = 0; i < columns.size(); ++i) {
      if (EqualsIgnoreCase(columns[i].name, t.text)) return i;
    }
    return Error::New(StrCat("unknown column ", GoQuote(t.text), " at position ", t.position));
  }

  Error ParseColumns(StubQuery& query) {
    if (TakeSymbol("*")) {
      for (size_t i = 0; i < WebActivityColumns().size(); ++i) query.columns.push_back(i);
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
    const std::string_view name = WebActivityColumns()[condition.column].name;
    const Token& value = Peek();
    switch (KindOfColumn(condition.column)) {
      case ColumnKind::kText:
        if (value.kind != TokenKind::kText) return Expected(StrCat("a quoted text to compare with ", name));
        condition.text = value.text;
        break;
      case ColumnKind::kBool:
        if (IsKeyword(value, "true") || IsKeyword(value, "false")) {
          condition.number = IsKeyword(value, "true") ? 1 : 0;
          break;
        }
        return Expected(StrCat("true or false to compare with ", name));
      default: {
        const char* begin = value.text.data();
        const char* end = begin + value.text.size();
        auto [ptr, ec] = std::from_chars(begin, end, condition.number);
        if (value.kind != TokenKind::kNumber || ec != std::errc() || ptr != end) {
          return Expected(StrCat("a number to compare with ", name));
        }
        break;
      }
    }
    Next();
    return Error();
  }

  std::vector<Token> tokens_;  // always ends with a kEnd token
  size_t pos_ = 0;
};

template <typename T>
bool Compare(const T& a, CompareOp op, const T& b) {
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

Result<StubQuery> ParseStubQuery(std::string_view text) {
  Result<std::vector<Token>> tokens = Tokenize(text);
  if (!tokens.ok()) return tokens.error();
  // SkipPragmas looks up to three tokens ahead; pad so it never reads past the end.
  std::vector<Token> padded = std::move(tokens).value();
  for (int i = 0; i < 3; ++i) padded.push_back(padded.back());
  return Parser(std::move(padded)).Parse();
}

bool Matches(const StubQuery& query, const WebEvent& event) {
  for (const Condition& c : query.conditions) {
    bool ok = KindOfColumn(c.column) == ColumnKind::kText
                  ? Compare(TextOf(event, c.column), c.op, std::string_view(c.text))
                  : Compare(NumberOf(event, c.column), c.op, c.number);
    if (!ok) return false;
  }
  return true;
}

}  // namespace quarnix::stub
