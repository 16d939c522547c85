// Conditions of the form `column = 'value'` and `column != 'value'` added to
// and removed from query text: what "filter for value" and "filter out value"
// on a log line's details do to the query.
//
// The query keeps its clauses in the service's order,
//
//   from <table> [select ...] [where <cond> [and <cond>]...] [limit <n>] [pragma <name>=<value>]...
//
// with pragma clauses allowed between the clauses too. A condition goes at the
// end of the `where` clause, joined with `and`, or into a new `where` clause
// placed before `limit` (or before the pragma clauses that end the query).
// The rest of the text, its line breaks and spacing included, is left as it
// was; removing a condition that was added gives back the text it was added to.
//
// Everything here is pure: text in, text out.

export type FilterOperator = '=' | '!=';

export interface Filter {
  // A column name of the answer.
  key: string;
  value: string;
  operator: FilterOperator;
}

// A column name the service reads as one word; a filter on anything else
// (a field the host made up, a name with blanks) leaves the query as it was.
const columnName = /^[A-Za-z_][\w.-]*$/;

// `value` as a quoted text of the service's language: in single quotes,
// a quote inside doubled.
export function quoteText(value: string): string {
  return `'${value.replace(/'/g, "''")}'`;
}

// The condition text of `filter`.
export function conditionText(filter: Filter): string {
  return `${filter.key} ${filter.operator} ${quoteText(filter.value)}`;
}

// `text` with `filter` added, unless the query already has it. A condition
// with the opposite operator on the same column and value is taken out
// first: a line cannot be both kept and left out.
export function addFilter(text: string, filter: Filter): string {
  if (!columnName.test(filter.key) || text.trim() === '') {
    return text;
  }
  let next = removeFilter(text, { ...filter, operator: opposite(filter.operator) });
  if (hasFilter(next, filter)) {
    return next;
  }
  const parsed = parse(next);
  const condition = conditionText(filter);
  if (parsed.where !== undefined) {
    const last = parsed.where.conditions[parsed.where.conditions.length - 1];
    const after = last ? last.end : parsed.tokens[parsed.where.keyword].end;
    const joiner = last ? ' and ' : ' ';
    return next.slice(0, after) + joiner + condition + next.slice(after);
  }
  const at = parsed.newWhereAt;
  if (at === parsed.tokens.length) {
    const end = parsed.tokens[at - 1].end;
    return `${next.slice(0, end)} where ${condition}${next.slice(end)}`;
  }
  // Before the clause that follows, with the spacing that stood before it.
  const before = at > 0 ? parsed.tokens[at - 1].end : 0;
  const start = parsed.tokens[at].start;
  const space = next.slice(before, start) || ' ';
  return next.slice(0, before) + space + `where ${condition}` + space + next.slice(start);
}

// `text` without any condition that `filter` describes; a `where` left
// without conditions goes too.
export function removeFilter(text: string, filter: Filter): string {
  let next = text;
  for (;;) {
    const parsed = parse(next);
    const where = parsed.where;
    const index = where?.conditions.findIndex((c) => matches(parsed.tokens, c, filter)) ?? -1;
    if (!where || index < 0) {
      return next;
    }
    const { tokens } = parsed;
    const conditions = where.conditions;
    const condition = conditions[index];
    let cut: [number, number];
    if (conditions.length === 1) {
      // The whole clause, with the spacing before it.
      const from = where.keyword > 0 ? tokens[where.keyword - 1].end : tokens[where.keyword].start;
      const to = where.keyword > 0 ? condition.end : (tokens[condition.last + 1]?.start ?? next.length);
      cut = [from, to];
    } else if (index === 0) {
      cut = [condition.start, conditions[1].start];
    } else {
      cut = [conditions[index - 1].end, condition.end];
    }
    next = next.slice(0, cut[0]) + next.slice(cut[1]);
  }
}

export function hasFilter(text: string, filter: Filter): boolean {
  const parsed = parse(text);
  return parsed.where?.conditions.some((c) => matches(parsed.tokens, c, filter)) ?? false;
}

// Removes `filter` when the query has it, adds it otherwise.
export function toggleFilter(text: string, filter: Filter): string {
  return hasFilter(text, filter) ? removeFilter(text, filter) : addFilter(text, filter);
}

function opposite(operator: FilterOperator): FilterOperator {
  return operator === '=' ? '!=' : '=';
}

type TokenKind = 'word' | 'number' | 'text' | 'symbol' | 'variable';

interface Token {
  kind: TokenKind;
  text: string;
  start: number;
  end: number;
}

// One condition of the `where` clause: tokens first..last, characters
// start..end.
interface Condition {
  first: number;
  last: number;
  start: number;
  end: number;
}

interface Parsed {
  tokens: Token[];
  where?: { keyword: number; conditions: Condition[] };
  // The token a new `where` clause goes before (tokens.length: at the end).
  newWhereAt: number;
}

// Words, numbers, quoted texts (a doubled quote stays inside, as quoteText
// writes it; a backslash is a letter like any other), template variables and
// symbols; blanks between.
const tokenPattern =
  /\s+|('(?:''|[^'])*'?|"(?:""|[^"])*"?)|(\$\{[^}]*\}?|\$\w+|\[\[[^\]]*\]?\]?)|([A-Za-z_][\w.-]*)|(-?\d+(?:\.\d+)?)|(!=|<>|<=|>=|.)/gy;

function tokenize(text: string): Token[] {
  const tokens: Token[] = [];
  tokenPattern.lastIndex = 0;
  let match: RegExpExecArray | null;
  while ((match = tokenPattern.exec(text)) !== null && match[0] !== '') {
    const [piece, quoted, variable, word, number] = match;
    const kind: TokenKind | undefined =
      quoted !== undefined
        ? 'text'
        : variable !== undefined
          ? 'variable'
          : word !== undefined
            ? 'word'
            : number !== undefined
              ? 'number'
              : /^\s+$/.test(piece)
                ? undefined
                : 'symbol';
    if (kind) {
      tokens.push({ kind, text: piece, start: match.index, end: match.index + piece.length });
    }
  }
  return tokens;
}

const isKeyword = (token: Token | undefined, word: string) =>
  token?.kind === 'word' && token.text.toLowerCase() === word;
const clauseWords = ['from', 'select', 'where', 'and', 'limit'];

function parse(text: string): Parsed {
  const tokens = tokenize(text);
  const whereAt = tokens.findIndex((t) => isKeyword(t, 'where'));
  let where: Parsed['where'];
  if (whereAt >= 0) {
    // The conditions run to `limit`, a pragma clause or the end.
    let end = whereAt + 1;
    while (end < tokens.length && !isKeyword(tokens[end], 'limit') && !isKeyword(tokens[end], 'pragma')) {
      end++;
    }
    const conditions: Condition[] = [];
    let first = whereAt + 1;
    for (let i = whereAt + 1; i <= end; i++) {
      if (i === end || isKeyword(tokens[i], 'and')) {
        if (i > first) {
          conditions.push({ first, last: i - 1, start: tokens[first].start, end: tokens[i - 1].end });
        }
        first = i + 1;
      }
    }
    where = { keyword: whereAt, conditions };
  }
  // A new clause goes before `limit`, else before the pragma clauses that
  // end the query, else at the end.
  let newWhereAt = tokens.findIndex((t) => isKeyword(t, 'limit'));
  if (newWhereAt < 0) {
    newWhereAt = tokens.length;
    for (let i = tokens.length - 1; i >= 0; i--) {
      if (clauseWords.some((w) => isKeyword(tokens[i], w))) {
        break;
      }
      if (isKeyword(tokens[i], 'pragma')) {
        newWhereAt = i;
      }
    }
  }
  return { tokens, where, newWhereAt };
}

// Whether condition `c` is `filter`: the column in any letter case (as the
// service reads it), the operator (either spelling of "not equal"), and the
// value as a quoted text or as a bare number or word.
function matches(tokens: Token[], c: Condition, filter: Filter): boolean {
  if (c.last - c.first !== 2) {
    return false;
  }
  const [key, op, literal] = tokens.slice(c.first, c.last + 1);
  const operatorMatches = filter.operator === '=' ? op.text === '=' : op.text === '!=' || op.text === '<>';
  return (
    key.kind === 'word' &&
    key.text.toLowerCase() === filter.key.toLowerCase() &&
    op.kind === 'symbol' &&
    operatorMatches &&
    literalValue(literal) === filter.value
  );
}

function literalValue(token: Token): string | undefined {
  if (token.kind === 'number' || token.kind === 'word') {
    return token.text;
  }
  if (token.kind !== 'text' || token.text.length < 2 || token.text[token.text.length - 1] !== token.text[0]) {
    return undefined;
  }
  const quote = token.text[0];
  return token.text.slice(1, -1).split(quote + quote).join(quote);
}
