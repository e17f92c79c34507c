/*
 * Turns a running simulator's state into one compact JSON frame text per call, and builds a
 * per-component table of counts. A Framer is made once for a Scene, which it keeps by pointer and
 * so must outlive it. Its constructor sorts instance indices by ID and estimates the text's size.
 * Write and Publish first check that the simulator's component counts match the scene's instances,
 * then write loads, sensor, actuator and style bits, active events, operator switches and any
 * fault. Write reuses one buffer; Publish hands out pooled shared buffers that readers may keep.
 * MakeFrame decodes one such text into a Frame.
 */
#include "scene/frame.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "base/floatfmt.h"
#include "base/format.h"
#include "base/json_write.h"
#include "base/rounding.h"

namespace norv::scene {

using base::Errorf;
using base::Fail;

namespace {

// The most bytes of one load: five integers of up to 20 characters with their commas, and
// its length.
constexpr size_t kLoadBytes = 5 * 21 + 12;

// An int64 needs at most 20 characters with its sign, so the 24-byte stack buffer always suffices
// and nothing is allocated apart from the growth of out.
void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The JSON number form of a double without allocating for the values a frame holds (0 and
// magnitudes from 1e-6 below 1e21 are written plain, which is what the shortest fixed form
// gives); anything else goes through the general writer.
void AppendNumber(std::string& out, double v) {
  double a = std::fabs(v);
  // For example 0.5 is written as "0.5" on this path, while 1e-7 and 1e22 go to the general
  // writer.
  if (v == 0 || (a >= 1e-6 && a < 1e21)) {
    char buf[400];
    // If the fixed form does not fit the buffer, the value falls through to the general writer
    // below.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec == std::errc()) {
      out.append(buf, r.ptr);
      return;
    }
  }
  // When the general writer reports failure, a 0 is written in its place so the frame still has a
  // number there.
  if (!base::AppendJSONNumber(out, v)) out += '0';
}

void AppendString(std::string& out, std::string_view s) {
  base::json::AppendString(out, s, /*escape_html=*/true);
}

// Clamps the saturated 64-bit result into the int32 range; for example 3e9 becomes 2147483647.
int32_t RoundSat32(double v) {
  int64_t r = RoundSat(v);
  return static_cast<int32_t>(std::clamp<int64_t>(r, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

int64_t RoundSat(double v) { return base::SaturateInt64(base::RoundHalfAway(v)); }

// Lane numbers start at 1; 0 or anything past the model's lane count puts the load on the main
// path at its distance S.
layout::PathPose LoadPose(const layout::Comp& c, const plant::Load& load) {
  const layout::Model& m = c.Model;
  layout::PathPose p;
  int lane = load.Lane;
  if (lane < 1 || static_cast<size_t>(lane) > m.Lanes.size()) {
    p = m.PathPoint(load.S);
  } else {
    const layout::Lane& l = m.Lanes[static_cast<size_t>(lane) - 1];
    // On a divert lane the load moves sideways from the path point At, at offset S times Side,
    // with heading Side times 90.
    if (l.Divert) {
      p = layout::PathPose{l.At, load.S * l.Side, l.Side * 90};
    } else if (load.S <= l.Len) {
      p = layout::PathPose{l.At, (l.Len - load.S) * l.Side, -l.Side * 90};
    } else {
      // Past the lane's end the load continues on the main path; for example At 500, Len 300 and S
      // 400 give the path point at 600.
      p = m.PathPoint(load.S + l.At - l.Len);
    }
  }
  // The local pose is moved into world coordinates, and the instance's rotation is added to the
  // heading.
  layout::Point w = c.ToWorld(p.X, p.Y);
  return layout::PathPose{w.X, w.Y, static_cast<double>(c.Inst.Rot) + p.H};
}

// by_id_ holds instance indices sorted by ID; the sort is stable, so equal IDs keep scene order.
// The "active" and "ops" objects are written in this order.
Framer::Framer(const Scene& sc) : sc_(&sc) {
  by_id_.resize(sc.Instances.size());
  for (size_t i = 0; i < by_id_.size(); i++) by_id_[i] = static_cast<int>(i);
  std::stable_sort(by_id_.begin(), by_id_.end(), [&](int a, int b) {
    return sc.Instances[static_cast<size_t>(a)].ID < sc.Instances[static_cast<size_t>(b)].ID;
  });
  // The size estimate starts from 256 bytes for the fixed keys, plus one character per sensor,
  // actuator and style bit.
  fixed_ = 256 + static_cast<size_t>(sc.SenN) + static_cast<size_t>(sc.ActN) +
           static_cast<size_t>(sc.StyN);
  for (size_t i = 0; i < sc.Instances.size(); i++) {
    const Inst& in = sc.Instances[i];
    // Each ID may be written twice (active and ops) with every character escaped to six bytes,
    // plus eight bytes of quotes and punctuation; each op adds one character.
    fixed_ += 2 * (6 * in.ID.size() + 8) + in.Ops.size();
    // The events list may be shorter than the instance list, so it is indexed only within its
    // size.
    if (i < sc.events.size()) {
      for (const eventRef& e : sc.events[i]) fixed_ += 6 * e.Name.size() + 3;
    }
  }
}

// The returned view points into buf_, and stays valid only until the next Write or until the
// Framer is destroyed.
base::Result<std::string_view> Framer::Write(const sim::Sim& s) {
  if (auto st = check(s); !st) return Fail(std::move(st.error()));
  write(s, buf_);
  return std::string_view(buf_);
}

// Unlike Write, each result is a separate owned buffer that readers may keep while later frames
// are written.
base::Result<std::shared_ptr<const std::string>> Framer::Publish(const sim::Sim& s) {
  if (auto st = check(s); !st) return Fail(std::move(st.error()));
  std::shared_ptr<std::string> free;
  for (const auto& b : pool_) {
    // A count of 1 means the pool holds the only reference, so no reader still holds this buffer.
    if (b.use_count() == 1) {
      free = b;
      break;
    }
  }
  if (free == nullptr) {
    free = std::make_shared<std::string>();
    // Once the pool holds kPool buffers, a new buffer is handed out without being pooled and is
    // freed when its last reader drops it.
    if (pool_.size() < kPool) pool_.push_back(free);
  }
  // Whoever held the buffer last has let it go; see its reads before writing over them.
  std::atomic_thread_fence(std::memory_order_acquire);
  write(s, *free);
  return std::shared_ptr<const std::string>(std::move(free));
}

// write indexes the sensor and actuator rows by instance index without its own bounds checks, so
// all three counts must equal the scene's instance count first.
base::Status Framer::check(const sim::Sim& s) const {
  size_t n = s.B().Comps.size();
  if (n != sc_->Instances.size() || s.P().St.Sen.size() != n || s.P().St.Act.size() != n) {
    return Fail(Errorf("frame: the simulator has %d components, the scene %d instances", n,
                       sc_->Instances.size()));
  }
  return {};
}

void Framer::write(const sim::Sim& s, std::string& out) {
  const Scene& sc = *sc_;
  const layout::Built& b = s.B();
  const plant::State& st = s.P().St;
  const size_t n = sc.Instances.size();
  // The fault text is escaped to at most six bytes per character, which is why the estimate below
  // reserves 6 times its size.
  const std::string* fault = s.Fault() ? &s.Fault()->Message() : nullptr;

  // Room for the whole text, with headroom so that a growing load count seldom reallocates.
  size_t want = fixed_ + st.Loads.size() * kLoadBytes + (fault ? 6 * fault->size() : 0);
  out.clear();
  // Reserving twice the estimate only when capacity falls short lets a buffer that has grown once
  // be reused without reallocation; for example, capacity 8000 and an estimate of 10000 reserve
  // 20000.
  if (out.capacity() < want) out.reserve(2 * want);
  lens_.clear();
  if (lens_.capacity() < st.Loads.size()) lens_.reserve(2 * st.Loads.size());

  out += "{\"scan\":";
  AppendInt(out, s.Scan());
  out += ",\"t\":";
  AppendNumber(out, s.T());
  out += ",\"loads\":[";
  // Lengths are gathered in the same pass as the loads, but the "lens" list is written only if
  // some load differs from the scene's load length by more than 0.5.
  bool need_lens = false;
  for (size_t k = 0; k < st.Loads.size(); k++) {
    const plant::Load& l = st.Loads[k];
    size_t c = static_cast<size_t>(l.Comp);
    // A load whose component index is out of range is placed at x equal to S, with y 0 and heading
    // 0.
    layout::PathPose p = c < b.Comps.size() ? LoadPose(b.Comps[c], l) : layout::PathPose{l.S, 0, 0};
    // Each load's height is the scene's conveying height for its component, or 750 when the scene
    // has none for it.
    double z = c < sc.conv.size() ? sc.conv[c] : 750;
    // Each load adds five integers to one flat list: id, x, y, z and heading in tenths of a
    // degree; for example a heading of 90 is written as 900.
    if (k > 0) out += ',';
    AppendInt(out, l.ID);
    out += ',';
    AppendInt(out, RoundSat(p.X));
    out += ',';
    AppendInt(out, RoundSat(p.Y));
    out += ',';
    AppendInt(out, base::SaturateInt64(z));
    out += ',';
    AppendInt(out, RoundSat(p.H * 10));
    if (std::fabs(l.Len - sc.Load.Length) > 0.5) need_lens = true;
    lens_.push_back(RoundSat32(l.Len));
  }
  out += ']';
  if (need_lens) {
    out += ",\"lens\":[";
    for (size_t k = 0; k < lens_.size(); k++) {
      if (k > 0) out += ',';
      AppendInt(out, lens_[k]);
    }
    out += ']';
  }

  out += ",\"sen\":\"";
  // One character per sensor, for every component in index order, joined into one string; any
  // nonzero value is written as '1'.
  for (size_t i = 0; i < n; i++) {
    for (int64_t v : st.Sen[i]) out += v != 0 ? '1' : '0';
  }
  out += "\",\"act\":\"";
  for (size_t i = 0; i < n; i++) {
    for (uint8_t v : st.Act[i]) out += v != 0 ? '1' : '0';
  }
  out += "\",\"sty\":\"";
  // Each bound style reads a boolean at its Ref, from the XL instance when r.xl is set and from
  // the control instance otherwise. A missing XL instance gives '0', and the loop stops at the
  // shorter of the instance and binds lists.
  for (size_t i = 0; i < n && i < sc.binds.size(); i++) {
    const st::Instance* ctl = &s.Instance(static_cast<int>(i));
    const st::Instance* xl = s.XLInstance(static_cast<int>(i));
    for (const styRef& r : sc.binds[i]) {
      const st::Instance* in = r.xl ? xl : ctl;
      out += in != nullptr && in->Mem.Bool(r.Ref) ? '1' : '0';
    }
  }

  out += "\",\"active\":{";
  bool first = true;
  // An instance is written only if at least one of its events is active; open delays its key until
  // the first match, so no empty lists appear.
  for (int i : by_id_) {
    size_t u = static_cast<size_t>(i);
    if (u >= sc.events.size() || sc.events[u].empty()) continue;
    const st::Mem& m = s.Instance(i).Mem;
    bool open = false;
    for (const eventRef& e : sc.events[u]) {
      // An event counts as active when its boolean equals Rise; an event with Rise false is active
      // while its boolean is false.
      if (m.Bool(e.Ref) != e.Rise) continue;
      if (!open) {
        if (!first) out += ',';
        first = false;
        AppendString(out, sc.Instances[u].ID);
        out += ":[";
        open = true;
      } else {
        out += ',';
      }
      AppendString(out, e.Name);
    }
    if (open) out += ']';
  }
  out += "},\"ops\":{";
  first = true;
  for (int i : by_id_) {
    size_t u = static_cast<size_t>(i);
    size_t k = sc.Instances[u].Ops.size();
    if (k == 0) continue;
    if (!first) out += ',';
    first = false;
    AppendString(out, sc.Instances[u].ID);
    out += ":\"";
    const std::vector<uint8_t>& ops = s.Ops(i);
    // One character per op that the scene declares; positions beyond the simulator's ops list are
    // written as '0'.
    for (size_t j = 0; j < k; j++) out += j < ops.size() && ops[j] != 0 ? '1' : '0';
    out += '"';
  }
  out += '}';
  if (fault != nullptr) {
    out += ",\"fault\":";
    AppendString(out, *fault);
  }
  out += '}';
}

// Builds a new Framer on each call, so the ID sort and size estimate are redone every time.
// Decoding Framer's own text gives a Frame that has exactly the wire form.
base::Result<Frame> MakeFrame(const Scene& sc, const sim::Sim& s) {
  Framer fr(sc);
  auto text = fr.Write(s);
  if (!text) return Fail(std::move(text.error()));
  return base::json::Decode<Frame>(*text);
}

// Resizes rows to the instance count and overwrites every field, so a caller can pass the same
// vector each time and reuse its storage.
void Table(const Scene& sc, const sim::Sim& s, std::vector<Row>& rows) {
  const size_t n = sc.Instances.size();
  const plant::State& st = s.P().St;
  const sim::Usage& use = s.Use();
  rows.resize(n);
  // Aboard is reset and then counted from the load list; loads on out-of-range components are
  // skipped.
  for (size_t i = 0; i < n; i++) rows[i].Aboard = 0;
  for (const plant::Load& l : st.Loads) {
    size_t c = static_cast<size_t>(l.Comp);
    if (c < n) rows[c].Aboard++;
  }
  double scans = static_cast<double>(s.Scan());
  for (size_t i = 0; i < n; i++) {
    Row& r = rows[i];
    r.ID = sc.Instances[i].ID;
    r.Passed = i < st.Passed.size() ? st.Passed[i] : 0;
    r.Removed = i < st.Removed.size() ? st.Removed[i] : 0;
    double driven = i < use.Driven.size() ? static_cast<double>(use.Driven[i]) : 0;
    double stalled = i < use.Stalled.size() ? static_cast<double>(use.Stalled[i]) : 0;
    // The share of scans driven, as a percentage with one decimal; for example 333 driven of 1000
    // scans gives 33.3. Zero scans give 0 and avoid a division by zero.
    r.Driven = s.Scan() >= 1 ? base::RoundHalfAway(driven * 1000 / scans) / 10 : 0;
    // The count is multiplied by 0.02 and kept to one decimal; for example 150 gives 3.0.
    r.Stalled = base::RoundHalfAway(stalled * 20 / 100) / 10;
    r.Active.clear();
    // Event names are gathered only if both the scene's event lists and the built components reach
    // this index.
    if (i < sc.events.size() && i < s.B().Comps.size()) {
      const st::Mem& m = s.Instance(static_cast<int>(i)).Mem;
      for (const eventRef& e : sc.events[i]) {
        if (m.Bool(e.Ref) == e.Rise) r.Active.push_back(e.Name);
      }
    }
  }
}

// Same as the overload above, but returns a freshly built vector.
std::vector<Row> Table(const Scene& sc, const sim::Sim& s) {
  std::vector<Row> rows;
  Table(sc, s, rows);
  return rows;
}

}  // namespace norv::scene
