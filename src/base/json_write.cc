/*
 * Streams JSON text into one string buffer, either value by value through the Writer calls or from
 * a parsed Value tree. A stack of Level records tracks, for each open array or object, whether it
 * has had a member yet, so BeforeValue and Key know when to write a comma and a newline;
 * after_key_ marks a key still waiting for its value. Every public call returns at once when
 * error_ holds a failure, so the first failure is the one Finish gives back. Write walks a tree
 * with its own explicit stack and drives the same Begin, Key and End calls, and Raw and Canonical
 * parse text first and then go through Write.
 */
#include "base/json_write.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/floatfmt.h"
#include "base/format.h"

namespace norv::base::json {

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  size_t i = 0;
  auto flush = [&] {
    if (i > run) out.append(s.data() + run, i - run);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are decided here; bytes from 0x80 up go through the UTF-8 decoder below.
    if (c < 0x80) {
      bool html = c == '<' || c == '>' || c == '&';
      // A byte breaks the run only if it is a control character, a quote, a backslash, or one of <
      // > & while escape_html is on.
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && escape_html)) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
      }
      ++i;
      run = i;
      continue;
    }
    DecodedRune r = DecodeUTF8(s.substr(i));
    if (r.rune == 0xFFFD && r.size == 1) {
      flush();
      out += "\\ufffd";
      ++i;
      run = i;
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      flush();
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<size_t>(r.size);
      run = i;
    } else {
      // Any other valid sequence stays in the current run and is copied by a later flush.
      i += static_cast<size_t>(r.size);
    }
  }
  flush();
  out += '"';
}

// Styles with indent 0 or less write no line breaks at all; otherwise the new line is indented by
// depth times indent spaces.
void Writer::Newline(size_t depth) {
  if (style_.indent <= 0) return;
  out_ += '\n';
  out_.append(depth * static_cast<size_t>(style_.indent), ' ');
}

// No separator right after a key, because Key already wrote the comma and newline; none at top
// level; otherwise a comma unless this is the container's first element, then a newline at the
// depth of the open container.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  Newline(stack_.size());
}

void Writer::Null() {
  if (!ok()) return;
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  if (!ok()) return;
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t v) {
  if (!ok()) return;
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  if (!ok()) return;
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

// The number is formatted into a scratch string first, so a NaN or infinity fails before
// BeforeValue runs and leaves out_ and the container's empty flag untouched.
void Writer::Double(double x) {
  if (!ok()) return;
  std::string text;
  if (!AppendJSONNumber(text, x)) {
    Fail(Error("unsupported value: " + FormatShort(x)));
    return;
  }
  BeforeValue();
  out_ += text;
}

void Writer::NumberText(std::string_view text) {
  if (!ok()) return;
  BeforeValue();
  out_ += text;
}

void Writer::String(std::string_view s) {
  if (!ok()) return;
  BeforeValue();
  AppendString(out_, s, style_.escape_html);
}

void Writer::BeginObject() {
  if (!ok()) return;
  BeforeValue();
  out_ += '{';
  // Pushed as {object, empty}, so the first member gets no comma.
  stack_.push_back({true, true});
}

void Writer::Key(std::string_view key) {
  if (!ok()) return;
  // A key is refused at top level, inside an array, or straight after another key.
  if (stack_.empty() || !stack_.back().object || after_key_) {
    Fail(Error("json writer: key outside an object"));
    return;
  }
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  Newline(stack_.size());
  AppendString(out_, key, style_.escape_html);
  out_ += style_.indent > 0 ? ": " : ":";
  after_key_ = true;
}

void Writer::EndObject() {
  if (!ok()) return;
  // An object cannot close while a key still waits for its value.
  if (stack_.empty() || !stack_.back().object || after_key_) {
    Fail(Error("json writer: unbalanced object"));
    return;
  }
  bool empty = stack_.back().empty;
  stack_.pop_back();
  // An empty container closes on the same line, giving {}; otherwise the brace goes on a new line
  // at the parent's depth, which is the stack size after the pop.
  if (!empty) Newline(stack_.size());
  out_ += '}';
}

void Writer::BeginArray() {
  if (!ok()) return;
  BeforeValue();
  out_ += '[';
  stack_.push_back({false, true});
}

void Writer::EndArray() {
  if (!ok()) return;
  if (stack_.empty() || stack_.back().object) {
    Fail(Error("json writer: unbalanced array"));
    return;
  }
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) Newline(stack_.size());
  out_ += ']';
}

// Walks the tree depth first with an explicit stack of Items; each Item holds a container, the
// index of its next child and, for objects, the member positions to write. The loop stops as soon
// as the writer has failed.
void Writer::Write(const Value& root) {
  if (!ok()) return;
  struct Item {
    const Value* v;
    size_t next;
    std::vector<uint32_t> order;  // objects: the members to write, in order
  };
  std::vector<Item> stack;
  // Writes a scalar, or opens a container and pushes it.
  auto start = [&](const Value& v) {
    switch (v.kind()) {
      case Kind::kNull:
        Null();
        return;
      case Kind::kBool:
        Bool(v.AsBool());
        return;
      case Kind::kNumber:
        NumberText(v.Text());
        return;
      case Kind::kString:
        String(v.Text());
        return;
      case Kind::kArray:
        BeginArray();
        stack.push_back({&v, 0, {}});
        return;
      case Kind::kObject: {
        BeginObject();
        const auto& ms = v.Members();
        // order starts as positions 0..n-1, so without sort_keys members keep their stored order,
        // duplicates included.
        std::vector<uint32_t> order(ms.size());
        for (size_t i = 0; i < ms.size(); ++i) order[i] = static_cast<uint32_t>(i);
        if (style_.sort_keys && ms.size() > 1) {
          // stable_sort keeps equal keys in their stored order, so the last duplicate ends each
          // group, and the filter keeps only that one. For keys a, b, a the sorted order is 0, 2,
          // 1 and the kept order is 2, 1.
          std::stable_sort(order.begin(), order.end(),
                           [&](uint32_t a, uint32_t b) { return ms[a].key < ms[b].key; });
          // Of equal keys the last one stays.
          std::vector<uint32_t> kept;
          kept.reserve(order.size());
          for (size_t i = 0; i < order.size(); ++i) {
            if (i + 1 < order.size() && ms[order[i]].key == ms[order[i + 1]].key) continue;
            kept.push_back(order[i]);
          }
          order = std::move(kept);
        }
        stack.push_back({&v, 0, std::move(order)});
        return;
      }
    }
  };
  // A scalar root is written by start and pushes nothing, so the loop below does not run.
  start(root);
  while (!stack.empty() && ok()) {
    size_t top = stack.size() - 1;
    const Value* v = stack[top].v;
    if (v->IsArray()) {
      if (stack[top].next < v->Items().size()) {
        // The index is advanced before start, which may push the child's Item; when that Item
        // pops, this container resumes at the following child.
        const Value& child = v->Items()[stack[top].next++];
        start(child);
      } else {
        EndArray();
        stack.pop_back();
      }
    } else {
      if (stack[top].next < stack[top].order.size()) {
        // Members are fetched through order, so the sorted and deduplicated choice made in start
        // decides what is written.
        const Member& m = v->Members()[stack[top].order[stack[top].next++]];
        Key(m.key);
        start(m.value);
      } else {
        EndObject();
        stack.pop_back();
      }
    }
  }
}

// The text is parsed whole and rewritten through Write, so its layout follows this writer's style;
// a parse error becomes the writer's failure unchanged.
void Writer::Raw(std::string_view json) {
  if (!ok()) return;
  Result<Value> v = Parse(json);
  if (!v.has_value()) {
    Fail(std::move(v.error()));
    return;
  }
  Write(*v);
}

// Only the first failure is stored; later ones are dropped.
void Writer::Fail(Error e) {
  if (!error_.has_value()) error_ = std::move(e);
}

// Called on an rvalue so the buffer can be moved out. It fails when a container is still open, a
// key has no value, or nothing was written; the final newline is added only to complete output.
Result<std::string> Writer::Finish() && {
  if (error_.has_value()) return base::Fail(std::move(*error_));
  if (!stack_.empty() || after_key_ || out_.empty()) {
    return base::Fail(Error("json writer: incomplete value"));
  }
  if (style_.final_newline) out_ += '\n';
  return std::move(out_);
}

Result<std::string> Write(const Value& v, Style style) {
  Writer w(style);
  w.Write(v);
  return std::move(w).Finish();
}

// Parse errors are returned as they are; a parsed tree is written in the kCanonical style.
Result<std::string> Canonical(std::string_view json) {
  Result<Value> v = Parse(json);
  if (!v.has_value()) return base::Fail(std::move(v.error()));
  return Write(*v, kCanonical);
}

}  // namespace norv::base::json
