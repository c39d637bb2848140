/*
 * Builds, copies, compares, measures and destroys JSON values with explicit stacks in place of
 * recursion, so nesting depth costs heap memory and not call stack. The destructor and move
 * assignment both go through release_children, which flattens a nested tree before its parts are
 * destroyed. Copy assignment runs through the copy constructor and then move assignment, so
 * copy_tree is the single place where trees are duplicated. describe gives a short text for one
 * value, using the number and string writers.
 */
#include "json/value.h"

#include <algorithm>
#include <utility>

#include "json/write.h"

namespace kq::json {

// Fills all three forms at once. Above the i64 range `i` wraps, so 18446744073709551615 gives i =
// -1, and `d` may be rounded above 2^53; only `u` is exact for every input.
Number Number::from_unsigned(std::uint64_t v) {
  Number n;
  n.kind = NumberKind::unsigned_int;
  n.u = v;
  n.i = static_cast<std::int64_t>(v);
  n.d = static_cast<double>(v);
  return n;
}

Number Number::from_signed(std::int64_t v) {
  // Gives every non-negative integer the same kind whichever constructor made it. Equality
  // compares kinds first, so without this a signed 5 and an unsigned 5 would differ.
  if (v >= 0) return from_unsigned(static_cast<std::uint64_t>(v));
  Number n;
  n.kind = NumberKind::negative_int;
  n.i = v;
  n.d = static_cast<double>(v);
  return n;
}

Number Number::from_double(double v) {
  Number n;
  n.kind = NumberKind::floating;
  n.d = v;
  return n;
}

bool operator==(const Number& a, const Number& b) {
  // An integer never equals a float, even at the same value: 1 and 1.0 differ.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case NumberKind::unsigned_int: return a.u == b.u;
    case NumberKind::negative_int: return a.i == b.i;
    // Ordinary double comparison: 0.0 equals -0.0, and a NaN does not equal itself.
    case NumberKind::floating: return a.d == b.d;
  }
  return false;
}

namespace {

bool has_children(const Value& v) {
  return (v.is_array() && !v.as_array().empty()) || (v.is_object() && !v.as_object().empty());
}

// Moves the nested containers of `v` onto `stack` and empties `v`.
void move_children(Value& v, std::vector<Value>& stack) {
  if (v.is_array()) {
    for (Value& child : v.as_array())
      if (has_children(child)) stack.push_back(std::move(child));
    // What is left here is scalars, empty containers and moved-from containers, so clearing
    // destroys nothing nested.
    v.as_array().clear();
  } else if (v.is_object()) {
    for (Member& m : v.as_object())
      if (has_children(m.value)) stack.push_back(std::move(m.value));
    v.as_object().clear();
  }
}

}  // namespace

void Value::release_children() noexcept {
  // Becomes true only when a child is itself a non-empty container. [1, 2] and [[], {}] therefore
  // need no stack, while [[1]] does.
  bool deep = false;
  if (is_array()) {
    for (const Value& child : as_array()) deep = deep || has_children(child);
  } else if (is_object()) {
    for (const Member& m : as_object()) deep = deep || has_children(m.value);
  }
  // This exit also ends the recursion through ~Value: values emptied by move_children come back
  // here and return at once. Shallow contents stay in place for the caller's destructor or
  // assignment to drop.
  if (!deep) return;
  std::vector<Value> stack;
  move_children(*this, stack);
  while (!stack.empty()) {
    // Taken off the stack before move_children pushes more, because a push may reallocate the
    // vector. `v` is empty by the time it is destroyed at the end of the round.
    Value v = std::move(stack.back());
    stack.pop_back();
    move_children(v, stack);
  }
}

Value::~Value() { release_children(); }

Value::Value(const Value& other) { copy_tree(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The full copy is made before the old contents are touched, so an exception while copying
    // leaves this value unchanged, and `other` may be part of this tree.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Each container's children are all created before any of them is filled, so the pointers taken
// into the new vectors stay valid.
void Value::copy_tree(const Value& from) {
  std::vector<std::pair<const Value*, Value*>> stack{{&from, this}};
  while (!stack.empty()) {
    auto [src, dst] = stack.back();
    stack.pop_back();
    dst->offset_ = src->offset_;
    if (src->is_array()) {
      const Array& items = src->as_array();
      // Creates all elements as null in one step; each gets its contents when its own pair is
      // popped. Filling order does not matter, since a pair carries its destination.
      dst->data_ = Array(items.size());
      Array& copies = dst->as_array();
      for (std::size_t i = 0; i < items.size(); ++i) stack.push_back({&items[i], &copies[i]});
    } else if (src->is_object()) {
      const Object& members = src->as_object();
      dst->data_ = Object(members.size());
      Object& copies = dst->as_object();
      for (std::size_t i = 0; i < members.size(); ++i) {
        copies[i].key = members[i].key;
        stack.push_back({&members[i].value, &copies[i].value});
      }
    } else {
      dst->data_ = src->data_;
    }
  }
}

// `other` may live inside this tree (v = std::move(v.as_array()[0])): take it out before the old
// contents are torn down.
Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Value taken(std::move(other));
    release_children();
    // release_children may leave a shallow array or object behind; this assignment replaces it.
    data_ = std::move(taken.data_);
    offset_ = taken.offset_;
  }
  return *this;
}

// Scans from the front, so {"a":1,"a":2} yields 1. The pointer leads into the object's own vector
// and lasts only while that vector is not changed.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

std::size_t Value::depth() const {
  struct Frame {
    const Value* v;
    std::size_t level;
  };
  // `level` counts the containers around a frame. For [1,[2]] the root has level 0 and raises
  // `deepest` to 1, then the inner array has level 1 and raises it to 2. Scalars are not pushed,
  // as they cannot add a level.
  std::size_t deepest = 0;
  std::vector<Frame> stack{{this, 0}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.v->is_array()) {
      deepest = std::max(deepest, f.level + 1);
      for (const Value& child : f.v->as_array())
        if (child.is_array() || child.is_object()) stack.push_back({&child, f.level + 1});
    } else if (f.v->is_object()) {
      deepest = std::max(deepest, f.level + 1);
      for (const Member& m : f.v->as_object())
        if (m.value.is_array() || m.value.is_object()) stack.push_back({&m.value, f.level + 1});
    }
  }
  return deepest;
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> stack{{&a, &b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    // Must come first: the accessors below read both sides as x's kind.
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Kind::null: break;
      case Kind::boolean:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Kind::number:
        if (!(x->as_number() == y->as_number())) return false;
        break;
      case Kind::string:
        if (x->as_string() != y->as_string()) return false;
        break;
      case Kind::array: {
        const Array& xa = x->as_array();
        const Array& ya = y->as_array();
        if (xa.size() != ya.size()) return false;
        for (std::size_t i = 0; i < xa.size(); ++i) stack.push_back({&xa[i], &ya[i]});
        break;
      }
      case Kind::object: {
        const Object& xo = x->as_object();
        const Object& yo = y->as_object();
        if (xo.size() != yo.size()) return false;
        for (std::size_t i = 0; i < xo.size(); ++i) {
          // Members are matched by position, so {"a":1,"b":2} differs from {"b":2,"a":1}.
          if (xo[i].key != yo[i].key) return false;
          stack.push_back({&xo[i].value, &yo[i].value});
        }
        break;
      }
    }
  }
  return true;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::number: {
      const Number& n = v.as_number();
      const char* what = n.kind == NumberKind::floating ? "floating point `" : "integer `";
      return what + format_number(n) + "`";
    }
    case Kind::string: {
      // Long texts are cut at a character boundary so a refusal stays readable.
      constexpr std::size_t kShown = 80;
      std::string_view text = v.as_string();
      bool cut = false;
      if (text.size() > kShown) {
        // text[end] is the first byte left out. If it is a UTF-8 continuation byte, `end` moves
        // back to the character's lead byte and drops the whole character: one occupying bytes 79
        // to 81 leaves 79 bytes shown.
        std::size_t end = kShown;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text = text.substr(0, end);
        cut = true;
      }
      std::string out = "string ";
      append_quoted(out, text);
      // Placed after the closing quote, so the mark cannot be taken for part of the text.
      if (cut) out += "…";
      return out;
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

}  // namespace kq::json
