/*
 * Reads a JSON payload while recording which objects held a key twice, and decides which grants
 * and scope entries apply to a call. PayloadReader builds the value from parser events and marks
 * repeats in a RepeatedKeys tree, whose nodes sit in one vector and refer to each other by index;
 * parse_payload returns both together. Places then walk that tree alongside the value, and under()
 * narrows it to a part of the payload. On the access side, check_access picks the grants that fit
 * the page and window, and scope_entries collects the entries those grants carry.
 */
#include "toolkit/command.h"

#include <algorithm>
#include <set>
#include <vector>

#include "toolkit/app.h"
#include "util/url.h"

namespace tk {

namespace {

constexpr size_t kNoNode = static_cast<size_t>(-1);

// Escapes a token as JSON Pointer does, so that a slash inside a key is not read as a separator:
// the key "a/b" is appended as "/a~1b".
void append_pointer_token(std::string& pointer, std::string_view token) {
  pointer += '/';
  for (char c : token) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
}

}  // namespace

// An empty Place means nothing is marked here or below. It yields only empty Places in turn, so
// callers can descend without checking each step.
RepeatedKeys::Place RepeatedKeys::Place::child(std::string_view key) const {
  if (!tree_) return {};
  const auto& children = tree_->nodes_[node_].children;
  auto it = children.find(key);
  if (it == children.end()) return {};
  return {tree_, it->second};
}

RepeatedKeys::Place RepeatedKeys::Place::child(size_t index) const { return child(std::to_string(index)); }

const std::string* RepeatedKeys::Place::key() const {
  if (!tree_ || !tree_->nodes_[node_].key) return nullptr;
  return &*tree_->nodes_[node_].key;
}

RepeatedKeys::Place RepeatedKeys::top() const {
  if (nodes_.empty()) return {};
  return {this, top_};
}

// Walks a JSON Pointer one token at a time: "/a~1b/0" visits the child "a/b" and then "0". The
// empty pointer gives the top, and text that does not begin with a slash gives an empty Place.
RepeatedKeys::Place RepeatedKeys::at(std::string_view pointer) const {
  Place place = top();
  while (!pointer.empty() && pointer.front() == '/') {
    pointer.remove_prefix(1);
    const size_t end = std::min(pointer.find('/'), pointer.size());
    std::string token;
    for (size_t i = 0; i < end; ++i) {
      // Both escapes are undone in a single pass, so "~01" becomes "~1" and is not unescaped again
      // into a slash.
      if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[++i] == '0' ? '~' : '/';
      } else {
        token += pointer[i];
      }
    }
    place = place.child(token);
    pointer.remove_prefix(end);
  }
  if (!pointer.empty()) return {};
  return place;
}

// Takes over the whole node vector and only moves the top, so indices stay valid and nothing is
// copied. Nodes outside the chosen part remain stored but can no longer be reached from the top.
RepeatedKeys RepeatedKeys::under(std::string_view pointer) && {
  const Place from = at(pointer);
  RepeatedKeys out;
  if (!from.tree_) return out;
  out.top_ = from.node_;
  out.nodes_ = std::move(nodes_);
  return out;
}

// Copies just the chosen subtree, since this tree must stay intact. The worklist holds indices
// rather than references because child_node may reallocate the output's vector.
RepeatedKeys RepeatedKeys::under(std::string_view pointer) const& {
  RepeatedKeys out;
  const Place from = at(pointer);
  if (!from.tree_) return out;
  // (node here, node in `out`) pairs still to copy.
  std::vector<std::pair<size_t, size_t>> todo{{from.node_, out.top_node()}};
  while (!todo.empty()) {
    auto [here, there] = todo.back();
    todo.pop_back();
    out.nodes_[there].key = nodes_[here].key;
    for (const auto& [token, child] : nodes_[here].children) todo.emplace_back(child, out.child_node(there, token));
  }
  return out;
}

// Maps the pointer of each marked object to its repeated key, relative to the current top, whose
// own pointer is the empty string. The visiting order does not matter, as the map sorts its
// entries.
std::map<std::string, std::string> RepeatedKeys::by_pointer() const {
  std::map<std::string, std::string> out;
  if (nodes_.empty()) return out;
  std::vector<std::pair<size_t, std::string>> todo{{top_, ""}};
  while (!todo.empty()) {
    auto [node, pointer] = std::move(todo.back());
    todo.pop_back();
    if (nodes_[node].key) out.emplace(pointer, *nodes_[node].key);
    for (const auto& [token, child] : nodes_[node].children) {
      std::string below = pointer;
      append_pointer_token(below, token);
      todo.emplace_back(child, std::move(below));
    }
  }
  return out;
}

size_t RepeatedKeys::top_node() {
  if (nodes_.empty()) nodes_.emplace_back();
  return top_;
}

size_t RepeatedKeys::child_node(size_t node, std::string_view token) {
  auto& children = nodes_[node].children;
  if (auto it = children.find(token); it != children.end()) return it->second;
  const size_t made = nodes_.size();
  nodes_[node].children.emplace(std::string(token), made);  // before the vector grows
  nodes_.emplace_back();
  return made;
}

// The first repeated key of an object is kept; later marks on the same node change nothing.
void RepeatedKeys::mark(size_t node, std::string_view key) {
  if (!nodes_[node].key) nodes_[node].key = std::string(key);
}

// Only the link is cut. The node stays in the vector, because erasing it would shift the indices
// that other nodes hold.
void RepeatedKeys::forget(size_t node, std::string_view token) {
  auto& children = nodes_[node].children;
  if (auto it = children.find(token); it != children.end()) children.erase(it);
}

// Builds the value from nlohmann's reader events. The library's own builder
// looks each key up along the object's members, which costs the square of
// their number in an ordered object; here each open object keeps its keys in
// a search tree instead. Nesting is refused past kMaxPayloadDepth before
// anything deeper is built.
struct PayloadReader {
  // An object's members as the vector they are: by index, not by key.
  using Members = Json::object_t::Container;
  // The members of an object, ordered by key through their index.
  struct ByKey {
    using is_transparent = void;
    // Keys are compared through the member's index because the vector moves its strings as it
    // grows. For an open array this is null, which is harmless while its key set stays empty.
    const Members* members;
    std::string_view of(size_t i) const { return (*members)[i].first; }
    bool operator()(size_t a, size_t b) const { return of(a) < of(b); }
    bool operator()(size_t a, std::string_view b) const { return of(a) < b; }
    bool operator()(std::string_view a, size_t b) const { return a < of(b); }
  };
  struct Open {
    // Points into the parent's storage. It stays valid because a parent gains no member or element
    // until this value is closed.
    Json* value;
    Members* members;       // objects only
    size_t node = kNoNode;  // in `repeated`, once a mark needs one
    std::set<size_t, ByKey> keys;
    size_t member = 0;  // the member being read
    bool repeated = false;
  };

  Json root;
  RepeatedKeys repeated;
  std::vector<Open> open;
  std::string error;

  // Where the next value goes.
  Json& slot() {
    // For an array each call appends a new element, so it must be called exactly once per value.
    // For an object it returns the member that key() last selected.
    if (open.empty()) return root;
    Open& top = open.back();
    if (top.members) return (*top.members)[top.member].second;
    return top.value->get_ref<Json::array_t&>().emplace_back();
  }
  bool put(Json value) {
    slot() = std::move(value);
    return true;
  }
  bool start(Json empty) {
    // Only arrays and objects count towards the depth. Returning false stops the parser, and the
    // text set here becomes parse_payload's error.
    if (open.size() >= kMaxPayloadDepth) {
      error = std::string(kTooDeep);
      return false;
    }
    Json& value = slot();
    value = std::move(empty);
    Members* members = value.is_object() ? &value.get_ref<Json::object_t&>() : nullptr;
    open.push_back(Open{&value, members, kNoNode, std::set<size_t, ByKey>(ByKey{members})});
    return true;
  }
  // The node of the innermost open value, made along the way from the
  // nearest open value that has one; each value's node is made once.
  size_t node_of_top() {
    // For a repeat in the second element of the root's "a", this makes the top, then "a", then
    // "1", giving the pointer "/a/1". An open child is its array's last element, hence size() - 1.
    size_t i = open.size() - 1;
    while (i > 0 && open[i].node == kNoNode) --i;
    if (open[i].node == kNoNode) open[i].node = repeated.top_node();
    for (++i; i < open.size(); ++i) {
      const Open& parent = open[i - 1];
      if (parent.members) {
        open[i].node = repeated.child_node(parent.node, (*parent.members)[parent.member].first);
      } else {
        open[i].node = repeated.child_node(parent.node, std::to_string(parent.value->size() - 1));
      }
    }
    return open.back().node;
  }

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }
  bool start_object(size_t) { return start(Json::object()); }
  bool start_array(size_t) { return start(Json::array()); }
  bool end_object() {
    open.pop_back();
    return true;
  }
  bool end_array() {
    open.pop_back();
    return true;
  }
  bool key(std::string& k) {
    Open& top = open.back();
    if (auto seen = top.keys.find(std::string_view(k)); seen != top.keys.end()) {
      // The next value overwrites the earlier one in its old position: {"a":1,"b":2,"a":3} becomes
      // {"a":3,"b":2}, with the object marked "a". If this object has no node yet, nothing inside
      // it was marked, so there is nothing to forget.
      top.member = *seen;
      // The earlier value goes, and with it whatever was marked inside it.
      if (top.node != kNoNode) repeated.forget(top.node, k);
      if (!top.repeated) {
        top.repeated = true;
        repeated.mark(node_of_top(), k);
      }
      return true;
    }
    // Appends to the underlying vector directly, skipping the ordered object's lookup. The member
    // must be in place before its index enters the set, whose comparison reads the key through it.
    top.members->emplace_back(std::move(k), Json());
    top.member = top.members->size() - 1;
    top.keys.insert(top.member);
    return true;
  }
  bool parse_error(size_t, const std::string&, const Json::exception& e) {
    error = e.what();
    return false;
  }
};

velk::Result<Payload> parse_payload(std::string_view text) {
  PayloadReader reader;
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) return velk::Err{std::move(reader.error)};
  return Payload{std::move(reader.root), std::move(reader.repeated)};
}

// A star matches any run of characters, including none and including slashes; everything else is
// literal. On a mismatch only the latest star is retried, taking one more character: for "a*c"
// against "abcc" it grows from "" to "b" to "bc", and then the final "c" matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

std::optional<Grant::Origin> origin_of(const AccessRules& rules, std::string_view page_url) {
  auto url = velk::url::parse(page_url);
  if (!url.ok()) return std::nullopt;
  const auto& u = url.value();
  // An asset URL with a port or another host is not local, but it can still match the remote
  // pattern below, which is tested against the parsed URL's href rather than the raw text.
  if (u.scheme == kAssetScheme && u.host && *u.host == "localhost" && !u.port) return Grant::Origin::Local;
  if (glob_match(rules.remote, u.href())) return Grant::Origin::Remote;
  return std::nullopt;
}

}  // namespace

// A denied name loses even if it is also allowed. A result always holds at least one grant, since
// no match gives nullopt rather than an empty list.
std::optional<std::vector<Grant>> check_access(const AccessRules& rules, std::string_view name, std::string_view label,
                                               std::string_view page_url) {
  for (const auto& denied : rules.denied)
    if (denied == name) return std::nullopt;
  auto it = rules.allowed.find(name);
  if (it == rules.allowed.end()) return std::nullopt;
  const auto origin = origin_of(rules, page_url);
  if (!origin) return std::nullopt;
  std::vector<Grant> kept;
  for (const auto& g : it->second)
    if (g.origin == *origin && glob_match(g.window, label)) kept.push_back(g);
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::vector<Json> scope_entries(const AccessRules& rules, std::string_view facility, const std::vector<Grant>& grants) {
  std::vector<Json> out;
  std::set<int> seen;
  for (const auto& g : grants) {
    // Grants may share a scope, so each scope's entries are added once: scopes 3, 3, 5 give the
    // entries of 3, then those of 5, then the facility's own.
    if (!g.scope || !seen.insert(*g.scope).second) continue;
    if (auto it = rules.command_scopes.find(*g.scope); it != rules.command_scopes.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
  }
  if (auto it = rules.facility_scopes.find(facility); it != rules.facility_scopes.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

}  // namespace tk
