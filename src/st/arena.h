// A bump allocator that owns the compiled code of a unit. Objects live as long as the arena;
// objects with a non-trivial destructor are destroyed, in reverse order, with it. Not
// synchronised: an arena is filled by one compilation and only read afterwards.
#ifndef NORV_ST_ARENA_H_
#define NORV_ST_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace norv::st {

class CodeArena {
 public:
  CodeArena() = default;
  CodeArena(const CodeArena&) = delete;
  CodeArena& operator=(const CodeArena&) = delete;
  ~CodeArena() {
    for (auto it = dtors_.rbegin(); it != dtors_.rend(); ++it) it->fn(it->p);
  }

  void* Alloc(size_t n, size_t align) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (blocks_.empty() || at + n > cap_) {
      size_t sz = n + align > kBlock ? n + align : kBlock;
      blocks_.push_back(std::make_unique<std::byte[]>(sz));
      cap_ = sz;
      used_ = 0;
      at = (reinterpret_cast<uintptr_t>(blocks_.back().get()) % align) == 0
               ? 0
               : align - reinterpret_cast<uintptr_t>(blocks_.back().get()) % align;
    }
    used_ = at + n;
    return blocks_.back().get() + at;
  }

  template <class T, class... A>
  T* New(A&&... args) {
    T* p = new (Alloc(sizeof(T), alignof(T))) T{std::forward<A>(args)...};
    if constexpr (!std::is_trivially_destructible_v<T>) {
      dtors_.push_back({p, [](void* q) { static_cast<T*>(q)->~T(); }});
    }
    return p;
  }

  // A copy of the elements in the arena (trivially copyable element types only).
  template <class T>
  std::span<const T> Copy(std::span<const T> v) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    if (v.empty()) return {};
    T* p = static_cast<T*>(Alloc(sizeof(T) * v.size(), alignof(T)));
    std::memcpy(static_cast<void*>(p), v.data(), sizeof(T) * v.size());
    return {p, v.size()};
  }
  template <class T>
  std::span<const T> Copy(const std::vector<T>& v) {
    return Copy(std::span<const T>(v));
  }

  std::string_view Str(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(Alloc(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

 private:
  static constexpr size_t kBlock = 16 * 1024;
  struct Dtor {
    void* p;
    void (*fn)(void*);
  };
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  size_t cap_ = 0;
  size_t used_ = 0;
  std::vector<Dtor> dtors_;
};

}  // namespace norv::st

#endif  // NORV_ST_ARENA_H_
