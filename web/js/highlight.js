// Structured Text highlighting for the Code tab. tokenize is pure: it cuts a source into tokens
// whose texts, joined, give the source back. highlight builds the DOM from those tokens with
// created nodes only (spans holding text nodes), so nothing in a source is ever read as mark-up.

const KEYWORDS = new Set(
  [
    // program organisation units
    'PROGRAM', 'END_PROGRAM', 'FUNCTION', 'END_FUNCTION', 'FUNCTION_BLOCK', 'END_FUNCTION_BLOCK',
    'CONFIGURATION', 'END_CONFIGURATION', 'RESOURCE', 'END_RESOURCE', 'TASK', 'WITH', 'ON',
    'METHOD', 'END_METHOD', 'INTERFACE', 'END_INTERFACE', 'EXTENDS', 'IMPLEMENTS',
    // variable sections
    'VAR', 'VAR_INPUT', 'VAR_OUTPUT', 'VAR_IN_OUT', 'VAR_GLOBAL', 'VAR_EXTERNAL', 'VAR_TEMP',
    'VAR_STAT', 'VAR_CONFIG', 'VAR_ACCESS', 'END_VAR', 'CONSTANT', 'RETAIN', 'NON_RETAIN', 'PERSISTENT',
    // control statements
    'IF', 'THEN', 'ELSIF', 'ELSE', 'END_IF', 'CASE', 'OF', 'END_CASE', 'FOR', 'TO', 'BY', 'DO',
    'END_FOR', 'WHILE', 'END_WHILE', 'REPEAT', 'UNTIL', 'END_REPEAT', 'EXIT', 'CONTINUE', 'RETURN',
    // operators
    'AND', 'OR', 'XOR', 'NOT', 'MOD', 'AND_THEN', 'OR_ELSE',
    // literals and types
    'TRUE', 'FALSE', 'TYPE', 'END_TYPE', 'STRUCT', 'END_STRUCT', 'ARRAY', 'AT', 'REF_TO', 'POINTER',
  ],
);

const isIdentStart = (c) => (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c === '_';
const isDigit = (c) => c >= '0' && c <= '9';
const isIdent = (c) => isIdentStart(c) || isDigit(c);

// Token kinds: 'comment', 'string', 'keyword', 'number', 'time' (T#… durations), 'based'
// (16#…, 2#…, 8#… literals) and 'text' (everything else, identifiers included).
export function tokenize(src) {
  const s = String(src);
  const out = [];
  const n = s.length;
  let i = 0;
  let textStart = 0;
  const flush = (end) => {
    if (end > textStart) out.push({ kind: 'text', text: s.slice(textStart, end) });
  };
  const emit = (kind, start, end) => {
    flush(start);
    out.push({ kind, text: s.slice(start, end) });
    i = end;
    textStart = end;
  };
  while (i < n) {
    const c = s[i];
    if (c === '(' && s[i + 1] === '*') {
      const end = s.indexOf('*)', i + 2);
      emit('comment', i, end < 0 ? n : end + 2);
    } else if (c === '/' && s[i + 1] === '/') {
      let end = s.indexOf('\n', i + 2);
      if (end < 0) end = n;
      emit('comment', i, end);
    } else if (c === "'") {
      let j = i + 1;
      while (j < n && s[j] !== "'" && s[j] !== '\n') j += s[j] === '$' && j + 1 < n ? 2 : 1;
      emit('string', i, j < n && s[j] === "'" ? j + 1 : j);
    } else if (c === '%') {
      // a direct address (%IX0.1) stays plain text
      let j = i + 1;
      while (j < n && (isIdent(s[j]) || s[j] === '.')) j++;
      i = j;
    } else if (isIdentStart(c)) {
      let j = i + 1;
      while (j < n && isIdent(s[j])) j++;
      const word = s.slice(i, j);
      const up = word.toUpperCase();
      if (s[j] === '#' && (up === 'T' || up === 'TIME' || up === 'LT' || up === 'LTIME')) {
        let k = j + 1;
        while (k < n && (isIdent(s[k]) || s[k] === '.' || s[k] === '-')) k++;
        emit('time', i, k);
      } else if (KEYWORDS.has(up)) {
        emit('keyword', i, j);
      } else {
        i = j; // an identifier stays plain text
      }
    } else if (isDigit(c)) {
      let j = i;
      while (j < n && (isDigit(s[j]) || s[j] === '_')) j++;
      if (s[j] === '#' && j + 1 < n && /[0-9A-Fa-f_]/.test(s[j + 1])) {
        let k = j + 1;
        while (k < n && /[0-9A-Fa-f_]/.test(s[k])) k++;
        emit('based', i, k);
      } else {
        if (s[j] === '.' && isDigit(s[j + 1] ?? '')) {
          j++;
          while (j < n && (isDigit(s[j]) || s[j] === '_')) j++;
        }
        if ((s[j] === 'e' || s[j] === 'E') && /[0-9+-]/.test(s[j + 1] ?? '')) {
          let k = j + 1;
          if (s[k] === '+' || s[k] === '-') k++;
          if (isDigit(s[k] ?? '')) {
            while (k < n && isDigit(s[k])) k++;
            j = k;
          }
        }
        emit('number', i, j);
      }
    } else {
      i++;
    }
  }
  flush(n);
  return out;
}

// The highlighted source as a fragment of doc: one span (class "st-" + kind) per token other
// than plain text, whose text is set as a text node.
export function highlight(doc, src) {
  const frag = doc.createDocumentFragment();
  for (const t of tokenize(src)) {
    if (t.kind === 'text') {
      frag.appendChild(doc.createTextNode(t.text));
    } else {
      const span = doc.createElement('span');
      span.className = `st-${t.kind}`;
      span.textContent = t.text;
      frag.appendChild(span);
    }
  }
  return frag;
}
