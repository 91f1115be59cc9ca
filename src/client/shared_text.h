// An immutable text shared by every copy of the value that holds it.
//
// Box events are copied whenever a job, a view or a save needs them outside
// the bus lock; with shared texts such a copy costs a few reference counts,
// however long the titles and paths are. A text never changes once it is
// made: assigning or appending builds a new one and replaces this value's
// pointer, so another copy keeps reading what it had (copy on write). Texts
// that fit a string's own small buffer (timecodes, type letters) stay in the
// value itself: copying those costs no more than a pointer, and a playlist
// load makes no extra allocation for them. Reads look like those of a const
// std::string, and the value converts to one.
#pragma once
#include <compare>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

class shared_text {
 public:
  static constexpr size_t npos = std::string::npos;

  shared_text() = default;
  shared_text(const std::string& s) { set(std::string(s)); }
  shared_text(std::string&& s) { set(std::move(s)); }
  shared_text(const char* s) { set(s ? std::string(s) : std::string()); }
  shared_text(const char* s, size_t n) { set(std::string(s, n)); }
  shared_text(std::string_view s) { set(std::string(s)); }

  // The text.
  const std::string& str() const { return shared_ ? *shared_ : small_; }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  std::string_view view() const { return str(); }

  const char* c_str() const { return str().c_str(); }
  const char* data() const { return str().data(); }
  size_t size() const { return str().size(); }
  size_t length() const { return size(); }
  bool empty() const { return size() == 0; }
  char operator[](size_t i) const { return str()[i]; }
  char front() const { return str().front(); }
  char back() const { return str().back(); }
  std::string::const_iterator begin() const { return str().begin(); }
  std::string::const_iterator end() const { return str().end(); }
  size_t find(std::string_view s, size_t pos = 0) const { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const { return view().find(c, pos); }
  size_t rfind(char c, size_t pos = npos) const { return view().rfind(c, pos); }
  std::string substr(size_t pos = 0, size_t n = npos) const { return str().substr(pos, n); }
  int compare(std::string_view s) const { return view().compare(s); }
  bool starts_with(std::string_view s) const { return view().starts_with(s); }

  // Writers: each one makes a new text, never touching the shared one.
  void assign(const char* s, size_t n) { set(std::string(s, n)); }
  void assign(std::string s) { set(std::move(s)); }
  void clear() {
    small_.clear();
    shared_.reset();
  }
  shared_text& operator+=(std::string_view s) {
    std::string t;
    t.reserve(size() + s.size());
    t.append(str()).append(s);
    set(std::move(t));
    return *this;
  }
  shared_text& operator+=(char c) { return *this += std::string_view(&c, 1); }
  void push_back(char c) { *this += c; }

  // True when both values hold the very same shared text (not merely equal
  // ones); always false for a text kept in the value.
  bool shares(const shared_text& o) const { return shared_ && shared_ == o.shared_; }

  friend bool operator==(const shared_text& a, const shared_text& b) { return a.view() == b.view(); }
  friend bool operator==(const shared_text& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const shared_text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const shared_text& a, const char* b) { return a.view() == std::string_view(b ? b : ""); }
  friend std::strong_ordering operator<=>(const shared_text& a, const shared_text& b) { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const shared_text& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::string operator+(const shared_text& a, const shared_text& b) { return a.str() + b.str(); }
  friend std::string operator+(const shared_text& a, std::string_view b) { return std::string(a.view()).append(b); }
  friend std::string operator+(std::string_view a, const shared_text& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const shared_text& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const std::string& a, const shared_text& b) { return a + b.str(); }
  friend std::string operator+(const shared_text& a, const char* b) { return a.str() + b; }
  friend std::string operator+(const char* a, const shared_text& b) { return a + b.str(); }
  friend std::string operator+(const shared_text& a, char b) { return a.str() + b; }
  friend std::string& operator+=(std::string& a, const shared_text& b) { return a.append(b.str()); }

 private:
  // The longest text kept in the value: a std::string holds that many
  // characters without an allocation of its own.
  static constexpr size_t kSmall = 15;

  void set(std::string&& s) {
    if (s.size() <= kSmall) {
      small_.assign(s.data(), s.size());
      shared_.reset();
    } else {
      shared_ = std::make_shared<const std::string>(std::move(s));
      small_.clear();
    }
  }

  std::string small_;
  std::shared_ptr<const std::string> shared_;
};

std::ostream& operator<<(std::ostream& os, const shared_text& t);
