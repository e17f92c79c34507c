// The task order: downstream before upstream, with the links that close cycles set aside.
#include <utility>
#include <vector>

#include "base/format.h"
#include "layout/build.h"
#include "layout/build_internal.h"

namespace norv::layout::internal {

namespace {

struct Edge {
  int from = 0;
  int to = 0;
  int port = 0;  // index into from's Out
  bool end = false;
  bool accum = false;
};

// The graph of the links with its cut flags and the search state reused between queries.
class Graph {
 public:
  explicit Graph(const Built& b) : adj_(b.Comps.size()), mark_(b.Comps.size(), 0) {
    // Links are made per component and out-port in order, at most one per out-port, so their
    // order is the edge order.
    edges_.reserve(b.Links.size());
    for (const Link& l : b.Links) {
      const Comp& from = b.Comps[static_cast<size_t>(l.From)];
      const PortRef& out = from.Out[static_cast<size_t>(l.FromPort)];
      adj_[static_cast<size_t>(l.From)].push_back(static_cast<int>(edges_.size()));
      edges_.push_back(Edge{l.From, l.To, l.FromPort, out.Port->CutFirst, from.Model.Accum});
    }
    cut_.assign(edges_.size(), false);
  }

  const std::vector<Edge>& edges() const { return edges_; }
  const std::vector<bool>& cut() const { return cut_; }

  // Cuts, in edge order, every selected edge that lies on a cycle of uncut edges.
  template <class Select>
  void CutPass(Select select) {
    std::vector<int> comp = Components();
    for (size_t e = 0; e < edges_.size(); ++e) {
      if (cut_[e] || !select(edges_[e])) continue;
      // Cutting only splits components: an edge between two components at the start of the
      // pass never lies on a cycle during it.
      if (comp[static_cast<size_t>(edges_[e].from)] != comp[static_cast<size_t>(edges_[e].to)]) {
        continue;
      }
      if (reachable(edges_[e].to, edges_[e].from)) cut_[e] = true;
    }
  }

  // Whether target is reachable from start over uncut edges (depth first, explicit stack).
  bool reachable(int start, int target) {
    ++gen_;
    stack_.clear();
    stack_.push_back(start);
    mark_[static_cast<size_t>(start)] = gen_;
    while (!stack_.empty()) {
      int u = stack_.back();
      stack_.pop_back();
      if (u == target) return true;
      for (int e : adj_[static_cast<size_t>(u)]) {
        if (cut_[static_cast<size_t>(e)]) continue;
        int v = edges_[static_cast<size_t>(e)].to;
        if (mark_[static_cast<size_t>(v)] == gen_) continue;
        mark_[static_cast<size_t>(v)] = gen_;
        stack_.push_back(v);
      }
    }
    return false;
  }

  // The post-order over uncut edges, components taken in index order.
  std::vector<int> PostOrder() const {
    const size_t n = adj_.size();
    std::vector<int> order;
    order.reserve(n);
    std::vector<bool> seen(n, false);
    std::vector<std::pair<int, size_t>> st;  // component, next position in its edge list
    for (size_t c = 0; c < n; ++c) {
      if (seen[c]) continue;
      seen[c] = true;
      st.emplace_back(static_cast<int>(c), 0);
      while (!st.empty()) {
        auto& [u, next] = st.back();
        const auto& out = adj_[static_cast<size_t>(u)];
        if (next < out.size()) {
          int e = out[next++];
          int v = edges_[static_cast<size_t>(e)].to;
          if (!cut_[static_cast<size_t>(e)] && !seen[static_cast<size_t>(v)]) {
            seen[static_cast<size_t>(v)] = true;
            st.emplace_back(v, 0);
          }
        } else {
          order.push_back(u);
          st.pop_back();
        }
      }
    }
    return order;
  }

 private:
  // Strongly connected components over uncut edges (iterative Tarjan): a label per component.
  std::vector<int> Components() const {
    const size_t n = adj_.size();
    std::vector<int> index(n, -1), low(n, 0), label(n, -1);
    std::vector<int> scc_stack;
    std::vector<bool> on(n, false);
    std::vector<std::pair<int, size_t>> st;
    int counter = 0;
    int labels = 0;
    for (size_t s = 0; s < n; ++s) {
      if (index[s] >= 0) continue;
      st.emplace_back(static_cast<int>(s), 0);
      index[s] = low[s] = counter++;
      scc_stack.push_back(static_cast<int>(s));
      on[s] = true;
      while (!st.empty()) {
        auto [u, next] = st.back();
        const auto& out = adj_[static_cast<size_t>(u)];
        if (next < out.size()) {
          st.back().second++;
          int e = out[next];
          if (cut_[static_cast<size_t>(e)]) continue;
          size_t v = static_cast<size_t>(edges_[static_cast<size_t>(e)].to);
          if (index[v] < 0) {
            index[v] = low[v] = counter++;
            scc_stack.push_back(static_cast<int>(v));
            on[v] = true;
            st.emplace_back(static_cast<int>(v), 0);
          } else if (on[v]) {
            low[static_cast<size_t>(u)] = std::min(low[static_cast<size_t>(u)], index[v]);
          }
          continue;
        }
        st.pop_back();
        size_t uu = static_cast<size_t>(u);
        if (!st.empty()) {
          size_t p = static_cast<size_t>(st.back().first);
          low[p] = std::min(low[p], low[uu]);
        }
        if (low[uu] == index[uu]) {
          while (true) {
            int w = scc_stack.back();
            scc_stack.pop_back();
            on[static_cast<size_t>(w)] = false;
            label[static_cast<size_t>(w)] = labels;
            if (w == u) break;
          }
          ++labels;
        }
      }
    }
    return label;
  }

  std::vector<Edge> edges_;
  std::vector<std::vector<int>> adj_;
  std::vector<bool> cut_;
  std::vector<uint32_t> mark_;
  uint32_t gen_ = 0;
  std::vector<int> stack_;
};

}  // namespace

void taskOrder(Built& b) {
  Graph g(b);
  g.CutPass([](const Edge& e) { return e.end; });
  g.CutPass([](const Edge& e) { return e.accum; });
  g.CutPass([](const Edge&) { return true; });
  b.Order = g.PostOrder();
  for (size_t e = 0; e < g.edges().size(); ++e) {
    if (!g.cut()[e]) continue;
    const Edge& ed = g.edges()[e];
    const Comp& from = b.Comps[static_cast<size_t>(ed.from)];
    b.CutEdges.push_back(base::Sprintf("%s:%s->%s", from.Inst.ID,
                                       from.Out[static_cast<size_t>(ed.port)].Port->ID,
                                       b.Comps[static_cast<size_t>(ed.to)].Inst.ID));
  }
}

}  // namespace norv::layout::internal
