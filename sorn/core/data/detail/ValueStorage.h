#pragma once

// Sorn::Data::ValueList and Sorn::Data::ValueFieldMap: the element storage
// of list values and the field storage of structure and error values.
//
// Both keep the standard list and map interface the code uses (iteration,
// push_back/emplace_back and back() of a list; find, at, count, operator[],
// try_emplace and emplace of a map ordered by byte-wise comparison of the
// names), and both keep the address of an element or field for as long as
// it is in the container, so a converter may fill a slot later. What they
// save over std::list and std::map is the per-entry node and its pointer
// chasing: list elements sit side by side in blocks that never move, and
// the fields' order is a flat array of pointers to their entries (a field
// that comes after all others, the usual case, is appended).
//
// Storage comes from the value's arena when it has one (freed with the
// arena) and from the heap otherwise; a copy always goes to the heap, so no
// copy outlives the arena.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "sorn/core/data/detail/ValueArena.h"

namespace Sorn::Data {

class DataValue;
using DataValuePtr = std::shared_ptr<const DataValue>;

namespace StorageDetail {

inline void* Allocate(ValueArena* arena, std::size_t bytes, std::size_t align) {
  if (arena != nullptr) return arena->Allocate(bytes, align);
  return ::operator new(bytes);
}

inline void Free(ValueArena* arena, void* memory) noexcept {
  if (arena == nullptr) ::operator delete(memory);
}

}  // namespace StorageDetail

class ValueList {
  struct alignas(16) Block {
    Block* previous;
    Block* next;
    std::uint32_t size;
    std::uint32_t capacity;
    DataValuePtr* items() { return reinterpret_cast<DataValuePtr*>(this + 1); }
  };
  static_assert(sizeof(Block) % alignof(DataValuePtr) == 0);

 public:
  using value_type = DataValuePtr;
  using reference = DataValuePtr&;
  using const_reference = const DataValuePtr&;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using allocator_type = ValueAllocator<DataValuePtr>;

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = DataValuePtr;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const DataValuePtr&, DataValuePtr&>;
    using pointer = std::conditional_t<Const, const DataValuePtr*, DataValuePtr*>;

    Iterator() = default;
    template <bool C = Const, typename = std::enable_if_t<C>>
    Iterator(const Iterator<false>& other) : block_(other.block_), index_(other.index_) {}

    reference operator*() const { return block_->items()[index_]; }
    pointer operator->() const { return &block_->items()[index_]; }
    // The end is one past the last element of the last block.
    Iterator& operator++() {
      if (++index_ == block_->size && block_->next != nullptr) {
        block_ = block_->next;
        index_ = 0;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    Iterator& operator--() {
      if (index_ == 0) {
        block_ = block_->previous;
        index_ = block_->size;
      }
      --index_;
      return *this;
    }
    Iterator operator--(int) {
      Iterator before = *this;
      --*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.block_ == b.block_ && a.index_ == b.index_;
    }
    friend bool operator!=(const Iterator& a, const Iterator& b) { return !(a == b); }

   private:
    friend class ValueList;
    friend class Iterator<!Const>;
    Iterator(Block* block, std::uint32_t index) : block_(block), index_(index) {}
    Block* block_ = nullptr;
    std::uint32_t index_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  ValueList() noexcept = default;
  explicit ValueList(const allocator_type& allocator) noexcept : arena_(allocator.arena()) {}
  ValueList(const ValueList& other) {
    for (const auto& element : other) push_back(element);
  }
  ValueList(ValueList&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)),
        tail_(std::exchange(other.tail_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        arena_(other.arena_) {}
  ValueList& operator=(const ValueList& other) {
    if (this != &other) {
      clear();
      for (const auto& element : other) push_back(element);
    }
    return *this;
  }
  ValueList& operator=(ValueList&& other) noexcept {
    if (this == &other) return *this;
    clear();
    if (arena_ == other.arena_) {
      head_ = std::exchange(other.head_, nullptr);
      tail_ = std::exchange(other.tail_, nullptr);
      size_ = std::exchange(other.size_, 0);
    } else {
      for (auto& element : other) push_back(std::move(element));
      other.clear();
    }
    return *this;
  }
  ~ValueList() { clear(); }

  allocator_type get_allocator() const noexcept { return allocator_type(arena_); }

  iterator begin() noexcept { return iterator(head_, 0); }
  iterator end() noexcept { return iterator(tail_, tail_ == nullptr ? 0 : tail_->size); }
  const_iterator begin() const noexcept { return const_iterator(head_, 0); }
  const_iterator end() const noexcept {
    return const_iterator(tail_, tail_ == nullptr ? 0 : tail_->size);
  }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  reference front() { return head_->items()[0]; }
  const_reference front() const { return head_->items()[0]; }
  reference back() { return tail_->items()[tail_->size - 1]; }
  const_reference back() const { return tail_->items()[tail_->size - 1]; }

  template <typename... Args>
  reference emplace_back(Args&&... args) {
    if (tail_ == nullptr || tail_->size == tail_->capacity) AddBlock();
    DataValuePtr* slot = ::new (static_cast<void*>(tail_->items() + tail_->size))
        DataValuePtr(std::forward<Args>(args)...);
    ++tail_->size;
    ++size_;
    return *slot;
  }
  void push_back(const DataValuePtr& value) { emplace_back(value); }
  void push_back(DataValuePtr&& value) { emplace_back(std::move(value)); }

  // Inserts [first, last) before position. Elements are appended in place;
  // an insertion before the end moves the elements after it (their slots
  // change address), so builders append.
  template <typename It>
  iterator insert(const_iterator position, It first, It last) {
    const size_type at = Offset(position);
    if (at == size_) {
      for (; first != last; ++first) emplace_back(*first);
    } else {
      ValueList rebuilt{allocator_type(arena_)};
      auto it = begin();
      for (size_type i = 0; i < at; ++i, ++it) rebuilt.emplace_back(std::move(*it));
      for (; first != last; ++first) rebuilt.emplace_back(*first);
      for (; it != end(); ++it) rebuilt.emplace_back(std::move(*it));
      *this = std::move(rebuilt);
    }
    return std::next(begin(), static_cast<difference_type>(at));
  }
  iterator insert(const_iterator position, const DataValuePtr& value) {
    return insert(position, &value, &value + 1);
  }

  void pop_back() {
    std::destroy_at(&back());
    --size_;
    if (--tail_->size == 0) {
      Block* empty = tail_;
      tail_ = empty->previous;
      if (tail_ == nullptr) {
        head_ = nullptr;
      } else {
        tail_->next = nullptr;
      }
      StorageDetail::Free(arena_, empty);
    }
  }
  // Removes the element at position; the elements after it move (see
  // insert).
  iterator erase(const_iterator position) {
    const size_type at = Offset(position);
    ValueList rebuilt{allocator_type(arena_)};
    size_type i = 0;
    for (auto& element : *this) {
      if (i++ != at) rebuilt.emplace_back(std::move(element));
    }
    *this = std::move(rebuilt);
    return std::next(begin(), static_cast<difference_type>(at));
  }

  void clear() noexcept {
    for (Block* block = head_; block != nullptr;) {
      Block* next = block->next;
      std::destroy_n(block->items(), block->size);
      StorageDetail::Free(arena_, block);
      block = next;
    }
    head_ = tail_ = nullptr;
    size_ = 0;
  }

 private:
  static constexpr std::uint32_t kFirstBlock = 4;
  static constexpr std::uint32_t kMaxBlock = 1024;

  size_type Offset(const_iterator position) const {
    size_type offset = 0;
    for (auto it = begin(); it != position; ++it) ++offset;
    return offset;
  }

  void AddBlock() {
    const std::uint32_t capacity =
        tail_ == nullptr ? kFirstBlock : std::min(tail_->capacity * 2, kMaxBlock);
    void* memory = StorageDetail::Allocate(
        arena_, sizeof(Block) + std::size_t{capacity} * sizeof(DataValuePtr), alignof(Block));
    Block* block = ::new (memory) Block{tail_, nullptr, 0, capacity};
    if (tail_ == nullptr) {
      head_ = block;
    } else {
      tail_->next = block;
    }
    tail_ = block;
  }

  Block* head_ = nullptr;
  Block* tail_ = nullptr;
  size_type size_ = 0;
  ValueArena* arena_ = nullptr;
};

// Fields by name, iterated in byte-wise order of the names.
class ValueFieldMap {
 public:
  using key_type = std::string;
  using mapped_type = DataValuePtr;
  using value_type = std::pair<const std::string, DataValuePtr>;
  using reference = value_type&;
  using const_reference = const value_type&;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using key_compare = std::less<>;
  using allocator_type = ValueAllocator<value_type>;

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = ValueFieldMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iterator() = default;
    template <bool C = Const, typename = std::enable_if_t<C>>
    Iterator(const Iterator<false>& other) : at_(other.at_) {}

    reference operator*() const { return **at_; }
    pointer operator->() const { return *at_; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) { return Iterator(at_++); }
    Iterator& operator--() {
      --at_;
      return *this;
    }
    Iterator operator--(int) { return Iterator(at_--); }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }
    friend bool operator!=(const Iterator& a, const Iterator& b) { return a.at_ != b.at_; }

   private:
    friend class ValueFieldMap;
    friend class Iterator<!Const>;
    explicit Iterator(value_type* const* at) : at_(at) {}
    value_type* const* at_ = nullptr;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  ValueFieldMap() noexcept = default;
  explicit ValueFieldMap(const allocator_type& allocator) noexcept : arena_(allocator.arena()) {}
  ValueFieldMap(const ValueFieldMap& other) { CopyFrom(other); }
  ValueFieldMap(ValueFieldMap&& other) noexcept
      : index_(std::exchange(other.index_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        arena_(other.arena_),
        ordered_(std::exchange(other.ordered_, true)) {}
  ValueFieldMap& operator=(const ValueFieldMap& other) {
    if (this != &other) {
      clear();
      CopyFrom(other);
    }
    return *this;
  }
  ValueFieldMap& operator=(ValueFieldMap&& other) noexcept {
    if (this == &other) return *this;
    if (arena_ == other.arena_) {
      Release();
      index_ = std::exchange(other.index_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      ordered_ = std::exchange(other.ordered_, true);
    } else {
      clear();
      CopyFrom(other);
      other.clear();
    }
    return *this;
  }
  ~ValueFieldMap() { Release(); }

  allocator_type get_allocator() const noexcept { return allocator_type(arena_); }

  iterator begin() noexcept { return iterator(index_); }
  iterator end() noexcept { return iterator(index_ + size_); }
  const_iterator begin() const noexcept { return const_iterator(index_); }
  const_iterator end() const noexcept { return const_iterator(index_ + size_); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  iterator find(std::string_view name) {
    const size_type at = LowerBound(name);
    return at < size_ && index_[at]->first == name ? iterator(index_ + at) : end();
  }
  const_iterator find(std::string_view name) const {
    const size_type at = LowerBound(name);
    return at < size_ && index_[at]->first == name ? const_iterator(index_ + at) : end();
  }
  iterator lower_bound(std::string_view name) { return iterator(index_ + LowerBound(name)); }
  const_iterator lower_bound(std::string_view name) const {
    return const_iterator(index_ + LowerBound(name));
  }
  size_type count(std::string_view name) const { return find(name) == end() ? 0 : 1; }
  bool contains(std::string_view name) const { return find(name) != end(); }
  DataValuePtr& at(std::string_view name) {
    const auto it = find(name);
    if (it == end()) throw std::out_of_range("no such field");
    return it->second;
  }
  const DataValuePtr& at(std::string_view name) const {
    const auto it = find(name);
    if (it == end()) throw std::out_of_range("no such field");
    return it->second;
  }
  DataValuePtr& operator[](const std::string& name) { return try_emplace(name).first->second; }
  DataValuePtr& operator[](std::string&& name) {
    return try_emplace(std::move(name)).first->second;
  }

  // Inserts (name, value made of args) unless the name is present.
  template <typename K, typename... Args>
  requires std::is_constructible_v<std::string_view, const K&> std::pair<iterator, bool>
  try_emplace(K&& name, Args&&... args) {
    const std::string_view view(name);
    const size_type at = LowerBound(view);
    if (at < size_ && index_[at]->first == view) return {iterator(index_ + at), false};
    return {InsertAt(at, std::forward<K>(name), std::forward<Args>(args)...), true};
  }
  // The position is only a hint, as for std::map.
  template <typename K, typename... Args>
  iterator try_emplace(const_iterator /*hint*/, K&& name, Args&&... args) {
    return try_emplace(std::forward<K>(name), std::forward<Args>(args)...).first;
  }
  template <typename K, typename V>
  std::pair<iterator, bool> emplace(K&& name, V&& value) {
    return try_emplace(std::forward<K>(name), std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(const value_type& field) {
    return try_emplace(field.first, field.second);
  }
  template <typename K, typename V>
  std::pair<iterator, bool> insert_or_assign(K&& name, V&& value) {
    auto result = try_emplace(std::forward<K>(name));
    result.first->second = std::forward<V>(value);
    return result;
  }

  // For a builder that takes fields in whatever order they come (a request
  // body): appends the field at the end without looking for its place or
  // for an earlier field of the same name, and returns its slot (its address
  // stays valid). Until Order() the map is only being built: it may be out
  // of order and hold a name twice, so nothing may look a name up in it.
  template <typename K>
  DataValuePtr& AppendUnordered(K&& name) {
    const std::string_view view(name);
    if (size_ > 0 && !(std::string_view(index_[size_ - 1]->first) < view)) ordered_ = false;
    return InsertAt(size_, std::forward<K>(name))->second;
  }
  // Ends the appends: sorts the fields by name, and of fields of the same
  // name keeps the one appended last. Fields that came in order (the usual
  // case) cost nothing here; others cost one sort, so a structure of n fields
  // is built in O(n log n) whatever the order, where placing each field as
  // it comes would move O(n) entries per field.
  void Order() {
    if (ordered_) return;
    ordered_ = true;
    const auto byName = [](const value_type* a, const value_type* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    };
    std::stable_sort(index_, index_ + size_, byName);
    size_type kept = 0;
    for (size_type i = 0; i < size_; ++i) {
      // Of equal names, stable order puts the last appended last.
      if (i + 1 < size_ && !byName(index_[i], index_[i + 1])) {
        DestroyNode(index_[i]);
      } else {
        index_[kept++] = index_[i];
      }
    }
    size_ = kept;
  }

  iterator erase(const_iterator position) {
    const auto at = static_cast<size_type>(position.at_ - index_);
    DestroyNode(index_[at]);
    std::memmove(static_cast<void*>(index_ + at), index_ + at + 1,
                 (size_ - at - 1) * sizeof(value_type*));
    --size_;
    return iterator(index_ + at);
  }
  size_type erase(std::string_view name) {
    const auto it = find(name);
    if (it == end()) return 0;
    erase(const_iterator(it));
    return 1;
  }

  void clear() noexcept {
    for (size_type i = 0; i < size_; ++i) DestroyNode(index_[i]);
    size_ = 0;
    ordered_ = true;
  }

 private:
  static constexpr size_type kFirstCapacity = 8;

  // Where name is or would go; a name after all others (fields usually
  // come in order) costs one comparison.
  size_type LowerBound(std::string_view name) const {
    if (size_ == 0) return 0;
    if (std::string_view(index_[size_ - 1]->first) < name) return size_;
    value_type* const* at = std::lower_bound(index_, index_ + size_ - 1, name,
                                             [](const value_type* field, std::string_view key) {
                                               return std::string_view(field->first) < key;
                                             });
    return static_cast<size_type>(at - index_);
  }

  template <typename K, typename... Args>
  iterator InsertAt(size_type at, K&& name, Args&&... args) {
    if (size_ == capacity_) Grow();
    void* memory = StorageDetail::Allocate(arena_, sizeof(value_type), alignof(value_type));
    value_type* node;
    try {
      node = ::new (memory)
          value_type(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(name)),
                     std::forward_as_tuple(std::forward<Args>(args)...));
    } catch (...) {
      StorageDetail::Free(arena_, memory);
      throw;
    }
    if (at < size_) {
      std::memmove(static_cast<void*>(index_ + at + 1), index_ + at,
                   (size_ - at) * sizeof(value_type*));
    }
    index_[at] = node;
    ++size_;
    return iterator(index_ + at);
  }

  void Grow() {
    const size_type capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    auto** index = static_cast<value_type**>(
        StorageDetail::Allocate(arena_, capacity * sizeof(value_type*), alignof(value_type*)));
    if (size_ > 0) std::memcpy(static_cast<void*>(index), index_, size_ * sizeof(value_type*));
    if (index_ != nullptr) StorageDetail::Free(arena_, index_);
    index_ = index;
    capacity_ = capacity;
  }

  void DestroyNode(value_type* node) noexcept {
    node->~value_type();
    StorageDetail::Free(arena_, node);
  }

  void Release() noexcept {
    clear();
    if (index_ != nullptr) StorageDetail::Free(arena_, index_);
    index_ = nullptr;
    capacity_ = 0;
  }

  void CopyFrom(const ValueFieldMap& other) {
    for (const auto& [name, value] : other) InsertAt(size_, name, value);
    ordered_ = other.ordered_;
  }

  value_type** index_ = nullptr;
  size_type size_ = 0;
  size_type capacity_ = 0;
  ValueArena* arena_ = nullptr;
  // False between an out-of-order AppendUnordered and Order().
  bool ordered_ = true;
};

}  // namespace Sorn::Data
